#!/usr/bin/env python3
"""Checks a JSON feed against the entry file it was written from.

usage: check_json.py ENTRY_FILE JSON_FILE [LISTED]
       check_json.py --list ENTRY_FILE JSON_FILE

With --list the JSON is the door list of `quorvel --list --json`: an array
of every entry in the file's order, each exactly its tag, display and count.

A feed written where there is no play history may carry the history's keys;
they must then say that nothing was played.

An independent reader of both: it parses the JSON with Python's own parser
(strict: no NaN, no duplicate keys), decodes the 68-byte records itself and
their texts through Python's cp437 codec (with the PC screen glyphs for the
control range, which the codec leaves as controls), and compares every
field. Prints what differs and exits 1, or exits 0.
"""

import json
import math
import struct
import sys

# The glyphs a PC screen shows for 0x01-0x1F and 0x7F.
LOW = "\u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640\u266a\u266b" \
      "\u263c\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193\u2192\u2190\u221f" \
      "\u2194\u25b2\u25bc"


# The codec leaves 0x01-0x1F and 0x7F as controls; the screen shows glyphs.
GLYPHS = str.maketrans({chr(b): LOW[b - 1] for b in range(1, 0x20)} | {"\x7f": "\u2302"})


def text(raw, longest):
    end = raw.find(b"\0")
    raw = raw[: longest if end < 0 or end > longest else end]
    return raw.decode("cp437").translate(GLYPHS)


# A door's history keys when nothing was played.
NO_PLAYS = {"last_played": None, "plays_7d": 0, "plays_30d": 0, "players": 0, "seconds": 0}


def no_constants(name):
    raise ValueError("not JSON: " + name)


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in " + repr(keys))
    return dict(pairs)


def load(entry_file, json_file):
    data = open(entry_file, "rb").read()
    raw = open(json_file, "rb").read()
    parsed = json.loads(raw.decode("utf-8"), parse_constant=no_constants,
                        object_pairs_hook=no_duplicates)
    records = [data[i:i + 68] for i in range(0, len(data) - len(data) % 68, 68)]
    entries = [(text(r[0:21], 20), text(r[21:64], 40), struct.unpack("<i", r[64:68])[0])
               for r in records]
    return parsed, entries


def finish(problems):
    for p in problems[:20]:
        print(p)
    sys.exit(1 if problems else 0)


def check_list(listed, entries):
    problems = []
    if not isinstance(listed, list):
        finish(["not an array: " + type(listed).__name__])
    if len(listed) != len(entries):
        problems.append("%d doors, want %d" % (len(listed), len(entries)))
    for i, (door, entry) in enumerate(zip(listed, entries)):
        want = dict(zip(("tag", "display", "count"), entry))
        # In key order, and a count that is a number (JSON's true equals 1).
        if door != want or list(door) != list(want) or type(door.get("count")) is not int:
            problems.append("door %d %r, want %r" % (i, door, want))
    finish(problems)


def main():
    if sys.argv[1] == "--list":
        check_list(*load(sys.argv[2], sys.argv[3]))
    feed, entries = load(sys.argv[1], sys.argv[2])
    total = sum(c for _, _, c in entries)
    problems = []

    def expect(ok, what):
        if not ok:
            problems.append(what)

    # The entry file alone has no play history: its keys, where the feed has
    # them, say so (none played, history_since null, and no rules file, so
    # no rule in force).
    base = {"program", "version", "written", "total", "doors"}
    history = "history_since" in feed
    expect(set(feed) == base | ({"history_since", "rules"} if history else set()),
           "keys " + repr(list(feed)))
    expect(feed.get("history_since") is None, "history_since " + repr(feed.get("history_since")))
    expect(not history or feed.get("rules") == {"excluded": 0, "minimum_seconds": 0},
           "rules " + repr(feed.get("rules")))
    expect(feed.get("program") == "quorvel", "program")
    written = feed.get("written", "")
    expect(isinstance(written, str) and len(written) == 20 and written.endswith("Z")
           and written[4] == "-" and written[10] == "T", "written " + repr(written))
    expect(feed.get("total") == total, "total %r, want %d" % (feed.get("total"), total))
    doors = feed.get("doors", [])
    expect(len(doors) == len(entries), "%d doors, want %d" % (len(doors), len(entries)))
    for i, (door, (tag, display, count)) in enumerate(zip(doors, entries)):
        want = 0.0 if total == 0 else count / total * 100
        pct = door.get("percent")
        expect(door.get("rank") == i + 1, "door %d rank" % i)
        expect(door.get("tag") == tag, "door %d tag %r, want %r" % (i, door.get("tag"), tag))
        expect(door.get("display") == display,
               "door %d display %r, want %r" % (i, door.get("display"), display))
        expect(door.get("count") == count, "door %d count" % i)
        door_keys = {"rank", "tag", "display", "count", "percent"}
        expect(set(door) == door_keys | (set(NO_PLAYS) if history else set()),
               "door %d keys %r" % (i, list(door)))
        for key, none in NO_PLAYS.items():
            expect(not history or door.get(key, none) == none and type(door.get(key)) is type(none),
                   "door %d %s %r" % (i, key, door.get(key)))
        # One decimal of the single-precision share the bulletins show.
        expect(isinstance(pct, (int, float)) and math.isfinite(pct)
               and abs(pct - want) <= 0.05 + abs(want) * 1e-6, "door %d percent %r, want %r" % (i, pct, want))
    finish(problems)


main()
