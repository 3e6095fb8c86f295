"""Native types whose state is a C++ value: ordinary classes to the host, weak references, no pickling,
and instances whose __init__ never ran or ran twice refuse instead of crashing."""

import gc
import logging
import pickle
import weakref

import pytest

from sensor import ketril, quillet
from sensor.ketril import Ketril


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "rec_20240101_120000.bin")


# name: (make an instance, other arguments for __init__, a part of the state that __init__ sets)
INITIALISED_BY_INIT = {
    "BinRecordWriter": (
        lambda path: quillet.BinRecordWriter(path),
        lambda path: (path + "2",),
        lambda writer: writer.path,
    ),
    "_RecordQueue": (lambda path: ketril._RecordQueue(2), lambda path: (3,), lambda queue: queue.maxsize),
    "_RecordWriter": (
        lambda path: ketril._RecordWriter(ketril._RecordQueue(2), logging.NullHandler(), "writer"),
        lambda path: (ketril._RecordQueue(2), logging.NullHandler(), "other"),
        lambda writer: writer.name,
    ),
}

MADE_BY_THE_MODULE = {
    "BinRecordIterator": lambda path: quillet.iter_bin_records(path),
    "_StateMember": lambda path: Ketril.__dict__["_debug_enabled"],
}

EVERY_INSTANCE = {**{name: make for name, (make, _, _) in INITIALISED_BY_INIT.items()}, **MADE_BY_THE_MODULE}


@pytest.mark.parametrize(
    "cls",
    [
        quillet.BinRecordWriter,
        quillet.BinRecordIterator,
        ketril._RecordQueue,
        ketril._RecordWriter,
        ketril._StateMember,
        ketril._StartupBufferHandler,
        ketril._RecordQueueHandler,
        ketril._LogFileHandler,
        ketril._LogFormatter,
        Ketril,
    ],
    ids=lambda cls: cls.__name__,
)
def test_types_are_ordinary_classes(cls):
    assert type(cls) is type
    assert cls.__module__ == cls.__mro__[0].__module__ and cls.__qualname__ == cls.__name__
    assert pickle.loads(pickle.dumps(cls)) is cls


@pytest.mark.parametrize("name", EVERY_INSTANCE)
def test_instances_take_weak_references(path, name):
    instance = EVERY_INSTANCE[name](path)
    reference = weakref.ref(instance)
    assert reference() is instance


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("name", EVERY_INSTANCE)
def test_instances_pickle_under_no_protocol(path, name, protocol):
    instance = EVERY_INSTANCE[name](path)
    with pytest.raises(TypeError, match=rf"cannot pickle '{type(instance).__module__}\.{name}' object"):
        pickle.dumps(instance, protocol)


@pytest.mark.parametrize("name", INITIALISED_BY_INIT)
def test_an_instance_whose_init_never_ran_refuses_operations(name):
    _, _, state = INITIALISED_BY_INIT[name]
    cls = getattr(quillet, name, None) or getattr(ketril, name)

    class ForgetsInit(cls):
        def __init__(self):
            pass

    for instance in (cls.__new__(cls), ForgetsInit()):
        with pytest.raises(ValueError, match=rf"{name}\.__init__\(\) was not called"):
            state(instance)


@pytest.mark.parametrize("name", INITIALISED_BY_INIT)
def test_a_second_init_is_refused_and_keeps_the_first_state(path, name):
    make, arguments, state = INITIALISED_BY_INIT[name]
    instance = make(path)
    before = state(instance)
    with pytest.raises(RuntimeError, match=rf"{name}\.__init__\(\) was already called"):
        instance.__init__(*arguments(path))
    assert state(instance) == before


def test_a_subclass_initialises_through_super(path):
    class Writer(quillet.BinRecordWriter):
        def __init__(self, path):
            super().__init__(path, flush_interval=1)
            self.label = "mine"

    writer = Writer(path)
    assert (writer.label, writer._flush_interval, writer.write_data(b"x")) == ("mine", 1, 29)
    writer.close()


@pytest.mark.parametrize("cls", [quillet.BinRecordIterator, ketril._StateMember], ids=lambda cls: cls.__name__)
def test_types_made_by_their_module_cannot_be_instantiated(cls):
    with pytest.raises(TypeError, match="cannot create"):
        cls()
    with pytest.raises(TypeError, match="is not safe"):
        cls.__new__(cls)


def test_a_record_writer_in_a_cycle_with_its_handler_is_collected():
    handler = logging.NullHandler()
    handler.writer = ketril._RecordWriter(ketril._RecordQueue(2), handler, "cycle")
    gone = weakref.ref(handler.writer)
    del handler
    gc.collect()
    assert gone() is None
