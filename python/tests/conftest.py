"""Virtual units for the tests, and the virtual bus's hooks to plug, pull and break them.

Every test runs against the libraries that PELCORIO_LIBRARY_DIR names (the build's bin folder when
CTest runs them). Simulated time is exact, so every interval is checked exactly; no test measures
how long anything takes.
"""

import ctypes
import os
import time

import pytest

# Unit 0 for the exact intervals, unit 1 fast for the overflow marks. Read at each driver connection.
os.environ["PELCOR_VIRTUAL_UNITS"] = "0:1000/2000/500,1:20000/0/0"

from pelcorio import _library  # noqa: E402  (after the units are named)

WAIT_S = 20  # the longest any wait for the engine's threads may last before the test fails


def wait_until(done, what):
    """Polls until done() is true; fails the test after WAIT_S seconds of a loaded machine."""
    deadline = time.monotonic() + WAIT_S
    while not done():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up waiting for {what}")
        time.sleep(0.01)


class VirtualBus:
    def __init__(self):
        _library.load("PELCORIO")  # the kit beneath it is the one the hooks steer
        self._lib = _library.load("pelcor_virtual_bus")
        self._lib.VirtualBus_Plug.restype = ctypes.c_uint32
        self._lib.VirtualBus_Plug.argtypes = [ctypes.c_int] + [ctypes.c_double] * 3
        self._lib.VirtualBus_Unplug.argtypes = [ctypes.c_uint32]
        self._lib.VirtualBus_FailNextCommand.argtypes = [ctypes.c_uint32]
        self._keys = []

    def plug(self, unit_id, hz=(1000.0, 0.0, 0.0)):
        key = self._lib.VirtualBus_Plug(unit_id, *hz)
        self._keys.append(key)
        return key

    def unplug(self, key):
        return self._lib.VirtualBus_Unplug(key) == 1

    def fail_next_command(self, key):
        assert self._lib.VirtualBus_FailNextCommand(key) == 1

    def unplug_all_plugged_here(self):
        for key in self._keys:
            self._lib.VirtualBus_Unplug(key)


@pytest.fixture
def bus():
    b = VirtualBus()
    yield b
    b.unplug_all_plugged_here()
