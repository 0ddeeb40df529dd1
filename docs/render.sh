#!/bin/bash
# render.sh: make the README's pictures from the real program's output.
#
# Usage: docs/render.sh [path/to/quorvel]      (default: build/quorvel)
#
# Writes docs/bulletin-ansi.png, docs/bulletin-ascii.png, docs/editor-menu.png,
# docs/editor-entry.png, docs/web-page.png, docs/template-doors.png and
# docs/template-players.png. Run it again whenever the output changes and
# commit the pictures. It is not part of the tests.
#
# Needs Debian's tmux, chromium, fonts-dejavu-core, console-setup-linux (the
# VGA console fonts the shipped templates are drawn with) and python3:
#   apt-get install -y tmux chromium fonts-dejavu-core console-setup-linux
#
# How: a scratch program directory gets a copy of the executable and a small
# entry file; `quorvel -o` writes both bulletins, which are converted from
# code page 437 with iconv; the editor runs in a private tmux server of 80x25
# and capture-pane -e reads its screens with their colours. docs/ansi2html.py
# lays each out as an HTML screen and headless Chromium photographs it.
set -euo pipefail

docs=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$docs/../build/quorvel}")
[ -x "$program" ] || { echo "render.sh: no executable at $program; build first" >&2; exit 1; }
for tool in tmux chromium python3 iconv; do
    command -v "$tool" >/dev/null || { echo "render.sh: $tool is not installed" >&2; exit 1; }
done
fonts=/usr/share/consolefonts/Uni2-VGA16.psf.gz:/usr/share/consolefonts/FullGreek-VGA16.psf.gz
for font in ${fonts//:/ }; do
    [ -r "$font" ] || { echo "render.sh: $font is missing (console-setup-linux)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quorvel-render.XXXXXX)
socket="quorvel-render-$$"
server=""
cleanup() {
    tmux -L "$socket" kill-server 2>/dev/null || true
    [ -z "$server" ] || kill "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

bbs="$work/bbs"
mkdir -p "$bbs" "$work/html" "$work/chromium"
cp "$program" "$bbs/quorvel"

# A month on a small board: five doors. Each record is 68 bytes: tag (21),
# display name (43), count (32-bit little-endian).
python3 - "$bbs/quorvel.dat" <<'EOF'
import struct, sys
doors = [
    ("GALAXY", "Galactic Haulers", 412),
    ("MINES", "Deep Mines of Karth", 267),
    ("WORDS", "Word Ladder", 153),
    ("CHESS", "Checkers and Chess", 88),
    ("FISH", "Lakeside Fishing Derby", 9),
]
with open(sys.argv[1], "wb") as f:
    for tag, display, count in doors:
        f.write(tag.encode().ljust(21, b"\0") + display.encode().ljust(43, b"\0")
                + struct.pack("<i", count))
EOF
# Rows are written in file order; this run sorts first, as every run does.
# The JSON feed of the same run is what the web page shows.
(cd "$work" && "$bbs/quorvel" -o -j "$work/doors.json" >/dev/null)

# Chromium's sandbox cannot start as root; only then is it turned off.
sandbox=()
[ "$(id -u)" = 0 ] && sandbox=(--no-sandbox)

# Page: an HTML screen of what arrives on standard input, then a screenshot.
shoot() {  # name title [rows]
    local name=$1 title=$2 rows=${3:-0} size
    python3 "$docs/ansi2html.py" --title "$title" --rows "$rows" \
        >"$work/html/$name.html" 2>"$work/html/$name.size"
    size=$(tr x , <"$work/html/$name.size")
    chromium --headless --disable-gpu --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --hide-scrollbars \
        --user-data-dir="$work/chromium" "${sandbox[@]}" \
        --window-size="$size" --screenshot="$docs/$name.png" \
        "file://$work/html/$name.html" >/dev/null 2>&1
    echo "render.sh: wrote docs/$name.png ($size)"
}

# The web page, examples/web/doors.html, over that feed. A page cannot fetch
# from file://, so both are served on 127.0.0.1 as a web server would serve
# them; the virtual time budget lets the page's fetch finish before the shot.
mkdir -p "$work/web"
cp "$docs/../examples/web/doors.html" "$work/web/doors.html"
cp "$work/doors.json" "$work/web/feed.json"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/web" >/dev/null 2>&1 &
server=$!
for _ in $(seq 1 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    sleep 0.05
done
chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --hide-scrollbars \
    --user-data-dir="$work/chromium" "${sandbox[@]}" --virtual-time-budget=5000 \
    --window-size=784,256 --screenshot="$docs/web-page.png" \
    "http://127.0.0.1:$port/doors.html" >/dev/null 2>&1
echo "render.sh: wrote docs/web-page.png (784,256)"

iconv -f CP437 -t UTF-8 "$bbs/quorvel.ans" | shoot bulletin-ansi "ANSI bulletin"
iconv -f CP437 -t UTF-8 "$bbs/quorvel.asc" | shoot bulletin-ascii "ASCII bulletin"

# The shipped ANSI templates over a month of plays of the same doors, as a
# BBS client shows them: 80 columns, wrapping at the 80th, in a VGA font.
python3 - "$bbs/quorvel.db" <<'EOF'
import random, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
db.executescript(
    "CREATE TABLE plays (at INTEGER, tag TEXT, node INTEGER, user_number INTEGER, "
    "user_name TEXT, seconds INTEGER); CREATE INDEX plays_at ON plays (at); "
    "PRAGMA user_version = 1;")
rng = random.Random(25)
now = int(time.time())
callers = ["Dragonslayer", "Ann", "Jenny", "Bob", "Cy", "Kestrel"]
for tag, plays, minutes in [("GALAXY", 212, 24), ("MINES", 167, 18), ("WORDS", 93, 6),
                            ("CHESS", 41, 31), ("FISH", 5, 11)]:
    for _ in range(plays):
        name = callers[min(int(rng.expovariate(0.7)), len(callers) - 1)]
        seconds = int(rng.gauss(minutes * 60, minutes * 15)) if tag != "FISH" else None
        db.execute("INSERT INTO plays VALUES (?, ?, 1, NULL, ?, ?)",
                   (now - rng.randrange(30 * 86400), tag, name, seconds))
db.commit()
EOF
cp "$docs/../examples/templates/ansi/doors.ans.tpl" "$docs/../examples/templates/ansi/players.ans.tpl" "$bbs/"
(cd "$work" && "$bbs/quorvel" -o -n -w 30 -T "$bbs/doors.ans.tpl" -T "$bbs/players.ans.tpl" >/dev/null)
python3 "$docs/ansi2png.py" "$fonts" "$bbs/doors.ans" "$docs/template-doors.png"
python3 "$docs/ansi2png.py" "$fonts" "$bbs/players.ans" "$docs/template-players.png"

# The editor, on a terminal of its own.
tmux -L "$socket" -f /dev/null new-session -d -x 80 -y 25 -s render \
    "cd '$work' && '$bbs/quorvel' -e; sleep 30"
tty=$(tmux -L "$socket" display-message -p -t render '#{pane_tty}')

screen() { tmux -L "$socket" capture-pane -p -e -t render; }  # with colours
text() { tmux -L "$socket" capture-pane -p -t render; }

# Waits (10 s at most) until the screen shows the text and the program has
# switched the terminal out of line mode for its next key: a key sent before
# then would be flushed away.
wait_for() {
    local want=$1 _
    for _ in $(seq 1 1000); do
        if text | grep -qF -- "$want" && stty -F "$tty" -a | grep -q -- '-icanon'; then
            return 0
        fi
        sleep 0.01
    done
    echo "render.sh: the screen never showed \"$want\"; it shows:" >&2
    text >&2
    exit 1
}
keys() { tmux -L "$socket" send-keys -t render "$@"; }

wait_for "Command (?=Help, Q=Quit)"
screen | shoot editor-menu "Editor menu"

keys M
wait_for "Modify which entry?"
keys 2 Enter
wait_for "Edit Game Entry 2 of 5"
screen | shoot editor-entry "Entry edit screen"

keys Q
wait_for "Command (?=Help, Q=Quit)"
keys Q
