#include "modules/velmora/decoding/data_log_queue.hpp"

#include <memory>
#include <string>

#include "core/data_log/csv_rows.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/queue_waits.hpp"

namespace sensor::velmora {

using core::data_log::RowQueue;

namespace {

struct QueueRef {
  std::shared_ptr<RowQueue> rows;
};

PyTypeObject* g_queue_type = nullptr;

RowQueue& rows_of_queue(PyObject* self) { return *glue::value_of<QueueRef>(self).rows; }

py::object rows_qsize(PyObject* self) { return py::int_(rows_of_queue(self).size()); }
py::object rows_empty(PyObject* self) { return py::bool_(rows_of_queue(self).size() == 0); }
py::object rows_full(PyObject* self) { return py::bool_(rows_of_queue(self).size() >= rows_of_queue(self).capacity()); }
py::object rows_maxsize(PyObject* self) { return py::int_(rows_of_queue(self).capacity()); }

// None is the end marker; a row is ten texts, formatted as the writers format theirs.
py::object rows_put_nowait(PyObject* self, PyObject* item) {
  std::string row;
  if (item != Py_None) {
    py::object fields = py::reinterpret_borrow<py::object>(item);
    if (!PySequence_Check(item) || PyUnicode_Check(item) || py::len(fields) != 10) {
      glue::raise_incorrect_type("item", "None or a sequence of ten str", fields);
    }
    for (std::size_t i = 0; i < 10; ++i) {
      core::data_log::append_field(row, glue::exact_str(fields[py::int_(i)], "item").cast<std::string>(), i == 0);
    }
    row += "\r\n";
  }
  if (!rows_of_queue(self).try_push(row)) glue::raise_queue_error("Full");
  return py::none();
}

PyMethodDef kQueueMethods[] = {
    glue::method<&rows_put_nowait>("put_nowait",
                                   "put_nowait($self, item)\n--\n\nQueues a row (ten str) or the end marker None; "
                                   "queue.Full when maxsize rows wait."),
    glue::method<&rows_qsize>("qsize", "qsize($self)\n--\n\nThe number of rows waiting."),
    glue::method<&rows_empty>("empty", "empty($self)\n--\n\nWhether no row is waiting."),
    glue::method<&rows_full>("full", "full($self)\n--\n\nWhether maxsize rows wait."),
    glue::kRefusePickling,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kQueueAttributes[] = {
    glue::getter<&rows_maxsize>("maxsize"),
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

PyType_Spec kQueueSpec = {"sensor.velmora.DataLogQueue", sizeof(glue::NativeObject<QueueRef>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kQueueSlots};

}  // namespace

py::object new_data_log_queue() {
  auto ref = std::make_unique<QueueRef>();
  ref->rows = std::make_shared<RowQueue>(core::data_log::kRowQueueCapacity);
  return glue::make_native<QueueRef>(reinterpret_cast<PyObject*>(g_queue_type), std::move(ref));
}

std::shared_ptr<RowQueue> data_log_rows(py::handle queue, const char* name) {
  if (!Py_IS_TYPE(queue.ptr(), g_queue_type)) glue::raise_incorrect_type(name, "DataLogQueue", queue);
  return glue::value_of<QueueRef>(queue.ptr()).rows;
}

void add_data_log_queue_type(py::module_& module) {
  g_queue_type = reinterpret_cast<PyTypeObject*>(
      glue::add_type(module, kQueueSpec, "DataLogQueue").release().ptr());  // kept for the process
}

}  // namespace sensor::velmora
