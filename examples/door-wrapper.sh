#!/bin/sh
# door-wrapper.sh: run a door, count its use with quorvel together with who
# played it and for how long, and optionally show the caller the ANSI
# bulletin afterwards.
#
# Usage: door-wrapper.sh [-b] [-n NODE] [-u DROPFILE] TAG DOOR-COMMAND [ARGUMENT...]
#
#   -b           after the door (and the count), show the ANSI bulletin and
#                wait up to QUORVEL_WAIT seconds (60) for Enter
#   -n NODE      the caller's node, for the log lines
#   -u DROPFILE  the drop file the BBS wrote for the door (DOOR.SYS,
#                DOOR32.SYS, DORINFOn.DEF or CHAIN.TXT): quorvel records the
#                caller's node, user number and name from it
#   TAG          the door's tag as set in the quorvel editor (matched exactly)
#
# Put this in your BBS's door menu in place of the door command itself and
# keep the door's own arguments (node number, drop file) after it:
#   /opt/quorvel/share/doc/quorvel/examples/door-wrapper.sh -b -n 1 -u /bbs/node1/DOOR.SYS \
#       MINES /srv/doors/mines/start 1 /bbs/node1/DOOR.SYS
#
# The time in the door is measured here, in whole seconds, and given to
# quorvel with -d; the row in its play history gets it.
#
# Settings, from the environment:
#   QUORVEL       the executable by its full path; quorvel keeps its files
#                 beside the executable, so never call it by a bare name
#   QUORVEL_OPTS  options added to every quorvel run, read as shell words:
#                 blanks part them, '...' and "..." quote, \ escapes the next
#                 character; nothing in them is expanded or run (no $, no
#                 `...`, no *), for example QUORVEL_OPTS='-p "" -j /srv/www/doors.json'
#   QUORVEL_LOG   where quorvel's messages (standard error) go, each line
#                 after the time (ISO 8601, UTC), the node and the tag
#   QUORVEL_WAIT  how long -b waits for Enter, in seconds
# A board may start doors with no environment at all; this script then
# finds its tools on a PATH of its own.
#
# A caller who hangs up inside the door is counted too, with the time up to
# then. The board then sends this script SIGHUP or SIGTERM (and the
# terminal goes away); the door and every process it started get SIGHUP,
# SIGTERM after GRACE seconds and SIGKILL after as many more, and quorvel
# runs away from the terminal, with -q where it knows it. SIGINT and SIGQUIT
# (Ctrl-C in a door that leaves them on) end the door the same way, with
# SIGTERM, and the caller is counted and sees the bulletin as usual. The
# door runs in a session and process group of its own (setsid), so that
# ending it can never reach the board that started this script, which may
# share the script's group (system()); it keeps the caller's terminal as
# its standard input, output and error, but not as its controlling
# terminal.
#
# A quorvel that cannot be run (a wrong QUORVEL) is told on standard error,
# in the log and to syslog (logger), never lost in silence. Several nodes
# may run this script at the same moment: quorvel locks its files for each
# change.
#
# The door's exit status is this script's exit status, so the BBS sees the
# door's result, not quorvel's. Only POSIX shell features are used, and
# date +%s, which GNU, BSD and BusyBox date all know.

PATH=${PATH:-/usr/local/bin:/usr/bin:/bin}
export PATH

QUORVEL=${QUORVEL:-/opt/quorvel/quorvel}
QUORVEL_LOG=${QUORVEL_LOG:-/dev/null}
QUORVEL_WAIT=${QUORVEL_WAIT:-60}
GRACE=5
me=${0##*/}

usage() {
    echo "usage: $0 [-b] [-n NODE] [-u DROPFILE] TAG DOOR-COMMAND [ARGUMENT...]" >&2
    exit 64
}

is_number() {
    case $1 in
    '' | *[!0-9]*) return 1 ;;
    esac
}

show_bulletin=0
node=
dropfile=
while getopts bn:u: option; do
    case $option in
    b) show_bulletin=1 ;;
    n) node=$OPTARG ;;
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

# A board may start doors with a standard file closed: /dev/null stands in
# for it, so that the redirections below cannot fail.
(: <&0) 2>/dev/null || exec </dev/null
(: >&1) 2>/dev/null || exec >/dev/null
(: >&2) 2>/dev/null || exec 2>/dev/null

# A log that cannot be opened (its directory gone, no permission) costs
# quorvel's messages, never the count: the shell would not run quorvel.
if ! (: >>"$QUORVEL_LOG") 2>/dev/null; then
    QUORVEL_LOG=/dev/null
fi

# What every log line begins with: the time, the node and the tag.
stamp() {
    printf '%s node %s %s:' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "${node:--}" "$tag"
}

# Tells a problem of this script's own on standard error, in the log and to
# syslog: whoever looks in any of them learns of it.
tell() {
    printf '%s: %s\n' "$me" "$1" >&2
    printf '%s %s: %s\n' "$(stamp)" "$me" "$1" >>"$QUORVEL_LOG"
    logger -t "$me" -p user.err -- "node ${node:--} $tag: $1" 2>/dev/null
}

# The door runs on the caller's terminal, as it would without this script,
# but as a background job that the script waits for: a trapped signal ends
# that wait at once, where it would wait for a door in the foreground to end
# first. A background job's standard input would be /dev/null; fd 7 hands
# it the terminal.
interrupted=
trap 'interrupted=HUP' HUP
trap 'interrupted=TERM' TERM
trap 'interrupted=INT' INT
trap 'interrupted=QUIT' QUIT
started=$(date +%s)
exec 7<&0
if command -v setsid >/dev/null 2>&1; then
    # A background job is in the script's own group and no group leader,
    # so setsid makes the door a session and a group of its own without a
    # fork: its process ID is the door's, and the group's.
    setsid "$@" <&7 7<&- &
    door=$!
    door_group=-$door
else
    "$@" <&7 7<&- &
    door=$!
    door_group=$door
fi
exec 7<&-
door_status=0
if [ -z "$interrupted" ]; then
    wait "$door"
    door_status=$?
fi
ended=$(date +%s)

# Ends the door after a signal: SIGHUP for a caller who hung up (SIGTERM
# otherwise), SIGTERM after GRACE seconds and SIGKILL after as many more,
# then the door is reaped and whatever it started that is still in its
# group is ended too.
door_end() {
    kill "-$1" "$door_group" 2>/dev/null
    (
        sleep "$GRACE"
        kill -TERM "$door_group"
        sleep "$GRACE"
        kill -KILL "$door_group"
    ) </dev/null >/dev/null 2>&1 &
    escalation=$!
    # Another signal may end a wait early: wait until the door is gone.
    while :; do
        wait "$door"
        status=$?
        if [ "$status" -ne 127 ]; then
            door_status=$status
        fi
        if ! kill -0 "$door" 2>/dev/null; then
            break
        fi
    done
    kill "$escalation" 2>/dev/null
    if kill -TERM "$door_group" 2>/dev/null; then
        sleep 1
        kill -KILL "$door_group" 2>/dev/null
    fi
}

hung_up=0
case $interrupted in
HUP | TERM)
    hung_up=1
    door_end HUP
    # The caller's terminal is gone: nothing is written to it or read from it.
    exec </dev/null >/dev/null
    ;;
INT | QUIT)
    door_end TERM
    ;;
esac

# quorvel's arguments from here on: QUORVEL_OPTS as shell words, read one
# character at a time, so that nothing in them is expanded or run.
set --
tab=$(printf '\t')
nl='
'
rest=$QUORVEL_OPTS
word=
in_word=0
opts_bad=
while [ -n "$rest" ]; do
    c=${rest%"${rest#?}"}
    rest=${rest#?}
    case $c in
    ' ' | "$tab" | "$nl")
        if [ "$in_word" = 1 ]; then
            set -- "$@" "$word"
            word=
            in_word=0
        fi
        ;;
    \')
        in_word=1
        case $rest in
        *\'*) ;;
        *)
            opts_bad="an unterminated ' quote"
            break
            ;;
        esac
        word=$word${rest%%\'*}
        rest=${rest#*\'}
        ;;
    \")
        in_word=1
        closed=0
        while [ -n "$rest" ]; do
            c=${rest%"${rest#?}"}
            rest=${rest#?}
            case $c in
            \")
                closed=1
                break
                ;;
            \\)
                # Inside double quotes \ escapes only " \ $ ` and a line end.
                next=${rest%"${rest#?}"}
                case $next in
                \" | \\ | \$ | \`)
                    word=$word$next
                    rest=${rest#?}
                    ;;
                "$nl") rest=${rest#?} ;;
                *) word=$word$c ;;
                esac
                ;;
            *) word=$word$c ;;
            esac
        done
        if [ "$closed" = 0 ]; then
            opts_bad='an unterminated " quote'
            break
        fi
        ;;
    \\)
        in_word=1
        if [ -z "$rest" ]; then
            opts_bad='a \ at its end'
            break
        fi
        c=${rest%"${rest#?}"}
        rest=${rest#?}
        if [ "$c" != "$nl" ]; then
            word=$word$c
        fi
        ;;
    *)
        in_word=1
        word=$word$c
        ;;
    esac
done
if [ -n "$opts_bad" ]; then
    set --
    tell "QUORVEL_OPTS has $opts_bad; quorvel runs without them"
elif [ "$in_word" = 1 ]; then
    set -- "$@" "$word"
fi

# After a hang-up quorvel writes nothing where the caller was: -q, where the
# quorvel run knows it (its --help lists it).
if [ "$hung_up" = 1 ] &&
    [ -n "$("$QUORVEL" --help 2>/dev/null </dev/null | sed -n '/^[[:space:]]*-q[[:space:]]/p')" ]; then
    set -- "$@" -q
fi

# Count the use. Without -q quorvel clears the screen and shows its banner
# on the caller's terminal; it waits for no key unless a file cannot be
# written.
set -- "$@" -t "$tag"
if [ -n "$dropfile" ]; then
    set -- "$@" -u "$dropfile"
fi
# Without a clock, or with one set back during the door, the time stays
# unknown.
if is_number "$started" && is_number "$ended" && [ "$ended" -ge "$started" ]; then
    set -- "$@" -d $((ended - started))
fi

# Each line of quorvel's standard error goes to the log after the time,
# the node and the tag.
log_lines() {
    prefix=$(stamp)
    while IFS= read -r line || [ -n "$line" ]; do
        printf '%s %s\n' "$prefix" "$line"
    done
}

# Runs quorvel with its standard output on fd 8 (the caller's terminal),
# its standard error through log_lines into the log, and its exit status
# written to fd 9.
quorvel_run() {
    {
        {
            "$QUORVEL" "$@" 2>&1 >&8 8>&- 9>&-
            echo "$?" >&9
        } | log_lines >>"$QUORVEL_LOG"
    } 9>&1
}

# While quorvel counts, a hang-up, or Ctrl-C, must not end it half-way: the
# terminal's signals reach this script's whole group, quorvel too, and
# quorvel keeps a signal ignored as it finds it.
trap '' HUP INT QUIT
if [ ! -f "$QUORVEL" ] || [ ! -x "$QUORVEL" ]; then
    tell "cannot run $QUORVEL: no executable file there (set QUORVEL to quorvel's full path); the use was not counted"
else
    exec 8>&1
    quorvel_status=$(quorvel_run "$@")
    exec 8>&-
    case $quorvel_status in
    126 | 127) tell "cannot run $QUORVEL (status $quorvel_status); the use was not counted" ;;
    '') tell "$QUORVEL gave no exit status; the use may not have been counted" ;;
    *)
        if [ "$quorvel_status" -gt 128 ]; then
            tell "$QUORVEL was ended by signal $((quorvel_status - 128)); the use may not have been counted"
        fi
        ;;
    esac
fi

trap 'interrupted=HUP' HUP
trap 'interrupted=INT' INT
trap 'interrupted=QUIT' QUIT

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
    # SIGKILL, because a child forked a moment ago may still run this
    # script's trap for SIGTERM until it has become sleep: a SIGTERM that
    # lands then is taken by the trap and lost, and the wait would last
    # QUORVEL_WAIT seconds after an Enter.
    (
        IFS= read -r _ <&3
        kill -KILL "$timer" 2>/dev/null
    ) >/dev/null 2>&1 &
    reader=$!
    # Each is reaped with its report of the signal that ended it kept off
    # the caller's screen. A hang-up ends the wait for the timer early.
    wait "$timer" 2>/dev/null
    kill -KILL "$timer" "$reader" 2>/dev/null
    wait "$reader" 2>/dev/null
    exec 3<&-
}

if [ "$show_bulletin" = 1 ] && [ "$hung_up" = 0 ]; then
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
