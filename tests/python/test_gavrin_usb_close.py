"""The ordered close of bumble's real UsbTransport, with the USB layer's objects
stood in for (no USB bus here) and a real event thread."""

from __future__ import annotations

import asyncio
import threading

import pytest
from bumble.transport.usb import UsbTransport
from gavrin_support import gavrin_lines, gavrin_log, uncorrected  # noqa: F401

import sensor.gavrin as gavrin



class Half:
    def __init__(self, name: str, calls: list, terminate_error: Exception | None = None) -> None:
        self.name, self.calls, self.terminate_error = name, calls, terminate_error

    def close(self) -> None:
        self.calls.append(f"{self.name}.close")

    async def terminate(self) -> None:
        self.calls.append(f"{self.name}.terminate")
        if self.terminate_error is not None:
            raise self.terminate_error


class Context:
    """libusb's context: its event handling blocks until interrupted (unless it hangs)."""

    def __init__(self, calls: list, hangs: bool) -> None:
        self.calls, self.hangs = calls, hangs
        self.interrupted = threading.Event()
        self.released = threading.Event()  # ends a hanging thread after the test

    def handleEvents(self) -> None:
        if self.hangs:
            self.released.wait(10)
        else:
            self.interrupted.wait(10)

    def interruptEventHandler(self) -> None:
        self.calls.append("context.interruptEventHandler")
        self.interrupted.set()

    def close(self) -> None:
        self.calls.append("context.close")


class Interface:
    def __init__(self, number: int) -> None:
        self.number = number

    def getNumber(self) -> int:
        return self.number


class DeviceHandle:
    def __init__(self, calls: list, release_error: Exception | None) -> None:
        self.calls, self.release_error = calls, release_error

    def releaseInterface(self, number: int) -> None:
        self.calls.append(f"device.releaseInterface({number})")
        if self.release_error is not None:
            raise self.release_error

    def close(self) -> None:
        self.calls.append("device.close")


def usb_transport(*, sco=True, hangs=False, release_error=None, terminate_error=None):
    """A real UsbTransport (its own constructor claims USB interfaces: not here) with a running event thread."""
    calls: list[str] = []
    transport = UsbTransport.__new__(UsbTransport)
    transport.source = Half("source", calls, terminate_error)
    transport.sink = Half("sink", calls)
    transport.context = Context(calls, hangs)
    transport.device = DeviceHandle(calls, release_error)
    transport.acl_interface = Interface(0)
    transport.sco_interface = Interface(1) if sco else None
    transport.event_loop_should_exit = False
    transport.lock = threading.Lock()
    transport.closed = False
    transport.event_thread = threading.Thread(target=transport.run, daemon=True)
    transport.event_thread.start()
    return transport, calls


@pytest.fixture
def ordered_close(uncorrected):
    gavrin._patch_bumble_usb_close()
    made = []

    def make(**kwargs):
        made.append(usb_transport(**kwargs)[0])
        return made[-1]

    yield make
    for transport in made:  # every event thread ends with its test, a hanging one included
        with transport.lock:
            transport.event_loop_should_exit = True
        transport.context.released.set()
        transport.context.interrupted.set()
        transport.event_thread.join(5)


CLOSES = {
    "acl_and_sco": (
        {},
        ["device.releaseInterface(0)", "device.releaseInterface(1)", "device.close", "context.close"],
        [],
    ),
    "no_sco": ({"sco": False}, ["device.releaseInterface(0)", "device.close", "context.close"], []),
    "release_fails": (
        {"release_error": OSError("LIBUSB_ERROR_NO_DEVICE")},
        ["device.releaseInterface(0)"],
        [("WARNING", "bumble USB close cleanup failed: LIBUSB_ERROR_NO_DEVICE")],
    ),
    "source_terminate_fails": (
        {"terminate_error": RuntimeError("source gone")},
        ["device.releaseInterface(0)", "device.releaseInterface(1)", "device.close", "context.close"],
        [],
    ),
}


@pytest.mark.parametrize("name", CLOSES)
def test_ordered_close(name, ordered_close, gavrin_log):
    settings, frees, lines = CLOSES[name]
    transport = ordered_close(**settings)
    calls = transport.source.calls
    assert asyncio.run(asyncio.wait_for(transport.close(), 5.0)) is None
    assert calls == [
        "source.close",
        "sink.close",
        "source.terminate",
        "sink.terminate",
        "context.interruptEventHandler",
        *frees,
    ]
    assert transport.event_loop_should_exit is True
    assert not transport.event_thread.is_alive()  # freed only once the thread had ended
    assert gavrin_lines(gavrin_log) == lines


def test_a_thread_still_in_event_handling_keeps_the_device(ordered_close, gavrin_log):
    transport = ordered_close(hangs=True)

    async def close_timed():
        loop = asyncio.get_running_loop()
        start = loop.time()
        await asyncio.wait_for(transport.close(), 5.0)
        return loop.time() - start

    waited = asyncio.run(close_timed())
    assert waited >= 2.0  # the join's bound
    assert transport.event_thread.is_alive()
    assert not any(c.startswith(("device.", "context.close")) for c in transport.source.calls)
    assert gavrin_lines(gavrin_log) == [
        ("WARNING", "bumble USB event thread still running after 2.0 s, USB device left open")
    ]


def test_second_close_frees_nothing_again(ordered_close):
    transport = ordered_close()
    asyncio.run(transport.close())
    calls = list(transport.source.calls)
    asyncio.run(transport.close())
    assert transport.source.calls == calls


def test_a_failing_source_close_fails_the_close(ordered_close):
    transport = ordered_close()

    def fail() -> None:
        raise OSError("source close failed")

    transport.source.close = fail
    with pytest.raises(OSError, match="source close failed"):
        asyncio.run(transport.close())
    assert transport.source.calls == []


def test_installing_twice_changes_nothing(uncorrected):
    gavrin._patch_bumble_usb_close()
    installed = vars(UsbTransport)["close"]
    gavrin._patch_bumble_usb_close()
    assert vars(UsbTransport)["close"] is installed and UsbTransport._sensor_sdk_close_patched is True
