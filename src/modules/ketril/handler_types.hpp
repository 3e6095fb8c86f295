// The handler classes of the facade, made at load:
//   _StartupBufferHandler(capacity): keeps every record in `buffer` (a deque
//     bounded by capacity, the oldest falling out) while `active` is true;
//     while `last_resort` is true (from construction), a record that no
//     other handler of its logger or their ancestors takes also goes to
//     logging.lastResort (WARNING and above to stderr), as it would if this
//     handler were not there; a record whose line the SDK wrote to stderr
//     itself (it has the attribute kSaidOnStderr) does not.
//   _RecordQueueHandler(queue): puts each record, unformatted, on a
//     _RecordQueue without waiting; a record that finds it full is dropped.
//   _LogFileHandler(path, mode, encoding): a logging.FileHandler whose flush()
//     does nothing while `flush_deferred` is set; the writer sets it around a
//     batch of records and flushes once after it.
//   _LogFormatter(fmt, datefmt): a logging.Formatter that formats the time
//     stamp once per second of record creation.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::ketril {

namespace py = pybind11;

// The attribute of a record whose line is on stderr already (sdklog::notice).
inline constexpr const char* kSaidOnStderr = "_sensor_said_on_stderr";

// Adds the four classes to the module; `logging` is the host's logging module.
void add_handler_types(py::module_& module, py::handle logging);

}  // namespace sensor::ketril
