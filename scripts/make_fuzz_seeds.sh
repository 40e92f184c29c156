#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target from real inputs:
#
#   scripts/make_fuzz_seeds.sh [BUILD_DIR [OUT_DIR]]   (default build-fuzz, BUILD_DIR/fuzz-seeds)
#
# The programs of BUILD_DIR make the inputs: `fleetsim write-firmware` the
# firmware packages and images; a fleet of simulated units (its fleet file,
# its control socket) the configuration backups that fleetdesk-cli takes,
# the workspace those commands leave, the web pages of an installation
# recorded on both web generations, SNMP answers and Code Update replies
# relayed from the units; net-snmp's snmpget/snmpset the SNMP requests;
# aiosmtpd the SMTP replies; curl and tftp-hpa the TFTP requests and
# acknowledgements; the kernel the ICMP echo replies; `ip -json` the
# routing and neighbour tables. Command lines, form bodies and control commands are the
# ones the console and the simulator's users send. The committed packets of
# fuzz/tolvane/corpus are added (DHCP requests need a network namespace with
# a DHCP client; they are kept small and fixed).
#
# The units listen on UDP 161/69, TCP 80 and the mail server on TCP 25 of
# loopback addresses 127.91.0.x, so that part needs root; without it only
# the file-based seeds are written. Nothing is built.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="$(cd "${1:-build-fuzz}" && pwd)"
OUT="${2:-$BUILD_DIR/fuzz-seeds}"
SIM="$BUILD_DIR/sim/fleetsim/fleetsim"
CLI="$BUILD_DIR/fleetdesk/cli/fleetdesk-cli"
PY=/usr/bin/python3
HELPER="$ROOT/scripts/make_fuzz_seeds.py"
# The sanitized programs of a fuzz build: their leak report at exit is not
# what is collected here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export FLEETDESK_TIME_SCALE=0.02
export FLEETDESK_MASTER_PASSWORD="seeds"
export FLEETDESK_DEVICE_PASSWORD="public"
PASSWORD="$(sed -n 's/.*kFirmwareArchivePassword = "\(.*\)";.*/\1/p' "$BUILD_DIR/generated/build_constants.h")"
NET=127.91.0

WORK="$(mktemp -d /tmp/fleetdesk-fuzz-seeds-XXXXXX)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    [ -n "${KEEP_SEED_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

rm -rf "$OUT"
mkdir -p "$OUT"
seeds() { "$PY" "$HELPER" --out "$OUT" "$@"; }
put() {  # put TARGET NAME < bytes
    mkdir -p "$OUT/$1"
    cat > "$OUT/$1/$2"
}

# -- committed packets --------------------------------------------------------
cp -r "$ROOT"/fuzz/tolvane/corpus/. "$OUT"/

# -- firmware files -----------------------------------------------------------
mkdir -p "$WORK/fw"
for kind in vardabox2 vardabox8 tiribox kelmabox; do
    "$SIM" write-firmware "$kind" "$WORK/fw/$kind" > /dev/null
done
seeds firmware --password "$PASSWORD" --work "$WORK" "$WORK"/fw/*

# -- routing and neighbour tables of this machine, as JSON -----------------------
ip -4 -json route show table main | put ip_json_fuzz main
ip -json route show table all | put ip_json_fuzz all
ip -4 -json route show table local | put ip_json_fuzz local
ip -json neigh show | put ip_json_fuzz neigh

# -- the simulator's own inputs -----------------------------------------------
# Its fleet file (the one started below), the demo texts, and the forms,
# shell lines and control commands its users send.
cat > "$WORK/fleet" <<EOF
# units of the seed run, one per line
vardabox2@$NET.2,name=seed-v2
vardabox8@$NET.3
vardabox8@$NET.4,variant=old-firmware
tiribox@$NET.5
kelmabox@$NET.6,install-error=flash write failed
linux@$NET.7
tiribox@$NET.8,variant=old-firmware
vardabox2@$NET.9,announce=$NET.1,description=seed\, unit
kelmabox@$NET.10,web-password=other,fault=bad-upload
EOF
cp "$WORK/fleet" "$OUT/fleet_file_fuzz/seed-run" 2>/dev/null || { mkdir -p "$OUT/fleet_file_fuzz"; cp "$WORK/fleet" "$OUT/fleet_file_fuzz/seed-run"; }
"$SIM" --help | sed -n '/--demo/,/--fleet/p' | sed -n 's/^ *\([a-z0-9]*box[0-9]*[,a-z=0-9-]*\|linux.*\)$/\1/p' \
    | put fleet_file_fuzz demo
printf 'tiribox@127.0.5.1,count=3,latency=20\n\n   # comment\nlinux,model=none,web=off\n3@127.0.0.9,fault=busy,fault=no-return\n' \
    | put fleet_file_fuzz keys
printf 'offline %s.5\nlatency %s.5 250\nonline %s.5\nrestart %s.3\n' "$NET" "$NET" "$NET" "$NET" \
    > "$WORK/control"
# control_command_fuzz plays its own units on 127.93.1.2 and .3: the same
# commands for its addresses.
sed "s/$NET\.[0-9]*/127.93.1.2/" "$WORK/control" | put control_command_fuzz commands
printf 'latency 127.93.1.3 600001\nhalt 127.93.1.2\noffline\r\noffline 127.93.1.2 now\n' \
    | put control_command_fuzz refused
# The lines the console runs through the command script, and a person's.
i=0
for line in \
    "/var/www/cgi-script/upgrade.cgi /tmp/firmware.bin" \
    "touch /tmp/.dirty &>/dev/null; /opt/dedezav -w3600 &>/dev/null;" \
    "cat /tmp/upgrade.log 2>/dev/null" \
    "rm -rf /tmp/*" \
    "if [ -f  /tmp/install_failed ] ; then rm -rf /tmp/*; fi; ls /tmp/installing" \
    "cat /flash/user/upgrade.log 2>/dev/null" \
    "ls -l /tmp /flash/user; echo done >>/tmp/x; cat /tmp/x 2>&1" \
    "test -s /tmp/firmware.bin && echo big || echo small; [ -d /flash ]; true; false"; do
    i=$((i + 1))
    printf '%s' "$line" | put web_shell_fuzz "line-$i"
done

# -- the peers ------------------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
    echo "make_fuzz_seeds: not root: no simulated units, no mail server (file seeds only)" >&2
    exit 0
fi

"$PY" "$HELPER" --out "$OUT" announce --listen "$NET.1" --wait 8 --ready "$WORK/announce-ready" &
pids+=($!)
for _ in $(seq 1 100); do [ -f "$WORK/announce-ready" ] && break; sleep 0.05; done

"$SIM" --fleet "$WORK/fleet" --time-scale 0.02 --install-seconds 60 --control "$WORK/control.sock" \
    > "$WORK/fleetsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
    grep -q "fleetsim: ready" "$WORK/fleetsim.log" 2>/dev/null && break
    sleep 0.05
done
grep -q "fleetsim: ready" "$WORK/fleetsim.log" || { cat "$WORK/fleetsim.log" >&2; exit 1; }


# The workspace, the hosts and their backups, as fleetdesk-cli leaves them.
"$CLI" workspace create --dir "$WORK/ws" --name Seeds > /dev/null
WS="$WORK/ws/workspace/Seeds.fdw"
for n in 2 3 4 5 6 7 8; do
    "$CLI" host add "$NET.$n" --workspace "$WS" > /dev/null 2>&1 || true
done
mkdir -p "$WORK/backups"
"$CLI" backup --all --dir "$WORK/backups" --workspace "$WS" > /dev/null 2>&1 || true
"$CLI" upgrade "$WORK/fw/vardabox2" --host 1 --workspace "$WS" > /dev/null 2>&1 || true
seeds workspace --file "$WS" --master "$FLEETDESK_MASTER_PASSWORD"
# The inventory of those hosts as host export writes it, and as a
# spreadsheet saves one with passwords (byte order mark, quotes, CR LF).
"$CLI" host export --workspace "$WS" 2>/dev/null | put csv_fuzz export.csv
printf '\xEF\xBB\xBFaddress,name,description,password\r\n%s,"Rack 4, top","a ""quoted""\r\nnote",public\r\n\r\n%s,,,"p,w"\r\n' \
    "$NET.2" "$NET.3" | put csv_fuzz spreadsheet.csv
for f in "$WORK"/backups/*.cnf; do
    [ -f "$f" ] || continue
    name="$(basename "$f" .cnf)"
    put config_replay_fuzz "$name" < "$f"
    put check_configuration_fuzz "$name" < "$f"
    # The replay takes a VardaBox8 file at an odd size: both kinds.
    { cat "$f"; printf '\n'; } | put config_replay_fuzz "$name-other-kind"
done

# Web pages of a whole installation, on each generation and with a failure.
seeds web --unit "$NET.5" --old "$NET.8" --failing "$NET.6" --password public \
    --image "$WORK/fw/tiribox"

# SNMP: net-snmp's requests and the units' answers, relayed.
first_backup="$(ls "$WORK"/backups/"$NET".2_*.cnf 2>/dev/null | head -n 1 || true)"
[ -z "$first_backup" ] || seeds snmp --label vardabox2 --listen "$NET.1" --unit "$NET.2" --password public --config "$first_backup" \
    --get .1.3.6.1.2.1.1.1.0 .1.3.6.1.2.1.1.5.0 .1.3.6.1.2.1.1.3.0
linux_backup="$(ls "$WORK"/backups/"$NET".5_*.cnf 2>/dev/null | head -n 1 || true)"
[ -z "$linux_backup" ] || seeds snmp --label tiribox --listen "$NET.1" --unit "$NET.5" --password public --config "$linux_backup" \
    --get .1.3.6.1.2.1.1.1.0 .1.3.6.1.4.1.2021.10.1.3.1 .1.3.6.1.2.1.1.2.0

# Code Update: the replies of a VardaBox2 to a microcode and a web pages
# transfer.
"$PY" - "$WORK/fw/vardabox2" "$PASSWORD" "$WORK" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for m in z.namelist():
        for ext in (".enc", ".bin"):
            if m.endswith(ext):
                open(sys.argv[3] + "/member" + ext, "wb").write(z.read(m, pwd=sys.argv[2].encode()))
EOF
seeds codeupdate --listen "$NET.1" --unit "$NET.9" --password public --cli "$CLI" \
    --main "$WORK/member.enc" --web "$WORK/member.bin"

# SMTP: a real server's replies, one that takes the mail and one that
# refuses messages over 100 bytes.
"$PY" -m aiosmtpd -n -l "$NET.250:25" > /dev/null 2>&1 &
pids+=($!)
"$PY" -m aiosmtpd -n -l "$NET.251:25" -s 100 > /dev/null 2>&1 &
pids+=($!)
"$PY" - "$NET" <<'EOF'
import socket, sys, time
for host in (sys.argv[1] + ".250", sys.argv[1] + ".251"):
    for _ in range(200):
        try:
            socket.create_connection((host, 25), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
EOF
seeds smtp --accept "$NET.250" --refuse "$NET.251"

# TFTP clients' requests and acknowledgements; the kernel's echo replies.
seeds tftp --listen "$NET.1" --work "$WORK"
seeds icmp --host 127.0.0.1

# The control commands, last: they take a unit offline and slow it down.
"$PY" - "$WORK/control.sock" "$WORK/control" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(open(sys.argv[2], "rb").read())
s.shutdown(socket.SHUT_WR)
while s.recv(4096):
    pass
EOF

wait "${pids[0]}" 2>/dev/null || true  # the announcement listener ends on its own
echo "make_fuzz_seeds: $(find "$OUT" -type f | wc -l) seeds in $OUT"
