"""The module as an importer sees it: its names, its classes and the DB life cycle."""

import importlib
import pathlib
import pickle
import re
import sys

import pytest

import quvelon
from quvelon import DB, EdgeHit, Hit, PanicException, PreparedQuery

PYPROJECT = pathlib.Path(__file__).parents[2] / "pyproject.toml"


def test_module_exports_the_four_classes_and_the_abort_exception_in_order():
    assert quvelon.__all__ == ["DB", "Hit", "EdgeHit", "PreparedQuery", "PanicException"]
    assert quvelon.__doc__ == ""
    own = [n for n in vars(quvelon) if not n.startswith("__")]
    assert sorted(own) == sorted(quvelon.__all__)


def test_module_version_is_the_project_version():
    declared = re.search(r'^version = "([^"]+)"$', PYPROJECT.read_text(encoding="utf-8"), re.M)
    assert quvelon.__version__ == declared.group(1)


def test_panic_exception_can_be_named_and_passes_except_exception():
    assert issubclass(PanicException, BaseException)
    assert not issubclass(PanicException, Exception)
    assert PanicException.__module__ == "quvelon" and PanicException.__name__ == "PanicException"
    try:
        try:
            raise PanicException("aborted")
        except Exception:  # noqa: BLE001 - the point is that this does not catch it
            pytest.fail("except Exception caught PanicException")
    except PanicException as err:
        assert err.args == ("aborted",)


def test_importing_again_returns_the_same_module():
    saved = sys.modules.pop("quvelon")
    try:
        again = importlib.import_module("quvelon")
        assert again is saved
    finally:
        sys.modules["quvelon"] = saved


def test_second_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(Exception, match="ImportError.*sub-interpreters"):
            interpreters.run_string(interp, "import quvelon")
    finally:
        interpreters.destroy(interp)


@pytest.mark.parametrize("cls", [DB, Hit, EdgeHit, PreparedQuery])
def test_classes_live_in_module_quvelon(cls):
    assert cls.__module__ == "quvelon"
    assert cls.__qualname__ == cls.__name__
    assert repr(cls) == f"<class 'quvelon.{cls.__name__}'>"
    assert getattr(quvelon, cls.__name__) is cls
    # Pickling finds a class by module and name.
    assert pickle.loads(pickle.dumps(cls)) is cls


@pytest.mark.parametrize("cls", [Hit, EdgeHit, PreparedQuery])
def test_result_classes_cannot_be_constructed_or_subclassed(cls):
    with pytest.raises(TypeError) as err:
        cls()
    assert str(err.value) == f"No constructor defined for {cls.__name__}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_db_docstring_carries_its_signature():
    assert DB.__text_signature__ == "(path=None)"
    assert DB.__doc__.startswith("An embedded graph + document database.")


def test_db_close_is_idempotent_and_shows_in_repr():
    db = DB()
    assert repr(db) == "DB(open)"
    assert db.close() is None
    assert repr(db) == "DB(closed)"
    assert db.close() is None
    assert db.__exit__(None, None, None) is False
    assert db.__enter__() is db


def test_close_takes_no_arguments():
    with pytest.raises(TypeError):
        DB().close(1)


def test_with_block_closes_and_lets_the_exception_through():
    with pytest.raises(ValueError):
        with DB() as db:
            assert repr(db) == "DB(open)"
            raise ValueError("inside")
    assert repr(db) == "DB(closed)"


def test_db_subclass_builds_objects_of_the_subclass():
    class MyDB(DB):
        pass

    db = MyDB()
    assert type(db) is MyDB
    db.extra = 1  # a Python subclass gets its own attribute dict
    assert repr(db) == "DB(open)"
    db.close()
    assert repr(db) == "DB(closed)"
