#!/usr/bin/env bash
# The main job on the bundled example.
#
# System A's league game has queued LEAGUE.DAT for system 20 of network 1.
# A's network 1 is not connected, so morvsnd routes the file through the alias
# 2/7 that A's alias.net lists (network 2 is connected: net2/ holds
# callout.net). The packet file that morvsnd writes is handed to system B as
# the network software would, and morvrcv unpacks it into B's inbound dir.
# B only receives: its morvsnd.cfg holds line 1 alone.
#
#   bash example/run.sh [DIR]
#
# DIR is a scratch folder to set both systems up in (created when missing; it
# must not hold A/ or B/ yet); without it a new one comes from mktemp -d. The
# folder is left in place for a look. Brings build/ci/morvsnd,
# build/ci/morvrcv and build/ci/morvutil up to date first, showing what the
# build prints only when it fails; with MORV_BIN=DIR it takes the programs in DIR instead and builds
# nothing (MORV_BIN=/usr/bin once the package is installed). Exits 0 only
# when the file arrived intact and both setups are sound.
set -euo pipefail
export LC_ALL=C

ex="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$ex")"
# MORV_BIN names a directory that holds the programs already (the tests'
# build, or /usr/bin once installed): then nothing is built.
# A relative DIR is taken from where run.sh was started, as a sysop means it.
bin="${MORV_BIN:-$root/build/ci}"
if [ -d "$bin" ]; then bin="$(cd "$bin" && pwd)"; fi
snd="$bin/morvsnd"
rcv="$bin/morvrcv"
util="$bin/morvutil"

say() { printf '\n=== %s\n' "$*"; }
die() { printf 'run.sh: %s\n' "$*" >&2; exit 1; }

# ---- Scratch folder ---------------------------------------------------------------

if [ $# -ge 1 ]; then
    work="$1"
    mkdir -p "$work"
    work="$(cd "$work" && pwd)"
    if [ -e "$work/A" ] || [ -e "$work/B" ]; then die "$work already holds A or B"; fi
else
    work="$(mktemp -d "${TMPDIR:-/tmp}/morv-example.XXXXXX")"
fi
A="$work/A"
B="$work/B"

# ---- Build --------------------------------------------------------------------

if [ -n "${MORV_BIN:-}" ]; then
    for exe in "$snd" "$rcv" "$util"; do [ -x "$exe" ] || die "$exe is missing"; done
else
    # The build is run every time: it does nothing when the programs are up to
    # date. What it prints is shown only when it fails.
    build_log="$(mktemp "${TMPDIR:-/tmp}/morv-build.XXXXXX")"
    if (cd "$root" && { [ -f build/ci/CMakeCache.txt ] || cmake --preset ci; } &&
            cmake --build --preset ci --target morvsnd morvrcv morvutil) >"$build_log" 2>&1; then
        rm -f "$build_log"
        echo "built build/ci/morvsnd, build/ci/morvrcv and build/ci/morvutil"
    else
        status=$?
        cat "$build_log" >&2
        rm -f "$build_log"
        die "the build failed (status $status)"
    fi
fi

# ---- Generated binary files ---------------------------------------------------------

# Writes the low 16 bits of $1, least significant byte first.
le16() {
    local v=$(($1 & 0xFFFF))
    printf '%b' "$(printf '\\x%02x\\x%02x' $((v & 0xFF)) $((v >> 8)))"
}

# Writes the text $1 padded with NUL bytes to $2 bytes; it must leave room
# for at least one NUL.
text_field() {
    [ ${#1} -lt "$2" ] || die "\"$1\" does not fit a $2-byte field"
    printf '%s' "$1"
    head -c $(($2 - ${#1})) /dev/zero
}

# The 190-byte stored-message header described by the key = value lines of $1.
make_msg() {
    local layout=(fromUserName:36:text toUserName:36:text subject:72:text dateTime:20:text
                  timesRead:2:int destNode:2:int orgNode:2:int cost:2:int orgNet:2:int
                  destNet:2:int destZone:2:int orgZone:2:int destPoint:2:int orgPoint:2:int
                  replyTo:2:int Attribute:2:int nextReply:2:int)
    local -A value=()
    local line key val field name size type
    while IFS= read -r line; do
        line="${line%%#*}"
        [[ "$line" =~ ^[[:space:]]*$ ]] && continue
        [[ "$line" =~ ^[[:space:]]*([A-Za-z]+)[[:space:]]*=[[:space:]]*(.*[^[:space:]])[[:space:]]*$ ]] ||
            die "$1: cannot read: $line"
        key="${BASH_REMATCH[1]}" val="${BASH_REMATCH[2]}"
        [[ " ${layout[*]} " == *" $key:"* ]] || die "$1: no field $key"
        value[$key]="$val"
    done <"$1"
    for field in "${layout[@]}"; do
        IFS=: read -r name size type <<<"$field"
        val="${value[$name]-}"
        if [ "$type" = text ]; then
            text_field "$val" "$size"
        else
            le16 "${val:-0}"
        fi
    done
}

# data/networks.dat of system $2: one 100-byte record per "$2 name sysnum dir"
# line of $1.
make_networks() {
    local sys name sysnum dir
    while read -r sys name sysnum dir; do
        [ "$sys" = "$2" ] || continue
        printf '\0'                # type
        text_field "$name" 16      # name
        text_field "$dir" 69       # dir
        le16 "$sysnum"             # sysnum
        head -c 12 /dev/zero       # con, ncn, num_con, num_ncn
    done <"$1"
}

# Creates every directory that the lines of a system's morvsnd.cfg name.
make_dirs() {
    local dir
    while IFS= read -r dir; do
        dir="${dir%$'\r'}"
        if [ -n "$dir" ]; then mkdir -p "$1/$dir"; fi
    done <"$1/morvsnd.cfg"
}

# A run log with its line ends shown: \r\n where a line ends with CR LF.
show_log() {
    awk '{ if (sub(/\r$/, "")) print "    " $0 "\\r\\n"; else print "    " $0 "   <- no CR" }' "$1"
}

# The number of $2 bytes (2 or 4) at offset $3 of the file $1, little-endian;
# $4 is u for unsigned, d for signed.
num() {
    od -An -v --endian=little -t "${4:-u}$2" -j "$3" -N "$2" "$1" | tr -d ' '
}

# The first packet's two records, read back from the packet file $1.
show_records() {
    local p="$1"
    printf '    net_header_rec: tosys=%s touser=%s fromsys=%s fromuser=%s main_type=%s minor_type=%s\n' \
        "$(num "$p" 2 0)" "$(num "$p" 2 2)" "$(num "$p" 2 4)" "$(num "$p" 2 6)" \
        "$(num "$p" 2 8)" "$(num "$p" 2 10)"
    printf '                    list_len=%s daten=%s length=%s method=%s\n' \
        "$(num "$p" 2 12)" "$(num "$p" 4 14)" "$(num "$p" 4 18)" "$(num "$p" 2 22)"
    printf '    morvpkt:        fn=%s size=%s\n' \
        "$(head -c 37 "$p" | tail -c 13 | tr -d '\0')" "$(num "$p" 4 37 d)"
}

# ---- The two systems ------------------------------------------------------------------

say "Setting up system A and system B in $work"
cp -R "$ex/A" "$A"
cp -R "$ex/B" "$B"
make_dirs "$A"
make_dirs "$B"
make_msg "$ex/LEAGUE.MSG.txt" >"$A/spool/LEAGUE.MSG"
for sys in A B; do
    mkdir -p "$work/$sys/data"
    make_networks "$ex/networks.dat.txt" "$sys" >"$work/$sys/data/networks.dat"
    # The network software hands each arrived packet of minor type 59 to
    # the program that eprogs.net in the network's directory names.
    # B only receives: its morvsnd.cfg has line 1 alone, so its network
    # directories are the network software's, made here.
    for net in net1 net2; do
        mkdir -p "$work/$sys/$net"
        printf '%s 59 59\r\n' "$rcv" >"$work/$sys/$net/eprogs.net"
    done
done
[ "$(wc -c <"$A/spool/LEAGUE.MSG")" -eq 190 ] || die "LEAGUE.MSG is not 190 bytes"
(cd "$work" && find A B | sort | while read -r f; do
    if [ -d "$f" ]; then printf '    %s/\n' "$f"; else printf '    %-24s %5d bytes\n' "$f" "$(wc -c <"$f")"; fi
done)
say "A: spool/LEAGUE.MSG, the header (subject at 72, destNode 166, orgNode 168, destNet 174)"
od -A d -t x1z -v "$A/spool/LEAGUE.MSG"

# ---- The setups, as the sysop's tool finds them ------------------------------------------

for sys in A B; do
    say "$sys: morvutil check"
    (cd "$work/$sys" && "$util" check) || die "morvutil check finds faults in $sys's setup"
done

# ---- A: the sender ----------------------------------------------------------------------

say "A: morvsnd (in $A)"
snd_status=0
(cd "$A" && "$snd") || snd_status=$?
echo "--- exit status $snd_status"

say "A: morvsnd.log"
show_log "$A/morvsnd.log"

say "A: spool directory after the run"
ls -la "$A/spool"

packet="$A/net2/p59.net"
[ -f "$packet" ] || die "morvsnd wrote no $packet"
say "A: net2/p59.net, $(wc -c <"$packet") bytes; its first 73 bytes (packet header, file record):"
od -A d -t x1z -v -N 73 "$packet"
show_records "$packet"
say "A: morvutil dump --sums net2/p59.net"
(cd "$A" && "$util" dump --sums net2/p59.net)

# ---- Hand-over ---------------------------------------------------------------------------

# The network software carries the packets to B, where its inbound processor
# collects those of this game in temp59.net in the network's directory.
say "Network software: A's net2/p59.net arrives as B's net2/temp59.net"
cp "$packet" "$B/net2/temp59.net"

# ---- B: the receiver -----------------------------------------------------------------------

say "B: morvrcv net2/temp59.net .1 (in $B)"
rcv_status=0
(cd "$B" && "$rcv" net2/temp59.net .1) || rcv_status=$?
echo "--- exit status $rcv_status"

say "B: morvrcv.log"
show_log "$B/morvrcv.log"

say "B: inbound directory"
ls -la "$B/inbound"
say "B: net2 directory (the packet file is consumed after a successful run)"
ls -la "$B/net2"

# ---- Did it arrive? ---------------------------------------------------------------------------

say "Comparing A's LEAGUE.DAT with what arrived at B"
if [ "$snd_status" -eq 0 ] && [ "$rcv_status" -eq 0 ] &&
    cmp "$ex/A/spool/LEAGUE.DAT" "$B/inbound/LEAGUE.DAT"; then
    echo "LEAGUE.DAT arrived intact: $(wc -c <"$B/inbound/LEAGUE.DAT") bytes, byte for byte the same."
    echo "Both systems are left in $work"
    exit 0
fi
echo "LEAGUE.DAT did NOT arrive intact (morvsnd $snd_status, morvrcv $rcv_status)." >&2
echo "Both systems are left in $work" >&2
exit 1
