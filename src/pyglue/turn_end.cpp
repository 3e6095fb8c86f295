/*
 * Holds each thread's pass pointer, which is shared by every module.
 */
#include "pyglue/turn_end.hpp"

namespace sensor::glue::detail {

namespace {

thread_local TurnEndPass* t_pass = nullptr;

}  // namespace

TurnEndPass*& turn_end_pass() { return t_pass; }

}  // namespace sensor::glue::detail
