"""What the help texts, the README and the scripts tell a user holds."""

import json
import pathlib
import re
import threading

from quvelon import DB

ROOT = pathlib.Path(__file__).parents[2]


def test_the_db_help_example_runs_and_links_only_nodes_it_stored(tmp_path, monkeypatch, capsys):
    doc = DB.__doc__
    example = doc[doc.index("Example::"):].splitlines()[1:]
    code = "\n".join(line[4:] for line in example)
    monkeypatch.chdir(tmp_path)  # the example opens "./data"
    scope = {}
    exec(compile(code, "DB.__doc__", "exec"), scope)
    db = scope["db"]
    edges = [(e.from_slug, e.to_slug) for slug in db.all_slugs() for e in db.edges_from(slug)]
    assert edges == [("students/alice", "teachers/bob")]
    assert all(db.contains(end) for edge in edges for end in edge)
    assert "students/alice" in capsys.readouterr().out
    db.close()


def test_put_takes_the_key_from_the_slug_and_the_collection_from_the_document():
    # put's help says so: neither `_key` nor `_id` has to be in the JSON.
    assert "must contain" not in DB.put.__doc__
    db = DB()
    db.put("people/ann", '{"_collection": "people", "name": "Ann"}')
    db.put("people/bob", '{"_collection": "people", "_key": "robert", "name": "Bob"}')
    ann = json.loads(db.get("people/ann"))
    assert (ann["_key"], ann["_id"]) == ("ann", "people/ann")
    assert json.loads(db.get("people/bob"))["_key"] == "robert"
    assert sorted(json.loads(h.payload)["name"] for h in db.query("SELECT name FROM people")) == [
        "Ann", "Bob"]


def test_scripts_name_only_documents_the_repository_has():
    named = set()
    for script in (ROOT / "scripts").iterdir():
        if script.is_file():
            named |= set(re.findall(r"[\w./-]+\.md\b", script.read_text(encoding="utf-8")))
    assert named
    for name in named:
        assert (ROOT / name).exists() or list(ROOT.glob(f"*/{name}")), name


def test_one_db_shared_between_threads_sees_every_write():
    # The README says a DB may be shared: calls from threads run one after the other.
    db = DB()
    per_thread = 300

    def writer(t):
        for i in range(per_thread):
            db.put(f"t{t}/n{i}", json.dumps({"_collection": f"t{t}", "i": i}))
            if i % 50 == 0:
                db.query(f"SELECT COUNT(*) AS n FROM t{t}")

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert db.node_count() == 4 * per_thread
    for t in range(4):
        assert db.query(f"SELECT COUNT(*) AS n FROM t{t}")[0].payload == f'{{"n":{per_thread}}}'
    readme = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    assert "One `DB` may be shared between threads" in readme
