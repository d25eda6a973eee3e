import subprocess
import sys
import textwrap


def run(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_construction_starts_no_thread_and_builds_no_pool():
    # Pools come to life on first use by a fit or a serving call, never at
    # import or when a booster is configured with a width.
    out = run(
        """
        import os
        def threads():
            return len(os.listdir('/proc/self/task'))
        before = threads()
        import _quorvel
        boosters = [_quorvel._Booster(n_jobs=n, fit_pool_width=n) for n in (1, 2, 8)]
        assert threads() == before, (before, threads())
        print('ok')
        """
    )
    assert out == "ok"


def test_construction_in_a_forked_child_is_not_refused():
    # Only serving calls are refused after a fork; configuring is not.
    out = run(
        """
        import os
        import _quorvel
        _quorvel._Booster(n_jobs=2)
        pid = os.fork()
        if pid == 0:
            try:
                _quorvel._Booster(n_jobs=3)
            except BaseException:
                os._exit(1)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """
    )
    assert out == "0"
