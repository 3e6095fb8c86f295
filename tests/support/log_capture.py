"""Log records captured from a logger, in tests and in the scripts they run in a fresh interpreter."""

import logging


class Capture(logging.Handler):
    """Keeps every record it is handed, and its message."""

    def __init__(self):
        super().__init__()
        self.records = []
        self.messages = []

    def emit(self, record):
        self.records.append(record)
        self.messages.append(record.getMessage())


def capture(name=None):
    """A Capture attached to the logger `name` (the root logger for None)."""
    handler = Capture()
    logging.getLogger(name).addHandler(handler)
    return handler
