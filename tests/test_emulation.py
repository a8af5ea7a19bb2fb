import os
import subprocess
import sys


# A lane that runs under emulation sets VORN_EMULATED=1; the suite then
# refuses to run unless it sees the emulation itself, so that the tests it
# skips there are never skipped on a machine that runs them natively.
def test_a_run_said_to_be_emulated_goes_on_only_under_emulation(emulated):
    child = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--collect-only",
         os.path.join(os.path.dirname(__file__), "test_format.py")],
        env={**os.environ, "VORN_EMULATED": "1"}, capture_output=True, text=True)
    if emulated:
        assert child.returncode == 0, child.stdout + child.stderr
    else:
        assert child.returncode == 4, child.stdout + child.stderr
        assert "VORN_EMULATED=1, but the kernel runs" in child.stderr
