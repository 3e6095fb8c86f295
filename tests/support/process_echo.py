"""Targets for child processes in tests (importable by a spawned child, unlike a test module)."""


def echo(inbox, outbox):
    """Sends back the first item received."""
    outbox.put(inbox.get(timeout=30))
