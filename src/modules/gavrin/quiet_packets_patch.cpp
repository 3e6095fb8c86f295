// The host stack builds the text of a debug line for every packet, ACL PDU and
// ATT PDU it takes in, whether or not anything logs at DEBUG: with notifications
// streaming, that text is a large share of the stack's time. Where the text is
// all a method does besides handing the packet on, the common case is handed on
// directly while the method's logger is off for DEBUG; anything else (DEBUG on, a
// snooper, a packet of another kind, a PDU in parts) runs the stack's own method.
#include "corrections.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"

#include <cstdint>

namespace sensor::gavrin {

namespace {

constexpr int kDebug = 10;                  // logging.DEBUG
constexpr Py_ssize_t kL2capHeaderSize = 4;  // the PDU's length (2 bytes) and channel (2 bytes)

bool debug_on(py::handle logger) { return glue::truth(glue::call_method(logger, "isEnabledFor", kDebug)); }

bool is_instance(py::handle object, py::handle type) {
  const int result = PyObject_IsInstance(object.ptr(), type.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

bool contains(py::handle container, py::handle item) {
  const int result = PySequence_Contains(container.ptr(), item.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

py::object pass_on(py::handle original, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* result = glue::vectorcall_parking(original.ptr(), args, nargs, kwnames);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// What every replacement keeps first: the stack's own method and the logger of its debug line.
enum Item { kOriginal, kLogger, kFirstOwnItem };

// A replacement whose `hand_on(state, instance, packet)` hands a stream's packet on as the stack's own method
// would, or declines it; a call made otherwise than the stack makes it, one with the logger on for DEBUG and a
// declined packet run the stack's own method.
template <bool (*HandOn)(const py::tuple&, py::handle, py::handle)>
py::object quietly(PyObject* state_object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto state = py::reinterpret_borrow<py::tuple>(state_object);
  if (nargs == 2 && kwnames == nullptr && !debug_on(state[kLogger]) && HandOn(state, args[0], args[1])) {
    return py::none();
  }
  return pass_on(state[kOriginal], args, nargs, kwnames);
}

// Host.on_hci_packet(self, packet): events and ACL data, the stream's packets, go to their handlers.
enum HostItem { kCommandType = kFirstOwnItem, kEventType, kAclType };

bool hand_on_hci_packet(const py::tuple& state, py::handle host, py::handle packet) {
  // The stack's own order of kinds: a command first.
  if (glue::truth(glue::get_attribute(host, "snooper")) || is_instance(packet, state[kCommandType])) return false;
  if (is_instance(packet, state[kEventType])) {
    glue::call_method(host, "on_hci_event_packet", packet);
    return true;
  }
  if (is_instance(packet, state[kAclType])) {
    glue::call_method(host, "on_hci_acl_data_packet", packet);
    return true;
  }
  return false;
}

// HCI_AclDataPacketAssembler.feed_packet(self, packet): a PDU whole in its first packet goes to the callback.
enum AssemblerItem { kFirstFlags = kFirstOwnItem };

bool hand_on_acl_packet(const py::tuple& state, py::handle assembler, py::handle packet) {
  if (!contains(state[kFirstFlags], glue::get_attribute(packet, "pb_flag"))) return false;
  const py::object data = glue::get_attribute(packet, "data");
  const Py_ssize_t size = PyBytes_Check(data.ptr()) ? PyBytes_GET_SIZE(data.ptr()) : 0;
  if (size < 2) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
  const Py_ssize_t length = bytes[0] | bytes[1] << 8;
  if (size != length + kL2capHeaderSize) return false;
  // The fields as the stack's own method leaves them around its callback.
  assembler.attr("current_data") = data;
  assembler.attr("l2cap_pdu_length") = py::int_(length);
  glue::call(glue::get_attribute(assembler, "callback"), data);
  assembler.attr("current_data") = py::none();
  assembler.attr("l2cap_pdu_length") = py::int_(0);
  return true;
}

// Client.on_gatt_pdu(self, att_pdu): a PDU that answers no request goes to its handler.
enum GattItem { kResponses = kFirstOwnItem };

bool hand_on_gatt_pdu(const py::tuple& state, py::handle client, py::handle pdu) {
  if (contains(state[kResponses], glue::get_attribute(pdu, "op_code"))) return false;
  const py::object name = glue::call_method(glue::get_attribute(pdu, "name"), "lower");
  const py::object handler = glue::attribute_or_none(client, py::str("on_") + name);
  if (handler.is_none()) return false;
  glue::call(handler, pdu);
  return true;
}

Patch prepare() {
  const py::module_ hci = glue::import_module("bumble.hci");
  const py::module_ host_module = glue::import_module("bumble.host");
  const py::module_ gatt_module = glue::import_module("bumble.gatt_client");
  const py::object host = host_module.attr("Host");
  const py::object assembler = hci.attr("HCI_AclDataPacketAssembler");
  const py::object client = gatt_module.attr("Client");
  const py::tuple first_flags =
      py::make_tuple(hci.attr("HCI_ACL_PB_FIRST_NON_FLUSHABLE"), hci.attr("HCI_ACL_PB_FIRST_FLUSHABLE"));
  const py::object responses = glue::import_module("bumble.att").attr("ATT_RESPONSES");
  return {
      host,
      {{host, "on_hci_packet",
        glue::stateful_function<&quietly<&hand_on_hci_packet>>(
            py::make_tuple(host.attr("on_hci_packet"), host_module.attr("logger"), hci.attr("HCI_Command"),
                           hci.attr("HCI_Event"), hci.attr("HCI_AclDataPacket")),
            "quiet_on_hci_packet")},
       {assembler, "feed_packet",
        glue::stateful_function<&quietly<&hand_on_acl_packet>>(
            py::make_tuple(assembler.attr("feed_packet"), hci.attr("logger"), first_flags), "quiet_feed_packet")},
       {client, "on_gatt_pdu",
        glue::stateful_function<&quietly<&hand_on_gatt_pdu>>(
            py::make_tuple(client.attr("on_gatt_pdu"), gatt_module.attr("logger"), responses), "quiet_on_gatt_pdu")}}};
}

}  // namespace

const Correction kQuietPackets{"_patch_bumble_quiet_packets",
                               "Incoming packets and PDUs build no debug text while the host stack's loggers are off "
                               "for DEBUG.",
                               "_sensor_sdk_quiet_patched", &prepare};

}  // namespace sensor::gavrin
