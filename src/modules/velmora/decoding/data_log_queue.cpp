/*
 * Defines DataLogQueue, a Python type that Python cannot instantiate and that holds a shared
 * RowQueue, so the context's field and the writer thread keep the same rows alive. QueueSurface
 * builds put_nowait, qsize, empty, full and maxsize on Binding, which turns None into an empty row
 * and a sequence of ten str into one formatted CSV line. add_data_log_queue_type must run before
 * new_data_log_queue or data_log_rows, since both rely on g_queue_type.
 */
#include "modules/velmora/decoding/data_log_queue.hpp"

#include <memory>
#include <string>

#include "core/data_log/csv_rows.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/queue_surface.hpp"

namespace sensor::velmora {

using core::data_log::RowQueue;

namespace {

struct QueueRef {
  std::shared_ptr<RowQueue> rows;
};

// Null until add_data_log_queue_type runs; set once and kept for the process.
PyTypeObject* g_queue_type = nullptr;

// The writer's queue with the names of the queue surface.
struct Rows {
  RowQueue& rows;
  bool try_put(std::string& row) { return rows.try_push(row); }
  std::size_t size() const { return rows.size(); }
  std::size_t capacity() const { return rows.capacity(); }
};

// How Python's calls reach the rows: None is the end marker; a row is ten
// texts, formatted as the writers format theirs.
struct Binding {
  // A fresh Rows over the object's queue at each call; it borrows the queue and keeps no reference
  // of its own.
  static Rows queue_of(PyObject* self) { return {*glue::value_of<QueueRef>(self).rows}; }

  // A str is refused although it is a sequence, and each of the ten fields must be an exact str;
  // the first field passes true to append_field, and the row ends in CRLF.
  static std::string item_from(py::handle item) {
    std::string row;
    if (item.is_none()) return row;
    py::object fields = py::reinterpret_borrow<py::object>(item);
    if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()) || py::len(fields) != 10) {
      glue::raise_incorrect_type("item", "None or a sequence of ten str", fields);
    }
    for (std::size_t i = 0; i < 10; ++i) {
      core::data_log::append_field(row, glue::exact_str(fields[py::int_(i)], "item").cast<std::string>(), i == 0);
    }
    row += "\r\n";
    return row;
  }
};

using Surface = glue::QueueSurface<Binding>;

PyMethodDef kQueueMethods[] = {
    glue::declare_method<&Surface::put_nowait>(
        "put_nowait", {"item"}, "Queues a row (ten str) or the end marker None; queue.Full when maxsize rows wait."),
    Surface::qsize_entry(),
    Surface::empty_entry(),
    Surface::full_entry(),
    glue::kRefusePickling,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kQueueAttributes[] = {
    Surface::maxsize_entry(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kQueueSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<QueueRef>)},
    {Py_tp_methods, kQueueMethods},
    {Py_tp_getset, kQueueAttributes},
    {Py_tp_members, glue::native_members<QueueRef>},
    {Py_tp_doc, const_cast<char*>("The rows of one CSV data log waiting for its writer thread.")},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION leaves new_data_log_queue as the only way to make one.
PyType_Spec kQueueSpec = {"sensor.velmora.DataLogQueue", sizeof(glue::NativeObject<QueueRef>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kQueueSlots};

}  // namespace

py::object new_data_log_queue() {
  auto ref = std::make_unique<QueueRef>();
  ref->rows = std::make_shared<RowQueue>(core::data_log::kRowQueueCapacity);
  return glue::make_native<QueueRef>(reinterpret_cast<PyObject*>(g_queue_type), std::move(ref));
}

std::shared_ptr<RowQueue> data_log_rows(py::handle queue, const char* name) {
  // An exact type check, so only objects that new_data_log_queue made are accepted.
  if (!Py_IS_TYPE(queue.ptr(), g_queue_type)) glue::raise_incorrect_type(name, "DataLogQueue", queue);
  return glue::value_of<QueueRef>(queue.ptr()).rows;
}

void add_data_log_queue_type(py::module_& module) {
  // The reference is taken out of the handle and held in g_queue_type, so the type is never freed.
  g_queue_type = reinterpret_cast<PyTypeObject*>(
      glue::add_type(module, kQueueSpec, "DataLogQueue").release().ptr());  // kept for the process
}

}  // namespace sensor::velmora
