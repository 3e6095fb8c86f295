"""tools/check-exit-safety: a module's plain call into Python, its own hold on the GIL or a function-local
static initialised from Python is found; the exit-safe forms and C++ look-alikes pass."""

import pathlib
import subprocess
import textwrap

import pytest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check-exit-safety"


@pytest.fixture
def planted(tmp_path):
    """Checks a tree whose one module file holds `code`; returns the tool's exit status and report."""

    def check(code):
        folder = tmp_path / "src" / "modules" / "planted"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "planted.cpp").write_text(textwrap.dedent(code))
        result = subprocess.run([TOOL, tmp_path], capture_output=True, text=True, timeout=60)
        return result.returncode, result.stderr

    return check


FOUND = [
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


@pytest.mark.parametrize("code, finding", FOUND)
def test_a_planted_fault_is_found(planted, code, finding):
    status, report = planted(code)
    assert status == 1, report
    assert "src/modules/planted/planted.cpp:" in report and finding in report, report


CLEAN = [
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


@pytest.mark.parametrize("code", CLEAN)
def test_what_is_safe_passes(planted, code):
    status, report = planted(code)
    assert status == 0, report
