"""DB.bm25_search: ranked (key, score) pairs from a field's BM25 index."""

import json

import pytest

from quvelon import DB


def test_bm25_search_ranks_keys_best_first():
    db = DB()
    db.put("d/a", json.dumps({"_collection": "d", "_key": "a", "body": "red apple red"}))
    db.put("d/b", json.dumps({"_collection": "d", "_key": "b", "body": "green apple"}))
    db.put("d/c", json.dumps({"_collection": "d", "_key": "c", "body": 7}))
    assert db.bm25_search("body", "red apple", 10) == []  # no index yet
    db.execute("CREATE INDEX ib ON d USING bm25 (body)")
    hits = db.bm25_search("body", "red apple", 10)
    assert [k for k, _ in hits] == ["d/a", "d/b"]
    assert hits[0][1] == pytest.approx(1.0708543) and hits[1][1] == pytest.approx(0.1985680)
    assert db.bm25_search("body", "red apple", 1) == hits[:1]
    assert db.bm25_search("body", "red apple", 0) == []
    assert db.bm25_search("body", "an of", 10) == []
    db.remove("d/a")
    assert [k for k, _ in db.bm25_search("body", "red apple", 10)] == ["d/b"]
    with pytest.raises(OverflowError):
        db.bm25_search("body", "red", -1)
    with pytest.raises(TypeError):
        db.bm25_search(1, "red", 1)
    db.close()
    with pytest.raises(OSError, match="DB is closed"):
        db.bm25_search("body", "red", 1)
