"""Record calls and switches of the logging facade: texts, levels, channels, argument checks,
and the C++ log calls that other modules use."""

import asyncio
import logging
import os

import pytest
from log_capture import Capture

import _sensor_glue_probe as probe
from sensor.ketril import DATA_LOG_LEVEL, Ketril


@pytest.fixture
def channels():
    """Handlers on both loggers and the root; the switches are restored afterwards."""
    main, controller, root = Capture(), Capture(), Capture()
    logging.getLogger("sensor_sdk").addHandler(main)
    logging.getLogger("sensor_sdk_controller").addHandler(controller)
    logging.getLogger().addHandler(root)
    saved = Ketril.is_debug_enabled(), Ketril.is_data_log_enabled(), os.environ.get("SENSORSKD_DATA_LOG_ENABLED")
    yield main, controller, root
    logging.getLogger("sensor_sdk").removeHandler(main)
    logging.getLogger("sensor_sdk_controller").removeHandler(controller)
    logging.getLogger().removeHandler(root)
    Ketril.set_debug_enabled(saved[0])
    Ketril.set_data_log_enabled(saved[1])
    if saved[2] is None:
        os.environ.pop("SENSORSKD_DATA_LOG_ENABLED", None)
    else:
        os.environ["SENSORSKD_DATA_LOG_ENABLED"] = saved[2]


def seen(handler):
    return [(r.name, r.levelname, r.levelno, r.getMessage()) for r in handler.records]


@pytest.mark.parametrize(
    "call, level_name, level",
    [
        (Ketril.d, "DEBUG", 10),
        (Ketril.data, "DATA", 15),
        (Ketril.i, "INFO", 20),
        (Ketril.w, "WARNING", 30),
        (Ketril.e, "ERROR", 40),
        (Ketril.exception, "ERROR", 40),
    ],
)
def test_main_channel_records(channels, call, level_name, level):
    main, controller, root = channels
    Ketril.set_data_log_enabled(True)
    call("Tag", "a  text\n")
    expected = [("sensor_sdk", level_name, level, "[Tag] a  text\n")]
    assert seen(main) == expected
    assert seen(root) == expected
    assert seen(controller) == []


def test_controller_records_stay_on_their_channel(channels):
    main, controller, root = channels
    Ketril.controller("Pravenor", "scan")
    expected = [("sensor_sdk_controller", "INFO", 20, "[Pravenor] scan")]
    assert seen(controller) == expected
    assert seen(root) == expected
    assert seen(main) == []


def test_keywords_and_the_exact_text(channels):
    main, _, _ = channels
    Ketril.i(msg="m", tag="")
    Ketril.exception("only-tag")
    Ketril.e("t", msg="")
    assert [r.getMessage() for r in main.records] == ["[] m", "[only-tag] ", "[t] "]


def test_record_carries_the_callers_location(channels):
    main, _, _ = channels
    Ketril.i("T", "where")
    assert main.records[0].filename == os.path.basename(__file__)
    assert main.records[0].funcName == "test_record_carries_the_callers_location"


def test_data_level_name_is_registered():
    assert DATA_LOG_LEVEL == 15
    assert logging.getLevelName(15) == "DATA"
    assert logging.getLevelName("DATA") == 15


def test_data_uses_the_modules_level_at_each_call(channels, monkeypatch):
    import sensor.ketril

    main, _, _ = channels
    Ketril.set_data_log_enabled(True)
    monkeypatch.setattr(sensor.ketril, "DATA_LOG_LEVEL", 25)
    Ketril.data("T", "x")
    assert main.records[0].levelno == 25


@pytest.mark.parametrize(
    "setter, value, stored, env",
    [
        (Ketril.set_debug_enabled, False, False, None),
        (Ketril.set_debug_enabled, None, False, None),
        (Ketril.set_debug_enabled, "no", True, None),
        (Ketril.set_data_log_enabled, True, True, "1"),
        (Ketril.set_data_log_enabled, 0, False, "0"),
        (Ketril.set_data_log_enabled, "no", True, "1"),  # a non-empty text is true
        (Ketril.set_data_log_enabled, [], False, "0"),
    ],
)
def test_switches_store_the_truth_value(channels, setter, value, stored, env):
    setter(value)
    if setter is Ketril.set_debug_enabled:
        assert Ketril.is_debug_enabled() is stored
        assert Ketril._debug_enabled is stored
    else:
        assert Ketril.is_data_log_enabled() is stored
        assert Ketril._data_log_enabled is stored
        assert os.environ["SENSORSKD_DATA_LOG_ENABLED"] == env


def test_switches_gate_only_their_own_call(channels):
    main, controller, _ = channels
    Ketril.set_debug_enabled(False)
    Ketril.set_data_log_enabled(False)
    for call in (Ketril.d, Ketril.data, Ketril.i, Ketril.w, Ketril.e, Ketril.exception):
        call("T", call.__name__)
    Ketril.controller("C", "c")
    assert [r.getMessage() for r in main.records] == ["[T] i", "[T] w", "[T] e", "[T] exception"]
    assert len(controller.records) == 1
    Ketril.set_debug_enabled(True)
    Ketril.set_data_log_enabled(True)
    Ketril.d("T", "d")
    Ketril.data("T", "data")
    assert [r.getMessage() for r in main.records[-2:]] == ["[T] d", "[T] data"]


def test_a_failing_truth_test_keeps_the_old_value(channels):
    class Undecided:
        def __bool__(self):
            raise ValueError("no truth")

    Ketril.set_debug_enabled(True)
    with pytest.raises(ValueError):
        Ketril.set_debug_enabled(Undecided())
    assert Ketril.is_debug_enabled() is True


class Text(str):
    pass


@pytest.mark.parametrize("switch_on", [True, False])
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Ketril.d(5, "x"), "Argument 'tag' has incorrect type (expected str, got int)"),
        (lambda: Ketril.d(5, None), "Argument 'tag' has incorrect type (expected str, got int)"),
        (lambda: Ketril.data("t", b"x"), "Argument 'msg' has incorrect type (expected str, got bytes)"),
        (lambda: Ketril.e("t", None), "Argument 'msg' has incorrect type (expected str, got NoneType)"),
        (lambda: Ketril.i(Text("t"), "m"), "Argument 'tag' has incorrect type (expected str, got Text)"),
        (lambda: Ketril.exception(None), "Argument 'tag' has incorrect type (expected str, got NoneType)"),
        (lambda: Ketril.controller("t", 1.5), "Argument 'msg' has incorrect type (expected str, got float)"),
        (lambda: Ketril.d("t"), "d() takes exactly 2 positional arguments (1 given)"),
        (lambda: Ketril.w("t", "m", "x"), "w() takes exactly 2 positional arguments (3 given)"),
        (lambda: Ketril.exception(), "exception() takes at least 1 positional argument (0 given)"),
        (lambda: Ketril.i("t", text="m"), "i() got an unexpected keyword argument 'text'"),
        (lambda: Ketril.i("t", "m", tag="u"), "i() got multiple values for keyword argument 'tag'"),
        (lambda: Ketril.set_debug_enabled(), "set_debug_enabled() takes exactly 1 positional argument (0 given)"),
        (lambda: Ketril.is_data_log_enabled(1), "is_data_log_enabled() takes exactly 0 positional arguments (1 given)"),
    ],
)
def test_argument_errors_come_before_the_gate(channels, switch_on, call, message):
    main, controller, _ = channels
    Ketril.set_debug_enabled(switch_on)
    Ketril.set_data_log_enabled(switch_on)
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert main.records == [] and controller.records == []


def test_exception_attaches_only_a_handled_exception(channels):
    main, _, _ = channels
    Ketril.exception("T", "outside")
    try:
        raise KeyError("k")
    except KeyError as error:
        Ketril.exception("T", "inside")
        raised = error
    outside, inside = main.records
    assert outside.exc_info is None
    assert inside.exc_info == (KeyError, raised, raised.__traceback__)
    assert "KeyError: 'k'" in logging.Formatter().format(inside)


def test_handler_errors_reach_the_caller(channels):
    class Failing(logging.Handler):
        def handle(self, record):
            raise RuntimeError("handler failed")

    failing = Failing()
    logging.getLogger("sensor_sdk").addHandler(failing)
    try:
        with pytest.raises(RuntimeError, match="handler failed"):
            Ketril.w("T", "x")
    finally:
        logging.getLogger("sensor_sdk").removeHandler(failing)


def test_operations_pickle_by_reference():
    import pickle

    assert pickle.loads(pickle.dumps(Ketril.d)) is Ketril.d
    assert Ketril._get_default_log_path is Ketril.get_default_log_path


# The C++ log calls of the runtime library.


@pytest.mark.parametrize(
    "kind, logger, level_name",
    [
        ("debug", "sensor_sdk", "DEBUG"),
        ("data", "sensor_sdk", "DATA"),
        ("info", "sensor_sdk", "INFO"),
        ("warning", "sensor_sdk", "WARNING"),
        ("error", "sensor_sdk", "ERROR"),
        ("exception", "sensor_sdk", "ERROR"),
        ("controller", "sensor_sdk_controller", "INFO"),
    ],
)
def test_cpp_calls_make_the_same_records(channels, kind, logger, level_name):
    _, _, root = channels
    Ketril.set_data_log_enabled(True)
    probe.sdklog_record(kind, "Velmora", "ch 3 \u00b5V")
    assert seen(root) == [(logger, level_name, logging.getLevelName(level_name), "[Velmora] ch 3 \u00b5V")]


def test_cpp_gates_follow_the_switches(channels):
    _, _, root = channels
    Ketril.set_debug_enabled(False)
    Ketril.set_data_log_enabled(True)
    assert probe.sdklog_gates() == (False, True)
    probe.sdklog_record("debug", "T", "off")
    Ketril.set_debug_enabled(True)
    Ketril.set_data_log_enabled(False)
    assert probe.sdklog_gates() == (True, False)
    probe.sdklog_record("data", "T", "off")
    assert root.records == []


@pytest.mark.parametrize(
    "level, gate, built",
    [(0, "debug", 0), (1, "data", 0), (0, None, 1), (1, None, 1), (2, "debug", 1), (3, "data", 1), (4, "both", 1)],
)
def test_core_sink_builds_no_text_while_switched_off(channels, level, gate, built):
    _, _, root = channels
    Ketril.set_debug_enabled(gate not in ("debug", "both"))
    Ketril.set_data_log_enabled(gate not in ("data", "both"))
    assert probe.sdklog_sink(level, "core", "text") == built
    assert len(root.records) == built


def test_cpp_exception_attaches_the_caught_error(channels):
    main, _, _ = channels

    def failing():
        raise ValueError("from python")

    probe.sdklog_exception_of(failing, "T", "python error")
    probe.sdklog_exception_of(None, "T", "c++ error")
    python_record, cpp_record = main.records
    assert python_record.exc_info[0] is ValueError
    assert python_record.exc_info[2] is not None  # with its traceback
    assert cpp_record.exc_info[0] is IndexError
    assert str(cpp_record.exc_info[1]) == "index 7 is past the end"
    assert cpp_record.getMessage() == "[T] c++ error"


def succeeding():
    pass


def raising(kind):
    def step():
        raise kind("step failed")

    return step


CPP_ERROR = None  # the probe raises a C++ out_of_range instead of calling


@pytest.mark.parametrize(
    "kind, failing, also, passes, logged",
    [
        ("step", succeeding, None, None, None),
        ("step", raising(ValueError), None, None, ValueError),
        ("step", raising(KeyboardInterrupt), None, KeyboardInterrupt, None),
        ("step", raising(asyncio.CancelledError), None, asyncio.CancelledError, None),
        ("step", raising(asyncio.CancelledError), asyncio.CancelledError, None, asyncio.CancelledError),
        ("step", CPP_ERROR, None, IndexError, None),
        ("everything", raising(KeyboardInterrupt), None, None, KeyboardInterrupt),
        ("everything", CPP_ERROR, None, None, "[T] failed: index 7 is past the end"),
        ("quiet", raising(ValueError), None, None, None),
        ("quiet", raising(SystemExit), None, SystemExit, None),
        ("catch", raising(ValueError), None, None, ValueError),
        ("catch", raising(asyncio.CancelledError), None, asyncio.CancelledError, None),
        ("catch", raising(asyncio.CancelledError), asyncio.CancelledError, None, asyncio.CancelledError),
    ],
)
def test_guarded_steps_log_what_they_handle_and_pass_the_rest(channels, kind, failing, also, passes, logged):
    main, _, _ = channels
    if passes is not None:
        with pytest.raises(passes):
            probe.guarded(kind, failing, also)
        assert main.records == []
        return
    handled = failing is not succeeding
    assert probe.guarded(kind, failing, also) is not handled
    if logged is None:
        assert main.records == []
    elif isinstance(logged, str):  # a C++ error: its text, no traceback
        [record] = main.records
        assert (record.levelname, record.getMessage(), record.exc_info) == ("ERROR", logged, None)
    else:
        [record] = main.records
        assert (record.levelname, record.getMessage()) == ("ERROR", "[T] failed")
        assert record.exc_info[0] is logged
        assert record.exc_info[2] is not None  # with its traceback


def test_cpp_invalid_utf8_is_shown_escaped(channels):
    main, _, _ = channels
    probe.sdklog_record("info", "T", b"caf\xe9")  # pybind11 passes the bytes through unchanged
    assert main.records[0].getMessage() == "[T] caf\\xe9"


def test_cpp_calls_from_a_thread_without_the_gil(channels):
    main, _, _ = channels
    probe.sdklog_from_thread(50)
    assert [r.getMessage() for r in main.records] == [f"[thread] {i}" for i in range(50)]

