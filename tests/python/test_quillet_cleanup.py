"""clean_bin_files: which entries go, what is counted and what is refused."""

import os
import time

import pytest

from bin_recording import capture_quillet, quillet_lines, record
from sensor import quillet

DAY = 86400
HEADER = record(3, 1, bytes(16))


def make(directory, name, kind, age_seconds=0.0, size=29):
    path = directory / name
    if kind == "recording":
        path.write_bytes(HEADER + bytes(max(0, size - len(HEADER))))
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "text":
        path.write_bytes(b"not a recording at all")
    elif kind == "directory":
        path.mkdir()
    elif kind == "symlink":
        target = directory / ("target-of-" + name)
        target.write_bytes(HEADER)
        path.symlink_to(target)
    if kind != "symlink":
        mtime = time.time() - age_seconds
        os.utime(path, (mtime, mtime))


def test_only_recordings_are_deleted(tmp_path, caplog):
    capture_quillet(caplog)
    make(tmp_path, "rec_20240105_093000.bin", "recording", size=1000)
    for name in ("rec_20240105_093000.BIN", "notes.bin", "log_20240105_093000.txt", "rec_2024010_093000.bin",
                 "rec_20240105_093000.bin.txt", "rec_２0240105_093000.bin"):
        make(tmp_path, name, "recording")
    assert quillet.clean_bin_files(str(tmp_path)) == (1, 1000)
    assert not (tmp_path / "rec_20240105_093000.bin").exists()
    assert len(os.listdir(tmp_path)) == 6
    assert quillet_lines(caplog) == []


@pytest.mark.parametrize(
    "kind, survives",
    [
        ("recording", False),
        ("empty", False),
        ("text", True),
        ("directory", True),
        ("symlink", True),
    ],
)
def test_decoys_named_like_recordings(tmp_path, caplog, kind, survives):
    capture_quillet(caplog)
    make(tmp_path, "rec_20240101_000000.bin", kind, age_seconds=10 * DAY)
    deleted, freed = quillet.clean_bin_files(str(tmp_path), 1)
    assert os.path.lexists(tmp_path / "rec_20240101_000000.bin") is survives
    assert (deleted, freed) == ((0, 0) if survives else (1, 29 if kind == "recording" else 0))
    if kind == "symlink":
        assert (tmp_path / "target-of-rec_20240101_000000.bin").exists()
    assert quillet_lines(caplog) == []


def test_recording_being_written_survives(tmp_path):
    live = str(tmp_path / "live_20240101_000000.bin")
    writer = quillet.BinRecordWriter(live)
    writer.write_data(b"x")
    make(tmp_path, "old_20240101_000000.bin", "recording")
    assert quillet.clean_bin_files(str(tmp_path)) == (1, 29)
    assert os.path.exists(live)
    writer.close()
    assert quillet.clean_bin_files(str(tmp_path)) == (1, 29 + 14)


@pytest.mark.parametrize(
    "max_age_days, age_seconds, deleted",
    [
        (1.5, 129600 + 5, True),
        (1.5, 129600 - 5, False),
        (2, 2 * DAY + 5, True),
        (2, 2 * DAY - 5, False),
        (0, 0, True),
        (0, -30, False),
        (None, -30, True),
        (float("inf"), 10 * DAY, False),
    ],
)
def test_age_limit(tmp_path, max_age_days, age_seconds, deleted):
    make(tmp_path, "rec_20240101_000000.bin", "recording", age_seconds=age_seconds)
    assert quillet.clean_bin_files(str(tmp_path), max_age_days) == ((1, 29) if deleted else (0, 0))


def test_subdirectories_are_not_entered(tmp_path):
    (tmp_path / "sub").mkdir()
    make(tmp_path / "sub", "rec_20240101_000000.bin", "recording")
    assert quillet.clean_bin_files(str(tmp_path)) == (0, 0)
    assert (tmp_path / "sub" / "rec_20240101_000000.bin").exists()


def test_empty_directory(tmp_path, caplog):
    capture_quillet(caplog)
    assert quillet.clean_bin_files(str(tmp_path)) == (0, 0)
    assert quillet_lines(caplog) == []


@pytest.mark.parametrize(
    "suffix, reason",
    [("missing", "No such file or directory"), ("file", "Not a directory"), ("nul\0", "embedded null byte")],
)
def test_directory_that_cannot_be_listed(tmp_path, caplog, suffix, reason):
    capture_quillet(caplog)
    (tmp_path / "file").write_bytes(b"")
    directory = str(tmp_path / suffix)
    assert quillet.clean_bin_files(directory) == (0, 0)
    assert quillet_lines(caplog) == [("ERROR", f"清理 bin 文件失败，无法读取目录: {directory} ({reason})")]


@pytest.mark.parametrize(
    "directory, max_age_days, error",
    [
        (None, None, TypeError),
        (b"/tmp", None, TypeError),
        ("DIR", "3", TypeError),
        ("DIR", [3], TypeError),
        ("DIR", float("nan"), ValueError),
        ("DIR", -1, ValueError),
        ("DIR", -0.5, ValueError),
    ],
)
def test_bad_arguments_are_refused_before_anything_is_deleted(tmp_path, directory, max_age_days, error):
    make(tmp_path, "rec_20240101_000000.bin", "recording", age_seconds=10 * DAY)
    if directory == "DIR":
        directory = str(tmp_path)
    with pytest.raises(error):
        quillet.clean_bin_files(directory, max_age_days)
    assert (tmp_path / "rec_20240101_000000.bin").exists()


def test_integer_and_keyword_ages(tmp_path):
    make(tmp_path, "rec_20240101_000000.bin", "recording", age_seconds=3 * DAY)
    assert quillet.clean_bin_files(directory=str(tmp_path), max_age_days=4) == (0, 0)
    assert quillet.clean_bin_files(str(tmp_path), max_age_days=True) == (1, 29)
