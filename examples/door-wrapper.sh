#!/bin/sh
# door-wrapper.sh: run a door, count its use with quorvel together with who
# played it and for how long, and optionally show the caller the ANSI
# bulletin afterwards.
#
# Usage: door-wrapper.sh [-b] [-u DROPFILE] TAG DOOR-COMMAND [ARGUMENT...]
#
#   -b           after the door (and the count), show the ANSI bulletin and
#                wait up to QUORVEL_WAIT seconds (60) for Enter
#   -u DROPFILE  the drop file the BBS wrote for the door (DOOR.SYS,
#                DOOR32.SYS, DORINFOn.DEF or CHAIN.TXT): quorvel records the
#                caller's node, user number and name from it
#   TAG          the door's tag as set in the quorvel editor (matched exactly)
#
# Put this in your BBS's door menu in place of the door command itself and
# keep the door's own arguments (node number, drop file) after it:
#   /opt/quorvel/share/doc/quorvel/examples/door-wrapper.sh -b -u /bbs/node1/DOOR.SYS \
#       MINES /srv/doors/mines/start 1 /bbs/node1/DOOR.SYS
#
# The time in the door is measured here, in whole seconds, and given to
# quorvel with -d; the row in its play history gets it.
#
# QUORVEL names the executable by its full path; quorvel keeps its files
# beside the executable, so never call it by a bare name. QUORVEL_LOG is
# where quorvel's messages (standard error) go, QUORVEL_WAIT how long -b
# waits for Enter. Several nodes may run this script at the same moment:
# quorvel locks its files for each change.
#
# The door's exit status is this script's exit status, so the BBS sees the
# door's result, not quorvel's. Only POSIX shell features are used, and
# date +%s, which GNU, BSD and BusyBox date all know.

QUORVEL=${QUORVEL:-/opt/quorvel/quorvel}
QUORVEL_LOG=${QUORVEL_LOG:-/dev/null}
QUORVEL_WAIT=${QUORVEL_WAIT:-60}

usage() {
    echo "usage: $0 [-b] [-u DROPFILE] TAG DOOR-COMMAND [ARGUMENT...]" >&2
    exit 64
}

is_number() {
    case $1 in
    '' | *[!0-9]*) return 1 ;;
    esac
}

show_bulletin=0
dropfile=
while getopts bu: option; do
    case $option in
    b) show_bulletin=1 ;;
    u) dropfile=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -lt 2 ]; then
    usage
fi
tag=$1
shift

# The door runs on the caller's terminal, as it would without this script.
started=$(date +%s)
"$@"
door_status=$?
ended=$(date +%s)

# Count the use. quorvel clears the screen and shows its banner on the
# caller's terminal; it waits for no key unless a file cannot be written.
set -- -t "$tag"
if [ -n "$dropfile" ]; then
    set -- "$@" -u "$dropfile"
fi
# Without a clock, or with one set back during the door, the time stays
# unknown.
if is_number "$started" && is_number "$ended" && [ "$ended" -ge "$started" ]; then
    set -- "$@" -d $((ended - started))
fi
# A log that cannot be opened (its directory gone, no permission) costs
# quorvel's messages, never the count: the shell would not run quorvel.
if ! (: >>"$QUORVEL_LOG") 2>/dev/null; then
    QUORVEL_LOG=/dev/null
fi
"$QUORVEL" "$@" 2>>"$QUORVEL_LOG"

# Waits up to QUORVEL_WAIT seconds for a line on standard input. The
# shell's read has no time limit, so a sleep is the timer: a background
# reader ends it early when the line comes, and is ended itself when the
# time is up. The reader gets standard input through fd 3, as the shell
# gives a background command /dev/null for it; the sleep holds none of the
# caller's connection.
wait_for_enter() {
    exec 3<&0
    # shellcheck disable=SC2217 # the sleep gets none of the caller's files
    sleep "$QUORVEL_WAIT" </dev/null >/dev/null 2>&1 3<&- &
    timer=$!
    (
        IFS= read -r _ <&3
        kill "$timer" 2>/dev/null
    ) >/dev/null 2>&1 &
    reader=$!
    # Each is reaped with its report of the signal that ended it kept off
    # the caller's screen.
    wait "$timer" 2>/dev/null
    kill "$reader" 2>/dev/null
    wait "$reader" 2>/dev/null
    exec 3<&-
}

if [ "$show_bulletin" = 1 ]; then
    # The bulletin is code page 437 with ANSI colours, as BBS terminals
    # expect. Its last two lines are the trailer ("|PA" by default, a pause
    # code for BBS display routines, which cat would print as it is) and a
    # carriage return, so this script leaves them out and pauses itself.
    bulletin="$(dirname "$QUORVEL")/quorvel.ans"
    if [ -r "$bulletin" ]; then
        LC_ALL=C sed '$d' "$bulletin" | LC_ALL=C sed '$d'
        printf '\033[0m\r\nPress Enter to continue: '
        wait_for_enter
    fi
fi

exit "$door_status"
