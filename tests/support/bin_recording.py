"""An independent reading and writing of the .bin recording format, written from its description.

A file is records laid end to end from offset 0; a record is a 13-byte frame (u8 kind, u64 timestamp in ms,
u32 payload length; little-endian, packed) and its payload. Reading stops at a frame cut short, at a length
above 64 MiB and at a payload cut short. The configuration record's payload is 1024 bytes: an 88-byte header
block, a 200-byte device-information block, 14 slots of 48 bytes and 64 reserved bytes.
"""

import logging
import struct

FRAME = struct.Struct("<BQI")
HEADER_PAYLOAD = struct.Struct("<QQ")
MAX_LENGTH = 64 * 1024 * 1024

CONFIG_HEADER = struct.Struct("<II18sBBBB2xi4xqq32s")
CONFIG_DEVICE_INFO = struct.Struct("<32s32s32s32sH12B12H34x")
CONFIG_SLOT = struct.Struct("<ddQiBBBBB3xHH8x")
KIND_PREFIXES = ("Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg", "Acc", "Gyro", "Brth", "MagAngle", "Euler", "Quat")


def record(record_type, ts_ms, payload, length=None):
    return FRAME.pack(record_type, ts_ms, len(payload) if length is None else length) + bytes(payload)


def parse_records(data):
    """Every complete record before the first cut or damaged one, as (type, ts, payload, offset)."""
    records = []
    offset = 0
    while len(data) - offset >= FRAME.size:
        record_type, ts_ms, length = FRAME.unpack_from(data, offset)
        start = offset + FRAME.size
        if length > MAX_LENGTH or len(data) - start < length:
            break
        records.append((record_type, ts_ms, bytes(data[start : start + length]), offset))
        offset = start + length
    return records


def _text(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def decode_config(payload):
    """The configuration map, read field by field with this module's own layouts."""
    (_, version, mac, universal, new_emg, qat6, ppg_model, chip_type, feature_map, notify, name) = (
        CONFIG_HEADER.unpack_from(payload, 0)
    )
    info_values = CONFIG_DEVICE_INFO.unpack_from(payload, CONFIG_HEADER.size)
    info = {
        "DeviceName": _text(info_values[0]),
        "ModelName": _text(info_values[1]),
        "HardwareVersion": _text(info_values[2]),
        "FirmwareVersion": _text(info_values[3]),
        "MTUSize": info_values[4],
    }
    for i, prefix in enumerate(KIND_PREFIXES):
        info[prefix + "ChannelCount"] = info_values[5 + i]
        info[prefix + "SampleRate"] = info_values[17 + i]
    droviks = []
    for slot in range(14):
        (rate, k, mask, data_type, type_index, channels, index_length, bits, signed, count, min_count) = (
            CONFIG_SLOT.unpack_from(payload, CONFIG_HEADER.size + CONFIG_DEVICE_INFO.size + CONFIG_SLOT.size * slot)
        )
        if channels and count:
            droviks.append(
                {
                    "type_index": type_index,
                    "data_type": data_type,
                    "sample_rate": rate,
                    "channel_count": channels,
                    "package_sample_count": count,
                    "min_package_sample_count": min_count,
                    "package_index_length": index_length,
                    "resolution_bits": bits,
                    "resolution_signed": signed,
                    "channel_mask": mask,
                    "k": k,
                }
            )
    return {
        "version": version,
        "device_mac": _text(mac),
        "device_name": _text(name),
        "chip_type": chip_type,
        "is_universal_stream": universal != 0,
        "feature_map": feature_map,
        "notify_data_flag": notify,
        "is_new_emg": new_emg != 0,
        "is_contain_qat6": qat6 != 0,
        "ppg_model": ppg_model,
        "device_info": info,
        "droviks": droviks,
    }


def quillet_lines(caplog):
    """The (level name, text) of every line that sensor.quillet logged, without the "[Quillet] " tag."""
    return [
        (r.levelname, r.getMessage()[len("[Quillet] ") :])
        for r in caplog.records
        if r.name == "sensor_sdk" and r.getMessage().startswith("[Quillet] ")
    ]


def capture_quillet(caplog):
    caplog.set_level(logging.DEBUG, logger="sensor_sdk")
    return caplog
