"""Hit objects as the query methods return them. (The text form itself is
checked byte for byte by the C++ tests of the binding's text forms.)"""

import json

import pytest

from quvelon import DB, Hit


def test_hit_attributes_repr_and_lifetime():
    db = DB()
    db.put('c/q"u', '{"_collection":"c","text":"%s"}' % ("x" * 100))
    [hit] = db.query("SELECT * FROM c")
    assert type(hit) is Hit
    assert hit.slug == 'c/q"u'
    assert json.loads(hit.payload)["text"] == "x" * 100
    assert repr(hit) == 'Hit(slug="c/q\\"u", payload=%s)' % hit.payload.encode()[:80].decode()
    with pytest.raises(AttributeError):
        hit.slug = "other"
    db.close()
    assert hit.slug == 'c/q"u' and json.loads(hit.payload)["_collection"] == "c"
