"""Node methods: put, get, remove, contains, put_many and the bulk scope."""

import json

import pytest

from quvelon import DB
from test_parallel_twin import opened


@pytest.fixture
def db():
    d = DB()
    yield d
    d.close()


def test_put_get_contains_remove_round_trip(db):
    assert db.get("cls/math") is None and db.contains("cls/math") is False
    assert db.put("cls/math", '{"_collection": "cls", "name": "Math"}') is None
    assert db.contains("cls/math") is True
    doc = json.loads(db.get("cls/math"))
    assert doc["name"] == "Math" and doc["_collection"] == "cls"
    assert doc["_id"] == "cls/math" and doc["_key"] == "math"
    assert isinstance(doc["_created_unix"], int) and doc["_updated_unix"] >= doc["_created_unix"]
    assert db.remove("cls/math") is None
    assert db.get("cls/math") is None and db.contains("cls/math") is False
    assert db.remove("never/stored") is None


def test_get_returns_the_stored_text_as_written(db):
    db.put("a/1", '{ "b" : 1 ,  "a":"\u00e9t\u00e9"}')
    text = db.get("a/1")
    assert text.startswith('{ "b" : 1 ,  "a":"\u00e9t\u00e9"')


@pytest.mark.parametrize("text", ["[1]", "3", '"s"', "null"])
def test_put_refuses_a_document_that_is_not_an_object(db, text):
    with pytest.raises(IOError) as err:
        db.put("a/1", text)
    assert len(err.value.args) == 1
    assert db.get("a/1") is None


def test_put_many_stops_at_the_first_bad_pair(db):
    pairs = [("a/1", '{"n":1}'), ("a/2", '{"n":2}'), ("a/3", '{"n":'), ("a/4", '{"n":4}')]
    with pytest.raises(IOError) as err:
        db.put_many(pairs)
    assert "EOF while parsing" in str(err.value) and " at line 1 column " in str(err.value)
    assert json.loads(db.get("a/1"))["n"] == 1
    assert json.loads(db.get("a/2"))["n"] == 2
    assert db.get("a/3") is None and db.get("a/4") is None
    # The batch's flags are back to normal: a later put stamps with its own time.
    db.put("a/5", "{}")
    assert db.node_count() == 3


def test_put_many_stamps_one_batch_with_one_time(db):
    assert db.put_many([("a/1", "{}"), ("a/2", "{}")]) == 2
    one, two = json.loads(db.get("a/1")), json.loads(db.get("a/2"))
    assert one["_created_unix"] == two["_created_unix"]
    assert one["_updated_unix"] == two["_updated_unix"]


def test_put_many_accepts_any_sequence_of_pairs(db):
    assert db.put_many([]) == 0
    assert db.put_many((("a/1", "{}"),)) == 1
    assert db.put_many(range(0)) == 0
    assert db.contains("a/1")


def test_bulk_scope(db):
    assert db.end_bulk() is None  # without a scope: nothing to do, no error
    assert db.begin_bulk() is None
    db.put("a/1", "{}")
    db.put_many([("a/2", "{}")])
    db.link("a/1", "a/2", "t")
    assert db.end_bulk() is None
    assert db.node_count() == 2 and db.edge_count() == 1


def test_a_lone_surrogate_cannot_be_stored():
    # Lone surrogates cannot be encoded as UTF-8: the conversion error passes unchanged.
    db = DB()
    with pytest.raises(UnicodeEncodeError):
        db.put("a/1", '{"x":"\ud800"}')
    assert db.node_count() == 0


def _twin_pairs(n, bad_at=None):
    """Pairs across several blocks of the batch check: plain documents, and every so often
    one the quick check hands to the full reader (escapes, exponents, nested values, stamps
    of the caller's own, a repeated or non-text collection), a key repeated in the batch,
    and at `bad_at` a text that does not parse, then one that is not an object."""
    odd = ['{"_collection":"u","s":"caf\\u00e9 \\"q\\"","n":1}',
           '{"_collection":"u","x":1e5,"y":-0.5E-3}',
           '{"_collection":"u","g":{"type":"Point","coordinates":[1,2]}}',
           '{"_collection":"u","t":[1,{"a":null}],"f":false}',
           '{"_collection":"u","_created_unix":7,"_updated_unix":8,"_id":"x/1","_key":"kk"}',
           '{"_collection":"u","_collection":"v","n":2}',
           '{"_collection":3,"n":3}',
           ' { } ',
           '{"e":"\\n"}',
           '{"\\u005fcollection":"w","_upd\\u0061ted_unix":1}']
    pairs = []
    for i in range(n):
        text = odd[i // 97 % len(odd)] if i % 97 == 0 else f'{{"_collection":"u","n":{i},"b":"x"}}'
        pairs.append((f"u/k{i % (n - 50) if i >= n - 50 else i}", text))
    if bad_at is not None:
        pairs[bad_at] = ("u/bad", '{"n":')
        pairs[bad_at + 1] = ("u/bad2", "[1]")
    return pairs


def test_put_many_stores_as_one_put_after_another(tmp_path):
    """The batch check runs ahead on the worker pool; the stored texts, the members' order
    and the first error are those of the puts made one by one."""
    subjects = [opened("1", None, DB), opened("8", "1", DB),
                opened("8", "1", lambda: DB(str(tmp_path / "db")))]
    first, again = _twin_pairs(20_000), _twin_pairs(20_000, bad_at=17_000)
    again = [(k, t.replace('"b":"x"', '"b":"y"')) for k, t in again]
    seen = []
    for n, db in enumerate(subjects):
        assert db.put_many(first) == len(first)
        t1 = json.loads(db.get("u/k1"))["_updated_unix"]
        with pytest.raises(IOError) as err:
            db.put_many(again)
        t2 = json.loads(db.get("u/k1"))["_updated_unix"]
        if n == 2:  # and as the log replays it
            db.close()
            db = opened("8", "1", lambda: DB(str(tmp_path / "db")))
        texts = [db.get(f"u/k{i}") for i in range(20_000)]
        texts = [t and t.replace(str(t2), "T2").replace(str(t1), "T1") for t in texts]
        order = [h.slug for h in db.query("SELECT _key FROM u")]
        seen.append((texts, order, db.node_count(), str(err.value)))
        db.close()
    assert "EOF while parsing" in seen[0][3]
    assert '"b":"y"' in seen[0][0][16_999] and '"b":"x"' in seen[0][0][17_002]
    assert seen[1] == seen[0] and seen[2] == seen[0]
