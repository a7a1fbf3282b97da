#!/usr/bin/env bash
# The benchmark, in one command: builds both programs in release mode in
# build/bench, times them with hyperfine against the host's own tools on
# systems that bench/morvgen makes in build/bench/work (removed afterwards),
# counts their system calls with strace, measures their peak memory with
# /usr/bin/time, and prints the tables.
#
#   bash bench/run.sh [--small] [--runs N] [--only small-files]
#
# --small shrinks every size (about a minute, for CI); --runs N is the number
# of timed runs of each command (default 5), after one warm-up run;
# --only small-files measures only the many small files (both counts, both
# programs, their work-alikes and their system calls) and prints only their
# table. Every run gets a fresh copy of its system (hard links to the one
# morvgen made) and a sync first, and every run's result is checked: the
# packet file or the delivered files must carry the generated files' bytes.
# The system calls per file come from one more run of each command, untimed,
# under strace -c -f. A wrong result or a missing tool fails the script
# (strace only warns under --small); a figure that misses its goal does not.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

usage="usage: bash bench/run.sh [--small] [--runs N] [--only small-files]"
small=0 runs=5 only=all
while [ $# -gt 0 ]; do
  case "$1" in
    --small) small=1 ;;
    --runs) runs="${2:?--runs needs a number}"; shift ;;
    --only)
      [ "${2:-}" = small-files ] || { echo "$usage" >&2; exit 2; }
      only=small-files; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
for tool in cmake hyperfine python3 tar /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is missing" >&2; exit 1; }
done
# strace counts the system calls; CI's short run may go without them, where
# it is missing or may not trace (a sandbox that forbids ptrace).
counting=1
if ! strace -f -c -o /dev/null true 2>/dev/null; then
  [ $small = 1 ] || { echo "bench/run.sh: strace is missing or cannot trace" >&2; exit 1; }
  echo "bench/run.sh: strace is missing or cannot trace: no system calls are counted" >&2
  counting=0
fi
if [ $small = 1 ]; then
  big=$((8 << 20)) n1=500 n2=1000 h1=10000 h2=20000 np=20000 bigname="8 MiB"
else
  big=$((256 << 20)) n1=10000 n2=20000 h1=100000 h2=1000000 np=1000000 bigname="256 MiB"
fi

build="$PWD/build/bench"
log="$build/build.log"
mkdir -p "$build"
if ! { cmake -S bench -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j "$(nproc)" --target morvsnd morvrcv morvutil morvgen dirscan; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "bench/run.sh: the build failed" >&2
  exit 1
fi
export snd="$build/morvsnd" rcv="$build/morvrcv" util="$build/morvutil" w="$build/work"
gen="$build/morvgen"
times="$build/times" # hyperfine's reports, kept for a look at the spread
rm -rf "$w" "$times"
mkdir -p "$w" "$times"
trap 'rm -rf "$w"' EXIT

# ---- Checking a run's result ----------------------------------------------------

# Whether the packet file $1 holds $3 packets of type 27/59, each carrying
# the bytes of the file of its name in directory $2.
carried() {
  python3 - "$@" <<'PY'
import os, sys
packet, folder, want = sys.argv[1], sys.argv[2], int(sys.argv[3])
got = 0
with open(packet, 'rb') as f:
    while head := f.read(73):
        num = lambda at, n: int.from_bytes(head[at:at + n], 'little')
        if len(head) < 73 or num(8, 2) != 27 or num(10, 2) != 59 or num(18, 4) != num(37, 4) + 49:
            sys.exit(f'{packet}: packet {got + 1} has a bad header')
        name = head[24:37].split(b'\0')[0].decode('latin-1')
        with open(os.path.join(folder, name), 'rb') as g:
            if f.read(num(37, 4)) != g.read():
                sys.exit(f'{packet}: packet {got + 1} does not carry {folder}/{name}')
        got += 1
if got != want:
    sys.exit(f'{packet}: {got} packets, not {want}')
PY
}

# What a sender run in $run must have left: an empty spool and the packet
# file carrying the master copy's $1 files.
sent() {
  [ -z "$(ls -A "$run/spool")" ] || { echo "the spool was not emptied" >&2; return 1; }
  carried "$run/net1/p59.net" "$master/spool" "$1"
}

# What a receiver run (or the tar baseline, into $2) must have left: $1
# files in the inbound directory, those the packets carry.
received() {
  local dir="${2:-$run/inbound}"
  [ "$(ls -A "$dir" | wc -l)" = "$1" ] || { echo "$dir does not hold $1 files" >&2; return 1; }
  [ -n "${2:-}" ] || [ ! -e "$run/net1/temp59.net" ] || { echo "the packet file is still there" >&2; return 1; }
  carried "$master/net1/temp59.net" "$dir" "$1"
}

# Whether $w/out/OUT holds the bytes of the files that the master's
# files.list names, in that order.
catted() {
  [ -f "$master.sum" ] || (cd "$master" && cat $(<files.list) | md5sum >"$master.sum")
  [ "$(md5sum <"$w/out/OUT")" = "$(<"$master.sum")" ] ||
    { echo "$w/out/OUT does not hold the spool files' bytes" >&2; return 1; }
}

# ---- Before every run --------------------------------------------------------------

# settle checks the previous run's result with the check that `fresh` left
# for it; fresh CHECK... then makes the next run's systems, $run, a copy of
# $master made of hard links, and an empty $w/out, and syncs. The state is
# in files: every prepare step is a new shell.
settle() {
  local check
  [ -f "$w/expect" ] || return 0
  check=$(<"$w/expect")
  rm "$w/expect"
  if ! $check 2>"$w/why"; then
    echo "bench/run.sh: a run's result is wrong ($check): $(<"$w/why")" | tee "$w/wrong" >&2
    return 1
  fi
}
fresh() {
  settle || return 1
  rm -rf "$run" "$w/out"
  cp -al "$master" "$run"
  mkdir "$w/out"
  echo "$*" >"$w/expect"
  sync
}
export -f carried sent received catted settle fresh

# ---- Measuring -------------------------------------------------------------------

# race NAME MASTER (COMMAND PREPARE)...: times the commands with hyperfine,
# every run after its PREPARE, into $times/NAME.json, and checks the last
# run.
race() {
  local name="$1" args=()
  export master="$2" run="$w/run"
  shift 2
  while [ $# -gt 0 ]; do args+=(--prepare "$2" "$1"); shift 2; done
  echo "timing: $name" >&2
  hyperfine --shell bash --style none --runs "$runs" --warmup 1 \
    --export-json "$times/$name.json" "${args[@]}" >"$times/$name.txt" 2>&1 ||
    { cat "$times/$name.txt" "$w/wrong" >&2 2>/dev/null; echo "bench/run.sh: $name failed" >&2; exit 1; }
  settle || exit 1
}
# peak MASTER CHECK PROGRAM ARGS...: the peak resident memory (KiB) and the
# elapsed time (s) of one run of PROGRAM in a fresh copy of MASTER, whose
# result CHECK checks.
peak() {
  export master="$1" run="$w/run"
  echo "memory: $(basename "$1")" >&2
  fresh $2
  (cd "$run" && /usr/bin/time -f '%M %e' -o "$w/rss" "${@:3}" >/dev/null 2>&1) ||
    { echo "bench/run.sh: $3 failed in a copy of $1" >&2; exit 1; }
  settle || exit 1
  cat "$w/rss"
}
# calls NAME MASTER CHECK COMMAND: the system calls of one untimed run of
# COMMAND, as hyperfine runs it (its shell included), in a fresh copy of
# MASTER whose result CHECK checks, counted by strace -c -f: strace's
# summary goes to $times/NAME.strace, its total to $times/NAME.calls.
calls() {
  export master="$2" run="$w/run"
  echo "system calls: $1" >&2
  fresh $3
  strace -f -c -U calls,name -o "$times/$1.strace" bash -c "$4" >/dev/null 2>&1 ||
    { echo "bench/run.sh: $1 failed under strace" >&2; exit 1; }
  settle || exit 1
  awk '$2 == "total" { print $1 }' "$times/$1.strace" >"$times/$1.calls"
  [ -s "$times/$1.calls" ] || { echo "bench/run.sh: no total in $times/$1.strace" >&2; exit 1; }
}

# ---- The figures -------------------------------------------------------------------

send='cd "$run" && "$snd"'
receive='cd "$run" && "$rcv" net1/temp59.net .0'
# The durable work-alikes of many small files, and the same without their sync.
send_alike='cd "$run" && cat $(<files.list) >>"$w/out/OUT" && rm -f spool/* && sync "$w/out/OUT"'
send_plain='cd "$run" && cat $(<files.list) >>"$w/out/OUT" && rm -f spool/*'
receive_alike='tar -xf "$master/payload.tar" -C "$w/out" && sync -f "$w/out"'
receive_plain='tar -xf "$master/payload.tar" -C "$w/out"'

# One large file, each way.
large_files() {
  "$gen" sender "$w/snd-big" --files 1 --size "$big"
  "$gen" receiver "$w/rcv-big" --files 1 --size "$big"
  race snd-big "$w/snd-big" \
    "$send" 'fresh sent 1' \
    'cat "$master/spool/F0000001.DAT" >>"$w/out/OUT" && sync "$w/out/OUT"' 'fresh catted' \
    'cat "$master/spool/F0000001.DAT" >>"$w/out/OUT"' 'fresh catted'
  race rcv-big "$w/rcv-big" \
    "$receive" 'fresh received 1' \
    'tail -c +74 "$master/net1/temp59.net" >"$w/out/F0000001.DAT" && sync "$w/out/F0000001.DAT"' \
    "fresh received 1 $w/out" \
    'tail -c +74 "$master/net1/temp59.net" >"$w/out/F0000001.DAT"' "fresh received 1 $w/out"
  rm -rf "$w"/snd-* "$w"/rcv-*
}

# $n1 and $n2 files of 1 KiB, each way: timed beside the work-alikes (and,
# at $n1, the plain ones), then the system calls of each.
small_files() {
  local n plain
  for n in "$n1" "$n2"; do
    "$gen" sender "$w/snd-$n" --files "$n" --size 1024
    "$gen" receiver "$w/rcv-$n" --files "$n" --size 1024 --tar
    plain=()
    [ "$n" = "$n1" ] && plain=("$send_plain" 'fresh catted')
    race "snd-$n" "$w/snd-$n" "$send" "fresh sent $n" "$send_alike" 'fresh catted' "${plain[@]}"
    plain=()
    [ "$n" = "$n1" ] && plain=("$receive_plain" "fresh received $n $w/out")
    race "rcv-$n" "$w/rcv-$n" "$receive" "fresh received $n" \
      "$receive_alike" "fresh received $n $w/out" "${plain[@]}"
    if [ $counting = 1 ]; then
      calls "snd-$n-program" "$w/snd-$n" "sent $n" "$send"
      calls "snd-$n-alike" "$w/snd-$n" catted "$send_alike"
      calls "rcv-$n-program" "$w/rcv-$n" "received $n" "$receive"
      calls "rcv-$n-alike" "$w/rcv-$n" "received $n $w/out" "$receive_alike"
    fi
    rm -rf "$w/snd-$n" "$w/rcv-$n" "$w/run"
  done
}

# Peak memory over many headers and over many packets.
memory() {
  local n out rss secs
  rss_snd=() secs_snd=()
  for n in "$h1" "$h2"; do
    "$gen" headers "$w/hdr-$n" --files "$n"
    out=$(peak "$w/hdr-$n" "sent $n" "$snd")
    read -r rss secs <<<"$out"
    rss_snd+=("$rss") secs_snd+=("$secs")
    rm -rf "$w/hdr-$n" "$w/run"
  done
  "$gen" receiver "$w/pkt-$np" --files "$np" --size 16
  out=$(peak "$w/pkt-$np" "received $np" "$rcv" net1/temp59.net .0)
  read -r rss_rcv secs_rcv <<<"$out"
  rm -rf "$w/pkt-$np" "$w/run"
  rss_true=$(/usr/bin/time -f %M true 2>&1)
}

# A packet, N empty packets and a 30-byte tail of garbage, alone (walked by
# morvutil dump) and as the payload of one packet whose size and length
# disagree (set aside whole by the receiver): the walk after damage must
# cost no more than the file's size.
damaged() {
  python3 - "$@" <<'PY'
import struct, sys
out, n, inner = sys.argv[1], int(sys.argv[2]), sys.argv[3] == 'inner'
head = lambda length: struct.pack('<7HIIH', 1, 1, 2, 1, 27, 59, 0, 0, length, 0)
record = lambda fn, size: fn.ljust(13, b'\0') + struct.pack('<i', size) + bytes(32)
packet = lambda fn, data: head(len(data) + 49) + record(fn, len(data)) + data
body = packet(b'J.DAT', b'jjjj') + packet(b'E.DAT', b'') * n + b'T' * 30
if inner:
    body = head(len(body) + 56) + record(b'OUTER.DAT', len(body) + 10) + body
with open(out, 'wb') as f:
    f.write(body)
PY
}
# The walks after damage, at two sizes.
after_damage() {
  local n start
  walk_secs=()
  walk_n=$((np < 200000 ? 200000 : np))
  for n in "$walk_n" "$((2 * walk_n))"; do
    damaged "$w/plain.net" "$n" plain
    start=$(date +%s%N)
    "$util" dump "$w/plain.net" >/dev/null 2>&1 || [ $? = 1 ] ||
      { echo "bench/run.sh: morvutil dump failed" >&2; exit 1; }
    walk_secs+=("$(( $(date +%s%N) - start ))e-9")
    rm -f "$w/plain.net"
    mkdir -p "$w/dmg/data" "$w/dmg/in" "$w/dmg/net"
    printf 'in/\nspool/\nnet/\n' >"$w/dmg/morvsnd.cfg"
    python3 -c 'import sys; sys.stdout.buffer.write(b"\0WWIVnet".ljust(100, b"\0"))' >"$w/dmg/data/networks.dat"
    damaged "$w/dmg/net/temp59.net" "$n" inner
    sync
    start=$(date +%s%N)
    (cd "$w/dmg" && "$rcv" net/temp59.net .0 >/dev/null 2>&1) || [ $? = 251 ] ||
      { echo "bench/run.sh: morvrcv failed on the damaged file" >&2; exit 1; }
    walk_secs+=("$(( $(date +%s%N) - start ))e-9")
    [ -z "$(ls -A "$w/dmg/in")" ] || { echo "bench/run.sh: morvrcv delivered from inside a damaged packet" >&2; exit 1; }
    rm -rf "$w/dmg"
  done
}

if [ $only = all ]; then
  large_files
fi
small_files
if [ $only = all ]; then
  memory
  after_damage
fi

# ---- The tables ------------------------------------------------------------------

fs=$(findmnt -n -o FSTYPE -T "$w" 2>/dev/null || stat -f -c %T "$w")
echo "$(nproc) CPUs, $(uname -sr), $fs file system under build/bench/work, $(date +%F)"
echo
# The large file, memory and damage figures with their goals.
if [ $only = all ]; then
  python3 - "$times" "$small" "$runs" "$bigname" "$h1" "$h2" "$np" \
    "${rss_snd[0]}" "${rss_snd[1]}" "$rss_rcv" "$rss_true" \
    "${secs_snd[0]}" "${secs_snd[1]}" "$secs_rcv" "${walk_secs[@]}" "$walk_n" <<'PY'
import json, sys
times, small, runs, bigname = sys.argv[1], sys.argv[2] == '1', sys.argv[3], sys.argv[4]
h1, h2, np, rs1, rs2, rr, rt = map(int, sys.argv[5:12])
ts1, ts2, tr = map(float, sys.argv[12:15])
d1, r1, d2, r2 = map(float, sys.argv[15:19])
nw = int(sys.argv[19])
med = lambda name: [r['median'] for r in json.load(open(f"{times}/{name}.json"))['results']]
t = lambda s: f'{s:.3f} s' if s >= 1 else f'{s * 1e3:.1f} ms'
verdict = lambda ok: 'met' if ok else 'not met'
print(f'{"Small sizes (--small): " if small else ""}medians of {runs} runs; '
      'ratio = program / baseline; the durable baselines end with a sync of what they wrote.\n')
print('| work | program | durable baseline | ratio | plain baseline | ratio | goal |')
print('|---|---|---|---|---|---|---|')
for label, name, durable, plain in [
        (f'sender, one {bigname} file', 'snd-big', '`cat FILE >> OUT; sync OUT`', '`cat`'),
        (f'receiver, one {bigname} payload', 'rcv-big', '`tail -c +74 PACKET > OUT; sync OUT`', '`tail`')]:
    p, d, q = med(name)
    print(f'| {label} | {t(p)} | {durable} {t(d)} | {p / d:.2f} | {plain} {t(q)} | {p / q:.2f} | '
          f'≤ 1.0: {verdict(p / d <= 1.0)} |')
print(f'| peak memory, {h1:,} / {h2:,} headers | sender {rs1} / {rs2} KiB, '
      f'in {t(ts1)} / {t(ts2)} | | | | | < 4 MiB at {h2:,}: {verdict(rs2 < 4096)} |')
print(f'| peak memory, {np:,} packets | receiver {rr} KiB, in {t(tr)} | | | | | '
      f'< 4 MiB: {verdict(rr < 4096)} |')
for label, a, b in [('dump', d1, d2), ('receiver, set aside whole', r1, r2)]:
    g = b / a if a > 0 else 0.0
    print(f'| after damage, {nw:,} / {2 * nw:,} packets: {label} | {t(a)} / {t(b)} | | | | | '
          f'growth ≤ 2.2: {verdict(a == 0 or g <= 2.2)} ({g:.2f}) |')
print(f'\nPeak memory: maximum resident set of one run, from /usr/bin/time -f %M, '
      f'which measures {rt} KiB for `true`; the time is that run\'s, from %e.\n')
PY
fi

# Many small files: each program beside its work-alike, their growth and
# their system calls per file, with the goals.
python3 - "$times" "$small" "$runs" "$n1" "$n2" "$counting" <<'PY'
import json, sys
times, small, runs = sys.argv[1], sys.argv[2] == '1', sys.argv[3]
n1, n2 = int(sys.argv[4]), int(sys.argv[5])
counting = sys.argv[6] == '1'
med = lambda name: [r['median'] for r in json.load(open(f"{times}/{name}.json"))['results']]
t = lambda s: f'{s:.3f} s' if s >= 1 else f'{s * 1e3:.1f} ms'
verdict = lambda ok: 'met' if ok else 'not met'
per_file = lambda name, n: int(open(f'{times}/{name}.calls').read()) / n if counting else None
calls = lambda c: f'{c:.1f}' if c is not None else '—'
grown = lambda a, b: f'{b / a:.3f}' if a is not None else '—'
print(f'{"Small sizes (--small): " if small else ""}many files of 1 KiB, each program beside its '
      f'durable work-alike in the same run (medians of {runs} runs); ratio = program / work-alike; '
      'calls per file: the system calls of one more, untimed, run of the command (its shell '
      'included), from strace -c -f, over the files.\n')
print('| work | files | program | work-alike | ratio | no `sync` (ratio) | '
      'calls per file: program | work-alike | goal |')
print('|---|---|---|---|---|---|---|---|---|')
for who, key in [('sender', 'snd'), ('receiver', 'rcv')]:
    timed, counted = {}, {}
    for n in (n1, n2):
        timed[n] = med(f'{key}-{n}')
        counted[n] = [per_file(f'{key}-{n}-{side}', n) for side in ('program', 'alike')]
        p, d = timed[n][:2]
        plain = f'{t(timed[n][2])} ({p / timed[n][2]:.2f})' if len(timed[n]) > 2 else ''
        print(f'| {who} | {n:,} | {t(p)} | {t(d)} | {p / d:.2f} | {plain} | '
              f'{calls(counted[n][0])} | {calls(counted[n][1])} | ≤ 1.0: {verdict(p / d <= 1.0)} |')
    gp, gd = (timed[n2][i] / timed[n1][i] for i in (0, 1))
    print(f'| {who}, growth | {n2:,} / {n1:,} | {gp:.3f} | {gd:.3f} | {gp / gd:.2f} | | '
          f'{grown(counted[n1][0], counted[n2][0])} | {grown(counted[n1][1], counted[n2][1])} | '
          f'within 5% of the work-alike\'s, ≤ {1.05 * gd:.3f}: {verdict(gp <= 1.05 * gd)} |')
print('\nWork-alikes: the sender\'s, `cat` of the files `>> OUT`, `rm` of the spool, `sync OUT`; '
      'the receiver\'s, `tar -xf` of the files, `sync -f` of the directory. "no `sync`": the same '
      f'without the sync, at {n1:,} only, for information. A growth row\'s calls per file are '
      f'those at {n2:,} over those at {n1:,}.')
if not counting:
    print('\nstrace is missing or cannot trace: no system calls were counted.')
PY
if [ $only = all ]; then
  echo
  small_arg=()
  [ $small = 1 ] && small_arg=(--small)
  "$build/dirscan" "${small_arg[@]}" --work "$w/dirscan"
fi
