"""Log files of the facade: default paths, the main and controller files, their states, the
writer threads and the bounded queues."""

import gc
import logging
import os
import re
import threading
import time
import weakref

import pytest
from log_capture import capture
from waiting import wait_until

from sensor import ketril
from sensor.ketril import Ketril

STAMP = r"\d{8}_\d{6}"
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(DEBUG|DATA|INFO|WARNING|ERROR)\] \[sensor_sdk\] (.*)$")
CONTROLLER_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[sensor_sdk_controller\] (.*)$")


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home directory of its own; both files are off again afterwards. The records held since load, which
    the first file of the process takes once, go to a file of their own first: what another test logged before
    any file was set never shows in this test's files."""
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    Ketril.set_log_path(str(tmp_path / "replayed.txt"))
    Ketril.set_controller_log_path(str(tmp_path / "replayed-controller.txt"))
    Ketril.stop()
    Ketril.set_log_path("")
    Ketril.set_controller_log_path("")
    yield tmp_path
    Ketril.set_log_path("")
    Ketril.set_controller_log_path("")
    Ketril.set_debug_enabled(True)


@pytest.fixture
def warnings_of():
    """Records of a logger, by name."""
    attached = []

    def attach(name):
        handler = capture(name)
        attached.append((name, handler))
        return handler.messages

    yield attach
    for name, handler in attached:
        logging.getLogger(name).removeHandler(handler)


def tagged_lines(path, tag="T", pattern=LINE):
    """The messages of the lines that records with `tag` wrote."""
    messages = []
    with open(path, encoding="utf-8") as file:
        for line in file.read().splitlines():
            match = pattern.match(line)
            if match and match.groups()[-1].startswith(f"[{tag}] "):
                messages.append(match.groups()[-1])
    return messages


def default_dir(home):
    return os.path.join(str(home / "home"), "Documents", "sensorketril")


@pytest.mark.parametrize(
    "prefix, name",
    [
        ("", "log_"),
        ("dev", "dev_log_"),
        ("EEG 01:AB", "EEG 01:AB_log_"),
        ("../../x", ".._.._x_log_"),  # a device name must not steer where the file goes
        ("a/b", "a_b_log_"),
        ("nul\0tab\tnl\n\x7f\x85", "nul_tab_nl____log_"),
        ("caf\u00e9 \U0001f600", "caf\u00e9 \U0001f600_log_"),
    ],
)
def test_default_log_path(home, prefix, name):
    path = Ketril.get_default_log_path(prefix)
    directory, file_name = os.path.split(path)
    assert directory == default_dir(home)
    assert re.fullmatch(re.escape(name) + STAMP + r"\.txt", file_name)
    assert not os.path.exists(directory)  # nothing is created


def test_default_data_and_controller_paths(home):
    assert re.fullmatch(re.escape(os.path.join(default_dir(home), "s1_data_")) + STAMP + r"\.csv",
                        Ketril.get_default_data_log_path(prefix="s1"))
    assert re.fullmatch(re.escape(os.path.join(default_dir(home), "data_")) + STAMP + r"\.csv",
                        Ketril.get_default_data_log_path())
    assert re.fullmatch(re.escape(os.path.join(default_dir(home), "pravenor_log_")) + STAMP + r"\.txt",
                        Ketril._get_default_controller_log_path())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Ketril.get_default_log_path(None), "Argument 'prefix' has incorrect type (expected str, got NoneType)"),
        (lambda: Ketril.get_default_data_log_path(5), "Argument 'prefix' has incorrect type (expected str, got int)"),
        (lambda: Ketril.set_log_path(5), "Argument 'path' has incorrect type (expected str, got int)"),
        (lambda: Ketril.set_log_path(b"x"), "Argument 'path' has incorrect type (expected str, got bytes)"),
        (lambda: Ketril.set_controller_log_path(1.0), "Argument 'path' has incorrect type (expected str, got float)"),
        (lambda: Ketril._ensure_dir(None), "Argument 'path' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_argument_types(home, call, message):
    Ketril.set_log_path(str(home / "before.txt"))
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert Ketril.get_log_path() == str(home / "before.txt")  # nothing changed
    assert Ketril._log_listener is not None


def test_unknown_home_directory_raises(home, monkeypatch):
    monkeypatch.delenv("HOME")
    monkeypatch.setattr(os.path, "expanduser", lambda path: path)  # as when no user entry exists
    with pytest.raises(RuntimeError):
        Ketril.get_default_log_path()


@pytest.mark.parametrize(
    "path, directory",
    [
        (None, None),
        ("", None),
        ("run.txt", None),  # opened in the working directory, still the default log dir
        (os.path.join("rel", "sub", "f.txt"), os.path.join("rel", "sub")),
        ("ABSOLUTE", "ABSOLUTE"),
    ],
)
def test_get_log_dir(home, path, directory):
    if path == "ABSOLUTE":
        path = str(home / "abs" / "f.txt")
        directory = str(home / "abs")
    if path is not None:
        Ketril.set_log_path(path)
    assert Ketril.get_log_dir() == (directory or default_dir(home))
    if path == "run.txt":
        assert (home / "run.txt").is_file()
        assert not os.path.exists(default_dir(home))


def test_log_file_lines(home):
    path = str(home / "logs" / "main.txt")
    Ketril.set_log_path(path)
    Ketril.set_data_log_enabled(True)
    try:
        Ketril.d("T", "debug")
        Ketril.data("T", "data")
        Ketril.i("T", "info")
        Ketril.w("T", "warning")
        Ketril.e("T", "error")
        Ketril.exception("T", "no exception")
        try:
            raise ValueError("bad value")
        except ValueError:
            Ketril.exception("T", "with exception")
        Ketril.i("T", "after")
    finally:
        Ketril.set_data_log_enabled(False)
    Ketril.stop()
    text = open(path, encoding="utf-8").read()
    lines = [line for line in text.splitlines() if "[T] " in line or not LINE.match(line)]
    levels = [LINE.match(line).group(1) for line in lines if LINE.match(line)]
    assert levels == ["DEBUG", "DATA", "INFO", "WARNING", "ERROR", "ERROR", "ERROR", "INFO"]
    traceback_at = lines.index(next(line for line in lines if line.endswith("[T] with exception"))) + 1
    assert lines[traceback_at] == "Traceback (most recent call last):"
    assert lines[-2] == "ValueError: bad value"
    assert lines[-1].endswith("[T] after")
    assert "NoneType: None" not in text


def test_open_failure_keeps_the_path_and_warns(home, warnings_of):
    messages = warnings_of("sensor_sdk")
    directory = home / "a-directory"
    directory.mkdir()
    Ketril.set_log_path(str(directory))
    assert messages == [f"Failed to create log file {directory}: [Errno 21] Is a directory: '{directory}'"]
    assert Ketril.get_log_path() == str(directory)
    assert Ketril._file_handler is None and Ketril._log_listener is None
    assert Ketril.get_log_dir() == str(home)
    Ketril.enable_file_log(True)  # from Failed: a fresh default file
    assert os.path.dirname(Ketril.get_log_path()) == default_dir(home)
    assert os.path.isfile(Ketril.get_log_path())


def test_uncreatable_directory_warns(home, warnings_of):
    messages = warnings_of("sensor_sdk")
    (home / "file").write_text("")
    path = str(home / "file" / "sub" / "log.txt")
    Ketril.set_log_path(path)
    assert len(messages) == 1 and messages[0].startswith(f"Failed to create log file {path}: [Errno 20]")


def test_file_states(home):
    first = str(home / "first.txt")
    Ketril.enable_file_log(False)  # Off, from anything
    assert (Ketril.get_log_path(), Ketril._file_handler, Ketril._log_listener) == (None, None, None)
    Ketril.set_log_path(first)  # Writing
    handler = Ketril._file_handler
    Ketril.enable_file_log(True)  # keeps the file
    assert Ketril._file_handler is handler and Ketril.get_log_path() == first
    Ketril.i("T", "one")
    Ketril.stop()  # Stopped: path and handler kept, no writer
    Ketril.stop()
    assert Ketril.get_log_path() == first and Ketril._file_handler is handler
    assert Ketril._log_listener is None and Ketril._log_queue_handler is None
    Ketril.i("T", "while stopped")
    Ketril.enable_file_log(True)  # does not resume
    assert Ketril._log_listener is None
    Ketril.set_log_path(first)  # resumes, appending
    Ketril.i("T", "two")
    Ketril.enable_file_log(False)
    assert (Ketril.get_log_path(), Ketril._file_handler, Ketril._log_listener) == (None, None, None)
    assert handler.stream is None  # closed
    assert tagged_lines(first) == ["[T] one", "[T] two"]


def test_writer_threads_are_named_and_stopped(home):
    def writers():
        return sorted(t.name for t in threading.enumerate() if t.name.startswith("Ketril"))

    Ketril.set_log_path(str(home / "m.txt"))
    Ketril.set_controller_log_path(str(home / "c.txt"))
    assert writers() == ["Ketril-controller-writer", "Ketril-writer"]
    assert all(t.daemon for t in threading.enumerate() if t.name.startswith("Ketril"))
    Ketril.stop()
    assert writers() == []


def test_controller_file(home, warnings_of):
    assert Ketril.get_controller_log_path() is None
    Ketril.set_controller_log_path(os.path.join("rel", "c.txt"))
    assert Ketril.get_controller_log_path() == str(home / "rel" / "c.txt")
    Ketril.set_log_path(str(home / "main.txt"))
    Ketril.controller("T", "to the controller file")
    Ketril.i("T", "to the main file")
    Ketril.stop()
    assert Ketril.get_controller_log_path() == str(home / "rel" / "c.txt")  # still reported after stop
    Ketril.controller("T", "after stop")
    Ketril.enable_controller_log(True)  # does not resume
    assert Ketril._controller_log_listener is None
    assert tagged_lines(home / "rel" / "c.txt", pattern=CONTROLLER_LINE) == ["[T] to the controller file"]
    assert tagged_lines(home / "main.txt") == ["[T] to the main file"]
    assert Ketril.get_log_dir() == str(home)  # never the controller's


def test_controller_open_failure(home, warnings_of):
    messages = warnings_of("sensor_sdk_controller")
    main_messages = warnings_of("sensor_sdk")
    Ketril.set_controller_log_path(str(home))
    assert messages == [f"Failed to create controller log file {home}: [Errno 21] Is a directory: '{home}'"]
    assert main_messages == []
    assert Ketril.get_controller_log_path() is None
    Ketril.enable_controller_log()
    assert re.fullmatch(re.escape(os.path.join(default_dir(home), "pravenor_log_")) + STAMP + r"\.txt",
                        Ketril.get_controller_log_path())


def test_controller_default_twice_in_a_second_appends(home):
    Ketril.set_controller_log_path()
    first = Ketril.get_controller_log_path()
    Ketril.controller("T", "one")
    Ketril.set_controller_log_path()
    if Ketril.get_controller_log_path() != first:
        pytest.skip("the second crossed into the next second")
    Ketril.controller("T", "two")
    Ketril.stop()
    assert tagged_lines(first, pattern=CONTROLLER_LINE) == ["[T] one", "[T] two"]


@pytest.fixture
def blocked_writer(home):
    """A main file whose writer is stalled inside the file handler until the test releases it."""
    path = str(home / "blocked.txt")
    Ketril.set_log_path(path)
    handler = Ketril._file_handler
    handler.acquire()
    Ketril.i("T", "first")  # the writer takes it and waits for the handler
    wait_until(lambda: not Ketril._log_queue.qsize(), what="the writer never took its first record")
    released = []

    def release():
        if not released:
            released.append(True)
            handler.release()

    yield path, release
    release()


def test_full_queue_drops_without_blocking(blocked_writer, capfd):
    path, release = blocked_writer
    capfd.readouterr()
    for k in range(10_000):
        Ketril.i("T", str(k))
    assert Ketril._log_queue.qsize() == 10_000
    started = time.perf_counter()
    for k in range(100):
        Ketril.i("T", f"dropped {k}")
    assert time.perf_counter() - started < 1.0
    assert Ketril._log_queue.qsize() == 10_000
    release()
    Ketril.stop()
    reports = capfd.readouterr().err.splitlines()
    counts = [int(re.match(r"sensor\.ketril: (\d+) log records? of logger 'sensor_sdk' dropped", line).group(1))
              for line in reports]
    assert sum(counts) == 100 and len(counts) <= 2  # rate-limited, not one line per record
    assert tagged_lines(path) == ["[T] first"] + [f"[T] {k}" for k in range(10_000)]


def test_stop_with_a_full_queue_ends_the_writer(blocked_writer, home):
    path, release = blocked_writer
    for k in range(10_000):
        Ketril.i("T", str(k))
    stopper = threading.Thread(target=Ketril.stop)
    stopper.start()
    wait_until(lambda: Ketril._log_queue.qsize() > 10_000, what="the stop never queued its marker")
    assert stopper.is_alive()  # its marker is behind the records: it waits for the writer to drain
    release()
    stopper.join(30)
    assert not stopper.is_alive()
    assert not any(t.name == "Ketril-writer" for t in threading.enumerate())
    Ketril.set_log_path(str(home / "next.txt"))
    Ketril.i("T", "next")
    Ketril.stop()
    assert tagged_lines(path) == ["[T] first"] + [f"[T] {k}" for k in range(10_000)]
    assert tagged_lines(home / "next.txt") == ["[T] next"]


class BrokenStream:
    def __init__(self, tried):
        self.tried = tried

    def write(self, text):
        if "[T] lost" in text:
            self.tried.set()
        raise OSError(28, "No space left on device")

    def flush(self):
        pass


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("failure", ["full disk", "handler raises"])
def test_a_failing_file_handler_does_not_end_the_writer(home, capfd, failure):
    path = str(home / "f.txt")
    Ketril.set_log_path(path)
    handler = Ketril._file_handler
    stream, handle, emit = handler.stream, handler.handle, handler.emit
    tried = threading.Event()
    if failure == "full disk":
        handler.stream = BrokenStream(tried)  # the handler reports it on stderr itself
    else:
        def raising(record):
            if record.getMessage() == "[T] lost":
                tried.set()
            return 1 / 0

        handler.handle = handler.emit = raising
    Ketril.i("T", "lost")
    assert tried.wait(10), "the writer never handed the record to the failing handler"
    handler.stream, handler.handle, handler.emit = stream, handle, emit
    Ketril.i("T", "written")
    Ketril.stop()
    assert tagged_lines(path) == ["[T] written"]
    if failure == "full disk":
        assert "No space left on device" in capfd.readouterr().err


def test_records_reach_the_disk_while_the_writer_runs(home):
    # The writer flushes once per batch: a reader of the file sees each record without a stop.
    path = str(home / "live.txt")
    Ketril.set_log_path(path)
    for k in range(3):
        Ketril.i("T", f"live {k}")
        wait_until(lambda: tagged_lines(path)[-1:] == [f"[T] live {k}"])
    assert Ketril._log_listener.running


@pytest.mark.parametrize("datefmt", ["%Y-%m-%d %H:%M:%S", None])
def test_log_formatter_stamps_match_the_hosts(datefmt):
    # Same second, the next second, and back again (a replayed record among live ones).
    from sensor.ketril import _LogFormatter

    fmt = "%(asctime)s %(message)s"
    ours, host = _LogFormatter(fmt, datefmt), logging.Formatter(fmt, datefmt)
    for created in (1000.125, 1000.875, 1001.5, 1000.25, 999.999):
        record = logging.makeLogRecord({"msg": "m", "created": created, "msecs": (created % 1) * 1000})
        assert ours.format(record) == host.format(record)


@pytest.mark.parametrize(
    "name, base, arguments",
    [
        ("_StartupBufferHandler", logging.Handler, lambda tmp_path: (5,)),
        ("_RecordQueueHandler", logging.Handler, lambda tmp_path: (ketril._RecordQueue(5),)),
        ("_LogFileHandler", logging.FileHandler, lambda tmp_path: (str(tmp_path / "sub.log"), "a", "utf-8")),
        ("_LogFormatter", logging.Formatter, lambda tmp_path: ("%(message)s",)),
    ],
)
def test_handler_classes_extend_the_host_classes(tmp_path, name, base, arguments):
    cls = getattr(ketril, name)

    class Extended(cls):
        def __init__(self, *args):
            super().__init__(*args)
            self.extra = "kept"

    instance = Extended(*arguments(tmp_path))
    assert isinstance(instance, base) and vars(instance)["extra"] == "kept"
    instance.me = instance  # a cycle through the instance's __dict__
    gone = weakref.ref(instance)
    if isinstance(instance, logging.Handler):
        instance.close()
    del instance
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize(
    "call, raised",
    [
        (lambda queue: queue.put(3, False), "queue.Full"),
        (lambda queue: queue.put(3, timeout=0.01), "queue.Full"),
        (lambda queue: queue.put_nowait(3), "queue.Full"),
        (lambda queue: queue.put(3, True, -1), "ValueError"),
        (lambda queue: queue.put(3, True, float("nan")), "ValueError"),
        (lambda queue: queue.put(3, True, "1"), "TypeError"),
        (lambda queue: queue.put_nowait(3, True), "TypeError"),
        (lambda queue: (queue.get(), queue.get(), queue.get(False)), "_queue.Empty"),
        (lambda queue: (queue.get_nowait(), queue.get_nowait(), queue.get(timeout=0.01)), "_queue.Empty"),
    ],
)
def test_record_queue_full_empty_and_bad_timeouts(call, raised):
    queue = ketril._RecordQueue(2, "test")
    queue.put("a")
    queue.put_nowait("b")
    assert (queue.qsize(), queue.full(), queue.empty(), queue.maxsize) == (2, True, False, 2)
    with pytest.raises(Exception) as error:
        call(queue)
    assert f"{error.type.__module__}.{error.type.__name__}".removeprefix("builtins.") == raised


def test_record_queue_is_first_in_first_out():
    queue = ketril._RecordQueue(3)
    for item in ("a", None, "c"):
        queue.put(item, timeout=1)
    assert [queue.get(timeout=1), queue.get_nowait(), queue.get(block=False)] == ["a", None, "c"]
