"""ORDER BY ST_DISTANCE(geometry, ...) ASC with LIMIT through the spatial grid returns the
rows of the full sort: each query runs on a database with the grid and on a twin without,
and the full row lists (slugs and payload texts, in order) must be equal."""

import json
import random

import pytest

from quvelon import DB


def rows(db, sql):
    return [(h.slug, h.payload) for h in db.query(sql)]


def geo_doc(rng, i, lat0, lon0, spread):
    def pos():
        return [max(-180, min(180, lon0 + rng.uniform(-spread, spread))),
                max(-90, min(90, lat0 + rng.uniform(-spread, spread)))]
    kind = rng.randrange(8)
    doc = {"_collection": "pl" if i % 4 else "other", "_key": f"k{i}", "n": i}
    if kind == 0:
        doc["geometry"] = {"type": "LineString", "coordinates": [pos(), pos()]}
    elif kind == 1:
        (x, y), d = pos(), spread / 10
        doc["geometry"] = {"type": "Polygon",
                           "coordinates": [[[x, y], [x + d, y], [x + d, y + d], [x, y + d], [x, y]]]}
    elif kind == 2:
        doc["name"] = "no geometry"
    elif kind == 3:
        doc["geometry"] = {"type": "Point", "coordinates": [lon0 + spread / 2, lat0]}  # ties
    elif kind == 4:
        doc["where"] = {"type": "Point", "coordinates": pos()}  # another member
    else:
        doc["geometry"] = {"type": "Point", "coordinates": pos()}
    return doc


@pytest.mark.parametrize("lat0,lon0,spread", [(48.1, 11.5, 0.3), (-33.9, 179.9, 0.4), (0, 0, 60)])
def test_nearest_first_equals_the_full_sort(lat0, lon0, spread):
    rng = random.Random(int(lat0 * 100 + lon0))
    plain, gridded = DB(), DB()
    for i in range(500):
        text = json.dumps(geo_doc(rng, i, lat0, lon0, spread))
        plain.put(f"k/{i}", text)
        gridded.put(f"k/{i}", text)
    gridded.execute("CREATE INDEX g ON pl USING spatial (geometry)")
    for _ in range(8):
        lat = max(-90, min(90, lat0 + rng.uniform(-spread, spread)))
        lon = max(-180, min(180, lon0 + rng.uniform(-spread, spread)))
        for page in ("LIMIT 1", "LIMIT 10", "LIMIT 25 OFFSET 5", "LIMIT 400"):
            for sql in (f"SELECT _key FROM pl ORDER BY ST_DISTANCE(geometry, POINT({lon} {lat})) ASC {page}",
                        f"SELECT n, ST_DISTANCE(geometry, POINT({lon} {lat})) AS d FROM pl ORDER BY d {page}"):
                assert rows(gridded, sql) == rows(plain, sql), sql
    plain.close()
    gridded.close()
