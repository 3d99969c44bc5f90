"""A first look at quvelon.

Run by scripts/quickstart after the module is installed.
"""

import json

import quvelon
from quvelon import DB

print("quvelon exports:", ", ".join(quvelon.__all__))

with DB() as db:  # a database in memory: no files, gone when closed
    # Nodes are JSON documents stored under "collection/key"; the document's
    # `_collection` names the collection that SQL queries see.
    db.put_many([
        ("students/ann", json.dumps({"_collection": "students", "name": "Ann", "age": 21,
                                      "city": "Lyon"})),
        ("students/bob", json.dumps({"_collection": "students", "name": "Bob", "age": 19, "city": "Oslo"})),
        ("students/cy", json.dumps({"_collection": "students", "name": "Cy", "age": 23, "city": "Lyon"})),
        ("teachers/eve", json.dumps({"_collection": "teachers", "name": "Eve", "subject": "math"})),
    ])
    print("get students/ann:", db.get("students/ann"))
    print("contains students/zed:", db.contains("students/zed"))

    # Typed directed edges, optionally with JSON attributes.
    db.link("students/ann", "teachers/eve", "taught_by")
    db.link_meta("students/bob", "teachers/eve", "taught_by", '{"since": 2024}')
    for e in db.edges_to("teachers/eve"):
        print("edge:", e.from_slug, "-[", e.edge_type, "]->", e.to_slug, e.meta_json)
    print("edge schema:", db.edge_schema())

    # SQL over collections, with parameters.
    for hit in db.query("SELECT name, age FROM students WHERE age > $1 ORDER BY age DESC", [20]):
        print("row:", hit.slug, hit.payload)
    for hit in db.query("SELECT city, COUNT(*) AS n, AVG(age) AS avg_age FROM students GROUP BY city"):
        print("group:", hit.payload)
    for hit in db.explain("SELECT name FROM students WHERE city = 'Lyon' LIMIT 5"):
        print("plan:", hit.payload)

    # Vectors under named fields of a node.
    db.put_vector("students/ann", "embedding", [0.1, 0.2, 0.3])
    print("vector:", db.get_vector("students/ann", "embedding"))

    print("nodes:", db.node_count(), "edges:", db.edge_count())
