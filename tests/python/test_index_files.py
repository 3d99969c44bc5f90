"""Index files of a database directory: the manifest that compaction writes,
and search.bin loaded at reopen or rebuilt when it cannot be used."""
import json
import os
import zlib

import quvelon


def search(db, words):
    return sorted(h.slug for h in db.query(f"SELECT * FROM a WHERE SEARCH('{words}')"))


def make(path):
    db = quvelon.DB(path)
    db.put("a/1", '{"_collection":"a","_key":"1","t":"apple pie","n":1}')
    db.put("a/2", '{"_collection":"a","_key":"2","t":"cherry tart","n":2}')
    db.execute("CREATE INDEX ON a USING search (t)")
    db.execute("CREATE INDEX ON a USING btree (n)")
    return db


def test_compaction_writes_a_manifest_of_the_directory_files(tmp_path):
    path = str(tmp_path / "db")
    with make(path) as db:
        db.compact()
    with open(os.path.join(path, "manifest.json"), "rb") as f:
        manifest = json.loads(f.read())
    assert list(manifest) == ["version", "generation", "segments", "created_unix", "payloads_checked"]
    assert manifest["generation"] == 1
    assert manifest["payloads_checked"] is True  # every payload was read back as text
    names = [s["name"] for s in manifest["segments"]]
    for seg in manifest["segments"]:
        assert list(seg) == ["name", "size", "crc32"]
        with open(os.path.join(path, seg["name"]), "rb") as f:
            data = f.read()
        assert (seg["size"], seg["crc32"]) == (len(data), zlib.crc32(data)), seg["name"]
    assert {"snapshot.json", "payloads.bin", "search.bin"} <= set(names)
    assert [n for n in names if n.startswith("fieldidx_")] == [
        n for n in os.listdir(path) if n.startswith("fieldidx_")
    ]
    assert not {"wal.log", "db.lock", "manifest.json"} & set(names)


def test_search_answers_after_reopen_whatever_state_search_bin_is_in(tmp_path):
    path = str(tmp_path / "db")
    with make(path) as db:
        db.compact()
    target = os.path.join(path, "search.bin")
    for spoil in (None, b"QVSRCH01\xff\xff\xff\xff", b"", b"junk"):
        if spoil is not None:
            with open(target, "wb") as f:
                f.write(spoil)
        with quvelon.DB(path) as db:
            assert search(db, "cherry") == ["a/2"]
            assert search(db, "apple") == ["a/1"]
        with open(target, "rb") as f:
            assert f.read(8) == b"QVSRCH01"
    with quvelon.DB.open_read_only(path) as db:
        assert search(db, "cherry") == ["a/2"]
