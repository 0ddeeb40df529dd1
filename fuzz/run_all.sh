#!/usr/bin/env bash
# Runs every fuzz target built in the given build directory for a bounded
# time, starting from its seed corpus in fuzz/corpus/<target>/.
# Usage: fuzz/run_all.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
seconds="${2:-60}"
status=0
# The store, run and drop-file targets work in scratch directories under
# TMPDIR, and the store syncs every rewrite of the entry file: on a memory
# file system those syncs cost nothing, which triples the executions per
# second.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
    export TMPDIR=/dev/shm
fi
# Each target gets a TMPDIR of its own, which must be empty again when it
# ends: a target that leaves its scratch directory behind fails.
tmp_root="${TMPDIR:-/tmp}"
for target in "$build"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name="$(basename "$target")"
    work="$(mktemp -d)"
    scratch="$(mktemp -d "$tmp_root/$name.tmp.XXXXXX")"
    seeds="$here/corpus/$name"
    [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
    echo "-- $name for ${seconds}s"
    if ! TMPDIR="$scratch" "$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$build/fuzz/$name-" "$work" 2>"$build/fuzz/$name.log"; then
        tail -50 "$build/fuzz/$name.log"
        status=1
    fi
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" \
        "$build/fuzz/$name.log" || true
    grep -E "cov: [0-9]+" "$build/fuzz/$name.log" | tail -1 || true
    rm -rf "$work"
    if [ -n "$(ls -A "$scratch")" ]; then
        echo "$name left files behind in its TMPDIR:" && ls -A "$scratch"
        status=1
    fi
    rm -rf "$scratch"
done
exit $status
