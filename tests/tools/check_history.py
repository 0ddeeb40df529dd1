#!/usr/bin/env python3
"""Checks the history's figures in a JSON feed against the database itself.

usage: check_history.py DATABASE JSON_FILE NOW [WINDOW_DAYS]

An independent computation: Python's own sqlite3 module reads the table
plays (never the summaries) and works out, for each door of the feed by its
tag, the last play, the plays of the last 7 and 30 days (at or after NOW
minus the days, NOW in Unix seconds), the distinct callers (by their user
number where the drop file gave one, by name otherwise) and the known
seconds; and the earliest play of all. With WINDOW_DAYS it also checks the
window's keys: each door's window_count, window_total as their sum, and the
doors in the window's order with their ranks. Prints what differs and exits
1, or exits 0.
"""

import datetime
import json
import sqlite3
import sys


def iso(at):
    if at is None:
        return None
    stamp = datetime.datetime.fromtimestamp(at, datetime.timezone.utc)
    return stamp.strftime("%Y-%m-%dT%H:%M:%SZ")


def main():
    path, feed_path, now = sys.argv[1], sys.argv[2], int(sys.argv[3])
    window = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
    with open(feed_path, encoding="utf-8") as f:
        feed = json.load(f)
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append("%s: %r, expected %r" % (what, got, want))

    (since,) = db.execute("SELECT min(at) FROM plays").fetchone()
    expect("history_since", feed.get("history_since", "missing"), iso(since))
    for door in feed["doors"]:
        tag = door["tag"]
        (last, players, seconds) = db.execute(
            "SELECT max(at), count(DISTINCT coalesce(user_number, user_name)), "
            "coalesce(sum(seconds), 0) "
            "FROM plays WHERE tag = ?", (tag,)).fetchone()

        def plays_since(days):
            return db.execute("SELECT count(*) FROM plays WHERE tag = ? AND at >= ?",
                              (tag, now - days * 86400)).fetchone()[0]

        expect(tag + " last_played", door.get("last_played", "missing"), iso(last))
        expect(tag + " plays_7d", door.get("plays_7d"), plays_since(7))
        expect(tag + " plays_30d", door.get("plays_30d"), plays_since(30))
        expect(tag + " players", door.get("players"), players)
        expect(tag + " seconds", door.get("seconds"), seconds)
        if window:
            expect(tag + " window_count", door.get("window_count"), plays_since(window))
    if window:
        counts = [door.get("window_count", 0) for door in feed["doors"]]
        expect("window_days", feed.get("window_days"), window)
        expect("window_total", feed.get("window_total"), sum(counts))
        expect("the window's order", counts, sorted(counts, reverse=True))
        expect("ranks", [door["rank"] for door in feed["doors"]],
               list(range(1, len(counts) + 1)))
    else:
        for key in ("window_days", "window_total"):
            expect(key, key in feed, False)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
