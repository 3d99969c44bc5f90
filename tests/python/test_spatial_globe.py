"""Spatial filters over the whole globe, the poles and the ±180° meridian included: the
spatial grid (CREATE INDEX ... USING spatial, and every DB(path)) changes neither which rows
come back nor their order, which is the collection's, whatever removals, rewrites and
compactions came before; the distances are checked against a geodesic computed here."""

import json
import math
import random

import pytest

from quvelon import DB

# WGS-84, for the reference geodesic (Vincenty's inverse formula).
A, F = 6378137.0, 1 / 298.257223563
B = A * (1 - F)


def vincenty(lat1, lon1, lat2, lon2):
    u1 = math.atan((1 - F) * math.tan(math.radians(lat1)))
    u2 = math.atan((1 - F) * math.tan(math.radians(lat2)))
    big_l = math.radians(lon2 - lon1)
    su1, cu1, su2, cu2 = math.sin(u1), math.cos(u1), math.sin(u2), math.cos(u2)
    lam = big_l
    for _ in range(200):
        sl, cl = math.sin(lam), math.cos(lam)
        sin_s = math.hypot(cu2 * sl, cu1 * su2 - su1 * cu2 * cl)
        if sin_s == 0:
            return 0.0
        cos_s = su1 * su2 + cu1 * cu2 * cl
        sigma = math.atan2(sin_s, cos_s)
        sin_a = cu1 * cu2 * sl / sin_s
        cos2_a = 1 - sin_a * sin_a
        cos_2sm = cos_s - 2 * su1 * su2 / cos2_a if cos2_a != 0 else 0.0
        c = F / 16 * cos2_a * (4 + F * (4 - 3 * cos2_a))
        prev, lam = lam, big_l + (1 - c) * F * sin_a * (
            sigma + c * sin_s * (cos_2sm + c * cos_s * (2 * cos_2sm ** 2 - 1)))
        if abs(lam - prev) < 1e-12:
            break
    u_sq = cos2_a * (A * A - B * B) / (B * B)
    a = 1 + u_sq / 16384 * (4096 + u_sq * (-768 + u_sq * (320 - 175 * u_sq)))
    b = u_sq / 1024 * (256 + u_sq * (-128 + u_sq * (74 - 47 * u_sq)))
    ds = b * sin_s * (cos_2sm + b / 4 * (cos_s * (2 * cos_2sm ** 2 - 1)
                                         - b / 6 * cos_2sm * (4 * sin_s ** 2 - 3) * (4 * cos_2sm ** 2 - 3)))
    return B * a * (sigma - ds)


def test_reference_geodesic():
    # (179.9, 0) to (-175, 5): across the meridian; one degree of latitude at the pole.
    assert vincenty(0, 179.9, 5, -175) == pytest.approx(792_894, abs=1000)
    assert vincenty(89.5, 0, 90, 123) == pytest.approx(55_850, abs=10)


def globe_points(rng, n):
    pts = [(90.0, 0.0), (-90.0, 45.0), (89.99, 180.0), (-89.9, -179.9), (0.0, 180.0),
           (0.0, -180.0), (5.0, -175.0), (0.0, 179.9), (60.0, 179.99), (-60.0, -179.99)]
    while len(pts) < n:
        lat = math.degrees(math.asin(rng.uniform(-1, 1)))
        if rng.random() < 0.3:  # crowd the meridian and the poles
            lat = rng.choice([lat, math.copysign(rng.uniform(80, 90), lat)])
            lon = rng.choice([rng.uniform(170, 180), rng.uniform(-180, -170)])
        else:
            lon = rng.uniform(-180, 180)
        pts.append((round(lat, 6), round(lon, 6)))
    return pts


def point_doc(i, lat, lon):
    return json.dumps({"_collection": "g", "_key": f"p{i}", "n": i,
                       "geometry": {"type": "Point", "coordinates": [lon, lat]}})


def writes(rng, pts):
    """Puts in a shuffled order, then removals and rewrites that reorder the collection."""
    first = list(range(len(pts)))
    rng.shuffle(first)
    later = [("remove", i) for i in first[::7]] + [("put", i) for i in first[3::11]]
    rng.shuffle(later)
    return [("put", i) for i in first], later


def apply(db, pts, ops):
    for op, i in ops:
        if op == "put":
            db.put(f"g/p{i}", point_doc(i, *pts[i]))
        else:
            db.remove(f"g/p{i}")


def queries(rng):
    qs = [(0.0, 179.9, 900_000.0), (5.0, -175.0, 800_000.0), (89.5, 10.0, 300_000.0),
          (-89.0, -100.0, 250_000.0), (0.0, -180.0, 2_000_000.0), (75.0, 179.0, 1_500_000.0)]
    while len(qs) < 40:
        lat, lon = globe_points(rng, 11)[-1]
        qs.append((lat, lon, round(10 ** rng.uniform(4, 6.5), 3)))
    return qs


SQL = {
    "dwithin": "SELECT n FROM g WHERE ST_DWITHIN(geometry, POINT({lon:.6f} {lat:.6f}), {r:.3f})",
    "distance": "SELECT n FROM g WHERE ST_DISTANCE(geometry, POINT({lon:.6f} {lat:.6f}), {r:.3f})",
}


def answers(db, qs):
    return {(form, q): [json.loads(h.payload)["n"] for h in db.query(sql.format(lat=q[0], lon=q[1], r=q[2]))]
            for form, sql in SQL.items() for q in qs}


def test_grid_answers_equal_the_scan_everywhere_in_collection_order(tmp_path):
    rng = random.Random(11)
    pts = globe_points(rng, 700)
    first, later = writes(rng, pts)
    qs = queries(rng)

    scan = DB()
    apply(scan, pts, first + later)
    want = answers(scan, qs)
    order = [json.loads(h.payload)["n"] for h in scan.query("SELECT n FROM g")]
    live = set(order)
    for (form, (lat, lon, r)), got in want.items():
        d = {i: vincenty(lat, lon, *pts[i]) for i in live}
        inside = (lambda x: x <= r) if form == "dwithin" else (lambda x: x < r)
        # Distances within a millimetre of the radius may round either way.
        sure = {i for i in live if abs(d[i] - r) > 1e-3}
        assert {i for i in got if i in sure} == {i for i in sure if inside(d[i])}, (form, lat, lon, r)
        assert got == [i for i in order if i in set(got)], "rows in the collection's order"
    assert sum(map(len, want.values())) > 200

    scan.execute("CREATE INDEX sp ON g USING spatial (geometry)")
    assert answers(scan, qs) == want, "in memory, with a grid"
    scan.close()

    path = str(tmp_path / "db")
    db = DB(path)
    apply(db, pts, first)
    db.compact()
    apply(db, pts, later)
    assert answers(db, qs) == want, "grid upkept over a compacted directory"
    db.close()
    with DB(path) as db:
        assert answers(db, qs) == want, "reopened over the log"
        db.compact()
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(path) as db:
            assert answers(db, qs) == want, opener.__name__


def polygon_doc(i, lat, lon, size):
    ring = [[lon, lat], [lon + size, lat], [lon + size, lat + size], [lon, lat + size], [lon, lat]]
    return json.dumps({"_collection": "a", "n": i, "geometry": {"type": "Polygon", "coordinates": [ring]}})


# Squares beside the ±180° meridian and near the poles, and points just across the meridian
# or the pole from them, far from their centroids but near their edges. Squares 6 and 7 are
# wide and far from the equator: their edges along a parallel are great circles that bulge
# a third of a degree poleward, past the box of their corners, and the points beyond the
# middle of those edges are nearer them than the corners' box.
AREAS = [(0, 10.0, 178.0, 1.8), (1, -20.0, -179.9, 1.5), (2, 84.0, 120.0, 4.0), (3, -86.0, -60.0, 3.0),
         (4, 60.0, 170.0, 9.5), (5, 45.0, 0.0, 2.0), (6, 50.0, 100.0, 30.0), (7, -80.0, -40.0, 30.0)]
AREA_QUERIES = [(10.9, -179.5, 90_000.0), (-19.0, 179.6, 60_000.0), (-19.0, 179.6, 10_000.0),
                (89.0, -60.0, 400_000.0), (-89.5, 120.0, 550_000.0), (65.0, -179.0, 120_000.0),
                (46.0, -1.0, 90_000.0), (46.0, -1.0, 60_000.0),
                (80.5, 115.0, 30_000.0), (80.5, 115.0, 15_000.0), (-80.5, -25.0, 30_000.0)]


def test_areas_within_reach_across_the_meridian_and_the_poles_with_and_without_a_grid(tmp_path):
    def run(db):
        return [[json.loads(h.payload)["n"] for h in db.query(
            f"SELECT n FROM a WHERE ST_DWITHIN(geometry, POINT({lon} {lat}), {r})")]
            for lat, lon, r in AREA_QUERIES]

    scan = DB()
    for i, lat, lon, size in AREAS:
        scan.put(f"a/s{i}", polygon_doc(i, lat, lon, size))
    want = run(scan)
    assert want == [[0], [1], [], [2], [3], [4], [5], [], [6], [], [7]]
    scan.execute("CREATE INDEX sp ON a USING spatial (geometry)")
    assert run(scan) == want
    path = str(tmp_path / "db")
    with DB(path) as db:
        for i, lat, lon, size in AREAS:
            db.put(f"a/s{i}", polygon_doc(i, lat, lon, size))
        assert run(db) == want
        db.compact()
    for opener in (DB, DB.open_read_only, DB.open_paged):
        with opener(path) as db:
            assert run(db) == want, opener.__name__
