"""The extension modules depend on one another in one direction: no two modules take from each other, by an
include of the other's header, an import by name or a capsule, also through the header of a library that both
link. The files of the runtime layer (src/pyglue) include one another without a loop."""

import pathlib
import re

import pytest

SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src" / "modules"
RUNTIME = SOURCES.parent / "pyglue"
INCLUDE = re.compile(r'#include\s+"modules/(\w+)/([\w./]+)"')
RUNTIME_INCLUDE = re.compile(r'#include\s+"pyglue/(\w+)\.hpp"')
SENSOR_NAME = re.compile(r'"sensor\.(\w+)(?:\.(\w+))?')


def module_graph(modules_dir):
    """{module folder: {module folder it uses: [where]}}; a folder without PYBIND11_MODULE is a library, whose
    headers count for the module that includes them."""
    folders = {path.name for path in modules_dir.iterdir() if path.is_dir()}
    modules = {f for f in folders if any("PYBIND11_MODULE" in p.read_text() for p in (modules_dir / f).rglob("*.cpp"))}

    def named(first, second):
        joined = f"{first}_{second}".lower() if second else ""
        return joined if joined in folders else first if first in folders else None

    def mentions(path, seen):
        if path in seen or not path.is_file():
            return
        seen.add(path)
        text = path.read_text()
        for folder, header in INCLUDE.findall(text):
            yield folder, path
            if folder not in modules:
                yield from mentions(modules_dir / folder / header, seen)
        for first, second in SENSOR_NAME.findall(text):
            if (folder := named(first, second)) is not None:
                yield folder, path

    graph = {}
    for module in sorted(modules):
        seen = set()
        for path in sorted((modules_dir / module).rglob("*")):
            if path.suffix in (".cpp", ".hpp"):
                for other, where in mentions(path, seen):
                    if other != module and other in modules:
                        graph.setdefault(module, {}).setdefault(other, []).append(where.relative_to(modules_dir))
    return graph


def pairs(graph):
    return sorted((a, b) for a in graph for b in graph[a] if a < b and a in graph.get(b, {}))


def test_no_two_modules_use_each_other():
    graph = module_graph(SOURCES)
    found = {(a, b): (graph[a][b], graph[b][a]) for a, b in pairs(graph)}
    assert found == {}
    assert "drovik" in graph["pallox"] and "zentor" in graph["velmora"]  # the graph is drawn at all


def runtime_graph(runtime_dir):
    """{runtime file: {runtime file whose header it includes}}; a .cpp and its .hpp are one file."""
    graph = {}
    for path in sorted(p for p in runtime_dir.iterdir() if p.suffix in (".cpp", ".hpp")):
        for other in RUNTIME_INCLUDE.findall(path.read_text()):
            if other != path.stem:
                graph.setdefault(path.stem, set()).add(other)
    return graph


def on_a_loop(graph):
    """{file: the files it includes that lead back to it}."""

    def reached(start):
        seen, todo = set(), [start]
        while todo:
            for other in graph.get(todo.pop(), ()):
                if other not in seen:
                    seen.add(other)
                    todo.append(other)
        return seen

    return {a: sorted(b for b in graph[a] if a in reached(b)) for a in graph if a in reached(a)}


def test_the_runtime_includes_without_a_loop():
    graph = runtime_graph(RUNTIME)
    assert on_a_loop(graph) == {}
    assert "exit_safe" in graph["texts"]  # the graph is drawn at all


@pytest.fixture
def planted(tmp_path):
    """A tree of modules `a` and `b` and the library `common`, with the files given; returns its pairs."""

    def graph(files):
        for name, text in {"a/a.cpp": "PYBIND11_MODULE(a, m) {}", "b/b.cpp": "PYBIND11_MODULE(b, m) {}",
                           "common/lib.cpp": "", **files}.items():
            path = tmp_path / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return pairs(module_graph(tmp_path))

    return graph


B_USES_A = '#include "modules/a/a_api.hpp"\n'


@pytest.mark.parametrize("files, expected", [
    pytest.param({"a/x.cpp": '#include "modules/b/b_api.hpp"', "b/y.cpp": B_USES_A}, [("a", "b")], id="includes"),
    pytest.param({"a/x.cpp": 'glue::import_module("sensor.b");', "b/y.cpp": B_USES_A}, [("a", "b")], id="import"),
    pytest.param({"a/x.hpp": 'constinit glue::Imported g{"sensor.b", "T"};', "b/y.cpp": B_USES_A}, [("a", "b")],
                 id="imported"),
    pytest.param({"a/x.cpp": '#include "modules/common/b_api.hpp"', "common/b_api.hpp": 'import_api("sensor.b")',
                  "b/y.cpp": B_USES_A}, [("a", "b")], id="through a library's header"),
    pytest.param({"a/x.cpp": 'import_api<T>("sensor.b", "sensor.b._C_API", 1);'}, [], id="one direction"),
    pytest.param({"a/x.cpp": '"sensor.a._C_API"', "b/y.cpp": '"sensor.b.Type"'}, [], id="own names"),
])
def test_the_graph_finds_a_pair(planted, files, expected):
    assert planted(files) == expected
