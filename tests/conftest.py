import os
import platform

import pytest


def kernel_machine() -> str | None:
    # The kernel's own name for the machine. Under user-mode emulation the
    # emulator answers uname() and platform.machine() for the guest, but this
    # file comes from the kernel itself.
    try:
        with open("/proc/sys/kernel/arch") as f:
            return f.read().strip()
    except OSError:
        return None


def under_emulation() -> bool:
    kernel = kernel_machine()
    return kernel is not None and kernel != platform.machine()


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "native_only(what): reads WHAT (the stack, a clock), which an emulator fakes; "
        "skipped under emulation")
    # A lane that runs under emulation says so, and the suite must then see it,
    # or the tests above would run and fail there for nothing.
    if os.environ.get("VORN_EMULATED") == "1" and not under_emulation():
        raise pytest.UsageError(
            f"VORN_EMULATED=1, but the kernel runs {platform.machine()} itself "
            f"(/proc/sys/kernel/arch: {kernel_machine()})")


def pytest_runtest_setup(item: pytest.Item) -> None:
    marker = item.get_closest_marker("native_only")
    if marker is not None and under_emulation():
        pytest.skip(f"under emulation ({platform.machine()} on a {kernel_machine()} kernel), "
                    f"{marker.args[0]} reads nothing true")


@pytest.fixture
def emulated() -> bool:
    """Whether this process runs under user-mode emulation of another machine."""
    return under_emulation()
