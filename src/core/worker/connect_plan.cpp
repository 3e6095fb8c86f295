/*
 * Plans a connect as a queue of actions. The caller takes each action with next(), carries it out
 * and reports the result through checked, made, linked or entered, which append the actions that
 * follow. Checks run in kConnectChecks order, and the first that fails queues a refusal and
 * nothing after it; a link outcome other than Up is turned by after_link into cleanup and answer
 * steps.
 */
#include "core/worker/connect_plan.hpp"

namespace sensor::core::worker {

std::string_view connect_refusal(ConnectCheck check) {
  switch (check) {
    case ConnectCheck::LoopsReady: return "Event loops not initialized";
    case ConnectCheck::SensorService: return "Invalid device service uuid";
    case ConnectCheck::DeviceScanned: return "Device not found in scanned devices";
    case ConnectCheck::DongleFree: return "No free BLE dongle";
  }
  return {};
}

AfterLink after_link(LinkOutcome outcome) {
  switch (outcome) {
    case LinkOutcome::Up: return {};
    // A failed link only releases the dongle and answers; NotConnected also closes the link and
    // answers "Connection failed", and CutOff closes it quietly and passes the connect on without
    // an answer.
    case LinkOutcome::Failed: return {.release_dongle = true, .answer_failure = true};
    case LinkOutcome::NotConnected:
      return {.close_link = true, .release_dongle = true, .answer_failure = true, .result = "Connection failed"};
    case LinkOutcome::CutOff:
      return {.close_link = true, .close_quietly = true, .release_dongle = true, .pass_on = true};
  }
  return {};
}

using ConnectKind = ConnectAction::Kind;

ConnectProcedure::ConnectProcedure(bool entered) {
  // A connect that has already entered only answers; any other one opens its record and queues the
  // first check.
  if (entered) {
    then({.kind = ConnectKind::AnswerConnected});
    return;
  }
  then({.kind = ConnectKind::OpenRecord});
  check(0);
}

ConnectAction ConnectProcedure::next() {
  // Past the last step, a default-constructed action comes back, on every later call as well.
  if (at_ == steps_.size()) return {};
  return steps_[at_++];
}

void ConnectProcedure::check(std::size_t at) {
  // check_ records which check is pending, so checked() knows whose result it receives.
  check_ = at;
  then({.kind = ConnectKind::Check, .check = kConnectChecks[at]});
}

void ConnectProcedure::checked(bool holds) {
  // Example: when the second check fails, the refusal carries that check and its text from
  // connect_refusal.
  if (!holds) {
    then({.kind = ConnectKind::Refuse,
          .check = kConnectChecks[check_],
          .result = connect_refusal(kConnectChecks[check_])});
  } else if (check_ + 1 < kConnectChecks.size()) {
    check(check_ + 1);
  } else {
    then({.kind = ConnectKind::MakeDevice});
  }
}

void ConnectProcedure::made(bool made) {
  if (made) {
    then({.kind = ConnectKind::Link});
    return;
  }
  // No device was made: the dongle goes back and the connect is passed on, with no answer queued
  // here.
  then({.kind = ConnectKind::ReleaseDongle});
  then({.kind = ConnectKind::PassOn});
}

void ConnectProcedure::linked(LinkOutcome outcome) {
  if (outcome == LinkOutcome::Up) {
    then({.kind = ConnectKind::Enter});
    return;
  }
  const AfterLink after = after_link(outcome);
  // The steps are queued in this order: close the link, release the dongle, then pass on or
  // answer.
  if (after.close_link) then({.kind = ConnectKind::CloseLink, .quietly = after.close_quietly});
  if (after.release_dongle) then({.kind = ConnectKind::ReleaseDongle});
  if (after.pass_on) then({.kind = ConnectKind::PassOn});
  if (after.answer_failure) then({.kind = ConnectKind::AnswerFailed, .result = after.result});
}

void ConnectProcedure::entered(bool entered) {
  if (entered) return;
  // A failed enter is rolled back before the failure is answered, and that answer carries no
  // result text.
  then({.kind = ConnectKind::RollBack});
  then({.kind = ConnectKind::AnswerFailed});
}

}  // namespace sensor::core::worker
