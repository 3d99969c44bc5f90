"""SELECT over collections: filters, JSON paths, grouping, CASE, functions, EXPLAIN."""

import json

from quvelon import DB

PEOPLE = [("ann", 31, "oslo", "0150"), ("bob", 27, "rome", "00184"),
          ("cy", 45, "oslo", "0151"), ("dee", 38, "paris", "75001")]

with DB() as db:
    db.put_many([
        (f"people/{key}", json.dumps({"_collection": "people", "_key": key, "name": key.title(),
                                       "age": age, "city": city, "address": {"zip": zip_code}}))
        for key, age, city, zip_code in PEOPLE
    ])

    def show(sql, params=None):
        print(sql)
        for hit in db.query(sql, params):
            print("   ", hit.slug or "-", hit.payload)

    show("SELECT name, age FROM people WHERE age > $1 ORDER BY age DESC", [30])
    show("SELECT name FROM people WHERE age BETWEEN 30 AND 40 AND city IN ('oslo', 'paris')")
    show("SELECT name, address->>'zip' AS zip FROM people WHERE city = 'oslo'")
    show("SELECT city, COUNT(*) AS n, AVG(age) AS avg_age FROM people GROUP BY city ORDER BY city")
    show("SELECT name, CASE WHEN age >= 40 THEN 'senior' ELSE 'junior' END AS band "
         "FROM people ORDER BY name")
    show("SELECT UPPER(name), LENGTH(city) FROM people WHERE city = 'rome'")

    # A query prepared once runs many times with new parameters.
    older_than = db.prepare("SELECT name FROM people WHERE age > $1 ORDER BY name")
    print([json.loads(h.payload)["name"] for h in db.query_prepared(older_than, [40])])

    for step in db.explain("SELECT name FROM people WHERE age > 30 ORDER BY age LIMIT 2"):
        print("plan:", step.payload)
