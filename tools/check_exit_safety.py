"""The checks of tools/check-exit-safety: C++ code reaches the GIL, and calls into Python, only through the
runtime's exit-safe primitives (src/pyglue/exit_safe.hpp), and no function-local static is initialised by
calling Python.

At interpreter exit the host ends a daemon thread that wants the GIL by unwinding its stack: a plain pybind11
call (an import, obj(...), obj.attr("f")(...)) lets that unwind release our references without a thread state,
where the primitives park the thread instead. A static initialised by an import deadlocks: the thread inside
the initialiser gives the GIL up, and another waits on the static's guard while holding it.

Reads the source as text, without comments and string contents. What it cannot see: a call on the value a
function returns (make()(x)), on a Python object declared in another module (or core folder) or through a type
alias, a macro or `auto` from an expression that names no Python call; a static whose initialiser calls a
helper of ours that imports, when neither its type nor its initialiser names Python. A finding whose line, or
the line above, says `exit-safety: allow` followed by the reason is accepted."""

import pathlib
import re
import sys

SOURCES = ("src", "tests/support")
SUFFIXES = {".cpp", ".hpp", ".h"}
# The primitives themselves.
EXEMPT = {"src/pyglue/exit_safe.cpp", "src/pyglue/exit_safe.hpp"}
ALLOW = re.compile(r"exit-safety: allow\b\W*\w")

GIL = re.compile(
    r"gil_scoped_(release|acquire)|PyEval_(SaveThread|RestoreThread|AcquireThread|ReleaseThread)"
    r"|PyGILState_(Ensure|Release)|Py_(BEGIN|END)_ALLOW_THREADS|Py_BLOCK_THREADS|Py_UNBLOCK_THREADS"
)
PY = r"(?:py|pybind11)::"
IMPORT = re.compile(PY + r"module_::import\s*\(|\bPyImport_Import\w*\s*\(|\bPyCapsule_Import\s*\(")
CAPI_CALL = re.compile(r"\bPyObject_(?:Call(?!FinalizerFromDealloc)|Vectorcall)\w*\s*\(|\bPyIter_Send\s*\(")
PY_TYPE = PY + r"(?:object|handle|function|module_|type|callable)\b"
# A name declared with a Python type: a variable, parameter or member (not a function).
DECLARED = re.compile(PY_TYPE + r"\s*(?:const\s*)?[&*]?\s*(\w+)\s*(?=[;={,)\[])")
AUTO_DECLARED = re.compile(r"\bauto\s*&?\s*(\w+)\s*=([^;]*)")
# What makes a value a Python object, or runs Python code, in an initialiser.
PYTHON_MADE = re.compile(
    r"\bimport\w*\s*[<(]|\.attr\s*\(|" + PY + r"\w+\s*[({]|\bglue::(?:call\w*|import\w*|get_attribute"
    r"|vectorcall\w*|send_parking)\b|\bPy[A-Z]\w*\s*\("
)
KEYWORDS_BEFORE_CALL = {"return", "co_return", "co_await", "co_yield", "throw", "else", "case", "do", "not"}


def strip(text):
    """The text with comments removed and string and character literals emptied, line breaks kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2 : open_paren]
            j = text.find(")" + delimiter + '"', open_paren)
            j = n if j < 0 else j + len(delimiter) + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            if c == "'" and re.search(r"\b[0-9][\w']*$", text[max(0, i - 40) : i]):  # a digit separator
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def closing(text, start):
    """The index just past the bracket that closes the one at `start`, or -1."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for i in range(start, len(text)):
        c = text[i]
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")]}":
            if not stack or stack.pop() != c:
                return -1
            if not stack:
                return i + 1
    return -1


def called_after(text, end):
    """Whether a call's parentheses follow position `end`."""
    rest = text[end:]
    return re.match(r"\s*\(", rest) is not None


def previous_token(text, start):
    match = re.search(r"(\w+|\S)\s*$", text[max(0, start - 200) : start])
    return match.group(1) if match else ""


def plain_calls(text, python_names):
    """(offset, what) of each plain call into Python in stripped `text`."""
    found = [(m.start(), "an import outside glue::import_module") for m in IMPORT.finditer(text)]
    found += [(m.start(), "a call through the C API outside the primitives") for m in CAPI_CALL.finditer(text)]
    for m in re.finditer(r"\.attr\s*\(", text):
        end = closing(text, m.end() - 1)
        if end > 0 and called_after(text, end):
            found.append((m.start(), "a call of an attribute: obj.attr(...)(...)"))
    for m in re.finditer(r"\breinterpret_(?:borrow|steal)\s*<|" + PY_TYPE + r"\s*\(", text):
        start = m.end() - 1
        if text[start] == "<":
            depth, i = 0, start
            while i < len(text):
                depth += {"<": 1, ">": -1}.get(text[i], 0)
                i += 1
                if depth == 0:
                    break
            paren = re.match(r"\s*\(", text[i:])
            if not paren:
                continue
            start = i + paren.end() - 1
        elif re.match(r"\(\s*\*", text[start:]):
            continue  # a function pointer's type: py::object (*read)()
        end = closing(text, start)
        if end > 0 and called_after(text, end):
            found.append((m.start(), "a call of a Python object: object(...)(...)"))
    if python_names:
        names = "|".join(sorted(map(re.escape, python_names)))
        for m in re.finditer(r"(?<![\w:.>])(" + names + r")\s*\(", text):
            before = previous_token(text, m.start())
            if (re.fullmatch(r"\w+", before) or before in {">", "&", "*"}) and before not in KEYWORDS_BEFORE_CALL:
                continue  # a declaration: py::object name(...)
            statement = re.split(r"[;{}]", text[max(0, m.start() - 2000) : m.start()])[-1]
            if before in {":", ","} and re.search(r"\)\s*:[^:]", statement):
                continue  # a member initialiser of a constructor
            found.append((m.start(), f"a call of the Python object '{m.group(1)}': {m.group(1)}(...)"))
    return found


def python_names_of(texts):
    """Names declared with a Python type in stripped `texts`, less those also declared as functions."""
    names, functions = set(), set()
    for text in texts:
        names.update(DECLARED.findall(text))
        for name, value in AUTO_DECLARED.findall(text):
            if PYTHON_MADE.search(value) and not value.lstrip().startswith("["):  # a lambda is C++
                names.add(name)
        functions.update(re.findall(r"\b(\w+)\s*\([^;{}()]*\)\s*(?:const\s*)?(?:noexcept\s*)?\{", text))
    return names - functions - KEYWORDS_BEFORE_CALL


def static_initialisers(text):
    """(offset, what) of each function-local static initialised from Python in stripped `text`."""
    found = []
    # Indented, or after a block's opening or a statement: never at a namespace's top level.
    for m in re.finditer(r"(?:^[ \t]+|[{;][ \t]*)\bstatic\s+(?!constexpr\b|inline\b)", text, re.M):
        start = m.end()
        # The declaration runs to the first ';' outside brackets.
        i, depth = start, 0
        while i < len(text) and not (text[i] == ";" and depth == 0):
            depth += {"(": 1, "[": 1, "{": 1, ")": -1, "]": -1, "}": -1}.get(text[i], 0)
            if depth < 0:
                break
            i += 1
        declaration = text[start:i]
        head = re.match(r"([^=({]*?)(\w+)\s*(=|\{|\()", declaration, re.S)
        if not head:
            continue
        kind, rest = head.group(1), declaration[head.end() - 1 :]
        if head.group(3) == "(" and re.match(r"\(\s*\)|\((?:\s*(?:const\s+)?[\w:<>]+[\s&*]+\w+\s*,?)+\)", rest):
            continue  # a function's declaration
        if head.group(3) == "(" and re.search(r"\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?\{", rest):
            continue  # a function's definition
        value = rest.lstrip("=")
        python_typed = re.search(r"PyObject\b|" + PY, kind) is not None
        if PYTHON_MADE.search(value) or (python_typed and not re.fullmatch(r"\s*(nullptr|\{\s*\})\s*", value)):
            found.append((m.start(), "a function-local static initialised from Python"))
    return found


def unit_of(root, path):
    """A module's sub-folders share its names; elsewhere a folder is the unit."""
    parts = path.relative_to(root).parts
    if parts[:2] == ("src", "modules") and len(parts) > 3:
        return root.joinpath(*parts[:3])
    return path.parent


def check(root):
    root = pathlib.Path(root)
    files = sorted(
        p for base in SOURCES if (root / base).is_dir() for p in (root / base).rglob("*") if p.suffix in SUFFIXES
    )
    stripped = {p: strip(p.read_text(errors="replace")) for p in files}
    by_unit = {}
    for p in files:
        by_unit.setdefault(unit_of(root, p), []).append(stripped[p])
    names_of_unit = {unit: python_names_of(texts) for unit, texts in by_unit.items()}
    problems = []
    for p in files:
        relative = p.relative_to(root).as_posix()
        if relative in EXEMPT:
            continue
        text = stripped[p]
        found = [(m.start(), "the GIL released or taken: use glue::ReleasedGil, glue::HeldGil or glue::without_gil")
                 for m in GIL.finditer(text)]
        found += plain_calls(text, names_of_unit[unit_of(root, p)])
        found += static_initialisers(text)
        problems += reported(relative, text, p.read_text(errors="replace").splitlines(), found, ALLOW)
    return problems


def reported(relative, text, raw, found, allow):
    """Each (offset, what) found in stripped `text` as a line of the report, unless `allow` accepts it on its
    line of `raw` or the line above."""
    problems = []
    for offset, what in sorted(set(found)):
        line = text.count("\n", 0, offset)
        if allow.search(raw[line]) or (line > 0 and allow.search(raw[line - 1])):
            continue
        problems.append(f"{relative}:{line + 1}: {what}\n    {raw[line].strip()}")
    return problems


def run(check, headline, argv):
    """Checks the tree that argv names (the repository by default); the exit status of the command."""
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = check(root)
    if problems:
        print(headline, file=sys.stderr)
        print("\n".join(problems), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(
        run(
            check,
            "C++ code calls into Python or takes the GIL outside src/pyglue/exit_safe.hpp, or initialises a "
            "function-local static from Python (see tools/check_exit_safety.py):",
            sys.argv,
        )
    )
