/*
 * Computes the two frame checksums, CRC-8 and a byte-swapped CRC-16, for the host, and publishes
 * their lookup tables as tuples. Byte strings and byte arrays are read directly from their
 * buffers. Any other indexable sequence is read one element at a time. Each element must be an
 * integer from 0 to 255, and bad input raises the errors that indexing and `crc ^ element` would
 * raise.
 */
#include "checksums.hpp"

#include "core/decoding/checksum.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/fastcall.hpp"

#include <cstdint>
#include <span>

namespace sensor::mossun {

namespace py = pybind11;

namespace {

[[noreturn]] void raise_table_index() {
  // Also for negative values, which must not wrap around to the table's end.
  glue::raise_error(PyExc_IndexError, "checksum table index out of range");
}

// One element of `data` as a byte value: integers only (what `crc ^ element` accepts).
std::uint8_t element_to_byte(PyObject* element) {
  py::object number;
  // A non-int with `__index__`, such as a numpy integer, is converted first; anything else gets
  // the TypeError that XOR with an int raises.
  if (!PyLong_Check(element)) {
    if (Py_TYPE(element)->tp_as_number == nullptr || Py_TYPE(element)->tp_as_number->nb_index == nullptr) {
      glue::raise_error(PyExc_TypeError,
                        "unsupported operand type(s) for ^: 'int' and '" + glue::type_name(element) + "'");
    }
    // `number` keeps the converted object alive while `element` points at it.
    number = py::reinterpret_steal<py::object>(PyNumber_Index(element));
    if (!number) throw py::error_already_set();
    element = number.ptr();
  }
  // 256, -1 and integers beyond long long all raise the table IndexError instead of wrapping to a
  // byte.
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(element, &overflow);
  if (overflow != 0 || value < 0 || value > 255) raise_table_index();
  return static_cast<std::uint8_t>(value);
}

// The raw bytes behind data when it is a byte string or byte array.
bool byte_view(PyObject* data, std::span<const std::uint8_t>& out) {
  // The span borrows the object's own storage without copying, so it is only valid while `data` is
  // unchanged.
  if (PyBytes_Check(data)) {
    out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)),
           static_cast<std::size_t>(PyBytes_GET_SIZE(data))};
    return true;
  }
  if (PyByteArray_Check(data)) {
    out = {reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(data)),
           static_cast<std::size_t>(PyByteArray_GET_SIZE(data))};
    return true;
  }
  return false;
}

// Element `index` of any sequence with integer indexing; raises what data[index] raises.
std::uint8_t element_at(PyObject* data, Py_ssize_t index) {
  if (PyList_Check(data)) {
    // The size is read again for each element, because converting an earlier element can run
    // Python code that shrinks the list.
    if (index >= PyList_GET_SIZE(data)) glue::raise_error(PyExc_IndexError, "list index out of range");
    py::object element = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data, index));
    return element_to_byte(element.ptr());
  }
  // Other sequences go through `__getitem__` with an int key, so their own IndexError or KeyError
  // propagates.
  py::object key = py::int_(index);
  py::object element = py::reinterpret_steal<py::object>(PyObject_GetItem(data, key.ptr()));
  if (!element) throw py::error_already_set();
  return element_to_byte(element.ptr());
}

py::object calc_crc8(glue::Arguments<1> arguments) {
  const auto [data] = arguments;
  std::span<const std::uint8_t> bytes;
  if (byte_view(data.ptr(), bytes)) return py::int_(core::decoding::crc8(bytes));
  // The length is taken once, and element_at then feeds each element to the running CRC in order.
  const Py_ssize_t length = PyObject_Length(data.ptr());
  if (length < 0) throw py::error_already_set();
  core::decoding::Crc8 crc;
  for (Py_ssize_t i = 0; i < length; ++i) crc.update(element_at(data.ptr(), i));
  return py::int_(crc.value);
}

py::object crc16_cal(glue::Arguments<2> arguments) {
  const auto [data, length_argument] = arguments;
  // The count is used as range() would use it: an index, never a float.
  py::object count_object = py::reinterpret_steal<py::object>(PyNumber_Index(length_argument.ptr()));
  if (!count_object) throw py::error_already_set();
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(count_object.ptr(), &overflow);
  core::decoding::Crc16Swapped crc;
  // A zero, negative or underflowing iLen reads no data and returns the initial CRC value.
  if (overflow < 0 || (overflow == 0 && count <= 0)) return py::int_(crc.value());

  std::span<const std::uint8_t> bytes;
  if (byte_view(data.ptr(), bytes)) {
    // Asking for 3 elements of a 2-byte buffer raises IndexError with the message that indexing
    // that type gives.
    if (overflow > 0 || static_cast<unsigned long long>(count) > bytes.size()) {
      glue::raise_error(PyExc_IndexError,
                        PyBytes_Check(data.ptr()) ? "index out of range" : "bytearray index out of range");
    }
    return py::int_(core::decoding::crc16_swapped(bytes.first(static_cast<std::size_t>(count))));
  }
  // An iLen too large for long long loops until the sequence itself raises IndexError at its end.
  const long long limit = overflow > 0 ? PY_SSIZE_T_MAX : count;
  for (long long k = 0; k < limit; ++k) crc.update(element_at(data.ptr(), static_cast<Py_ssize_t>(k)));
  return py::int_(crc.value());
}

py::tuple table_tuple(std::span<const std::uint8_t> table) {
  py::tuple result(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) result[i] = py::int_(table[i]);
  return result;
}

}  // namespace

void add_checksums(py::module_& module) {
  // The tables are set under the names the host reads.
  module.attr("crc8Table") = table_tuple(core::decoding::crc8_table);
  module.attr("auchCRCHi") = table_tuple(core::decoding::crc16_hi_table);
  module.attr("auchCRCLo") = table_tuple(core::decoding::crc16_lo_table);
  glue::def_function<&calc_crc8>(module, "calc_crc8", {"data"},
                                 "CRC-8 (polynomial 0x07, initial value 0) of every element of data.");
  glue::def_function<&crc16_cal>(module, "crc16_cal", {"data", "iLen"},
                                 "CRC-16/MODBUS of the first iLen elements of data, its two bytes swapped.");
}

}  // namespace sensor::mossun
