"""The README and the guides in docs/ send a maintainer to files and to functions in them: each path they name is
in the tree, and each function they place in a file is in that file."""
import glob
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
TOP_FOLDERS = "src|sensor|tests|tools|bench|examples|cmake|docs"
PATH = re.compile(rf"`((?:{TOP_FOLDERS})/[^`\s]*)`")
NAME = r"`([A-Za-z_][A-Za-z0-9_.]*)(?:\(\))?`"
FILE = rf"`((?:{TOP_FOLDERS})/[^`\s]+\.[a-z]+)`"
# "`name` in `file`", and a step's "`file`: `name`".
NAME_IN_FILE = re.compile(NAME + r"\s+in\s+" + FILE)
FILE_THEN_NAME = re.compile(FILE + r":\s+" + NAME)


def text_of(document):
    # The lines of a paragraph or a table row are joined, so that a reference broken over two lines is still one.
    return re.sub(r"\s*\n\s*", " ", document.read_text(encoding="utf-8"))


def placed_names(text):
    for name, path in NAME_IN_FILE.findall(text):
        yield name, path
    for path, name in FILE_THEN_NAME.findall(text):
        yield name, path


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda document: document.name)
def test_each_named_path_is_in_the_tree(document):
    # A placeholder such as src/modules/<module>/ names no one path.
    paths = [path for path in PATH.findall(text_of(document)) if "<" not in path]
    assert paths
    assert [path for path in paths if not glob.glob(str(ROOT / path.rstrip("/")))] == []


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda document: document.name)
def test_each_function_is_in_the_file_that_names_it(document):
    misplaced = []
    for name, path in placed_names(text_of(document)):
        identifier = name.rsplit(".", 1)[-1]
        source = ROOT / path
        if not source.is_file() or not re.search(rf"\b{re.escape(identifier)}\b", source.read_text(encoding="utf-8")):
            misplaced.append(f"{name} in {path}")
    assert misplaced == []


def test_each_soak_run_is_named_where_the_readme_sends_for_it():
    # `make test` leaves tests/soak/ out, so a soak run the guide does not name is run by no one.
    guide = text_of(ROOT / "docs" / "development.md")
    runs = sorted(path.name for path in (ROOT / "tests" / "soak").glob("*.py"))
    assert runs
    assert [name for name in runs if f"tests/soak/{name}" not in guide] == []
