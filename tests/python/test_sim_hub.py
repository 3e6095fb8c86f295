"""The simulated sensors over a real host stack: a hub of sensors on virtual controllers,
reached by a plain bumble central through the TCP transport."""

from __future__ import annotations

import asyncio
import json
import os
import resource
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest
from bumble_central import SensorLink, central, scan
from hub_process import HUB_AHEAD, REPO, HubProcess, read_message, read_ready

from sim import PRESETS, SimHub, decode, records_of, through_json
from sim.protocol import GATT
from waiting import WAIT, bound, run_within, wait_until

NAMES = {config.adv_name: name for name, config in PRESETS.items()}


@pytest.fixture
def hub():
    """Every preset, fast: for tests of answers."""
    hub = SimHub([config.with_settings(fast=True) for config in PRESETS.values()]).start_in_thread()
    yield hub
    hub.close()
    assert not [t for t in threading.enumerate() if t.name == "SimHub"]


def test_sensors_advertise_as_their_presets(hub):
    async def body():
        async with central(hub.transport) as device:
            return await scan(device, set(NAMES))

    found = run_within(body())
    for adv_name, preset in NAMES.items():
        config = PRESETS[preset]
        gatt = GATT[config.chip]
        advertisement = found[adv_name]
        mac = bytes.fromhex(config.mac.replace(":", ""))
        assert str(advertisement.address).startswith(f"{mac[0] | 0xC0:02X}:" + config.mac[3:])
        uuids = bytes(advertisement.data.get_all(0x03, raw=True)[0])
        assert uuids == b"".join(struct.pack("<H", u) for u in gatt["uuids16"])
        service_data = bytes(advertisement.data.get_all(0x16, raw=True)[0])
        assert service_data == struct.pack("<H", gatt["service_data_uuid"]) + (mac if config.chip == "TAV" else mac[::-1])


# No op carries the response bit, so no row of the command table can ever answer this one.
UNKNOWN_OP = 0x80
# Each command once, with the status the preset's table gives.
COMMANDS = [
    (0x01, b"\x00"), (0x01, b"\x03"), (0x02, b""), (0x03, b""), (0x05, b"\x03"), (0x06, b"\x01"), (0x07, b"\x05"),
    (0x08, b"\x01"), (0x08, b"\x04"), (0x09, bytes([4]) + struct.pack("<HBQHBH", 100, 24, 3, 5, 1, 20)),
    (0x0A, b"\x01"), (0x0A, b"\x05"), (0x0B, b""), (0x0C, struct.pack("<BHH", 6, 100, 4)), (0x0D, b"\x00"),
    (0x0E, b"\x01\x00\x01"), (0x0F, b"\x07"), (UNKNOWN_OP, b""),
]


@pytest.mark.parametrize("preset", ["eeg8_universal_tav", "imu_qat6_rfstar", "ppg_rfstar"])
def test_hello_and_every_command(hub, preset):
    index = list(PRESETS).index(preset)
    config = PRESETS[preset]
    reference = type(hub.cores[index])(config)  # the same sensor, answering without a link

    async def body():
        async with central(hub.transport) as device:
            found = await scan(device, {config.adv_name})
            link = await SensorLink.open(device, found[config.adv_name].address, config.chip)
            answers = [await link.command(op, args) for op, args in COMMANDS]
            return link.hello, answers

    hello, answers = run_within(body())
    mac = bytes.fromhex(config.mac.replace(":", ""))
    assert hello == b"\x5a\x50\x01" + bytes((config.universal,)) + mac
    for (op, args), answer in zip(COMMANDS, answers):
        assert answer == reference.answer(bytes((op, 0)) + args), hex(op)
    assert answers[-1] == (0x01, b"")  # unknown op


# The sensor streams in real time, as a radio does, to a central in the same process: a loaded machine holds both
# back while the stream runs on, and what they have to carry grows with every second they fall behind.
@pytest.mark.quiet
@pytest.mark.parametrize("preset, subscription, settings", [
    ("eeg8_universal_tav", 0x08 | 0x10 | 0x20, {}),
    ("eeg8_universal_tav", 0x08, {"stream_faults": {"small_losses": 2, "large_losses": 1, "reorders": 1,
                                                    "duplicates": 1, "bad_checks": 1, "junk": 3,
                                                    "start_near_wrap": True}}),
    ("eeg8_universal_tav", 0x08 | 0x10, {"chunking": "random"}),
    ("emg8_new_concat_tav", 0x02 | 0x04, {"stream_faults": {"small_losses": 1, "junk": 2}}),
    ("emg8_new_concat_tav", 0x02, {"chunking": "random", "stream_faults": {"junk": 2}}),
    ("emg8_old_plain_tav", 0x02, {"stream_faults": {"small_losses": 1, "index_resets": 1}}),
    ("imu_qat6_rfstar", 0x80, {}),
    ("ppg_rfstar", 0x1000 | 0x40, {"stream_faults": {"duplicates": 1}}),
    ("ecg_brth_plain_rfstar", 0x10 | 0x40, {"stream_faults": {"small_losses": 1}}),
    ("motion_plain_tav", 0x100 | 0x200 | 0x400 | 0x800 | 0x2000, {}),
])
def test_stream_decodes_to_the_generator_truth(preset, subscription, settings):
    config = PRESETS[preset].with_settings(speed=4.0, **settings)  # paced, the sample clock four times as fast
    hub = SimHub([config]).start_in_thread()
    try:
        core = hub.cores[0]

        async def body():
            async with central(hub.transport) as device:
                found = await scan(device, {config.adv_name})
                link = await SensorLink.open(device, found[config.adv_name].address, config.chip)
                assert await link.command(0x04, struct.pack("<I", subscription)) == (0, b"")
                assert await link.command(0x0D, b"\x01") == (0, b"")
                await link.wait_for(lambda: len(link.data_notifications) >= 150)
                assert await link.command(0x0D, b"\x00") == (0, b"")
                assert await link.command(0x04, b"\x00\x00\x00\x00") == (0, b"")
                sent = lambda: hub.call(lambda: (core.idle, core.sent_data))
                await link.wait_for(lambda: sent()[0] and len(link.data_notifications) >= sent()[1])
                return link.data_notifications

        received = run_within(body(), 30.0)
        truth = hub.call(core.take_truth)
        decoded = decode(truth[0]["spec"], received)
        assert decoded and decoded == records_of(truth)
    finally:
        hub.close()


CENTRAL_SCRIPT = """
import asyncio, sys
sys.path.insert(0, sys.argv[2])
from bumble_central import central, scan, SensorLink
async def main():
    async with central(sys.argv[1], "C0:00:00:00:00:09") as device:
        found = await scan(device, {"SimPPG"})
        await SensorLink.open(device, found["SimPPG"].address, "RFSTAR")
        print("connected", flush=True)
        await asyncio.sleep(60)
asyncio.run(main())
"""


def test_a_killed_central_leaves_its_sensor_advertising(hub):
    index = list(PRESETS).index("ppg_rfstar")
    child = subprocess.Popen([sys.executable, "-c", CENTRAL_SCRIPT, hub.transport, os.path.join(REPO, "tests/support")],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "connected"
        child.kill()
        child.wait(5)
        core = hub.cores[index]
        wait_until(lambda: core.events_of("disconnected"), what="the hub never saw its central go")

        async def body():
            async with central(hub.transport) as device:
                await scan(device, {"SimPPG"})

        run_within(body())
        reasons = [e["reason"] for e in core.events_of("disconnected")]
        assert reasons == [0x08]
    finally:
        child.kill()
        child.wait(5)


@pytest.mark.parametrize("stop", ["eof", "sigterm"])
def test_subprocess_gets_ready_and_ends_cleanly(tmp_path, stop):
    path = tmp_path / "cfg.json"
    path.write_text(json.dumps({"sensors": [{"preset": "eeg8_universal_tav"}, {"preset": "ppg_rfstar"}]}))
    child = subprocess.Popen([sys.executable, "-m", "tests.support.sim", "--config", str(path)], cwd=REPO,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready = read_ready(child)
        assert ready["transport"].startswith("tcp-client:127.0.0.1:")
        if stop == "eof":
            child.stdin.close()
        else:
            child.send_signal(signal.SIGTERM)
        assert child.wait(WAIT) == 0
    finally:
        child.kill()
        child.wait(5)


# A child that stands in for a hub at its start, the silence the wait allows it (None: a hub's own), and what
# the wait must say.
HUB_STARTS = [
    # Under load bumble's import alone takes this long.
    pytest.param("import time; time.sleep(12); print('{\"event\": \"ready\"}', flush=True)", None, None,
                 id="a slow start is waited for", marks=pytest.mark.long(seconds=12)),
    pytest.param("import sys; sys.exit('no bumble here')", None,
                 r"ended before it was ready \(exit status 1\); its stderr:\nno bumble here",
                 id="a hub that died is reported at once with its stderr"),
    pytest.param("import time; time.sleep(60)", 0.5, r"was alive and silent for 0\.5 s before it was ready, so it "
                 "was ended", id="a hub alive and silent is ended"),
]


@pytest.mark.parametrize("script, silence, error", HUB_STARTS)
def test_the_wait_for_a_hub_tells_a_slow_start_from_a_dead_or_stuck_hub(tmp_path, script, silence, error):
    stderr = tmp_path / "stderr"
    with open(stderr, "w") as file:
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=file, text=True)
    try:
        wait = (lambda: read_ready(child, stderr)) if silence is None else (
            lambda: read_message(child, silence, "before it was ready", stderr))
        if error is None:
            assert wait() == {"event": "ready"}
        else:
            with pytest.raises(RuntimeError, match=error):
                wait()
            assert child.wait(WAIT) is not None
    finally:
        child.kill()
        child.wait(WAIT)


@pytest.mark.quiet
def test_1000_notifications_of_200_bytes_cross_processes_in_order():
    # A universal EEG stream cut into notifications of exactly 200 bytes (ATT MTU 203), at
    # twenty times its rate: more than the link carries, so every notification is full.
    with HubProcess([{"preset": "eeg8_universal_tav", "mtu": 203, "speed": 20.0}]) as hub:
        async def body():
            async with central(hub.transport) as device:
                found = await scan(device, {"SimEEG8"})
                link = await SensorLink.open(device, found["SimEEG8"].address, "TAV", mtu=203)
                await link.command(0x04, struct.pack("<I", 0x08 | 0x10))
                await link.wait_for(lambda: len(link.data_notifications) >= 1001, timeout=bound(15.0))
                await link.command(0x04, struct.pack("<I", 0))
                await link.wait_for(lambda: (f := hub.link())["idle"] and len(link.data_notifications) >= f["sent_data"])
                return link.data_notifications

        received = run_within(body(), 40.0)
        truth = hub.truth()
    sizes = [len(n) for n in received]
    assert sizes[1:1000] == [200] * 999  # the first carries the subscription's response too
    assert through_json(decode(truth[0]["spec"], received)) == through_json(records_of(truth))


class TimedLink(SensorLink):
    """A link that notes when each data notification arrived."""

    def __init__(self, *args) -> None:
        super().__init__(*args)
        self.arrivals: list[float] = []

    def _on_data(self, value: bytes) -> None:
        self.arrivals.append(time.monotonic())
        super()._on_data(value)


def test_the_send_log_crosses_processes_on_a_shared_clock():
    with HubProcess([{"preset": "eeg8_universal_tav"}]) as hub:
        assert hub.ask({"cmd": "send_log", "action": "peek"})["event"] == "error"

        async def body():
            async with central(hub.transport) as device:
                found = await scan(device, {"SimEEG8"})
                link = await TimedLink.open(device, found["SimEEG8"].address, "TAV")
                started = time.monotonic()
                hub.start_send_log()
                await link.command(0x04, struct.pack("<I", 0x08))
                await link.wait_for(lambda: len(link.data_notifications) >= 50)
                await link.command(0x04, struct.pack("<I", 0))
                await link.wait_for(lambda: (f := hub.link())["idle"]
                                    and len(link.data_notifications) >= f["sent_data"])
                return started, link.arrivals

        started, arrivals = run_within(body(), 20.0)
        log = hub.send_log()
        assert hub.ask({"cmd": "send_log", "action": "stop"})["on"] is False
    assert [n for n, _ in log["notifications"]] == list(range(len(arrivals)))
    sent = [t for _, t in log["notifications"]]
    # One clock for both: each left after the log started and arrived after it left. Not how soon after, which
    # a starved central or hub sets.
    assert all(started <= left <= arrived for left, arrived in zip(sent, arrivals))
    assert [n for _, n, _ in log["packages"]] == list(range(len(log["packages"])))
    assert {t for t, _, _ in log["packages"]} == {16} and log["dropped"] == 0


def niceness_the_user_may_lower_to(niceness: int) -> bool:
    """Whether this process may set `niceness` below its own: root may, anyone else down to RLIMIT_NICE's floor."""
    return os.geteuid() == 0 or niceness >= 20 - resource.getrlimit(resource.RLIMIT_NICE)[0]


@pytest.mark.parametrize("first", [True, False])
def test_a_hub_that_comes_first_runs_every_thread_ahead_where_permitted_in_a_session_of_its_own(first):
    own = os.getpriority(os.PRIO_PROCESS, 0)
    wanted = own - HUB_AHEAD if first and niceness_the_user_may_lower_to(own - HUB_AHEAD) else own
    with HubProcess([{"preset": "eeg8_universal_tav"}], first=first) as hub:
        hub.link()  # answered once its reader of control lines, a thread started after the rest, runs
        threads = os.listdir(f"/proc/{hub.child.pid}/task")
        assert len(threads) > 1
        assert {os.getpriority(os.PRIO_PROCESS, int(thread)) for thread in threads} == {wanted}
        assert os.getsid(hub.child.pid) == (hub.child.pid if first else os.getsid(0))
