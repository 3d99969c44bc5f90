"""Edge attributes read back as written, and conditional edge writes refuse bad texts."""

import pytest

from quvelon import DB


@pytest.fixture
def db():
    d = DB()
    yield d
    d.close()


def metas(db, key):
    return [h.meta_json for h in db.edges_from(key)]


def test_attributes_keep_their_kind_whatever_the_column_holds(db):
    db.link_meta("a/1", "b/1", "T", '{"flag":false,"n":1}')
    db.link_meta("a/1", "b/2", "T", '{"flag":2,"n":true}')
    db.link_meta("a/1", "b/3", "T", '{"n":9007199254740993}')
    assert metas(db, "a/1") == [
        '{"flag":false,"n":1}',
        '{"flag":2,"n":true}',
        '{"n":9007199254740993}',
    ]


def test_update_edge_moves_an_attribute_between_lanes(db):
    db.link_meta("a/1", "b/1", "T", '{"w":1}')
    assert db.update_edge("a/1", "b/1", "T", "{}", '{"w":"heavy"}') == 1
    assert metas(db, "a/1") == ['{"w":"heavy"}']
    assert db.update_edge("a/1", "b/1", "T", '{"w":"heavy"}', '{"w":3}') == 1
    assert metas(db, "a/1") == ['{"w":3}']


@pytest.mark.parametrize("props", ["{", '{"w":1', "[]", "null", "7", ""])
def test_conditional_writes_refuse_texts_that_are_not_objects(db, props):
    db.link_meta("a/1", "b/1", "T", '{"w":1}')
    db.link_meta("a/1", "b/1", "T", '{"w":2}')
    with pytest.raises(OSError):
        db.unlink_where("a/1", "b/1", "T", props)
    with pytest.raises(OSError):
        db.update_edge("a/1", "b/1", "T", props, '{"w":5}')
    with pytest.raises(OSError):
        db.update_edge("a/1", "b/1", "T", "{}", props)
    assert metas(db, "a/1") == ['{"w":1}', '{"w":2}']
