"""Documents and edges: put, get, batches, links with attributes, listings."""

import json

from quvelon import DB

with DB() as db:
    # A node is a JSON document stored under the slug "collection/key".
    db.put("people/ann", json.dumps({"_collection": "people", "_key": "ann", "name": "Ann"}))
    db.put_many([
        ("people/bob", json.dumps({"_collection": "people", "_key": "bob", "name": "Bob"})),
        ("cities/oslo", json.dumps({"_collection": "cities", "_key": "oslo", "name": "Oslo"})),
    ])
    print("ann:", json.loads(db.get("people/ann"))["name"])
    print("zed exists:", db.contains("people/zed"))

    # Typed directed edges, optionally carrying JSON attributes.
    db.link("people/ann", "people/bob", "knows")
    db.link_meta("people/ann", "cities/oslo", "lives_in", json.dumps({"since": 2019}))
    db.link_many([("people/bob", "cities/oslo", "lives_in")])
    for e in db.edges_from("people/ann"):
        print("edge:", e.from_slug, e.edge_type, e.to_slug, e.meta_json)
    print("into oslo:", sorted(e.from_slug for e in db.edges_to("cities/oslo")))
    print("updated:", db.update_edge("people/ann", "cities/oslo", "lives_in",
                                     '{"since": 2019}', '{"since": 2020}'))
    print("schema:", db.edge_schema())

    db.remove("people/bob")  # removes its edges too
    print("nodes:", db.node_count(), "edges:", db.edge_count())
    print("collections:", sorted(db.collection_names()))
