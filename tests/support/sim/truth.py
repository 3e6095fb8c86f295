"""Decoding what a simulated sensor sent, to compare with the truth it hands out."""

from __future__ import annotations

import json
from typing import Iterable

import _sensor_sim_stream as streams


def decode(spec: dict, notifications: Iterable[bytes]) -> list:
    """The records the decoder core makes of `notifications` of a stream of `spec` (as
    `SimSensorCore.stream_spec()` or a truth segment gives it, also after a trip through JSON)."""
    layouts = {int(slot): fields for slot, fields in spec["layouts"].items()}
    return streams.decode(spec["shape"], spec["kind"], spec["mac"], spec["slots"], list(notifications), layouts)


def by_slot(records: Iterable) -> list:
    """Records ordered as a decoder hands them out: by template slot, each slot's in order."""
    return sorted(records, key=lambda record: record[0])


def records_of(segments: list[dict]) -> list:
    """The records of truth segments that all belong to one stream."""
    if len({segment["stream"] for segment in segments}) > 1:
        raise ValueError("truth of more than one stream")
    return by_slot(record for segment in segments for record in segment["records"])


def through_json(records: Iterable) -> list:
    """Records as a JSON line carries them (tuples become lists), to compare with a truth that crossed one."""
    return json.loads(json.dumps(list(records)))
