"""The checks of tools/check-idioms: a module does what the runtime layer (src/pyglue) already does one way only
through that way. It makes its types with glue::add_type and its enums with glue::add_enum, replaces a method of
another package's class with glue::stateful_function and glue::replace_and_mark, makes its functions and methods
through fastcall.hpp, reads an attribute that may be missing with glue::attribute_or_none, raises a Python
error with glue::raise_error (or passes one the C API has set with `throw py::error_already_set()`), and logs a
failure and goes on with glue::log_or_rethrow, glue::guarded_step or a glue::StepGuard.

Reads src/modules as text, without comments and string contents (as tools/check_exit_safety.py does). What it
cannot see: the same logic written without the host's functions it looks for (a hand-made enum through the enum
module's functional API, a lookup that returns None on any error); and it takes a "getattr" text in a line of
code for the host's getattr. A finding whose line, or the line above, says `idiom: allow` followed by the reason
is accepted."""

import pathlib
import re
import sys

from check_exit_safety import SUFFIXES, closing, reported, run, strip

SOURCES = "src/modules"
ALLOW = re.compile(r"idiom: allow\b\W*\w")
PY = r"\b(?:py|pybind11)::"

RULES = [
    (
        re.compile(r"\bPyType_From\w*\s*\(|\bPyType_Ready\s*\(|" + PY + r"class_\s*<"),
        "a type made by hand: use glue::add_type (src/pyglue/native_type.hpp)",
    ),
    (
        re.compile(PY + r"(?:native_enum|enum_)\s*<"),
        "an enum made by hand: use glue::add_enum (src/pyglue/enums.hpp)",
    ),
    (
        re.compile(
            r"\bPy(?:Instance)?Method_New\s*\(|\bPyCMethod_New\s*\(|\bPyCFunction_New\w*\s*\(|\bPyDescr_New\w*\s*\("
        ),
        "a function or method made by hand: use glue::stateful_function (src/pyglue/foreign_method.hpp), "
        "glue::make_fastcall or glue::instance_method (src/pyglue/fastcall.hpp)",
    ),
    (
        re.compile(
            r"\bPyObject_GetOptionalAttr\w*\s*\(|\b_PyObject_LookupAttr\w*\s*\("
            r"|(?:\.matches|\bPyErr_ExceptionMatches|\bPyErr_GivenExceptionMatches)\s*\([^;{}]*\bPyExc_AttributeError\b"
            r"|^[^;{}()]*?\b\w*attr\w*_or_none\s*\([^;{}]*\)\s*(?:const\s*)?\{",
            re.M,
        ),
        "an attribute that may be missing read by hand: use glue::attribute_or_none (src/pyglue/arguments.hpp)",
    ),
]

ATTRIBUTE_ADVICE = RULES[-1][1]

# A catch that passes what is no Exception and logs the rest, written by hand (its text may be named between).
LOG_AND_GO_ON = re.compile(
    r"\bif\s*\(\s*!\s*(?:\w+\s*\.\s*matches\s*\(\s*PyExc_Exception\s*\)|(?:glue::)?is_exception\s*\(\s*\w+\s*\))\s*\)"
    r"\s*throw\s*;\s*(?:const\s+[\w:]+\s+\w+\s*=[^;]*;\s*)?sdklog::exception\s*\("
)
LOG_AND_GO_ON_ADVICE = (
    "a failure logged and passed on by hand: use glue::log_or_rethrow or glue::guarded_step (src/pyglue/guarded_step.hpp)"
)

# Setting the host's error by hand, or throwing anything but the error the C API has set: an exception of a
# namespace (py::, std::, core::, ...) or one made unqualified. A rethrow (`throw;`, `throw *held;`) passes.
RAISE = re.compile(
    r"\bPyErr_(?:SetString|Format|SetObject|SetNone|SetFromErrno\w*)\s*\("
    r"|\bthrow\s+(?!(?:(?:py|pybind11)\s*::\s*)?error_already_set\b)(?:::\s*)?\w+\s*(?:::|[({])"
)
RAISE_ADVICE = "an error raised another way: use glue::raise_error (src/pyglue/arguments.hpp)"
# Folders that still raise other ways, each with its reason.
RAISE_EXEMPT: set[str] = set()
# The host's getattr called from C++: getattr(object, name, None) by another name. Strings are emptied by
# strip(), so this one is looked for in each line's code before a comment.
HOST_GETATTR = re.compile(r'"getattr"')


def getattr_with_default(text):
    """Offsets of py::getattr(object, name, default): the default hides every error of the read."""
    found = []
    for m in re.finditer(PY + r"getattr\s*\(", text):
        end = closing(text, m.end() - 1)
        if end < 0:
            continue
        depth, commas = 0, 0
        for c in text[m.end() : end - 1]:
            depth += {"(": 1, "[": 1, "{": 1, ")": -1, "]": -1, "}": -1}.get(c, 0)
            commas += c == "," and depth == 0
        if commas >= 2:
            found.append(m.start())
    return found


def check(root):
    root = pathlib.Path(root)
    base = root / SOURCES
    files = sorted(p for p in base.rglob("*") if p.suffix in SUFFIXES) if base.is_dir() else []
    problems = []
    for p in files:
        raw_text = p.read_text(errors="replace")
        text = strip(raw_text)
        found = [(m.start(), what) for pattern, what in RULES for m in pattern.finditer(text)]
        if not any(p.is_relative_to(root / folder) for folder in RAISE_EXEMPT):
            found += [(m.start(), RAISE_ADVICE) for m in RAISE.finditer(text)]
        found += [(offset, ATTRIBUTE_ADVICE) for offset in getattr_with_default(text)]
        found += [(m.start(), LOG_AND_GO_ON_ADVICE) for m in LOG_AND_GO_ON.finditer(text)]
        raw, lines = raw_text.split("\n"), text.split("\n")  # strip() keeps every line break
        starts = [0] + [m.end() for m in re.finditer("\n", text)]
        for number, line in enumerate(raw):
            if HOST_GETATTR.search(line.split("//")[0]) and lines[number].strip():
                found.append((starts[number], ATTRIBUTE_ADVICE))
        problems += reported(p.relative_to(root).as_posix(), text, raw, found, ALLOW)
    return problems


if __name__ == "__main__":
    sys.exit(run(check, "A module does by hand what src/pyglue does one way (see tools/check_idioms.py):", sys.argv))
