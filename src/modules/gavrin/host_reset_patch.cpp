// Two dongle firmware defects met at controller start-up: 10D7:B012 claims LE
// Extended Create Connection but fails it, so its bit is cleared after every
// reset; some dongles answer Read Local Extended Features malformed, and a BLE
// host needs none of those BR/EDR features, so that command is answered locally.
#include "corrections.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::gavrin {

namespace {

// Only this exact vendor and product pair has its extended-create bit cleared.
constexpr long kClearVendorId = 0x10D7;
constexpr long kClearProductId = 0xB012;
// The size of the LMP feature bitmap in the local answer; every byte is zero, so no feature is
// claimed.
constexpr int kExtendedFeaturesSize = 8;

bool equals(py::handle value, long expected) {
  // Uses Python equality, so an int-like id equal to 0x10D7 matches, while a text such as "10D7"
  // compares unequal.
  const int result = PyObject_RichCompareBool(value.ptr(), py::int_(expected).ptr(), Py_EQ);
  if (result < 0) {
    // When an __eq__ raises, the error is cleared and the comparison counts as no match instead of
    // escaping from the reset.
    PyErr_Clear();  // ids of a kind that cannot be compared are no match
    return false;
  }
  return result == 1;
}

bool is_extended_create_clear_dongle(py::handle host) {
  py::object metadata = glue::attribute_or_none(host, "hci_metadata");
  // Missing, None or empty metadata means an unknown dongle, so nothing is cleared. A missing key
  // in non-empty metadata gives None from get, which matches nothing.
  if (metadata.is_none() || !glue::truth(metadata)) return false;
  const py::object vendor = glue::call_method(metadata, "get", "vendor_id");
  const py::object product = glue::call_method(metadata, "get", "product_id");
  return equals(vendor, kClearVendorId) && equals(product, kClearProductId);
}

// State: (orig_reset, clear_mask).
glue::Coro reset_then_correct(py::object state_object, glue::PassedArguments passed) {
  const auto state = py::reinterpret_borrow<py::tuple>(state_object);
  // The original reset runs to completion first, because it fills local_supported_commands;
  // clearing before it would be overwritten.
  co_await glue::call_with_keywords(state[0], passed.positional, passed.keywords);
  const py::object host = passed.positional[0];
  const py::object clear_mask = state[1];
  // clear_mask is 0 when the masks table has no entry for the command (see prepare), and then
  // nothing is cleared on any dongle.
  if (!glue::truth(clear_mask) || !is_extended_create_clear_dongle(host)) co_return py::none();
  const py::object commands = host.attr("local_supported_commands");
  // Clears only the command's bit; for example, commands 0b1110 with mask 0b0100 become 0b1010.
  // The attribute is written only when the bit was set.
  if (glue::truth(commands & clear_mask)) host.attr("local_supported_commands") = commands & ~clear_mask;
  co_return py::none();
}

py::object patched_reset(PyObject* state, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return glue::wrapping_call(&reset_then_correct, state, args, nargs, kwnames, "patched_reset");
}

// State: (orig_send_sync_command, command type, return-parameters type, success status).
glue::Coro answer_locally(py::tuple state, py::object command) {
  // The requested page is echoed as both the page and the maximum page, so the reply reports it as
  // the last page there is.
  const py::object page = command.attr("page_number");
  py::dict fields;
  fields["status"] = state[3];
  fields["page_number"] = page;
  fields["maximum_page_number"] = page;
  fields["extended_lmp_features"] = py::bytes(std::string(kExtendedFeaturesSize, '\0'));
  // The return parameters are built by keyword from the stored type, with the stored success
  // status, and no controller round trip takes place.
  co_return glue::call_with_keywords(state[2], py::tuple(), fields);
}

glue::Coro pass_on(py::object original, glue::PassedArguments passed) {
  // Awaits the original coroutine and returns its result, so commands of any other type behave as
  // before.
  co_return co_await glue::call_with_keywords(original, passed.positional, passed.keywords);
}

py::object command_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The command is the second positional argument (after the host), or else the keyword named
  // "command".
  if (nargs >= 2) return py::reinterpret_borrow<py::object>(args[1]);
  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < keyword_count; ++i) {
    if (py::str(PyTuple_GET_ITEM(kwnames, i)).equal(py::str("command"))) {
      return py::reinterpret_borrow<py::object>(args[nargs + i]);
    }
  }
  // An empty object is falsy, so the call below passes everything to the original unchanged.
  return py::object();  // the original refuses the call in its own words
}

py::object patched_send_sync_command(PyObject* state_object, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  // Raises TypeError when called without an instance, before the state or the command is looked
  // at.
  glue::instance_of(args, nargs, "patched_send_sync_command");
  const auto state = py::reinterpret_borrow<py::tuple>(state_object);
  const py::object command = command_argument(args, nargs, kwnames);
  // Matches by isinstance, so subclasses of the extended-features command are answered locally
  // too.
  if (command && py::isinstance(command, state[1])) {
    return answer_locally(state, command).named("patched_send_sync_command").to_python();
  }
  return pass_on(state[0], glue::passed_arguments(args, nargs, kwnames)).named("patched_send_sync_command").to_python();
}

Patch prepare() {
  const py::module_ hci = glue::import_module("bumble.hci");
  const py::object host = glue::import_module("bumble.host").attr("Host");
  const py::object command_type = hci.attr("HCI_Read_Local_Extended_Features_Command");
  const py::object return_type = hci.attr("HCI_Read_Local_Extended_Features_ReturnParameters");
  const py::object success = hci.attr("HCI_SUCCESS");
  const py::object masks = hci.attr("HCI_SUPPORTED_COMMANDS_MASKS");
  const py::object extended_create = hci.attr("HCI_LE_EXTENDED_CREATE_CONNECTION_COMMAND");
  // Looks up the command's mask with a default of 0; a stack without that entry still installs,
  // and resets are never corrected.
  const py::object clear_mask = glue::call_method(masks, "get", extended_create, 0);
  // Both replacements go on Host, which also carries the marker; the originals are captured here,
  // before any replacement is installed.
  return {host,
          {{host, "reset",
            glue::stateful_function<&patched_reset>(py::make_tuple(host.attr("reset"), clear_mask), "patched_reset")},
           {host, "send_sync_command",
            glue::stateful_function<&patched_send_sync_command>(
                py::make_tuple(host.attr("send_sync_command"), command_type, return_type, success),
                "patched_send_sync_command")}}};
}

}  // namespace

// The marker is set on Host once both of its attributes are replaced.
const Correction kHostReset{"_patch_bumble_host_reset",
                            "Clears LE Extended Create Connection after each reset on 10D7:B012 dongles and answers "
                            "Read Local Extended Features locally.",
                            "_sensor_sdk_reset_patched", &prepare};

}  // namespace sensor::gavrin
