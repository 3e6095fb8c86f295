/*
 * Fills in an OperationPlan for each kind of device operation. Each starts from a plain plan, then
 * adds a guard, a refusal, a failure line or a text end answer as that operation needs. The file
 * also builds the lines logged when a bridged call gives no result, is cancelled by its caller, or
 * is refused while a replay streams.
 */
#include "core/profile/operation_plan.hpp"

#include <cctype>

#include "core/seconds_text.hpp"

namespace sensor::core::profile {

namespace {

std::string public_name(std::string_view operation, bool awaitable) {
  // A blocking form, or an empty operation, keeps the name as given. Because of the empty check,
  // name[5] is always the operation's first letter.
  if (!awaitable || operation.empty()) return std::string(operation);
  std::string name = "async" + std::string(operation);
  // Index 5 is the first character after "async", so "connect" becomes "asyncConnect".
  name[5] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[5])));
  return name;
}

}  // namespace

OperationPlan plain_operation(std::string_view operation, bool awaitable, std::string_view mac, double bridge_seconds) {
  OperationPlan plan;
  plan.name = public_name(operation, awaitable);
  plan.entry_line = plan.name + " called: " + std::string(mac);
  plan.bridge_seconds = bridge_seconds;
  return plan;
}

OperationPlan stream_operation(std::string_view operation, bool awaitable, std::string_view mac) {
  // Start and stop share the Starting guard. A call that finds the guard held answers false, and a
  // failure logs the public name followed by " failed".
  OperationPlan plan = plain_operation(operation, awaitable, mac, kCommandSeconds);
  plan.guard = Guard::Starting;
  plan.refusal = Refusal::False;
  plan.failure_line = plan.name + " failed";
  return plan;
}

OperationPlan init_operation(bool awaitable, std::string_view mac, std::string_view sample_count,
                             std::string_view interval) {
  // Init gets the 20-second bridge limit, and logs the caller's sample count and refresh interval
  // as the text it was given.
  OperationPlan plan = plain_operation("init", awaitable, mac, kInitSeconds);
  plan.entry_line +=
      " packageSampleCount=" + std::string(sample_count) + " powerRefreshInterval=" + std::string(interval);
  return plan;
}

OperationPlan set_param_operation(bool awaitable, std::string_view mac, std::string_view key, std::string_view value) {
  OperationPlan plan = plain_operation("setParam", awaitable, mac, kCommandSeconds);
  plan.entry_line += " key=" + std::string(key) + " value=" + std::string(value);
  // Only one setParam runs at a time: a second answers kBusy. Its failure line names the key, and
  // once the SDK has ended it answers with text.
  plan.guard = Guard::SettingParam;
  plan.refusal = Refusal::Busy;
  plan.failure_line = plan.name + "(" + std::string(key) + ") failed";
  plan.end_answer = EndAnswer::Text;
  return plan;
}

OperationPlan get_param_operation(bool awaitable, std::string_view mac, std::string_view key) {
  OperationPlan plan = plain_operation("getParam", awaitable, mac, kCommandSeconds);
  plan.entry_line += " key=" + std::string(key);
  // GetParam takes no guard, so its calls may overlap; after the SDK's end it answers with text.
  plan.end_answer = EndAnswer::Text;
  return plan;
}

std::string no_result_line(const OperationPlan& plan, std::string_view mac) {
  // The line names the plan's own bridge limit, so init's line reports its longer wait.
  return plan.name + " gave no result within " + seconds_short_text(plan.bridge_seconds) +
         " s (timed out, failed or cancelled): " + std::string(mac);
}

std::string cancelled_line(const OperationPlan& plan, std::string_view mac) {
  return plan.name + " cancelled by its caller: " + std::string(mac);
}

std::string replay_refuses_line(std::string_view operation, std::string_view mac) {
  return "The stream's " + std::string(operation) + " refused for " + std::string(mac) +
         ": a replay streams to this profile; stop it (stopBinReplay) or let it end first";
}

}  // namespace sensor::core::profile
