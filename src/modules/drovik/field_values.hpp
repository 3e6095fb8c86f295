// Conversions of values assigned to record fields: any number for an integer
// field (floats truncated, as the host's int() does), any real for a real
// field, the truth of any value for a flag, exactly str for text.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

namespace sensor::drovik {

std::int64_t int64_field(PyObject* value, const char* name);
std::uint64_t uint64_field(PyObject* value, const char* name);
double real_field(PyObject* value, const char* name);
bool flag_field(PyObject* value);
std::string text_field(PyObject* value, const char* name);

// Raises TypeError for `del record.field`.
[[noreturn]] void refuse_delete(const char* name);

// Decodes stored MAC bytes (strict UTF-8); raises UnicodeDecodeError.
PyObject* decode_mac(const std::string& mac);

}  // namespace sensor::drovik
