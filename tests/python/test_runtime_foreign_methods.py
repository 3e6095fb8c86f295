"""Stateful functions, the runtime's methods for classes of other packages: the body gets its state and the
call's arguments as given, binds like a function defined in the class, and is collected like one."""

import functools
import gc
import weakref

import pytest

import _sensor_glue_probe as probe


class Foreign:
    def original(self, value):
        return value


class Derived(Foreign):
    pass


ORIGINAL = Foreign.original


@pytest.fixture
def replaced(monkeypatch):
    """Foreign.original replaced by a stateful function whose state is the original; returns the replacement."""
    method = probe.echo_method(ORIGINAL)
    monkeypatch.setattr(Foreign, "original", method)
    return method


@pytest.mark.parametrize(
    "call, positional, keywords",
    [
        pytest.param(lambda f: f(1, 2), (1, 2), {}, id="called as it is"),
        pytest.param(lambda f: f(1, key="k"), (1,), {"key": "k"}, id="with keywords"),
    ],
)
def test_a_plain_call_passes_state_and_arguments(call, positional, keywords):
    state = object()
    assert call(probe.echo_method(state)) == (state, positional, keywords)


@pytest.mark.parametrize("cls", [Foreign, Derived])
def test_looked_up_on_an_instance_it_gets_the_instance_first(replaced, cls):
    instance = cls()
    assert instance.original(5, extra=1) == (ORIGINAL, (instance, 5), {"extra": 1})
    bound = instance.original
    assert bound.__self__ is instance and bound.__func__ is replaced
    assert cls.original is replaced


def test_functools_wraps_makes_it_stand_for_the_original():
    method = functools.wraps(ORIGINAL)(probe.echo_method(ORIGINAL))
    assert (method.__name__, method.__qualname__, method.__wrapped__) == ("original", "Foreign.original", ORIGINAL)


def test_its_own_name_before_any_wraps():
    assert (probe.echo_method(None).__name__, probe.echo_method(None).__qualname__) == ("echo", "echo")


def test_called_without_an_instance_it_refuses():
    with pytest.raises(TypeError, match=r"^echo_method\(\) missing required argument 'self' \(pos 1\)$"):
        probe.echo_method(None)()


def test_a_cycle_through_its_state_is_collected():
    state = []
    method = probe.echo_method(state)
    state.append(method)
    gone = weakref.ref(method)
    del state, method
    gc.collect()
    assert gone() is None
