"""The guide's snippets run as written: every ```python block of
docs/guide.md, in order, in one namespace (later sections reuse the data and
models of earlier ones). A failing block names its section and first line."""
import re
import time
from pathlib import Path

GUIDE = Path(__file__).resolve().parents[2] / "docs" / "guide.md"


def snippets(text):
    """(section heading, first line number, code) of every python block."""
    section = "(top)"
    out = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line[3:].strip()
        if line.strip() == "```python":
            start = i + 1
            i += 1
            while lines[i].strip() != "```":
                i += 1
            out.append((section, start + 1, "\n".join(lines[start:i]) + "\n"))
        i += 1
    return out


def test_guide_has_a_snippet_in_every_section():
    text = GUIDE.read_text()
    headings = re.findall(r"^## (.+)$", text, flags=re.M)
    with_code = {section for section, _, _ in snippets(text)}
    assert headings and [h for h in headings if h not in with_code] == []


def test_guide_snippets_run_in_order(capsys):
    namespace = {"__name__": "guide"}
    timings = []
    for section, line, code in snippets(GUIDE.read_text()):
        start = time.perf_counter()
        try:
            # Padding keeps the line numbers of a traceback those of the guide.
            exec(compile("\n" * (line - 1) + code, str(GUIDE), "exec"), namespace)
        except Exception as err:
            raise AssertionError(f"the snippet of '{section}' at docs/guide.md:{line} failed: {err!r}") from err
        timings.append((time.perf_counter() - start, section, line))
    with capsys.disabled():
        slowest = max(timings)
        print(f"\nguide: {len(timings)} snippets in {sum(t for t, _, _ in timings):.2f} s, "
              f"slowest {slowest[0]:.2f} s ({slowest[1]}, line {slowest[2]})")
