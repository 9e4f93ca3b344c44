"""Progress lines that are long runs of digits, blanks and units.

The byte pair is looked for in the whole line; whatever the line holds, that
costs time in proportion to its length, and the pair found is the one the
pattern's own search finds.
"""

import random
import re
import subprocess
import sys

import pytest

from torvel_platform.core import container_tools as ct

BYTES = re.compile(r"(\d+(?:\.\d+)?)\s*([KMG]?B)\s*/\s*(\d+(?:\.\d+)?)\s*([KMG]?B)")
SCALE = {"B": 1.0, "KB": 1e3, "MB": 1e6, "GB": 1e9}


def expected_percent(line):
    """The percent of one line, computed with the pattern's own search."""
    pct = re.search(r"(\d{1,3}(?:\.\d+)?)%", line)
    if pct:
        return min(float(pct.group(1)), 100.0)
    pair = BYTES.search(line)
    if not pair:
        return None
    done = float(pair.group(1)) * SCALE.get(pair.group(2), 1.0)
    total = float(pair.group(3)) * SCALE.get(pair.group(4), 1.0)
    return min(100.0 * done / total, 100.0) if total > 0 else None


# Pieces that meet at the edges of the pattern: digit runs, points, blanks of
# several kinds, units, slashes, Unicode digits and blanks.
PIECES = ["1", "2", "07", "123", ".", "..", " ", "  ", "\t", "\u00a0", "\u2003", "B", "K", "M", "G", "KB",
          "MB", "kB", "/", " / ", "%", "x", "\u0663", "\u0967\u0968", "\uff11", ":"]


def random_lines(count, seed=23):
    rnd = random.Random(seed)
    for _ in range(count):
        yield "".join(rnd.choice(PIECES) for _ in range(rnd.randint(1, 14)))


@pytest.mark.parametrize(
    "line",
    [
        "1.2.3MB/4MB", "1.MB/2MB", "1 .5MB/2MB", "5MB/10MB 3MB/4MB", "5 KB/x 3MB/4MB", "12KMB/3MB/4MB",
        "1B/2B", "1B/2", "9MB /\t 10 MB", "\u0661\u0662MB/\u0663\u0664MB", "7\u00a0MB\u2003/\u200310MB",
        "0B/0B", "5MB/0B 1MB/2MB", "99999999999999999999999MB/1B", "1.5.5MB/3MB",
    ],
)
def test_byte_pair_is_the_one_the_pattern_finds(line):
    assert ct._pull_percent(line) == expected_percent(line)


def test_byte_pair_agrees_with_the_pattern_on_mixed_lines():
    wrong = [line for line in random_lines(20000) if ct._pull_percent(line) != expected_percent(line)]
    assert wrong == []


def test_layer_table_agrees_with_the_pattern_on_mixed_lines():
    for line in random_lines(3000, seed=5):
        progress = ct._LayerProgress()
        progress.feed(f"a: Downloading {line}")
        pair = BYTES.search(line)
        if pair is None:
            assert progress._layers == {}
        else:
            done = float(pair.group(1)) * SCALE[pair.group(2)]
            total = float(pair.group(3)) * SCALE[pair.group(4)]
            assert progress._layers == {"a": [max(done, 0.0), max(total, 0.0)]}, line


LONG = 1 << 21

# Each line is read by _pull_percent and by a layer table, in a child
# interpreter: a quadratic search never ends, so the child is stopped.
LONG_LINES = {
    "digits": f"'1' * {LONG}",
    "digits-then-unit": f"'1' * {LONG} + 'MB'",
    "pair-then-digits": f"'1B/' + '2' * {LONG}",
    "point-then-digits": f"'1.' + '2' * {LONG}",
    "unit-then-blanks": f"'1MB' + ' ' * {LONG}",
    "short-numbers": f"'1 MB' * {LONG // 4}",
}


@pytest.mark.parametrize("expr", list(LONG_LINES.values()), ids=list(LONG_LINES))
def test_long_lines_are_read_in_linear_time(expr):
    code = (
        "from torvel_platform.core import container_tools as ct\n"
        f"line = {expr}\n"
        "print(ct._pull_percent(line), ct._LayerProgress().feed('a: Downloading ' + line))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["None", "None"]
