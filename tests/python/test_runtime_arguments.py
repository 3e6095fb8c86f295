"""Argument checks and argument binding with the host's exact wording."""

import collections
import decimal
import enum
import fractions
import math

import pytest

import _sensor_glue_probe as probe


class Text(str):
    pass


class Raw(bytes):
    pass


class Items(list):
    pass


class Buffer(bytearray):
    pass


class Colour(enum.IntEnum):
    RED = 3


def incorrect(expected, got):
    return f"Argument 'value' has incorrect type (expected {expected}, got {got})"


def host_type_name(value):
    """The name the host itself gives the value's type in its messages."""
    try:
        "".join([value])
    except TypeError as error:
        return str(error).removeprefix("sequence item 0: expected str instance, ").removesuffix(" found")
    raise AssertionError("a str was given")


@pytest.mark.parametrize(
    "check, value, expected, got",
    [
        (probe.exact_str, "ok", None, None),
        (probe.exact_str, b"ok", "str", "bytes"),
        (probe.exact_str, None, "str", "NoneType"),
        (probe.exact_str, Text("sub"), "str", "Text"),
        (probe.str_or_none, "ok", None, None),
        (probe.str_or_none, None, None, None),
        (probe.str_or_none, 5, "str", "int"),
        (probe.exact_bytes, b"ok", None, None),
        (probe.exact_bytes, bytearray(b"ok"), "bytes", "bytearray"),
        (probe.exact_bytes, memoryview(b"ok"), "bytes", "memoryview"),
        (probe.exact_bytes, Raw(b"ok"), "bytes", "Raw"),
        (probe.exact_list, [1], None, None),
        (probe.exact_list, (1,), "list", "tuple"),
        (probe.exact_list, Items(), "list", "Items"),
        (probe.exact_list, None, "list", "NoneType"),
        (probe.exact_bytearray, bytearray(), None, None),
        (probe.exact_bytearray, b"", "bytearray", "bytes"),
        (probe.exact_bytearray, Buffer(), "bytearray", "Buffer"),
        (probe.exact_str, decimal.Decimal(1), "str", "decimal.Decimal"),  # the host's dotted names
        (probe.exact_list, collections.OrderedDict(), "list", "collections.OrderedDict"),
    ],
)
def test_exact_type_checks(check, value, expected, got):
    if expected is None:
        assert check(value) is value
    else:
        with pytest.raises(TypeError) as caught:
            check(value)
        assert str(caught.value) == incorrect(expected, got)


@pytest.mark.parametrize(
    "value, result",
    [
        (7, 7),
        (-60.7, -60),
        (60.7, 60),
        (True, 1),
        (False, 0),
        (Colour.RED, 3),
        (decimal.Decimal("9.9"), 9),
        (fractions.Fraction(7, 2), 3),
        (2**70, 2**70),
    ],
)
def test_host_integer_conversion(value, result):
    converted = probe.host_int(value)
    assert converted == result and type(converted) is int


@pytest.mark.parametrize(
    "value, got",
    [("12", "str"), (b"1", "bytes"), (None, "NoneType"), ([1], "list"), (1j, "complex"),
     (collections.deque(), "collections.deque")],
)
def test_host_integer_conversion_refuses_values_without_the_number_protocol(value, got):
    with pytest.raises(TypeError) as caught:
        probe.host_int(value)
    assert str(caught.value) == incorrect("int", got)


@pytest.mark.parametrize("value, error", [(math.nan, ValueError), (math.inf, OverflowError)])
def test_host_integer_conversion_of_non_finite_floats(value, error):
    with pytest.raises(error):
        probe.host_int(value)


def test_narrowed_integer_overflows():
    assert probe.host_int64(-(2**63)) == -(2**63)
    with pytest.raises(OverflowError):
        probe.host_int64(2**63)


@pytest.mark.parametrize("call", [probe.probe, probe.probe_args])
@pytest.mark.parametrize(
    "args, kwargs, outcome",
    [
        ((1, 2), {}, (1, 2, None)),
        ((1, 2, 3), {}, (1, 2, 3)),
        ((1,), {"second": 2}, (1, 2, None)),
        ((), {"third": 3, "second": 2, "first": 1}, (1, 2, 3)),
        ((), {}, "probe() takes at least 2 positional arguments (0 given)"),
        ((1,), {}, "probe() takes at least 2 positional arguments (1 given)"),
        ((1,), {"third": 3}, "probe() takes at least 2 positional arguments (1 given)"),
        ((1, 2, 3, 4), {}, "probe() takes at most 3 positional arguments (4 given)"),
        ((1, 2), {"fourth": 4}, "probe() got an unexpected keyword argument 'fourth'"),
        ((1, 2), {"first": 1}, "probe() got multiple values for keyword argument 'first'"),
    ],
)
def test_signature_binding(call, args, kwargs, outcome):
    if isinstance(outcome, tuple):
        assert call(*args, **kwargs) == outcome
    else:
        with pytest.raises(TypeError) as caught:
            call(*args, **kwargs)
        assert str(caught.value) == outcome


@pytest.mark.parametrize(
    "args, kwargs, outcome",
    [
        ((1, 2), {}, (1, 2, None)),
        ((1,), {"second": 2, "third": 3}, (1, 2, 3)),
        ((1,), {"third": 3}, "declared() takes at least 2 positional arguments (1 given)"),
        ((1, 2, 3, 4), {}, "declared() takes at most 3 positional arguments (4 given)"),
        ((1, 2), {"third=None": 3}, "declared() got an unexpected keyword argument 'third=None'"),
        ((1, 2), {"thi": 3}, "declared() got an unexpected keyword argument 'thi'"),
    ],
)
def test_a_function_declared_once_binds_as_its_text_signature_reads(args, kwargs, outcome):
    assert probe.declared.__text_signature__ == "(first, second, third=None)"
    assert probe.declared.__doc__ == "Declared once."
    if isinstance(outcome, tuple):
        assert probe.declared(*args, **kwargs) == outcome
    else:
        with pytest.raises(TypeError) as caught:
            probe.declared(*args, **kwargs)
        assert str(caught.value) == outcome


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "nothing() takes exactly 0 positional arguments (1 given)"),
        ((), {"x": 1}, "nothing() got an unexpected keyword argument 'x'"),
    ],
)
def test_function_without_parameters(args, kwargs, message):
    assert probe.nothing() is None
    with pytest.raises(TypeError) as caught:
        probe.nothing(*args, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "value", [b"", None, Items(), decimal.Decimal(1), collections.OrderedDict(), probe.ThreadHandle, probe.exact_str]
)
def test_received_type_is_named_as_the_host_names_it(value):
    with pytest.raises(TypeError) as caught:
        probe.exact_list(value)
    assert str(caught.value) == incorrect("list", host_type_name(value))
