"""Behaviour that depends on the state at load, each scenario in a fresh interpreter: the load
state, the startup buffers and their one-time replay, and records written at process exit."""

import os
import re
import textwrap

import pytest

from fresh_interpreter import run_python as run_fresh


def run_python(code, env=None):
    """Runs `code` (indented like the test) in a fresh interpreter; it must succeed."""
    result = run_fresh(textwrap.dedent(code), env=env)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result

NOTICE = "SDK startup log buffer overflowed, earliest logs were dropped"
CONTROLLER_NOTICE = "SDK controller startup log buffer overflowed, earliest logs were dropped"
LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \[(\w+)\] \[sensor_sdk\] (.*)$")


def messages(path, pattern=LINE):
    with open(path, encoding="utf-8") as file:
        return [pattern.match(line).groups()[-1] for line in file.read().splitlines() if pattern.match(line)]


def test_load_state(tmp_path):
    result = run_python(
        """
        import logging, os
        from sensor.ketril import Ketril
        print(Ketril.is_debug_enabled(), Ketril.is_data_log_enabled(), os.environ["SENSORSKD_DATA_LOG_ENABLED"])
        print(Ketril.get_log_path(), Ketril.get_controller_log_path(), Ketril._log_listener)
        for name in ("sensor_sdk", "sensor_sdk_controller"):
            logger = logging.getLogger(name)
            print(logger.level, logger.propagate, [type(h).__name__ for h in logger.handlers])
        Ketril.d("T", "held")
        Ketril.controller("C", "held")
        print(len(Ketril._startup_buffer_handler.buffer), len(Ketril._controller_startup_buffer_handler.buffer))
        """,
        env={**os.environ, "SENSORSKD_DATA_LOG_ENABLED": "1"},
    )
    assert result.stdout.splitlines() == [
        "True False 1",  # the facade never reads the variable
        "None None None",
        "10 True ['_StartupBufferHandler']",
        "10 True ['_StartupBufferHandler']",
        "1 1",
    ]


@pytest.mark.parametrize("count", [0, 9_999, 10_000, 25_000])
def test_startup_buffer_replay(tmp_path, count):
    path = tmp_path / "log.txt"
    result = run_python(
        f"""
        from sensor.ketril import Ketril
        for k in range({count}):
            Ketril.i("T", str(k))
        Ketril.set_log_path({str(path)!r})
        handler = Ketril._startup_buffer_handler
        print(Ketril._startup_buffer_replayed, handler.active, handler in Ketril._logger.handlers)
        # A replay can fill the bounded queue; a record that found it full would be dropped.
        import time
        while Ketril._log_queue.qsize():
            time.sleep(0.001)
        Ketril.i("T", "live")
        """
    )
    assert result.stdout.split() == ["True", "False", "False"]
    kept = range(max(0, count - 10_000), count)
    expected = ([NOTICE] if count >= 10_000 else []) + [f"[T] {k}" for k in kept] + ["[T] live"]
    assert messages(path) == expected


def test_replayed_records_keep_their_own_time(tmp_path):
    path = tmp_path / "log.txt"
    run_python(
        f"""
        import time
        from sensor.ketril import Ketril
        for k in range(10_000):
            Ketril.i("T", str(k))
        time.sleep(1.1)
        Ketril.set_log_path({str(path)!r})
        """
    )
    lines = [LINE.match(line).groups() for line in path.read_text().splitlines()]
    assert lines[0][1:] == ("WARNING", NOTICE)
    assert lines[0][0] > lines[1][0]  # the notice bears the replay's time, ahead of earlier records


def test_replay_happens_once_per_process(tmp_path):
    first, second = tmp_path / "first.txt", tmp_path / "second.txt"
    run_python(
        f"""
        from sensor.ketril import Ketril
        Ketril.i("T", "early")
        Ketril.set_log_path({str(first)!r})
        Ketril.set_log_path({str(first)!r})
        Ketril.set_log_path({str(second)!r})
        Ketril.i("T", "late")
        """
    )
    assert messages(first) == ["[T] early"]
    assert messages(second) == ["[T] late"]


def test_off_then_on_replays_at_the_first_file(tmp_path):
    path = tmp_path / "log.txt"
    run_python(
        f"""
        from sensor.ketril import Ketril
        Ketril.i("T", "before off")
        Ketril.set_log_path("")
        Ketril.i("T", "while off")
        assert not Ketril._startup_buffer_replayed
        Ketril.set_log_path({str(path)!r})
        """
    )
    assert messages(path) == ["[T] before off", "[T] while off"]


def test_failed_first_enabling_is_replayed_in_place(tmp_path):
    path = tmp_path / "log.txt"
    run_python(
        f"""
        from sensor.ketril import Ketril
        Ketril.i("T", "one")
        Ketril.set_log_path({str(tmp_path)!r})
        Ketril.i("T", "two")
        Ketril.set_log_path({str(path)!r})
        """
    )
    assert messages(path) == [
        "[T] one",
        f"Failed to create log file {tmp_path}: [Errno 21] Is a directory: '{tmp_path}'",
        "[T] two",
    ]


def test_channels_replay_independently(tmp_path):
    main, controller = tmp_path / "main.txt", tmp_path / "controller.txt"
    result = run_python(
        f"""
        from sensor.ketril import Ketril
        for k in range(10_000):
            Ketril.controller("C", str(k))
        Ketril.i("T", "main")
        Ketril.set_log_path({str(main)!r})
        print(Ketril._controller_startup_buffer_replayed, len(Ketril._controller_startup_buffer_handler.buffer))
        Ketril.set_controller_log_path({str(controller)!r})
        print(Ketril._controller_startup_buffer_replayed)
        """
    )
    assert result.stdout.split() == ["False", "10000", "True"]
    assert messages(main) == ["[T] main"]
    controller_line = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[sensor_sdk_controller\] (.*)$")
    assert messages(controller, controller_line) == [CONTROLLER_NOTICE] + [f"[C] {k}" for k in range(10_000)]


@pytest.mark.parametrize(
    "how", ["exit", "sys.exit", "atexit handler", "non-daemon thread", "spawned child", "forked child"]
)
def test_records_queued_at_exit_are_written(tmp_path, how):
    path = tmp_path / "log.txt"
    count = 5_000
    log_them = f"""
        from sensor.ketril import Ketril
        Ketril.set_log_path({str(path)!r})
        for k in range({count}):
            Ketril.i("T", str(k))
    """
    if how == "exit":
        run_python(log_them)
    elif how == "atexit handler":
        # Exit functions registered after the import run before the facade's stop().
        run_python(
            f"""
            import atexit
            from sensor.ketril import Ketril
            Ketril.set_log_path({str(path)!r})
            atexit.register(lambda: [Ketril.i("T", str(k)) for k in range({count})])
            """
        )
    elif how == "non-daemon thread":
        # A thread that still logs after the main thread has finished and the writers were told to stop.
        run_python(
            f"""
            import threading, time
            from sensor.ketril import Ketril
            Ketril.set_log_path({str(path)!r})

            def late():
                deadline = time.monotonic() + 30
                while any(t.name == "Ketril-writer" for t in threading.enumerate()) and time.monotonic() < deadline:
                    time.sleep(0.001)
                for k in range({count}):
                    Ketril.i("T", str(k))

            threading.Thread(target=late).start()
            """
        )
    elif how == "sys.exit":
        run_python(log_them + "\n        import sys\n        sys.exit(0)\n")
    elif how == "spawned child":
        script = tmp_path / "child.py"
        script.write_text(
            "import multiprocessing, sys\n"
            "def child():\n"
            + textwrap.indent(textwrap.dedent(log_them), "    ")
            + "\nif __name__ == '__main__':\n"
            "    process = multiprocessing.get_context('spawn').Process(target=child)\n"
            "    process.start(); process.join(60); sys.exit(process.exitcode)\n"
        )
        run_python(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')")
    else:
        run_python(
            f"""
            import os, sys
            from sensor.ketril import Ketril
            Ketril.set_log_path({str(path)!r})
            Ketril.i("T", "parent")
            pid = os.fork()
            if pid == 0:
                for k in range({count}):
                    Ketril.i("T", str(k))
                sys.exit(0)  # the child's own exit hook writes its queue
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
            """
        )
    logged = [m for m in messages(path) if m != "[T] parent"]
    assert logged == [f"[T] {k}" for k in range(count)]


# How the parent's writer stands when the process forks.
WRITER_STALLED = """
handler.acquire()  # the writer stalls on its first record, the second stays queued
Ketril.i("T", "taken")
deadline = time.monotonic() + 10
while Ketril._log_queue.qsize() and time.monotonic() < deadline:
    time.sleep(0.001)
Ketril.i("T", "pending")
"""
# A file's buffer has a lock of its own, held while it writes: this stream's lock stands for it.
WRITER_INSIDE_A_WRITE = """
in_write = threading.Event()

class SlowStream:
    def __init__(self, stream):
        self.stream, self.lock = stream, threading.Lock()

    def write(self, text):
        with self.lock:
            in_write.set()
            time.sleep(0.2)
            return self.stream.write(text)

    def flush(self):
        with self.lock:
            self.stream.flush()

    def close(self):
        with self.lock:
            self.stream.close()

handler.stream = SlowStream(handler.stream)
Ketril.i("T", "parent")
in_write.wait(10)
"""


@pytest.mark.parametrize(
    "writer, after_child, expected",
    [
        # The child's copy of the queue holds the parent's records: they are the parent's to write.
        (WRITER_STALLED, "handler.release()", ["[T] child", "[T] taken", "[T] pending"]),
        # The child must not inherit the stream's lock taken (it would hang at its first write or at exit).
        (WRITER_INSIDE_A_WRITE, "", ["[T] parent", "[T] child"]),
    ],
    ids=["records pending", "inside a write"],
)
def test_a_forked_child_writes_its_own_records_once(tmp_path, writer, after_child, expected):
    path = tmp_path / "log.txt"
    run_python(
        "import os, sys, threading, time\n"
        "from sensor.ketril import Ketril\n"
        f"Ketril.set_log_path({str(path)!r})\n"
        "handler = Ketril._file_handler\n"
        + writer
        + textwrap.dedent(
            """
            pid = os.fork()
            if pid == 0:
                Ketril.i("T", "child")
                sys.exit(0)
            deadline = time.monotonic() + 20
            while os.waitpid(pid, os.WNOHANG) == (0, 0):
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    sys.exit("the child hung")
                time.sleep(0.01)
            """
        )
        + after_child
    )
    assert messages(path) == expected


def stderr_lines(path, setup, body):
    """What `body` shows on stderr after the application's logging `setup`; PATH is `path` there."""
    result = run_python(f"import logging\nfrom sensor.ketril import Ketril\nPATH = {str(path)!r}\n{setup}\n" + body)
    return result.stderr.splitlines()


SHOWN_BODY = """
Ketril.d("T", "debug")
Ketril.i("T", "info")
Ketril.w("T", "warned")
Ketril.e("T", "failed")
Ketril.controller("C", "traced")
Ketril.set_log_path(PATH)
Ketril.w("T", "into the file")
Ketril.set_log_path("")  # no file any more, after the replay
Ketril.w("T", "no file again")
"""
EVERY_RECORD = ["[T] debug", "[T] info", "[T] warned", "[T] failed", "[C] traced", "[T] into the file",
                "[T] no file again"]


@pytest.mark.parametrize(
    "setup, shown",
    [
        # As any library's: warnings and errors on stderr, with or without the buffer before them.
        ("", ["[T] warned", "[T] failed", "[T] no file again"]),
        # Everything the application's own handler takes, once each.
        ("logging.basicConfig(format='root: %(message)s')", ["root: " + text for text in EVERY_RECORD]),
        ("logging.getLogger('sensor_sdk').addHandler(logging.NullHandler())", []),
        # The host's own notice, once the buffer is gone.
        ("logging.lastResort = None", ['No handlers could be found for logger "sensor_sdk"']),
    ],
    ids=["nothing configured", "root handler", "own handler", "no last resort"],
)
def test_records_shown_on_stderr_as_the_application_configured(tmp_path, setup, shown):
    path = tmp_path / "log.txt"
    assert stderr_lines(path, setup, SHOWN_BODY) == shown
    # The buffer kept every record for the first file all the same.
    assert messages(path) == ["[T] debug", "[T] info", "[T] warned", "[T] failed", "[T] into the file"]


# What the shutdown tells the user (sdklog::notice) is written to stderr by the SDK itself: once, whatever the
# application configured and whether or not a file takes the records; the file has it too.
NOTICES_BODY = """
import _sensor_glue_probe as probe
probe.sdklog_record("notice", "T", "before the file")
Ketril.set_log_path(PATH)
probe.sdklog_record("notice", "T", "into the file")
Ketril.set_log_path("")
probe.sdklog_record("notice", "T", "no file again")
"""
NOTICES = ["[T] before the file", "[T] into the file", "[T] no file again"]


@pytest.mark.parametrize(
    "setup, shown",
    [
        ("", NOTICES),
        # The application's own handler on stderr takes the records as well.
        ("logging.basicConfig(format='root: %(message)s')",
         [line for notice in NOTICES for line in (notice, "root: " + notice)]),
        ("logging.getLogger('sensor_sdk').addHandler(logging.NullHandler())", NOTICES),
        ("logging.lastResort = None", NOTICES),
    ],
    ids=["nothing configured", "root handler", "own handler", "no last resort"],
)
def test_notices_reach_stderr_once_whatever_the_application_configured(tmp_path, setup, shown):
    path = tmp_path / "log.txt"
    assert stderr_lines(path, setup, NOTICES_BODY) == shown
    assert messages(path) == NOTICES[:2]
