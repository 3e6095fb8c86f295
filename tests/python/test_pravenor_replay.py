"""A replay through the controller and its spawned worker hands the application's callback every record of the
recording, in order and sample for sample: in real time or not, and under a callback that holds every record
until the replay has returned. The streaming switch is back as it was when the call returns."""

from __future__ import annotations

import _sensor_sim_stream as streams
import pytest
from bin_recording import record
from controller_rig import WAIT, controller  # noqa: F401 (fixture)
from profile_rig import Recorder
from velmora_support import config_record, record_key, truth_key

from sensor import quillet
from sensor.brisel import BLEDevice

MAC = "0A:1B:2C:3D:4E:A1"
PACKAGES = 1500  # fewer records than a profile's callback backlog holds: a held callback drops none
GAP_MS = 1  # between the recording's payloads: a real-time replay takes about PACKAGES ms


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A recording of a generated stream, and the records a correct decoding of it gives."""
    stream = streams.generate("eeg", "concat", MAC, [0], PACKAGES, {}, 5, 244)
    rows = [record(quillet.BIN_RECORD_CONFIG, 0, config_record("eeg", "concat", [0]))]
    rows += [record(quillet.BIN_RECORD_DATA, i * GAP_MS, n) for i, n in enumerate(stream["notifications"])]
    path = tmp_path_factory.mktemp("replay") / "generated.bin"
    path.write_bytes(b"".join(rows))
    return str(path), [truth_key(r) for r in stream["truth"]]


@pytest.mark.parametrize(("realtime", "held"), [
    pytest.param(False, False, id="as fast as it goes"),
    pytest.param(True, False, id="real time"),
    pytest.param(False, True, id="as fast as it goes, callback held"),
    pytest.param(True, True, id="real time, callback held"),
])
def test_every_record_of_the_recording_reaches_the_callback(controller, recording, realtime, held):
    path, truth = recording
    made = controller(worker=None)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    seen = Recorder(held)
    profile.onDataCallback = seen
    assert made.replayBinFile(path, sensor=profile, realtime=realtime) is profile
    assert not profile.isDataTransfering
    seen.released.set()
    assert [record_key(data) for (data,) in seen.wait_for(len(truth), 3 * WAIT)] == truth
