"""The extension modules depend on one another in one direction: no two modules take from each other, by an
include of the other's header, an import by name or a capsule, also through the header of a library that both
link. Inside one folder (the runtime layer, a concern of the core, a module) the files include one another
without a loop, and so do the folders inside it."""

import os
import pathlib
import re

import pytest

SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src" / "modules"
CORE = SOURCES.parent / "core"
RUNTIME = SOURCES.parent / "pyglue"
INCLUDE = re.compile(r'#include\s+"modules/(\w+)/([\w./]+)"')
ANY_INCLUDE = re.compile(r'#include\s+"([\w./]+)"')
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


def file_graph(folder, nested=True, root=SOURCES.parent):
    """{file: {file of the folder whose header it includes}}, each named by its path in `folder` without its
    suffix, so that a .cpp and its .hpp are one file; with `nested`, the folders inside it count as its own. An
    include names its file from the including file's folder or from `root`."""
    files = [p for p in (folder.rglob("*") if nested else folder.iterdir()) if p.suffix in (".cpp", ".hpp")]
    names = {path.with_suffix("") for path in files}
    graph = {}
    for path in files:
        for included in ANY_INCLUDE.findall(path.read_text()):
            found = next((t for t in (path.parent / included, root / included) if t.is_file()), None)
            other = found and pathlib.Path(os.path.normpath(found)).with_suffix("")
            if other in names and other != path.with_suffix(""):
                graph.setdefault(str(path.with_suffix("").relative_to(folder)), set()).add(
                    str(other.relative_to(folder)))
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


def folder_graph(graph):
    """The file graph of a folder drawn between the folders inside it: {folder: {folder whose file one of its files
    includes}}. The folder's own files bind those inside and are none of them."""
    inside = {name: name.split("/")[0] for name in set(graph).union(*graph.values()) if "/" in name}
    folders = {}
    for name, others in graph.items():
        for other in others:
            if name in inside and other in inside and inside[name] != inside[other]:
                folders.setdefault(inside[name], set()).add(inside[other])
    return folders


# The runtime's and the core's own files, each concern of the core, each module with the folders inside it.
FOLDERS = {
    "pyglue": (RUNTIME, False),
    "core": (CORE, False),
    **{f"core/{d.name}": (d, True) for d in sorted(CORE.iterdir()) if d.is_dir()},
    **{f"modules/{d.name}": (d, True) for d in sorted(SOURCES.iterdir()) if d.is_dir()},
}


@pytest.mark.parametrize("name", FOLDERS)
def test_the_files_of_a_folder_include_without_a_loop(name):
    assert on_a_loop(file_graph(*FOLDERS[name])) == {}


@pytest.mark.parametrize("name", [name for name, (_, nested) in FOLDERS.items() if nested])
def test_the_folders_inside_a_folder_include_without_a_loop(name):
    assert on_a_loop(folder_graph(file_graph(*FOLDERS[name]))) == {}


def test_the_file_graphs_are_drawn():
    assert "exit_safe" in file_graph(*FOLDERS["pyglue"])["texts"]
    assert "decoding/queue_access" in file_graph(*FOLDERS["modules/velmora"])["decoding/intake"]
    assert "scan_tasks" in file_graph(*FOLDERS["modules/tarnik"])["dispatch"]
    assert "replay_entry" in file_graph(*FOLDERS["core/data_context"])["replay_layouts"]
    assert "decoding" in folder_graph(file_graph(*FOLDERS["modules/velmora"]))["control"]


@pytest.fixture
def planted_folder(tmp_path):
    """Folders under a modules/ of their own, with the files given; returns the file graph of `m`."""

    def graph(files):
        for name, text in files.items():
            path = tmp_path / "modules" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return file_graph(tmp_path / "modules" / "m", root=tmp_path)

    return graph


A_HPP, B_HPP = '#include "a.hpp"\n', '#include "b.hpp"\n'


@pytest.mark.parametrize("files, expected", [
    pytest.param({"m/a.hpp": "", "m/a.cpp": B_HPP, "m/b.hpp": "", "m/b.cpp": A_HPP}, {"a": ["b"], "b": ["a"]},
                 id="each .cpp the other's header"),
    pytest.param({"m/a.hpp": B_HPP, "m/b.hpp": "", "m/b.cpp": '#include "modules/m/a.hpp"\n'},
                 {"a": ["b"], "b": ["a"]}, id="by the path from src"),
    pytest.param({"m/a.hpp": '#include "modules/m/sub/b.hpp"\n', "m/sub/b.hpp": "",
                  "m/sub/b.cpp": '#include "../a.hpp"\n'}, {"a": ["sub/b"], "sub/b": ["a"]}, id="through a folder inside"),
    pytest.param({"m/a.hpp": B_HPP, "m/b.hpp": "", "m/c.hpp": A_HPP, "m/b.cpp": '#include "c.hpp"\n'},
                 {"a": ["b"], "b": ["c"], "c": ["a"]}, id="three files"),
    pytest.param({"m/a.hpp": B_HPP, "m/a.cpp": A_HPP + B_HPP, "m/b.hpp": '#include "modules/other/a.hpp"\n',
                  "other/a.hpp": ""}, {}, id="one direction, its own header and another folder's file of its name"),
])
def test_the_file_graph_finds_a_loop(planted_folder, files, expected):
    assert on_a_loop(planted_folder(files)) == expected


X_USES_Y, Y_USES_X = '#include "../y/b.hpp"\n', '#include "modules/m/x/a.hpp"\n'


@pytest.mark.parametrize("files, expected", [
    pytest.param({"m/x/a.hpp": "", "m/x/a.cpp": X_USES_Y, "m/y/b.hpp": "", "m/y/c.cpp": Y_USES_X},
                 {"x": ["y"], "y": ["x"]}, id="no file on a loop, their folders each other's"),
    pytest.param({"m/x/a.hpp": "", "m/x/a.cpp": X_USES_Y, "m/y/b.hpp": "", "m/z/c.cpp": X_USES_Y + Y_USES_X,
                  "m/y/d.cpp": '#include "../z/c.hpp"\n', "m/z/c.hpp": ""},
                 {"x": ["y"], "y": ["z"], "z": ["x", "y"]}, id="three folders"),
    pytest.param({"m/x/a.hpp": "", "m/x/a.cpp": X_USES_Y, "m/y/b.hpp": "", "m/y/b.cpp": '#include "../own.hpp"\n',
                  "m/own.hpp": "", "m/glue.cpp": '#include "x/a.hpp"\n'},
                 {}, id="one direction, the folder's own files on both sides"),
])
def test_the_folder_graph_finds_a_loop(planted_folder, files, expected):
    assert on_a_loop(folder_graph(planted_folder(files))) == expected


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
