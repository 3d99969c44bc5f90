"""The type stubs shipped beside the module describe the module as it is."""

import ast
import inspect
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import quvelon
from quvelon import DB

STUB_PLACES = ("quvelon.pyi", "quvelon-stubs/__init__.pyi")


def installed_stub(relative):
    return pathlib.Path(quvelon.__file__).parent / relative


def stub_classes(path):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_members(cls_node):
    members = {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            members[node.name] = node
    return members


def text_signature_names(obj):
    """Parameter names of a builtin's __text_signature__, without $self/$type."""
    sig = getattr(obj, "__text_signature__", None)
    if sig is None:
        return None
    inner = sig.strip()[1:-1]
    names = []
    for part in inner.split(","):
        name = part.strip().split("=")[0].strip()
        if not name or name.startswith("$") or name in ("/", "*"):
            continue
        names.append(name.lstrip("*"))
    return names


def stub_parameter_names(fn):
    args = fn.args
    names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
    if names and names[0] in ("self", "cls"):
        names = names[1:]
    return names


def public_runtime_members(cls):
    for name, value in vars(cls).items():
        if name.startswith("_") and name not in ("__enter__", "__exit__"):
            continue
        yield name, value


def test_stubs_are_installed_in_both_places_with_the_same_text():
    texts = {installed_stub(p).read_text(encoding="utf-8") for p in STUB_PLACES}
    assert len(texts) == 1


def test_every_public_name_has_a_stub_with_the_runtime_parameters():
    classes = stub_classes(installed_stub(STUB_PLACES[0]))
    assert set(quvelon.__all__) <= set(classes)
    for class_name in quvelon.__all__:
        cls = getattr(quvelon, class_name)
        members = stub_members(classes[class_name])
        for name, value in public_runtime_members(cls):
            assert name in members, f"{class_name}.{name} has no stub"
            runtime = text_signature_names(value)
            if runtime is None and isinstance(value, staticmethod):
                continue
            if runtime is None:  # properties
                continue
            assert stub_parameter_names(members[name]) == runtime, f"{class_name}.{name}"
        # Nothing in the stub that the module lacks.
        for name in members:
            if name == "__new__":
                continue
            assert hasattr(cls, name), f"stub names {class_name}.{name}, the module has none"


def test_constructor_stub_matches_the_class_text_signature():
    new = stub_members(stub_classes(installed_stub(STUB_PLACES[0]))["DB"])["__new__"]
    assert stub_parameter_names(new) == text_signature_names(quvelon.DB)


def test_help_documents_every_public_method():
    # pydoc shows a builtin's docstring after its signature: a docstring that holds the
    # signature only leaves the method undocumented in help(quvelon.DB). `close` is the
    # one public method whose docstring is its signature alone (its stub describes it).
    for name, _ in public_runtime_members(quvelon.DB):
        if name.startswith("_") or name == "close":
            continue
        doc = getattr(quvelon.DB, name).__doc__ or ""
        assert doc.split("\n--\n\n", 1)[-1].strip(), f"DB.{name} has no docstring"


def checker_environment(tmp_path):
    # A copy of the module and the stub beside it comes first, for the interpreter and for
    # mypy (which refuses a site-packages directory in MYPYPATH).
    here = tmp_path / "module"
    here.mkdir()
    module = pathlib.Path(quvelon.__file__)
    shutil.copy(module, here / module.name)
    # A module installed from the wheel finds its libraries in quvelon.libs beside it.
    libs = module.parent / "quvelon.libs"
    if libs.is_dir():
        shutil.copytree(libs, here / libs.name)
    shutil.copy(installed_stub(STUB_PLACES[0]), here / "quvelon.pyi")
    return dict(os.environ, PYTHONPATH=str(here), MYPYPATH=str(here))


def test_stubtest_finds_the_stub_true_to_the_module(tmp_path):
    # mypy's stubtest compares every stub with the module object it describes: names,
    # parameter kinds and defaults, classes and their bases.
    env = checker_environment(tmp_path)
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quvelon"], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def test_code_that_type_checks_against_the_stub_runs(tmp_path):
    code = (
        "import json\n"
        "from quvelon import DB, PanicException\n"
        "db = DB()\n"
        "for slug in ('a/b', 'a/c'):\n"
        "    db.put(slug, json.dumps({'_collection': 'a'}))\n"
        "db.link('a/b', to='a/c', edge_type='x')\n"
        "db.link_meta('a/b', 'a/c', edge_type='y', meta_json='{\"w\": 1}')\n"
        "n: int = db.update_edge('a/b', to='a/c', edge_type='y', props_json='{\"w\": 1}',\n"
        "                        sets_json='{\"w\": 2}')\n"
        "m: int = db.unlink_where('a/b', to='a/c', edge_type='y', props_json='{\"w\": 2}')\n"
        "db.unlink('a/b', to='a/c', edge_type='x')\n"
        "assert (n, m, db.edge_count()) == (1, 1, 0)\n"
        "try:\n"
        "    db.query('SELECT * FROM a WHERE x = $1', [1.5])\n"
        "except PanicException:\n"
        "    raise\n"
        "print('ok')\n"
    )
    script = tmp_path / "uses_stub.py"
    script.write_text(code, encoding="utf-8")
    env = checker_environment(tmp_path)
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", str(script)],
                             cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    ran = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0 and ran.stdout == "ok\n", ran.stderr


EDGE_METHODS = {
    "link": ["from_", "to", "edge_type"],
    "link_meta": ["from_", "to", "edge_type", "meta_json"],
    "unlink": ["from_", "to", "edge_type"],
    "unlink_where": ["from_", "to", "edge_type", "props_json"],
    "update_edge": ["from_", "to", "edge_type", "props_json", "sets_json"],
}


@pytest.mark.parametrize("name", EDGE_METHODS)
def test_edge_methods_have_a_signature_that_parses(name):
    params = list(inspect.signature(getattr(DB, name)).parameters.values())
    assert [p.name for p in params[1:]] == EDGE_METHODS[name]
    assert params[1].kind is inspect.Parameter.POSITIONAL_ONLY
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params[2:])
    assert str(inspect.signature(getattr(DB(), name))).startswith("(from_, /, to, edge_type")


def test_the_first_edge_parameter_is_still_passed_as_from_by_keyword():
    db = DB()
    for slug in ("a/b", "a/c"):
        db.put(slug, '{"_collection": "a"}')
    db.link(**{"from": "a/b", "to": "a/c", "edge_type": "x"})
    db.link_meta(**{"from": "a/b", "to": "a/c", "edge_type": "y", "meta_json": '{"w": 1}'})
    assert db.update_edge(**{"from": "a/b", "to": "a/c", "edge_type": "y",
                             "props_json": '{"w": 1}', "sets_json": '{"w": 2}'}) == 1
    assert db.unlink_where(**{"from": "a/b", "to": "a/c", "edge_type": "y",
                              "props_json": '{"w": 2}'}) == 1
    db.unlink(**{"from": "a/b", "to": "a/c", "edge_type": "x"})
    assert db.edge_count() == 0
    with pytest.raises(TypeError, match="from_"):
        db.link(from_="a/b", to="a/c", edge_type="x")
