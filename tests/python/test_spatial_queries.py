"""Spatial predicates and nearest-first ordering through db.query, with and without the
spatial grid (CREATE INDEX ... USING spatial)."""

import json

import pytest

from quvelon import DB


def ns(db, sql):
    return [json.loads(h.payload)["n"] for h in db.query(sql)]


@pytest.fixture
def places():
    db = DB()
    for i in range(8):
        doc = {"_collection": "pl", "_key": f"k{i}", "n": i,
               "geometry": {"type": "Point", "coordinates": [20 + i * 0.01, 10]}}
        db.put(f"pl/k{i}", json.dumps(doc))
    db.put("o/x", json.dumps({"_collection": "o", "_key": "x", "n": 99,
                              "geometry": {"type": "Point", "coordinates": [20.031, 10]}}))
    yield db
    db.close()


QUERIES = [
    "SELECT n FROM pl WHERE ST_DWITHIN(geometry, POINT(20 10), 2500)",
    "SELECT n FROM pl WHERE n > 2 AND ST_DWITHIN(geometry, POINT(20 10), 4000)",
    "SELECT n FROM pl WHERE ST_DISTANCE(geometry, POINT(20.05 10), 1500)",
    "SELECT n, ST_DISTANCE(geometry, POINT(20.032 10)) AS d FROM pl ORDER BY d LIMIT 3",
]


def test_spatial_queries_answer_alike_with_and_without_the_grid(places):
    before = [sorted(ns(places, q)) for q in QUERIES[:3]] + [ns(places, QUERIES[3])]
    places.execute("CREATE INDEX g ON pl USING spatial (geometry)")
    after = [sorted(ns(places, q)) for q in QUERIES[:3]] + [ns(places, QUERIES[3])]
    assert after == before
    assert before[0] == [0, 1, 2]
    assert before[3] == [3, 4, 2]  # nearest first, the other collection's nearer node left out
