"""A sensor's stream operations take turns in a spawned worker: a stop, an init, a disconnect and a set_param that
restarts the stream, sent back to back, each run once the one before it has ended, in the order they came, so that
what the sensor is sent never interleaves and each reads the state the one before left; the next start then asks
the sensor for a stream of its own."""

from __future__ import annotations

import pytest
from worker_harness import ProbeTarnik, WorkerHarness
from worker_hook import STACKS, SensorRig, connect_command, scanned

from sim import PRESETS
from sim.protocol import Op

EEG = PRESETS["eeg8_universal_tav"].mac
RESTART = {"key": "NTF_ECG", "value": "OFF"}
STOP, SUBSCRIBE, INIT = "stop", "subscribe", "init"  # a subscription of nothing, of the switches, or init's reads

PAIRS = [
    # (two commands sent back to back to a streaming sensor, what reached the sensor meanwhile)
    (("stop_notification", "set_param"), [STOP, SUBSCRIBE]),  # the set_param finds no stream to restart
    (("set_param", "stop_notification"), [STOP, SUBSCRIBE, SUBSCRIBE, STOP]),
    (("set_param", "init"), [STOP, SUBSCRIBE, SUBSCRIBE, INIT]),
    (("init", "set_param"), [INIT, STOP, SUBSCRIBE, SUBSCRIBE]),
    (("set_param", "disconnect"), [STOP, SUBSCRIBE, SUBSCRIBE, STOP]),
]


def sent(events: list[dict]) -> list[str]:
    """The sensor's commands as what they do, a run of init's reads as one."""
    named = [INIT if e["op"] != Op.SET_SUBSCRIPTION else STOP if e["request"][4:] == "00000000" else SUBSCRIBE
             for e in events]
    return [name for before, name in zip([None, *named], named) if name != INIT or before != INIT]


@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("pair, expected", PAIRS)
def test_stream_operations_sent_back_to_back_take_turns(stack, pair, expected):
    with SensorRig(stack, [{"preset": "eeg8_universal_tav"}]) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env) as worker:
        assert worker.request("connect", **connect_command(scanned(worker, [EEG])[EEG]))["success"]
        assert worker.request("init", device_mac=EEG)["success"]
        assert worker.request("start_notification", device_mac=EEG, stream=1)["success"]
        before = max(e["n"] for e in rig.events(0, "command"))
        for number, kind in enumerate(pair):
            worker.send(kind, device_mac=EEG, cmd_id=number, **(RESTART if kind == "set_param" else {}))
        answers = [worker.answer(number) for number in range(len(pair))]
        assert all(answer["success"] for answer in answers), answers
        assert sent([e for e in rig.events(0, "command") if e["n"] > before]) == expected
        if "disconnect" not in pair:
            assert worker.request("stop_notification", device_mac=EEG)["success"]
            before = max(e["n"] for e in rig.events(0, "command"))
            assert worker.request("start_notification", device_mac=EEG, stream=2)["success"]
            assert sent([e for e in rig.events(0, "command") if e["n"] > before]) == [SUBSCRIBE], "no fresh stream"
        assert worker.terminate() == 0
