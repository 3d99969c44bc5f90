"""A test helper: makes a compacted directory's manifest.json agree with files
a test damaged on purpose, so that what refuses them is their own checks."""
import json
import os
import zlib


def relist(path, *names):
    """Rewrites the segments of `names` in `path`/manifest.json (made when
    missing) to the files' present sizes and CRC-32s: a deleted file leaves
    the list, an unlisted one joins it."""
    manifest_path = os.path.join(path, "manifest.json")
    manifest = {"version": 1, "generation": 1, "segments": [], "created_unix": 0}
    if os.path.exists(manifest_path):
        with open(manifest_path, "rb") as f:
            manifest = json.loads(f.read())
    segments = [s for s in manifest["segments"] if s["name"] not in names]
    for name in names:
        file = os.path.join(path, name)
        if os.path.exists(file):
            with open(file, "rb") as f:
                data = f.read()
            segments.append({"name": name, "size": len(data), "crc32": zlib.crc32(data)})
    manifest["segments"] = segments
    with open(manifest_path, "w") as f:
        f.write(json.dumps(manifest))
