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


def test_many_producers_at_once_resolve_every_future():
    producers, each = 8, 2000
    assert asyncio.run(probe.hub_many_producers(producers, each)) == list(range(producers * each))


@pytest.mark.parametrize("post", [probe.post_to_closed_loop, probe.post_to_collected_loop])
def test_posting_to_a_loop_that_is_gone_is_refused(post):
    assert post() is False


def test_the_queue_is_bounded_and_a_full_queue_drains_whole():
    accepted, ran = probe.fill_hub_of_idle_loop()
    assert accepted == ran == 65536
