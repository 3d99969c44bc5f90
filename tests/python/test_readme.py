"""Every Python snippet of the README runs and prints what the README shows under it."""

import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).parents[2] / "README.md"
FENCE = re.compile(r"```(\w*)\n(.*?)```", re.S)


def snippets():
    """(code, shown output) for each python block followed by a text block."""
    blocks = [(m.group(1), m.group(2)) for m in FENCE.finditer(README.read_text(encoding="utf-8"))]
    pairs = []
    for (lang, code), (next_lang, shown) in zip(blocks, blocks[1:]):
        if lang == "python":
            assert next_lang == "text", "a python snippet without its output block"
            pairs.append((code, shown))
    return pairs


SNIPPETS = snippets()


def test_the_readme_has_snippets():
    assert SNIPPETS


@pytest.mark.parametrize("code,shown", SNIPPETS, ids=[f"snippet{i}" for i in range(len(SNIPPETS))])
def test_snippet_prints_what_the_readme_shows(code, shown, tmp_path):
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown
