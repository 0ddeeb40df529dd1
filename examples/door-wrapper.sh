#!/bin/bash
# door-wrapper.sh: run a door, count its use with quorvel, and optionally
# show the caller the ANSI bulletin afterwards.
#
# Usage: door-wrapper.sh [-b] TAG DOOR-COMMAND [ARGUMENT...]
#
#   -b    after the door (and the count), show the ANSI bulletin and wait
#         up to 60 seconds for Enter
#   TAG   the door's tag as set in the quorvel editor (matched exactly)
#
# Put this in your BBS's door menu in place of the door command itself and
# keep the door's own arguments (node number, drop file) after it:
#   /opt/quorvel/share/doc/quorvel/examples/door-wrapper.sh -b MINES /srv/doors/mines/start NODE DROPFILE
#
# QUORVEL names the executable by its full path; quorvel keeps its files
# beside the executable, so never call it by a bare name. QUORVEL_LOG is
# where quorvel's messages (standard error) go. Several nodes may run this
# script at the same moment: quorvel locks its files for each change.
#
# The door's exit status is this script's exit status, so the BBS sees the
# door's result, not quorvel's.

QUORVEL=${QUORVEL:-/opt/quorvel/quorvel}
QUORVEL_LOG=${QUORVEL_LOG:-/dev/null}

show_bulletin=0
if [ "$1" = "-b" ]; then
    show_bulletin=1
    shift
fi
if [ $# -lt 2 ]; then
    echo "usage: $0 [-b] TAG DOOR-COMMAND [ARGUMENT...]" >&2
    exit 64
fi
tag=$1
shift

# The door runs on the caller's terminal, as it would without this script.
"$@"
door_status=$?

# Count the use. quorvel clears the screen and shows its banner on the
# caller's terminal; it waits for no key unless a file cannot be written.
"$QUORVEL" -t "$tag" 2>>"$QUORVEL_LOG"

if [ "$show_bulletin" = 1 ]; then
    # The bulletin is code page 437 with ANSI colours, as BBS terminals
    # expect. Its last two lines are the trailer ("|PA" by default, a pause
    # code for BBS display routines, which cat would print as it is) and a
    # carriage return, so this script leaves them out and pauses itself.
    bulletin="$(dirname "$QUORVEL")/quorvel.ans"
    if [ -r "$bulletin" ]; then
        head -n -2 "$bulletin"
        printf '\033[0m\r\nPress Enter to continue: '
        read -r -t 60 _ || true
    fi
fi

exit "$door_status"
