"""ORDER BY a text score DESC with a LIMIT answers from the documents the query's terms reach,
filled with the members that score 0 in collection order: the same rows, scores and order as
the collection scan with a stable sort."""
import json
import random

import pytest

from quvelon import DB

from test_parallel_twin import opened

WORDS = ["river", "stone", "rivers", "stones", "apple", "apples", "maple", "lantern", "harbour",
         "harbor", "meadow", "ember", "red", "green", "blue", "bridge"]


def text(rng, n):
    # Zipf-like: the first words are common, so scores tie often.
    return " ".join(WORDS[min(int(rng.paretovariate(1.2)) - 1, len(WORDS) - 1)] for _ in range(n))


def document(rng, coll, i):
    doc = {"_collection": coll, "_key": f"k{i:04d}", "n": i}
    r = rng.random()
    if r < 0.7:
        doc["body"] = text(rng, rng.randrange(1, 7))
    elif r < 0.75:
        doc["body"] = 17  # not a text
    if rng.random() < 0.6:
        doc["title"] = text(rng, rng.randrange(1, 3))
    return doc


def load(db, seed=5, n=900):
    rng = random.Random(seed)
    db.execute("CREATE TABLE d (body TEXT, title TEXT)")
    db.execute("CREATE TABLE e (body TEXT, title TEXT)")
    for coll in ("d", "e"):
        for i in range(n if coll == "d" else n // 3):
            db.put(f"{coll}/k{i:04d}", json.dumps(document(rng, coll, i)))
    db.execute("CREATE INDEX ON d USING bm25 (body)")
    db.execute("CREATE INDEX ON e USING bm25 (body)")
    db.execute("CREATE INDEX ON d USING search (title, body)")
    db.execute("CREATE INDEX ON e USING search (title, body)")


def write_over(db, seed=8, n=900):
    """Writes after the index builds: replaced, new, emptied and removed documents."""
    rng = random.Random(seed)
    for _ in range(300):
        i = rng.randrange(n + 200)
        r = rng.random()
        if r < 0.15:
            db.remove(f"d/k{i:04d}")
        elif r < 0.25:
            db.execute(f"UPDATE d SET body = '{text(rng, 2)}' WHERE _key = 'k{i:04d}'")
        else:
            db.put(f"d/k{i:04d}", json.dumps(document(rng, "d", i)))


QUERIES = ["river", "stone apple", "harbor meadow", "ember bridge blue", "rivr", "lantren",
           "nothing", "maple"]
SCORES = ["SEARCH_SCORE('{q}')", "BM25(body, '{q}')"]
PAGES = ["LIMIT 0", "LIMIT 1", "LIMIT 5", "LIMIT 7 OFFSET 3", "LIMIT 40 OFFSET 30",
         "LIMIT 400", "LIMIT 5000", "LIMIT 3 OFFSET 5000"]


def rows(db, sql):
    return [(h.slug, h.payload) for h in db.query(sql)]


def ranked(db, score, page):
    """The scan's answer: every member with its score, stably sorted, then the page."""
    every = db.query(f"SELECT _key, {score} AS s FROM d")
    order = sorted(every, key=lambda h: -json.loads(h.payload)["s"])
    limit, offset = int(page.split()[1]), int(page.split()[3]) if "OFFSET" in page else 0
    return [(h.slug, h.payload) for h in order[offset:offset + limit]]


@pytest.fixture(scope="module")
def subjects(tmp_path_factory):
    one = opened("1", None, DB)
    load(one)
    write_over(one)
    split = opened("8", "1", DB)
    load(split)
    write_over(split)
    path = str(tmp_path_factory.mktemp("top") / "db")
    with DB(path) as db:
        load(db)
        db.execute("COMPACT")
    paged = opened("8", "1", lambda: DB.open_paged(path))
    write_over(paged)
    yield {"one thread": one, "split": split, "paged": paged}
    for db in (one, split, paged):
        db.close()


@pytest.mark.parametrize("mode", ["one thread", "split", "paged"])
@pytest.mark.parametrize("score", SCORES, ids=["search", "bm25"])
def test_top_of_a_text_score_answers_as_the_sorted_scan(subjects, mode, score):
    db = subjects[mode]
    for q in QUERIES:
        s = score.format(q=q)
        for page in PAGES:
            want = ranked(db, s, page)
            # The score column ordered by its alias, by the expression itself, by the score
            # times powers of two, and the scan's own road (a sum is never answered from
            # the index).
            for sql in (f"SELECT _key, {s} AS s FROM d ORDER BY s DESC {page}",
                        f"SELECT _key, {s} AS s FROM d ORDER BY {s} DESC {page}",
                        f"SELECT _key, {s} AS s FROM d ORDER BY {s} * 1 DESC {page}",
                        f"SELECT _key, {s} AS s FROM d ORDER BY 4 * {s} * 2 DESC {page}",
                        f"SELECT _key, {s} AS s FROM d ORDER BY {s} + 0 DESC {page}"):
                assert rows(db, sql) == want, (sql, mode)
            keys = [slug for slug, _ in want]
            assert [h.slug for h in db.query(f"SELECT _key FROM d ORDER BY {s} DESC {page}")] == keys


FILTERS = ["n < 450", "title IS NULL", "title LIKE 'river%'", "n >= 100 AND n < 700", "NOT n = 5",
           "n IN (3, 17, 40, 41, 600)", "n < 100 OR title IS NOT NULL", "body = 17", "n > 5000"]


@pytest.mark.parametrize("mode", ["one thread", "split", "paged"])
@pytest.mark.parametrize("score", SCORES, ids=["search", "bm25"])
def test_top_of_a_text_score_under_other_filters_answers_as_the_sorted_scan(subjects, mode, score):
    """Other conditions beside the score keep the same rows, scores and order as the scan
    that filters every member and sorts the survivors (a sum as the sort key runs it)."""
    db = subjects[mode]
    for q in ("river", "stone apple", "lantren", "nothing"):
        s = score.format(q=q)
        wheres = [""]
        if s.startswith("BM25"):
            wheres = ["", f"{s} > 0 AND ", f"{s} > 1 AND "]
        for filt in FILTERS:
            for where in (f"WHERE {w}({filt})" for w in wheres):
                for page in ("LIMIT 1", "LIMIT 7 OFFSET 3", "LIMIT 400"):
                    want = rows(db, f"SELECT _key, {s} AS s FROM d {where} ORDER BY {s} + 0 DESC {page}")
                    for key in ("s", f"{s} * 2"):
                        got = rows(db, f"SELECT _key, {s} AS s FROM d {where} ORDER BY {key} DESC {page}")
                        assert got == want, (mode, where, key, page)
