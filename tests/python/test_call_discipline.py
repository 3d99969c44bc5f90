"""How every DB method sorts, checks and converts its arguments, guards against
re-entrant use and reports a closed database."""

import collections.abc
import sys

import pytest

from quvelon import DB


@pytest.fixture
def db():
    d = DB()
    yield d
    d.close()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.put("a/1"),
         "DB.put() missing 1 required positional argument: 'json'"),
        (lambda db: db.link("a/1"),
         "DB.link() missing 2 required positional arguments: 'to' and 'edge_type'"),
        (lambda db: db.update_edge("a/1", "b/1"),
         "DB.update_edge() missing 3 required positional arguments: "
         "'edge_type', 'props_json', and 'sets_json'"),
        (lambda db: db.put(json="{}"),
         "DB.put() missing 1 required positional argument: 'key'"),
        (lambda db: db.get("a/1", "b/1"),
         "DB.get() takes 1 positional arguments but 2 were given"),
        (lambda db: DB(None, None),
         "DB.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda db: db.put("a/1", "{}", key="b/1"),
         "DB.put() got multiple values for argument 'key'"),
        (lambda db: db.get(slug="a/1"),
         "DB.get() got an unexpected keyword argument 'slug'"),
        (lambda db: db.get(),
         "DB.get() missing 1 required positional argument: 'key'"),
        (lambda db: db.contains("a/1", key="a/1"),
         "DB.contains() got multiple values for argument 'key'"),
        (lambda db: DB(dir="x"),
         "DB.__new__() got an unexpected keyword argument 'dir'"),
        (lambda db: db.__exit__(None, None),
         "DB.__exit__() missing 1 required positional argument: '_tb'"),
    ],
)
def test_argument_sorting_errors(db, call, message):
    with pytest.raises(TypeError) as err:
        call(db)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda db: db.get(5), "argument 'key': 'int' object cannot be converted to 'PyString'"),
        (lambda db: db.put("a/1", None),
         "argument 'json': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda db: db.link_meta("a/1", "b/1", "t", b"{}"),
         "argument 'meta_json': 'bytes' object cannot be converted to 'PyString'"),
        (lambda db: db.edges_between("a", 1.5),
         "argument 'to_collection': 'float' object cannot be converted to 'PyString'"),
        (lambda db: DB(5), "argument 'path': 'int' object cannot be converted to 'PyString'"),
        (lambda db: db.put_many("ab"), "argument 'pairs': Can't extract `str` to `Vec`"),
        (lambda db: db.put_many(5),
         "argument 'pairs': 'int' object cannot be converted to 'Sequence'"),
        (lambda db: db.put_many(iter([("a/1", "{}")])),
         "argument 'pairs': 'list_iterator' object cannot be converted to 'Sequence'"),
        (lambda db: db.put_many([["a/1", "{}"]]),
         "argument 'pairs': 'list' object cannot be converted to 'PyTuple'"),
        (lambda db: db.put_many([("a/1", 1)]),
         "argument 'pairs': 'int' object cannot be converted to 'PyString'"),
        (lambda db: db.link_many([("a/1", "b/1")]),
         "argument 'edges': expected tuple of length 3, but got tuple of length 2"),
    ],
)
def test_argument_conversion_errors(db, call, message):
    with pytest.raises(TypeError) as err:
        call(db)
    assert str(err.value) == message


def test_keywords_fill_parameters_in_any_order(db):
    db.put(json='{"_collection":"a"}', key="a/1")
    assert db.contains(key="a/1")
    assert db.get(key="a/1") == db.get("a/1") == db.get(*["a/1"], **{})
    db.link(edge_type="t", to="a/2", **{"from": "a/1"})
    assert [e.to_slug for e in db.edges_from(key="a/1")] == [None]


def test_methods_without_arguments_refuse_any(db):
    with pytest.raises(TypeError):
        db.close(1)
    with pytest.raises(TypeError):
        db.node_count(x=1)
    assert repr(db) == "DB(open)"


def test_a_malformed_batch_stores_nothing(db):
    with pytest.raises(TypeError, match="expected tuple of length 2, but got tuple of length 3"):
        db.put_many([("a/1", "{}"), ("a/2", "{}", "x")])
    assert db.node_count() == 0


def test_a_str_subclass_is_text_and_a_tuple_subclass_an_item(db):
    class Key(str):
        pass

    Pair = collections.namedtuple("Pair", "key json")
    assert db.put_many([Pair(Key("a/1"), '{"x":1}')]) == 1
    assert db.contains(Key("a/1"))


class Reentrant(collections.abc.Sequence):
    """A sequence whose iteration calls back into the database."""

    def __init__(self, callback):
        self.callback = callback

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise IndexError(i)

    def __iter__(self):
        self.callback()
        return iter([])


@pytest.mark.parametrize(
    "inner, message",
    [
        (lambda db: db.get("a/1"), "Already mutably borrowed"),
        (lambda db: db.node_count(), "Already mutably borrowed"),
        (lambda db: repr(db), "Already mutably borrowed"),
        (lambda db: db.put("a/1", "{}"), "Already borrowed"),
        (lambda db: db.close(), "Already borrowed"),
    ],
)
def test_reentry_during_an_exclusive_call_is_refused(db, inner, message):
    with pytest.raises(RuntimeError) as err:
        db.put_many(Reentrant(lambda: inner(db)))
    assert str(err.value) == message
    # The borrow was given back: the object works afterwards.
    assert db.put_many([]) == 0
    assert repr(db) == "DB(open)"


def test_errors_of_the_sequence_itself_pass_unchanged(db):
    def boom():
        raise ValueError("from __iter__")

    with pytest.raises(ValueError, match="from __iter__"):
        db.link_many(Reentrant(boom))


def test_engine_errors_are_ioerror_with_one_argument(db):
    with pytest.raises(IOError) as err:
        db.put("a/1", "{")
    assert type(err.value) is OSError
    assert len(err.value.args) == 1
    assert err.value.args[0] == str(err.value)
    assert str(err.value).endswith(" at line 1 column 1")
    assert err.value.errno is None


RAISING = [
    lambda db: db.put("a/1", "{}"),
    lambda db: db.get("a/1"),
    lambda db: db.contains("a/1"),
    lambda db: db.put_many([("a/1", "{}")]),
    lambda db: db.begin_bulk(),
    lambda db: db.end_bulk(),
    lambda db: db.link_meta("a/1", "b/1", "t", "{}"),
    lambda db: db.link_many([("a/1", "b/1", "t")]),
    lambda db: db.unlink_where("a/1", "b/1", "t", "{}"),
    lambda db: db.update_edge("a/1", "b/1", "t", "{}", "{}"),
    lambda db: db.edges_from("a/1"),
    lambda db: db.edges_to("a/1"),
    lambda db: db.edges_between("a", "b"),
    lambda db: db.collection_names(),
    lambda db: db.edge_schema(),
    lambda db: db.edge_types_from_collection("a"),
    lambda db: db.node_count(),
    lambda db: db.edge_count(),
    lambda db: db.all_slugs(),
    lambda db: db.trim_memory(),
    lambda db: db.memory_report(),
]


@pytest.mark.parametrize("call", RAISING)
def test_a_closed_database_raises(call):
    db = DB()
    db.close()
    with pytest.raises(IOError) as err:
        call(db)
    assert err.value.args == ("DB is closed",)


def test_a_closed_database_ignores_removals_and_links():
    db = DB()
    db.close()
    assert db.remove("a/1") is None
    assert db.link("a/1", "b/1", "t") is None
    assert db.unlink("a/1", "b/1", "t") is None
    assert db.close() is None
    assert db.__exit__(1, 2, 3) is False
    assert db.__enter__() is db
    assert repr(db) == "DB(closed)"


def test_argument_errors_come_before_the_closed_check():
    db = DB()
    db.close()
    with pytest.raises(TypeError, match="argument 'key'"):
        db.get(5)
    with pytest.raises(TypeError, match="argument 'edges'"):
        db.link_many("abc")
    with pytest.raises(TypeError, match="argument 'key'"):
        db.remove(5)


def test_a_db_opened_in_memory_writes_no_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with DB() as db:
        db.put("a/1", '{"_collection":"a"}')
        db.link("a/1", "a/2", "t")
    assert list(tmp_path.iterdir()) == []


def test_text_signatures():
    assert DB.put.__text_signature__ == "($self, key, json)"
    assert DB.link.__text_signature__ == "($self, from_, /, to, edge_type)"
    assert DB.begin_bulk.__text_signature__ == "($self)"
    assert DB.__exit__.__text_signature__ == "($self, _et, _ev, _tb)"
    assert DB.put.__doc__.startswith("Store a node under the slug ``key``")
    assert DB.close.__text_signature__ == "($self)"
    assert DB.close.__doc__ in (None, "")
    assert DB.__enter__.__doc__ in (None, "")
    assert DB.put_many.__doc__ == (
        "Store many nodes in one batch: a list of ``(key, json)`` pairs.\n"
        "One disk sync for the whole batch \u2014 the fast path for bulk loads.\n"
        "\n"
        "When a write or sync of the database files fails, ``PanicException`` is\n"
        "raised and the whole batch is dropped from memory, as a failed ``put``\n"
        "is; the database then refuses every write until it is opened again.\n"
        "Whether the disk kept the batch is unknown: the next open keeps what it\n"
        "kept.")



def test_calls_keep_no_references_to_their_arguments(db):
    key, text, other = "a/" + "k" * 20, '{"_collection": "a"}' + " " * 3, "a/" + "o" * 20
    pair = (key, text)
    pairs = [pair] * 3
    triple = (key, other, "t")
    edges = [triple] * 3
    bad = [pair, ("a/x", "{")]
    watched = [key, text, other, pair, pairs, triple, edges, bad]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(200):
        db.put(key, text)
        db.get(key)
        db.contains(key)
        db.put_many(pairs)
        db.link_many(edges)
        db.edges_from(key)
        db.unlink(key, other, "t")
        with pytest.raises(IOError):
            db.put_many(bad)
        with pytest.raises(TypeError):
            db.get(pairs)
    assert [sys.getrefcount(o) for o in watched] == before
    result = db.edges_to(other)
    assert sys.getrefcount(result) == 2


def test_a_sequence_reporting_a_huge_length_is_read_by_iteration(db):
    class Liar(collections.abc.Sequence):
        def __len__(self):
            return sys.maxsize

        def __getitem__(self, i):
            raise IndexError(i)

        def __iter__(self):
            return iter([("a/1", "{}"), ("a/2", "{}")])

    assert db.put_many(Liar()) == 2
    assert db.node_count() == 2


@pytest.mark.parametrize("length", [sys.maxsize, 2**40, 0])
def test_params_reporting_a_wrong_length_are_read_by_iteration(db, length):
    # A length beyond what can be reserved once ended the process.
    class Liar(collections.abc.Sequence):
        def __init__(self, *items):
            self.items = items

        def __len__(self):
            return length

        def __getitem__(self, i):
            return self.items[i]

    assert db.execute("INSERT INTO t (_key, n) VALUES ($1, $2)", Liar("k", 7)) == 1
    assert [h.slug for h in db.query("SELECT * FROM t WHERE n = $1", Liar(7))] == ["t/k"]
    stmt = db.prepare("SELECT * FROM t WHERE _key = $1")
    assert [h.slug for h in db.query_prepared(stmt, Liar("k"))] == ["t/k"]
