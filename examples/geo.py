"""Geo: GeoJSON geometries, a spatial index, ST_ predicates and geodesic distances."""

import json

from quvelon import DB

CITIES = {"oslo": (10.75, 59.91), "stockholm": (18.07, 59.33), "rome": (12.50, 41.90)}

with DB() as db:
    for key, (lon, lat) in CITIES.items():
        db.put(f"cities/{key}", json.dumps({
            "_collection": "cities", "_key": key,
            "geometry": {"type": "Point", "coordinates": [lon, lat]}}))
    db.execute("CREATE INDEX ON cities USING spatial (geometry)")

    def keys(sql):
        return [json.loads(h.payload)["_key"] for h in db.query(sql)]

    # Points are written POINT(longitude latitude); distances are in metres.
    print("within 500 km of Oslo:",
          keys("SELECT _key FROM cities WHERE ST_DWITHIN(geometry, POINT(10.75 59.91), 500000)"))
    print("inside the Nordic box:",
          keys("SELECT _key FROM cities WHERE "
               "ST_WITHIN(geometry, POLYGON((5 55, 20 55, 20 65, 5 65, 5 55)))"))
    for hit in db.query("SELECT _key, ST_DISTANCE(geometry, POINT(10.75 59.91)) AS m "
                        "FROM cities ORDER BY m"):
        row = json.loads(hit.payload)
        print(f"from Oslo: {row['_key']} {row['m'] / 1000:.0f} km")
