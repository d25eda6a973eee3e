"""Example job: imports the extension and reports what it provides.

Replaced by a real fit on generated insurance-frequency data as soon as the
fit is reachable from Python.
"""
import _quorvel

print("quorvel build:", _quorvel.BUILD_PROFILE)
print("exports:", ", ".join(_quorvel.__all__))
