"""The Python example of docs/library.md, run as written: it prints what the page says it prints
and draws its picture."""

import os
import subprocess
import sys

import pytest

from conftest import SOURCE


def test_plate_example_prints_what_the_page_shows(tmp_path):
    pytest.importorskip("matplotlib")
    with open(os.path.join(SOURCE, "docs", "library.md")) as f:
        page = f.read().split("\n## Python\n")[1]
    code = page.split("```python\n")[1].split("```")[0]
    shown = page.split("```\niteration")[1].split("```")[0]
    shown = ("iteration" + shown).strip().split("\n")
    (tmp_path / "plate.py").write_text(code)
    r = subprocess.run([sys.executable, "plate.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    printed = r.stdout.strip().split("\n")
    # The page elides the middle iterations with "...".
    cut = shown.index("...")
    assert printed[:cut] == shown[:cut]
    assert printed[len(printed) - (len(shown) - cut - 1):] == shown[cut + 1:]
    assert (tmp_path / "plate.png").stat().st_size > 20000
