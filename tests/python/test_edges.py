"""Edge methods and the EdgeHit results of the listings."""

import json

import pytest

from quvelon import DB, EdgeHit


@pytest.fixture
def db():
    d = DB()
    yield d
    d.close()


def test_an_edge_to_a_missing_node_resolves_once_the_node_is_stored(db):
    db.put("a/1", '{"_collection":"a"}')
    db.link("a/1", "b/1", "knows")
    [e] = db.edges_from("a/1")
    assert type(e) is EdgeHit
    assert (e.from_slug, e.to_slug, e.edge_type, e.meta_json) == ("a/1", None, "knows", None)
    db.put("b/1", '{"_collection":"b"}')
    [e] = db.edges_from("a/1")
    assert e.to_slug == "b/1"
    [back] = db.edges_to("b/1")
    assert (back.from_slug, back.to_slug, back.edge_type) == ("a/1", "b/1", "knows")


def test_edges_to_names_the_key_as_given_and_the_source_by_its_stored_slug(db):
    db.put("a/1", "{}")
    db.link("a/1", "b/1", "t")
    [e] = db.edges_to("b/1")
    assert (e.from_slug, e.to_slug) == ("a/1", "b/1")
    assert db.edges_to("nowhere") == [] and db.edges_from("nowhere") == []


def test_link_meta_attributes_come_back_as_compact_sorted_json(db):
    db.link_meta("a/1", "b/1", "rated", '{"w": 1, "tag": "x", "ok": true, "f": 2.5}')
    db.link("a/1", "b/1", "plain")
    metas = {e.edge_type: e.meta_json for e in db.edges_from("a/1")}
    assert metas == {"rated": '{"f":2.5,"ok":true,"tag":"x","w":1}', "plain": None}


def test_link_meta_with_malformed_json_changes_nothing(db):
    with pytest.raises(IOError) as err:
        db.link_meta("a/1", "b/1", "t", '{"w": }')
    assert " at line 1 column " in str(err.value)
    assert db.edge_count() == 0


def test_unlink_and_the_conditional_writes(db):
    db.link_meta("a/1", "b/1", "t", '{"w": 1}')
    db.link_meta("a/1", "b/1", "t", '{"w": 2}')
    db.link("a/1", "c/1", "t")
    assert db.update_edge("a/1", "b/1", "t", '{"w": 2}', '{"w": 3, "seen": true}') == 1
    assert sorted(e.meta_json for e in db.edges_from("a/1") if e.meta_json) == [
        '{"seen":true,"w":3}', '{"w":1}']
    removed = db.unlink_where("a/1", "b/1", "t", '{"w": 1}')
    assert type(removed) is int and removed == 1
    assert db.unlink_where("a/1", "b/1", "t", '{"w": 99}') == 0
    db.unlink("a/1", "c/1", "t")
    assert [e.meta_json for e in db.edges_from("a/1")] == ['{"seen":true,"w":3}']


def test_link_many_and_duplicate_edges(db):
    assert db.link_many([("a/1", "b/1", "t"), ("a/1", "b/1", "t"), ("b/1", "a/1", "u")]) is None
    assert db.edge_count() == 3
    assert len(db.edges_from("a/1")) == 2
    db.unlink("a/1", "b/1", "t")
    assert db.edge_count() == 1


def test_edges_between_keeps_stored_targets_of_the_second_collection(db):
    db.put_many([("p/1", '{"_collection":"p"}'), ("p/2", '{"_collection":"p"}'),
                 ("q/1", '{"_collection":"q"}'), ("r/1", '{"_collection":"r"}')])
    db.link_many([("p/1", "q/1", "to_q"), ("p/2", "q/1", "to_q"), ("p/1", "r/1", "to_r"),
                  ("p/1", "q/missing", "to_q"), ("q/1", "p/1", "back")])
    rows = sorted((e.from_slug, e.to_slug, e.edge_type) for e in db.edges_between("p", "q"))
    assert rows == [("p/1", "q/1", "to_q"), ("p/2", "q/1", "to_q")]
    assert db.edges_between("", "q") == []
    assert db.edges_between("p", "nothing") == []


def test_removing_a_node_removes_its_edges(db):
    db.put("a/1", "{}")
    db.put("b/1", "{}")
    db.link("a/1", "b/1", "t")
    db.link("b/1", "a/1", "t")
    db.remove("a/1")
    assert db.edge_count() == 0
    assert db.edges_from("b/1") == []


@pytest.mark.parametrize(
    "args, expected",
    [
        (("a/1", "b/1", "t"), 'EdgeHit(from=Some("a/1"), to=None, type=Some("t"))'),
        (('q"u/o\\te', "b/1", "t\n"), 'EdgeHit(from=Some("q\\"u/o\\\\te"), to=None, '
                                      'type=Some("t\\n"))'),
        (("a/\x01\u00a0\u00e9", "b/1", "\t\r\x00"),
         'EdgeHit(from=Some("a/\\u{1}\\u{a0}\u00e9"), to=None, type=Some("\\t\\r\\0"))'),
    ],
)
def test_edge_hit_repr(db, args, expected):
    db.link(*args)
    [e] = db.edges_from(args[0])
    assert repr(e) == expected


def test_edge_hits_are_read_only_snapshots(db):
    db.put("b/1", "{}")
    db.link_meta("a/1", "b/1", "t", '{"k": "v"}')
    [e] = db.edges_from("a/1")
    with pytest.raises(AttributeError):
        e.to_slug = "x"
    with pytest.raises(AttributeError):
        del e.edge_type
    db.unlink("a/1", "b/1", "t")
    db.close()
    assert (e.from_slug, e.to_slug, e.edge_type, e.meta_json) == ("a/1", "b/1", "t", '{"k":"v"}')
    assert json.loads(e.meta_json) == {"k": "v"}
