#!/usr/bin/env bash
# Runs one Windows program of the build under Wine, for ctest:
#   bash cmake/wine-run.sh WINE PROGRAM.exe ARGS...
# Under load Wine now and then fails to start a program at all: a nonzero
# status within milliseconds and not a byte of output. Such a start is
# tried again, twice at most. A program that ran keeps its status: every
# test program prints before it tests anything, so a failing test is never
# run again.
wine=$1
shift
out=$(mktemp) && err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2 3; do
  "$wine" "$@" >"$out" 2>"$err"
  status=$?
  if [ "$status" = 0 ] || [ -s "$out" ] || [ -s "$err" ]; then
    cat "$out"
    cat "$err" >&2
    exit "$status"
  fi
  echo "wine-run: $1 did not start (status $status, no output); attempt $attempt" >&2
done
exit "$status"
