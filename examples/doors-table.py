#!/usr/bin/env python3
"""Turn quorvel's JSON feed into an HTML page with a table of the doors.

usage: doors-table.py [FEED] > doors.html      (FEED defaults to standard input)

Run it after quorvel, for example from the door wrapper or cron:

    /opt/quorvel/quorvel -o -j /var/www/bbs/doors.json
    doors-table.py /var/www/bbs/doors.json > /var/www/bbs/doors.html

The feed is written whole and replaced in one step, so this script never
reads half a file. Texts in the feed are UTF-8 already; they are escaped
for HTML here.
"""

import html
import json
import sys


def page(feed):
    rows = []
    for door in feed["doors"]:
        share = max(0.0, min(100.0, float(door["percent"])))
        rows.append(
            "<tr><td class=rank>{rank}</td><td>{name}</td><td class=num>{count}</td>"
            "<td class=num>{percent:.1f}%</td>"
            "<td class=bar><span style=\"width:{share:.1f}%\"></span></td></tr>".format(
                rank=door["rank"], name=html.escape(door["display"]), count=door["count"],
                percent=door["percent"], share=share))
    return """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Door games</title>
<style>
body {{ font-family: "DejaVu Sans", sans-serif; background: #10131a; color: #e6e6e6; margin: 24px; }}
h1 {{ font-size: 20px; margin: 0 0 4px; }}
p {{ margin: 0 0 14px; color: #9aa3b2; font-size: 13px; }}
table {{ border-collapse: collapse; min-width: 620px; }}
th, td {{ padding: 5px 10px; border-bottom: 1px solid #2a303c; font-size: 14px; }}
th {{ text-align: left; color: #9aa3b2; font-weight: normal; }}
td.num, th.num {{ text-align: right; }}
td.rank {{ color: #9aa3b2; }}
td.bar {{ width: 200px; }}
td.bar span {{ display: block; height: 10px; background: #d04040; }}
</style></head><body>
<h1>Door games, most played first</h1>
<p>{total} plays in all &middot; updated {written}</p>
<table>
<tr><th>#</th><th>Door</th><th class=num>Plays</th><th class=num>Share</th><th></th></tr>
{rows}
</table>
</body></html>
""".format(total=feed["total"], written=html.escape(feed["written"]), rows="\n".join(rows))


def main():
    source = open(sys.argv[1], encoding="utf-8") if len(sys.argv) > 1 else sys.stdin
    sys.stdout.write(page(json.load(source)))


main()
