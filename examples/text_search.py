"""Text search: LIKE over a trigram index, BM25 ranking, fuzzy SEARCH with typos."""

import json

from quvelon import DB

NOTES = {
    "n1": "the quick brown fox jumps over the lazy dog",
    "n2": "a quick guide to brown bread",
    "n3": "lazy afternoons by the river",
    "n4": "foxes and hounds",
}

with DB() as db:
    db.execute("CREATE TABLE notes (_key TEXT PRIMARY KEY, body TEXT)")
    db.execute("CREATE INDEX ON notes USING gin (body)")      # LIKE candidates
    db.execute("CREATE INDEX ON notes USING bm25 (body)")     # ranked search
    db.execute("CREATE INDEX ON notes USING search (body)")   # fuzzy search
    db.put_many([(f"notes/{k}", json.dumps({"_collection": "notes", "_key": k, "body": v}))
                 for k, v in NOTES.items()])

    def keys(sql, params=None):
        return [json.loads(h.payload)["_key"] for h in db.query(sql, params)]

    print("LIKE:", keys("SELECT _key FROM notes WHERE body LIKE '%brown%'"))
    print("bm25_search:", [(slug, round(score, 3))
                           for slug, score in db.bm25_search("body", "quick fox", 3)])
    for hit in db.query("SELECT _key, BM25(body, $1) AS s FROM notes "
                        "WHERE BM25(body, $1) > 0 ORDER BY s DESC", ["lazy"]):
        row = json.loads(hit.payload)
        print("BM25:", row["_key"], round(row["s"], 3))
    print("SEARCH with one typo:", keys("SELECT _key FROM notes WHERE SEARCH('quik', typo => 1)"))
