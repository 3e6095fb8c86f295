"""The source checks of tools/. check-exit-safety finds a module's plain call into Python, its own hold on the
GIL or a function-local static initialised from Python; check-idioms finds a type or an enum made by hand, a
method of its own for another package's class, a maybe-missing attribute read or an error raised its own way.
The exit-safe forms, the runtime's one way for each and C++ look-alikes pass, and so does the tree."""

import pathlib
import subprocess
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXIT_SAFETY = ROOT / "tools" / "check-exit-safety"
IDIOMS = ROOT / "tools" / "check-idioms"


@pytest.fixture
def planted(tmp_path):
    """Runs `tool` on a tree whose one module file holds `code`; returns the tool's exit status and report."""

    def check(tool, code):
        folder = tmp_path / "src" / "modules" / "planted"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "planted.cpp").write_text(textwrap.dedent(code))
        result = subprocess.run([tool, tmp_path], capture_output=True, text=True, timeout=60)
        return result.returncode, result.stderr

    return check


def for_tool(tool, cases):
    return [pytest.param(tool, *case.values, id=f"{tool.name}: {case.id}") for case in cases]


EXIT_SAFETY_FOUND = [
    pytest.param('void f() { py::module_::import("os"); }', "an import", id="import"),
    pytest.param('void f() { pybind11::module_::import("os"); }', "an import", id="import, namespace spelt out"),
    pytest.param("void f(py::handle x) {\n  x.attr(\"f\")\n      (1);\n}", "attribute", id="attr call over lines"),
    pytest.param(
        'void f() { glue::import_module("a").attr("B").attr("c")(1); }', "attribute", id="attr call at a chain's end"
    ),
    pytest.param("void f(py::object callback) { callback(1); }", "'callback'", id="call of a Python parameter"),
    pytest.param(
        "void f() {\n  py::object make = g();\n  return make(2);\n}", "'make'", id="call of a Python variable returned"
    ),
    pytest.param(
        "void f(PyObject* p) { py::reinterpret_borrow<py::object>(p)(1); }", "Python object", id="call of a borrow"
    ),
    pytest.param("void f(PyObject* p) { PyObject_CallNoArgs(p); }", "C API", id="call through the C API"),
    pytest.param("void f() { py::gil_scoped_release released; }", "the GIL", id="the GIL released"),
    pytest.param(
        'py::handle f() {\n  static PyObject* m = glue::import_module("x").release().ptr();\n  return m;\n}',
        "static",
        id="static from an import",
    ),
    pytest.param(
        'py::handle f() {\n  static PyObject* sleep = lookup("sleep");\n  return sleep;\n}',
        "static",
        id="static of a Python object from a helper",
    ),
    pytest.param(
        'py::handle f() { static PyObject* m = lookup("x"); return m; }', "static", id="static in a one-line body"
    ),
    pytest.param(
        "const Errors& f() {\n  static const Errors e = [] {\n"
        '    return Errors{glue::import_module("queue").attr("Empty").ptr()};\n  }();\n  return e;\n}',
        "static",
        id="static from a lambda that imports",
    ),
    pytest.param(
        '// exit-safety: allow\nvoid f() { py::module_::import("os"); }', "an import", id="allow marker without a reason"
    ),
]


IDIOMS_FOUND = [
    pytest.param(
        "void add(py::module_& m) {\n  PyObject* t = PyType_FromModuleAndSpec(m.ptr(), &kSpec, nullptr);\n}",
        "a type made by hand",
        id="type from a spec",
    ),
    pytest.param("void add(py::module_& m) { py::class_<Thing>(m, \"Thing\"); }", "a type", id="pybind11 class"),
    pytest.param(
        'void add(py::module_& m) {\n  py::native_enum<Rate>(m, "Rate", "enum.IntEnum")\n      .value("A", Rate::A)\n'
        "      .finalize();\n}",
        "an enum made by hand",
        id="native enum",
    ),
    pytest.param("void add(py::module_& m) { pybind11::enum_<Rate>(m, \"Rate\"); }", "an enum", id="pybind11 enum"),
    pytest.param(
        "py::object m(py::handle f) { return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr())); }",
        "a function or method made by hand",
        id="instance method",
    ),
    pytest.param(
        "PyObject* get(PyObject* self, PyObject* instance, PyObject*) { return PyMethod_New(self, instance); }",
        "a function or method",
        id="bound method in a __get__",
    ),
    pytest.param(
        "py::object f(PyMethodDef* d, py::handle s) { return py::reinterpret_steal<py::object>(\n"
        "    PyCMethod_New(d, s.ptr(), nullptr, nullptr)); }",
        "a function or method",
        id="builtin with state",
    ),
    pytest.param(
        'bool marked(py::handle c) { return glue::truth(py::getattr(c, "m", py::bool_(false))); }',
        "attribute_or_none",
        id="getattr with a default",
    ),
    pytest.param(
        'py::object f(py::handle o) {\n  try {\n    return glue::get_attribute(o, "x");\n'
        "  } catch (py::error_already_set& e) {\n    if (!e.matches(PyExc_AttributeError)) throw;\n"
        "    return py::none();\n  }\n}",
        "attribute_or_none",
        id="AttributeError caught",
    ),
    pytest.param(
        'std::string f(py::handle v) {\n  const py::object getattr = glue::import_module("builtins").attr("getattr");\n'
        '  return glue::call(getattr, v, "code", py::none());\n}',
        "attribute_or_none",
        id="the host's getattr with a default",
    ),
    pytest.param(
        "py::object attr_or_none(py::handle o, const char* n) { return glue::get_attribute(o, n); }",
        "attribute_or_none",
        id="a helper of its own",
    ),
    pytest.param(
        '// idiom: allow\nvoid add(py::module_& m) { py::class_<Thing>(m, "Thing"); }',
        "a type",
        id="allow marker without a reason",
    ),
    *[
        pytest.param(
            f"void f() {{\n  try {{\n    g();\n  }} catch (py::error_already_set& e) {{\n    {code}\n  }}\n}}",
            "log_or_rethrow",
            id=f"a failure logged by hand, {way}",
        )
        for way, code in [
            ("matched", 'if (!e.matches(PyExc_Exception)) throw;\n    sdklog::exception(kTag, "failed");'),
            ("tested", 'if (!is_exception(e)) throw;  // no line\n    sdklog::exception(\n        kTag, "failed");'),
            ("its text named", 'if (!glue::is_exception(e)) throw;\n    const std::string t = g(e);\n'
             "    sdklog::exception(kTag, t);"),
        ]
    ],
    *[
        pytest.param(f"void f() {{\n  {code};\n}}", "raise_error", id=f"raised by {way}")
        for way, code in [
            ("PyErr_SetString", 'PyErr_SetString(PyExc_ValueError, "no");\n  throw py::error_already_set()'),
            ("PyErr_Format", 'PyErr_Format(PyExc_TypeError, "not %s", name);\n  throw py::error_already_set()'),
            ("PyErr_SetObject", "PyErr_SetObject(PyExc_KeyError, key);\n  throw py::error_already_set()"),
            ("PyErr_SetFromErrno", "PyErr_SetFromErrno(PyExc_OSError);\n  throw py::error_already_set()"),
            ("a pybind11 exception", 'throw py::value_error("no")'),
            ("a standard exception", 'throw std::runtime_error("no")'),
            ("a core exception", 'throw core::records::WireRangeError("no")'),
            ("an exception named from the root", 'throw ::sensor::core::Refused("no")'),
            ("an exception of the module's own", 'throw Refused{"no"}'),
        ]
    ],
]


@pytest.mark.parametrize(
    "tool, code, finding", for_tool(EXIT_SAFETY, EXIT_SAFETY_FOUND) + for_tool(IDIOMS, IDIOMS_FOUND)
)
def test_a_planted_fault_is_found(planted, tool, code, finding):
    status, report = planted(tool, code)
    assert status == 1, report
    assert "src/modules/planted/planted.cpp:" in report and finding in report, report


EXIT_SAFETY_CLEAN = [
    pytest.param(
        'void f(py::object callback) {\n  glue::call(callback, 1);\n  glue::call_method(callback, "f");\n'
        '  glue::import_module("os");\n}',
        id="the exit-safe primitives",
    ),
    pytest.param(
        '// py::module_::import("os") and x.attr("f")()\nconst char* text = "x.attr(\\"f\\")() callback(1)";',
        id="comments and strings",
    ),
    pytest.param(
        'py::handle f() {\n  static PyObject* m = nullptr;\n  if (m == nullptr) m = glue::import_module("x").ptr();\n'
        "  return m;\n}",
        id="static set under the GIL without a guard",
    ),
    pytest.param(
        "std::vector<py::object>& f() {\n  static auto* kept = new std::vector<py::object>();\n  return *kept;\n}",
        id="static of a C++ container",
    ),
    pytest.param(
        "struct Holder {\n  Holder(py::object queue) : queue(std::move(queue)) {}\n  py::object queue;\n};",
        id="a Python member's initialiser",
    ),
    pytest.param(
        "void f(py::object value, Crc crc) { g(crc.value()); }\nusing Read = py::object (*)();",
        id="a C++ method named like a Python object, a function pointer type",
    ),
    pytest.param(
        'void f() {\n  // exit-safety: allow, the module is loaded already\n  py::module_::import("os");\n}',
        id="allow marker with its reason",
    ),
]


IDIOMS_CLEAN = [
    pytest.param(
        'void add(py::module_& m) {\n  glue::add_type(m, kSpec, "Thing");\n'
        '  glue::add_enum<Rate>(m, "Rate", "enum.IntEnum", "Rates.", {{"A", Rate::A}});\n}',
        id="type and enum through the runtime",
    ),
    pytest.param(
        'void patch(py::handle c) {\n  if (glue::is_marked(c, "m")) return;\n'
        '  glue::replace_and_mark(c, "m", {{c, "f", glue::stateful_function<&body>(c.attr("f"), "f")}});\n}',
        id="a foreign method replaced through the runtime",
    ),
    pytest.param(
        'py::object f(py::handle o) {\n  py::object x = glue::attribute_or_none(o, "x");\n'
        '  return py::getattr(o, "y");\n}',
        id="attribute_or_none, getattr without a default",
    ),
    pytest.param(
        'void f() { glue::raise_error(PyExc_AttributeError, "no"); }\n// py::class_<Thing> and PyMethod_New(a, b)\n'
        'const char* text = "py::native_enum<Rate>";  // builtins.attr("getattr")\n/*\n  b.attr("getattr")\n*/',
        id="raising AttributeError, comments and strings",
    ),
    pytest.param(
        "// idiom: allow, the host forgives both alike\n"
        "if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;",
        id="allow marker with its reason",
    ),
    pytest.param(
        'void f() {\n  try {\n    g();\n  } catch (py::error_already_set& e) {\n'
        '    glue::log_or_rethrow(e, kTag, "failed");\n  }\n  glue::guarded_step(kTag, "failed", [] { g(); });\n'
        "  try {\n    g();\n  } catch (py::error_already_set& e) {\n    if (!glue::is_exception(e)) throw;\n"
        '    record(e);\n    sdklog::exception(kTag, "failed");\n  }\n}',
        id="a failure logged through the runtime, or a catch that does more",
    ),
    pytest.param(
        "void f(py::handle o) {\n  if (PyObject_IsTrue(o.ptr()) < 0) throw py::error_already_set();\n"
        "  // throw py::value_error(\"no\")\n}",
        id="an error the C API has set passed on",
    ),
    pytest.param(
        "void f(std::optional<py::error_already_set>& held) {\n  try {\n    g();\n  } catch (...) {\n    throw;\n  }\n"
        "  if (held) throw *held;\n  throw pybind11::error_already_set();\n}",
        id="a caught or held error passed on",
    ),
]


@pytest.mark.parametrize("tool, code", for_tool(EXIT_SAFETY, EXIT_SAFETY_CLEAN) + for_tool(IDIOMS, IDIOMS_CLEAN))
def test_what_is_safe_passes(planted, tool, code):
    status, report = planted(tool, code)
    assert status == 0, report


@pytest.mark.parametrize("tool", [EXIT_SAFETY, IDIOMS], ids=lambda tool: tool.name)
def test_the_tree_passes(tool):
    result = subprocess.run([tool, ROOT], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
