"""Every value of a recording's configuration record, set to a boundary or an impossible value, either replays to
the truth of a device so configured or is refused, and the replay's answer then names the value: generated
recordings of each device shape, with lost packages, one field of one record or of the header changed at a time.
A replay whose payloads made no record never answers "OK"."""

from __future__ import annotations

import math
import pathlib

import _sensor_sim_stream as streams
import pytest
from bin_recording import CONFIG_HEADER, CONFIG_SLOT, record
from velmora_support import by_type, config_record, record_key, truth_key
from worker_harness import ProbeTarnik, WorkerHarness

from sensor import quillet

MAC = "0A:1B:2C:3D:4E:C1"
SHAPES = [("emg", "concat"), ("old_emg", "plain"), ("imu", "plain"), ("imu_quat", "universal"),
          ("ecg_brth", "concat"), ("eeg", "concat"), ("ppg", "universal"), ("motion", "concat")]
PACKAGES = 40
FAULTS = {"small_losses": 2}

SLOT_FIELDS = ("sample_rate", "k", "channel_mask", "data_type", "type_index", "channel_count",
               "package_index_length", "resolution_bits", "resolution_signed", "package_sample_count",
               "min_package_sample_count")
HEADER_FIELDS = ("magic", "version", "device_mac", "is_universal_stream", "is_new_emg", "is_contain_qat6",
                 "ppg_model", "chip_type", "feature_map", "notify_data_flag", "device_name")
SLOT_AT, DEVICE_INFO_AT = 288, CONFIG_HEADER.size
EEG_CHANNELS = 4 * 32 + 2 + 4  # EegChannelCount's byte in the device information block: after texts, MTUSize, 4 counts
NAN, INF = math.nan, math.inf

# The values each field takes: the edges of its bytes in the record, the decoder's bounds and what lies past them,
# each with what a replay must make of it: NAMED, refused with its field and value named; EITHER, the truth of a
# device so configured, or refused. (A record whose counts are 0 is left out of the decoded configuration.)
NAMED, EITHER = "named", "either"
UNREAD_RESOLUTION = (12, 13)  # impedance and gesture packages are read whatever the resolution says
SLOT_VALUES = {
    "type_index": [(14, NAMED), (255, NAMED)],
    "data_type": [(0, NAMED), (3, NAMED), (99, NAMED), (-1, NAMED), (2 ** 31 - 1, NAMED)],
    "sample_rate": [(0.0, NAMED), (-1.0, NAMED), (NAN, NAMED), (INF, NAMED), (-INF, NAMED)],
    "k": [(0.0, NAMED), (-1.0, NAMED), (NAN, NAMED), (INF, NAMED)],
    "channel_count": [(0, EITHER), (1, EITHER), (64, EITHER), (65, NAMED), (255, NAMED)],
    "channel_mask": [(0, NAMED), (2 ** 64 - 1, EITHER)],
    "package_sample_count": [(0, EITHER), (1, EITHER), (4096, EITHER), (4097, NAMED), (65535, NAMED)],
    "min_package_sample_count": [(0, NAMED), (1, EITHER), (65535, EITHER)],
    "package_index_length": [(0, EITHER), (1, EITHER), (2, EITHER), (3, NAMED), (255, NAMED)],
    "resolution_bits": [(0, EITHER), (1, NAMED), (33, EITHER), (34, NAMED), (64, NAMED), (255, NAMED)],
    "resolution_signed": [(0, EITHER), (1, EITHER), (255, EITHER)],
}
# Values a device so configured sends alike, whose truth the generator gives.
LAYOUT_KEYS = {"sample_rate": "rate", "package_sample_count": "samples_per_package",
               "min_package_sample_count": "samples_per_record", "channel_count": "channels"}
HEADER_VALUES = {
    "is_universal_stream": [(0, EITHER), (1, EITHER)],
    "is_new_emg": [(0, EITHER), (1, EITHER)],
    "is_contain_qat6": [(0, EITHER), (1, EITHER)],
    "ppg_model": [(0, EITHER), (3, NAMED), (255, NAMED)],
    "chip_type": [(-2 ** 31, EITHER), (7, EITHER)],
    "feature_map": [(0, EITHER), (-1, EITHER)],
    "notify_data_flag": [(0, EITHER), (-1, EITHER)],
}
# How an answer shows a value.
TEXTS = {"channel_mask": lambda value: hex(value), "feature_map": lambda value: hex(value % 2 ** 64)}


def slot_of(payload: bytes, slot: int) -> dict:
    return dict(zip(SLOT_FIELDS, CONFIG_SLOT.unpack_from(payload, SLOT_AT + CONFIG_SLOT.size * slot)))


def with_slot(payload: bytes, slot: int, field: str, value) -> bytes:
    fields = slot_of(payload, slot)
    fields[field] = value
    out = bytearray(payload)
    CONFIG_SLOT.pack_into(out, SLOT_AT + CONFIG_SLOT.size * slot, *fields.values())
    return bytes(out)


def with_header(payload: bytes, field: str, value) -> bytes:
    fields = dict(zip(HEADER_FIELDS, CONFIG_HEADER.unpack_from(payload, 0)))
    fields[field] = value
    return CONFIG_HEADER.pack(*fields.values()) + payload[CONFIG_HEADER.size:]


def with_impedance_channels(payload: bytes, count: int) -> bytes:
    out = bytearray(payload)
    out[DEVICE_INFO_AT + EEG_CHANNELS] = count
    return bytes(out)


def configured(payload: bytes) -> list[int]:
    return [s for s in range(14) if slot_of(payload, s)["channel_count"] and slot_of(payload, s)["package_sample_count"]]


def text_of(field: str, value) -> str:
    if field in TEXTS:
        return TEXTS[field](value)
    return f"{value:g}" if isinstance(value, float) else str(value)


def cases():
    """(id, shape, kind, CONFIG payload, the changed field and value or None, what the replay must make of it,
    the generator's layout change)."""
    for shape, kind in SHAPES:
        payload = config_record(shape, kind)
        yield shape, shape, kind, payload, None, EITHER, {}
        for slot in configured(payload):
            for field, values in SLOT_VALUES.items():
                for value, expected in values:
                    if value == slot_of(payload, slot)[field]:
                        continue
                    if field == "resolution_bits" and slot in UNREAD_RESOLUTION:
                        expected = EITHER
                    layout = {slot: {LAYOUT_KEYS[field]: value}} if field in LAYOUT_KEYS else {}
                    yield (f"{shape}-slot{slot}-{field}={value}", shape, kind, with_slot(payload, slot, field, value),
                           (field, value), expected, layout)
        header = dict(zip(HEADER_FIELDS, CONFIG_HEADER.unpack_from(payload, 0)))
        for field, values in HEADER_VALUES.items():
            for value, expected in values:
                if field == "is_universal_stream" and kind != "plain":
                    expected = NAMED  # framed data tell their kind: a configuration that says otherwise is refused
                if value != header[field]:
                    yield (f"{shape}-{field}={value}", shape, kind, with_header(payload, field, value), (field, value),
                           expected, {})
        if 12 in configured(payload):  # the impedance packages' channels come from the device information
            for count in (0, 255):
                yield (f"{shape}-EegChannelCount={count}", shape, kind, with_impedance_channels(payload, count),
                       ("device_info", count), NAMED, {})


def params():
    for case in cases():
        yield pytest.param(*case[1:], id=case[0])


_generated: dict = {}


def generated(shape: str, kind: str, layout: dict):
    """The generator's stream of the shape with the layout change, or None for a layout no device sends."""
    key = (shape, kind, repr(layout))
    if key not in _generated:
        try:
            _generated[key] = streams.generate(shape, kind, MAC, None, PACKAGES, FAULTS, 3, 244, layout)
        except ValueError:
            _generated[key] = None
    return _generated[key]


@pytest.fixture(scope="module")
def worker():
    with WorkerHarness(ProbeTarnik) as harness:
        yield harness
        assert harness.terminate() == 0


def replay(worker: WorkerHarness, path: pathlib.Path, payload: bytes, notifications: list[bytes]):
    """The replay's answer and the records it sent."""
    rows = [record(quillet.BIN_RECORD_CONFIG, 0, payload)]
    rows += [record(quillet.BIN_RECORD_DATA, i, n) for i, n in enumerate(notifications)]
    path.write_bytes(b"".join(rows))
    command = worker.send("replay_bin", cmd_id=f"replay-{path.parent.name}", device_mac=MAC, path=str(path),
                          realtime=False)
    answer, records = worker.answer_and_records(command["cmd_id"])
    assert len(records) == answer["records"], answer
    return answer, [record_key(r) for r in records]


@pytest.mark.parametrize(("shape", "kind", "payload", "changed", "expected", "layout"), list(params()))
def test_a_changed_configuration_replays_to_its_truth_or_is_refused_by_name(worker, tmp_path, shape, kind, payload,
                                                                          changed, expected, layout):
    recorded = generated(shape, kind, {})
    truth = recorded["truth"]
    if changed and changed[0] in ("channel_count", "package_sample_count") and changed[1] == 0:
        # the record is left out of the decoded configuration: its truth goes, if it had any
        truth = None if any(r[0] == slot for r in truth for slot in layout) else truth
    elif layout:  # the recording is a device's so configured only if the generator makes the same notifications
        alike = generated(shape, kind, layout)
        truth = alike["truth"] if alike and alike["notifications"] == recorded["notifications"] else None
    answer, records = replay(worker, tmp_path / "changed.bin", payload, recorded["notifications"])
    if answer["success"]:
        assert expected == EITHER, answer["result"]
        assert truth is not None, f"no device so configured sends this recording, yet: {answer['result']}"
        assert by_type(records) == by_type([truth_key(r) for r in truth])
        return
    result = answer["result"]
    assert expected != EITHER or changed is not None, result  # the recording as it is replays
    assert result.startswith("Error: ") and len(result) > len("Error: "), answer
    if expected == NAMED:
        field, value = changed
        assert result.startswith("Error: config record refused: "), result
        assert f"{field} {text_of(field, value)}" in result or (field == "device_info" and str(value) in result), result
