"""Vectors: put_vector, an HNSW index, VECTOR_NEAR, distance scores, search width."""

import json

from quvelon import DB

VECTORS = {"a": [1.0, 0.0, 0.0], "b": [0.9, 0.1, 0.0], "c": [0.0, 1.0, 0.0], "d": [0.0, 0.0, 1.0]}

with DB() as db:
    db.execute("CREATE TABLE docs (_key TEXT PRIMARY KEY, title TEXT, emb VECTOR)")
    db.execute("CREATE INDEX ON docs USING hnsw (emb)")
    for key, vec in VECTORS.items():
        db.put(f"docs/{key}", json.dumps({"_collection": "docs", "_key": key, "title": key.upper()}))
        db.put_vector(f"docs/{key}", "emb", vec)
    print("stored:", db.get_vector("docs/b", "emb"))

    query = [1.0, 0.05, 0.0]
    near = db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 2)", [query])
    print("two nearest:", [json.loads(h.payload)["_key"] for h in near])
    for hit in db.query("SELECT _key, VECTOR_L2(emb, $1) AS d FROM docs ORDER BY d LIMIT 3", [query]):
        row = json.loads(hit.payload)
        print("L2:", row["_key"], round(row["d"], 4))

    db.set_hnsw_ef_search(128)  # wider search: better recall, slower queries
    db.set_hnsw_ef_search(None)  # back to the default
