"""Graph patterns: hops, variable-length hops, WITH, aggregates, SHORTEST, UNION."""

import json

from quvelon import DB

with DB() as db:
    for key, age in [("ann", 31), ("bob", 27), ("cy", 45), ("dee", 38)]:
        db.put(f"people/{key}", json.dumps({"_collection": "people", "_key": key,
                                            "name": key.title(), "age": age}))
    db.link_many([("people/ann", "people/bob", "knows"), ("people/bob", "people/cy", "knows"),
                  ("people/ann", "people/dee", "knows"), ("people/dee", "people/cy", "knows")])

    def show(sql):
        print(sql)
        for hit in db.query(sql):
            print("   ", hit.payload)

    show("SELECT b.name FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = 'ann'")
    show("SELECT DISTINCT b.name FROM MATCH (a:people)-[:knows*1..2]->(b:people) "
         "WHERE a._key = 'ann'")
    show("SELECT a.name, COUNT(*) AS n FROM MATCH (a:people)-[:knows]->(b:people) "
         "GROUP BY a.name ORDER BY n DESC")
    show("SELECT a.name, b.name FROM MATCH (a:people) WHERE a.age > 40 "
         "WITH a MATCH (a)<-[:knows]-(b)")
    show("SELECT NODES(p) AS path FROM MATCH SHORTEST (a:people)-[p:knows*]->(b:people) "
         "WHERE a._key = 'ann' AND b._key = 'cy'")
    show("SELECT b.name FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = 'ann' "
         "UNION SELECT b.name FROM MATCH (a:people)-[:knows]->(b:people) WHERE a._key = 'bob'")
