"""The loop hub hands values from C++ threads to an asyncio loop."""

import asyncio

import pytest

import _sensor_glue_probe as probe


def test_future_completed_from_a_cpp_thread():
    assert asyncio.run(probe.hub_value_later(0.01, 41)) == 41


def test_a_burst_of_completions_arrives_whole_and_in_order():
    assert asyncio.run(probe.hub_burst(5000)) == list(range(5000))


def test_failure_while_making_the_value_becomes_the_future_exception():
    with pytest.raises(ValueError, match="made on the loop"):
        asyncio.run(probe.hub_failure())


def test_posting_to_a_closed_loop_is_refused():
    assert probe.post_to_closed_loop() is False
