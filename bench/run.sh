#!/usr/bin/env bash
# The benchmark, in one command: builds both programs in release mode in
# build/bench, then times them against cat/tail on generated workloads in
# build/bench/work (removed afterwards) and prints one table.
#
#   bash bench/run.sh            full size (1 GiB files, 10,000/20,000 small files)
#   bash bench/run.sh --small    every size shrunk, for CI: well under a minute
#
# Further options go to the driver: --runs N (default 5), --work DIR (e.g. a
# tmpfs directory, to compare file systems), --keep (leave the work dir).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S bench -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench/run.sh: the build failed" >&2
  exit 1
fi
"$build/morvbench" --snd "$build/morvsnd" --rcv "$build/morvrcv" --work "$build/work" "$@"
small=()
for a in "$@"; do [ "$a" = --small ] && small=(--small); done
"$build/dirscan" "${small[@]}" --work "$build/dirscan-work"
