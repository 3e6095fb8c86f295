"""sensor.fb.Lumet and sensor.fb.Sample against the reference flatbuffers library and flatc."""

import array
import ctypes
import gc
import json
import pathlib
import random
import shutil
import subprocess
import weakref

import flatbuffers
import pytest

from sensor.drovik import Lumet, Sample
from sensor.fb import Lumet as fb
from sensor.fb import Sample as fb_sample

SCHEMA = pathlib.Path(__file__).resolve().parents[2] / "src" / "core" / "records" / "lumet.fbs"


def record():
    lumet = Lumet()
    lumet.deviceMac, lumet.sampleRate, lumet.channelMask, lumet.lastPackageCounter = "AA:BB", 333.3, 2**64 - 1, -1
    for c, n in enumerate([4, 0, 2]):
        channel = []
        for i in range(n):
            s = Sample()
            s.timeStampInMs, s.channelIndex, s.sampleIndex, s.rawData, s.data, s.isLost = 1000 + i, c, i, -i, 0.5 * i, i % 2 == 1
            channel.append(s)
        lumet.channelSamples.append(channel)
    return lumet


def build(builder, source, short=True):
    f = {name[5:] if name.startswith("Lumet") and not short else name: getattr(fb, name) for name in dir(fb)}
    prefix = "" if short else "Lumet"
    call = lambda name, *args: getattr(fb, prefix + name)(builder, *args)  # noqa: E731
    flat = [s for ch in source.channelSamples for s in ch]
    call("StartSamplesVector", len(flat))
    for s in reversed(flat):
        fb_sample.CreateSample(builder, s.timeStampInMs, s.channelIndex, s.sampleIndex, s.rawData, s.data,
                               s.impedance, s.saturation, s.isLost)
    samples = builder.EndVector()
    counts = [len(ch) for ch in source.channelSamples]
    call("StartSamplesPerChannelVector", len(counts))
    for n in reversed(counts):
        builder.PrependInt32(n)
    per_channel = builder.EndVector()
    mac = builder.CreateString(source.deviceMac)
    call("Start")
    call("AddDeviceMac", mac)
    call("AddDataType", int(source.dataType))
    call("AddLastPackageCounter", source.lastPackageCounter)
    for name in ["LastPackageIndex", "LostPackageCount", "ResolutionBits", "ResolutionSigned"]:
        call("Add" + name, 0)
    call("AddSampleRate", source.sampleRate)
    call("AddChannelCount", source.channelCount)
    call("AddChannelMask", source.channelMask)
    call("AddMinPackageSampleCount", 0)
    call("AddPackageSampleCount", 0)
    call("AddPackageIndexLength", source.packageIndexLength)
    call("AddK", source.K)
    call("AddSamples", samples)
    call("AddSamplesPerChannel", per_channel)
    builder.Finish(call("End"))
    return bytes(builder.Output())


@pytest.mark.parametrize("make_builder", [lambda: fb.flatbuffers.Builder(1024), lambda: flatbuffers.Builder(1024)])
@pytest.mark.parametrize("short", [True, False])
def test_builders_write_what_to_flatbuffers_writes(make_builder, short):
    assert build(make_builder(), record(), short) == record().to_flatbuffers()


def test_reader_reads_every_field():
    table = fb.Lumet.GetRootAs(record().to_flatbuffers())
    assert table.DeviceMac() == b"AA:BB" and table.DataType() == 16
    assert table.SampleRate() == 333.29998779296875 and table.ChannelMask() == 2**64 - 1
    assert table.LastPackageCounter() == -1 and table.PackageIndexLength() == 2
    assert (table.SamplesLength(), table.SamplesPerChannelLength()) == (6, 3)
    assert [table.SamplesPerChannel(i) for i in range(3)] == [4, 0, 2]
    assert list(table.SamplesPerChannelAsNumpy()) == [4, 0, 2]
    view = table.Samples(5)
    assert (view.ChannelIndex(), view.SampleIndex(), view.RawData(), view.IsLost()) == (2, 1, -1, True)
    assert table.Samples(5) is not view
    for bad in (6, -1, 2**64, -(2**70)):
        with pytest.raises(IndexError):
            table.Samples(bad)
    for bad in (3, 2**64):
        with pytest.raises(IndexError):
            table.SamplesPerChannel(bad)


def test_empty_table_reads_defaults():
    builder = fb.flatbuffers.Builder(64)
    fb.Start(builder)
    builder.Finish(fb.End(builder))
    table = fb.Lumet.GetRootAsLumet(builder.Output())
    assert table.DeviceMac() is None and table.Samples(0) is None and table.Samples(2**64) is None
    assert table.SamplesPerChannel(2**64) == 0
    assert (table.SampleRate(), table.K(), table.PackageIndexLength(), table.SamplesPerChannel(0)) == (0.0, 0.0, 0, 0)
    assert table.SamplesIsNone() and table.SamplesPerChannelIsNone() and table.SamplesPerChannelAsNumpy() == 0


@pytest.mark.parametrize(
    "bind",
    [
        lambda buf: fb.Lumet.GetRootAs(buf, 2**64),
        lambda buf: fb.Lumet.GetRootAs(buf, len(buf)),
        lambda buf: fb.Lumet.GetRootAs(buf, -1),
        lambda buf: fb.Lumet().Init(buf, 2**64),
        lambda buf: fb_sample.Sample().Init(buf, 2**64),
        lambda buf: fb_sample.Sample().Init(buf, -1),
        lambda buf: (lambda view: (view.Init(buf, len(buf) - 31), view.IsLost()))(fb_sample.Sample()),
    ],
)
def test_position_outside_the_buffer_is_a_value_error(bind):
    with pytest.raises(ValueError):
        bind(record().to_flatbuffers())


def test_counts_view_of_a_buffer_with_wider_items():
    buf = record().to_flatbuffers()
    words = array.array("i", buf + bytes(-len(buf) % 4))
    assert list(fb.Lumet.GetRootAs(words).SamplesPerChannelAsNumpy()) == [4, 0, 2]


class Marker:
    pass


@pytest.mark.parametrize("view_class", [fb.Lumet, fb_sample.Sample])
def test_view_in_a_cycle_through_its_buffer_is_collected(view_class):
    """A buffer that holds Python objects can hold the view bound to it."""
    cells = (ctypes.py_object * 16)()
    view = view_class()
    view.Init(cells, 0)
    cells[0], cells[1] = view, Marker()
    collected = weakref.ref(cells[1])
    del cells, view
    gc.collect()
    assert collected() is None


def test_reference_library_reads_our_buffer():
    buf = record().to_flatbuffers()
    tab = flatbuffers.table.Table(bytearray(buf), flatbuffers.encode.Get(flatbuffers.packer.uoffset, buf, 0))
    o = tab.Offset(4 + 2 * 9)
    assert tab.Get(flatbuffers.number_types.Uint64Flags, o + tab.Pos) == 2**64 - 1
    vector = tab.Vector(tab.Offset(4 + 2 * 15))
    assert [tab.Get(flatbuffers.number_types.Int32Flags, vector + 4 * i) for i in range(3)] == [4, 0, 2]


@pytest.mark.skipif(shutil.which("flatc") is None, reason="flatc is installed by make test")
def test_flatc_reads_our_buffer(tmp_path):
    (tmp_path / "lumet.bin").write_bytes(record().to_flatbuffers())
    subprocess.run(["flatc", "--json", "--strict-json", "--raw-binary", "-o", str(tmp_path), str(SCHEMA), "--",
                    str(tmp_path / "lumet.bin")], check=True, timeout=60)
    data = json.loads((tmp_path / "lumet.json").read_text())
    assert data["DeviceMac"] == "AA:BB" and data["SamplesPerChannel"] == [4, 0, 2]
    assert data["LastPackageCounter"] == -1 and data["ChannelMask"] == 2**64 - 1
    assert [s["RawData"] for s in data["Samples"]] == [0, -1, -2, -3, 0, -1]


def test_corruptions_raise_and_never_crash():
    buf = record().to_flatbuffers()
    rng = random.Random(3)
    for _ in range(3000):
        spoiled = bytearray(buf)
        for _ in range(rng.randrange(1, 4)):
            spoiled[rng.randrange(len(spoiled))] = rng.randrange(256)
        try:
            Lumet.from_flatbuffers(bytes(spoiled))
            table = fb.Lumet.GetRootAs(bytes(spoiled))
            for j in range(table.SamplesLength()):
                table.Samples(j).Data()
        except (ValueError, IndexError, UnicodeDecodeError):
            pass


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda b: fb.AddK(b, K=1.0), TypeError),
        (lambda b: fb.AddDataType(b, 256), OverflowError),
        (lambda b: fb.AddChannelMask(b, -1), OverflowError),
        (lambda b: fb.StartSamplesVector(b, -1), ValueError),
        (lambda b: b.EndObject(), ValueError),
    ],
)
def test_builder_misuse_raises(call, error):
    with pytest.raises(error):
        call(fb.flatbuffers.Builder(16))
