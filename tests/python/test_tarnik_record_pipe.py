"""The records pipe from the worker to the application: it crosses only to a child being spawned, which gets its
write end alone; with the application's own write end closed, the pipe reads as ended once that child is gone,
after what the child wrote whole, and as broken when the child died in the middle of a frame."""

from __future__ import annotations

import fcntl
import multiprocessing
import pickle
import termios

import pytest
from waiting import WAIT, wait_until
from worker_harness import RecordQueue, send_records

from sensor import tarnik


def test_it_crosses_only_to_a_child_being_spawned():
    pipe = tarnik._RecordPipe()
    with pytest.raises(RuntimeError, match="should only be shared between processes through inheritance"):
        pickle.dumps(pipe)
    pipe.close()
    with pytest.raises(ValueError, match="read end is closed"):
        pipe.take()


def unread(pipe) -> int:
    return int.from_bytes(fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0" * 4), "little")


@pytest.mark.parametrize(("count", "size", "records"), [
    (3, 10, 3),
    (1, 1 << 20, 0),  # a frame far larger than the pipe
], ids=["its end", "its death in the middle of a frame"])
def test_the_pipe_reads_as_ended_once_the_child_is_gone(count, size, records):
    pipe = tarnik._RecordPipe()
    reader = RecordQueue(pipe)
    child = multiprocessing.get_context("spawn").Process(target=send_records, args=(pipe, count, size), daemon=True)
    child.start()
    pipe.close_writer()  # the child holds the only write end now
    try:
        if records == 0:
            # The child waits, its frame begun, until the reader makes room: it dies there.
            wait_until(lambda: unread(pipe) == fcntl.fcntl(pipe.fileno(), fcntl.F_GETPIPE_SZ))
            child.kill()
        child.join(WAIT)
        assert child.exitcode == (0 if records else -9)
        assert [reader.get(timeout=WAIT)["index"] for _ in range(records)] == list(range(records))
        error = EOFError if records else OSError
        with pytest.raises(error, match=None if records else "ended in the middle of a frame"):
            while True:
                reader.get_batch(timeout=WAIT)
    finally:
        if child.is_alive():
            child.kill()
        pipe.close()
