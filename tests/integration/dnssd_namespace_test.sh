#!/usr/bin/env bash
# The printer as a desktop user and a LAN peer meet it: two network and mount
# namespaces joined by a veth pair, each with its own system D-Bus and
# avahi-daemon; the desktop side also has a private cupsd, libnss-mdns in its
# nsswitch.conf, and the printer service running as an unprivileged user, who
# also prints to it through GTK and lp.
#
# Checks: the printer is advertised on this host only (on lo, at 127.0.0.1:8631,
# with the TXT record a driverless client needs); `lpstat -e` lists it, `lp`
# and GTK's print machinery print to it; the LAN peer browses nothing, resolves
# nothing, cannot connect to 8631 or 9100, and no mDNS packet about the printer
# reaches it; a restarted avahi-daemon gets the service back; a taken name is
# renamed; the service is withdrawn when the program stops.
#
# Usage: dnssd_namespace_test.sh PRINTER-RUNNER GTK-PRINT-DIALOG-PROGRAM
# Needs root (namespaces, daemons); exits 77 (skipped) otherwise.
set -uo pipefail

runner=${1:?printer runner}
gtk_print=${2:?gtk print dialog program}

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: this test builds network namespaces and runs avahi-daemon, dbus-daemon and cupsd; run it as root."
  exit 77
fi
for tool in unshare nsenter ip setpriv dbus-daemon avahi-daemon avahi-browse avahi-resolve avahi-publish \
            cupsd lpstat lp ipptool Xvfb python3 getent; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "FAILED: '$tool' is missing (see packages.txt)"
    exit 1
  fi
done
# The system's tools and Python (with its GTK bindings), not a user's own.
export PATH="/usr/sbin:/usr/bin:/sbin:/bin"

tmp=$(mktemp -d /tmp/kp-dnssd-XXXXXX)
chmod 755 "$tmp"
user=65534
as_user=(setpriv --reuid=$user --regid=$user --clear-groups)
service="Send as Fax (Kolvane)"
host="kolvane-print-$user.local"
uri="ipp://localhost:8631/ipp/print/Send_as_Fax_(Kolvane)"
desk_addr=10.77.0.1
lan_addr=10.77.0.2
failures=0
pids=()      # every process this test started
holders=()   # the two namespace holders
watchdog=

log() { echo "--- $*"; }
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Kills whatever still runs in our namespaces, then the processes we know of.
cleanup() {
  local pid ns
  kill -TERM "$watchdog" 2>/dev/null
  for ns in "${holders[@]}"; do
    local net
    net=$(readlink "/proc/$ns/ns/net" 2>/dev/null) || continue
    for pid in /proc/[0-9]*; do
      pid=${pid#/proc/}
      [ "$pid" = "$ns" ] && continue
      [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$net" ] && kill -KILL "$pid" 2>/dev/null
    done
  done
  for pid in "${pids[@]}" "${holders[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "FAILED: interrupted"; exit 1' TERM INT
# Bounded on its own, well inside CTest's limit, so that the cleanup always runs.
(
  trap 'kill "$nap" 2>/dev/null; exit 0' TERM
  sleep 480 </dev/null >/dev/null 2>&1 &
  nap=$!
  wait "$nap" && echo "FAILED: the test ran out of time" && kill -TERM $$
) </dev/null &
watchdog=$!

# Runs a command inside a namespace (by its holder's process id).
in_ns() { local holder=$1; shift; nsenter -t "$holder" -n -m -u -- "$@"; }

# Starts a command inside a namespace in the background, its output appended
# to a file; sets bg_pid to the command's own process id (nsenter execs it).
bg_ns() {
  local holder=$1 out=$2; shift 2
  nsenter -t "$holder" -n -m -u -- "$@" </dev/null >>"$out" 2>&1 &
  bg_pid=$!
  pids+=("$bg_pid")
}

# Polls a command (up to $1 seconds) until it succeeds.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}

# A namespace: loopback, a private /run, its own host name and nsswitch.conf.
# Sets ns to its holder's process id.
make_ns() {
  local name=$1 hosts=$2
  unshare -n -m -u --propagation private -- sleep 900 </dev/null >/dev/null 2>&1 &
  ns=$!
  holders+=("$ns")
  wait_for 5 sh -c "[ \"\$(readlink /proc/$ns/ns/net)\" != \"\$(readlink /proc/$$/ns/net)\" ]" || return 1
  sed "s/^hosts:.*/hosts: $hosts/" /etc/nsswitch.conf >"$tmp/nsswitch.$name"
  in_ns "$ns" sh -c "hostname kp-$name && ip link set lo up && mount -t tmpfs -o mode=0755 tmpfs /run &&
    mkdir -p /run/dbus /run/avahi-daemon /run/cups /run/lock && mount --bind '$tmp/nsswitch.$name' /etc/nsswitch.conf"
}

start_dbus() {
  local holder=$1
  bg_ns "$holder" "$tmp/dbus.$holder.log" dbus-daemon --system --nofork --nopidfile
  wait_for 10 in_ns "$holder" test -S /run/dbus/system_bus_socket
}

start_avahi() {
  local holder=$1
  bg_ns "$holder" "$tmp/avahi.$holder.log" avahi-daemon --no-drop-root --no-rlimits --no-chroot
  avahi_pid=$bg_pid
  wait_for 15 in_ns "$holder" avahi-browse -t _nothing._tcp
}

# ---------------------------------------------------------------------------
log "namespaces"
make_ns desktop "files mdns4_minimal [NOTFOUND=return] dns" || { echo "FAILED: desktop namespace"; exit 1; }
desk=$ns
make_ns lan "files dns" || { echo "FAILED: LAN namespace"; exit 1; }
lan=$ns
in_ns "$desk" ip link add kp-desk type veth peer name kp-lan netns "$lan" &&
  in_ns "$desk" ip addr add "$desk_addr/24" dev kp-desk && in_ns "$desk" ip link set kp-desk up &&
  in_ns "$lan" ip addr add "$lan_addr/24" dev kp-lan && in_ns "$lan" ip link set kp-lan up ||
  { echo "FAILED: veth pair"; exit 1; }

# Everything the LAN peer hears on the mDNS groups, from before the printer starts.
cat >"$tmp/capture.py" <<'EOF'
import select, socket, struct, sys
out = open(sys.argv[1], "ab", buffering=0)
v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
v4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
v4.bind(("", 5353))
v4.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
              socket.inet_aton("224.0.0.251") + socket.inet_aton(sys.argv[2]))
socks = [v4]
try:
    v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    v6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    v6.bind(("", 5353))
    v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                  socket.inet_pton(socket.AF_INET6, "ff02::fb") + struct.pack("@I", socket.if_nametoindex(sys.argv[3])))
    socks.append(v6)
except OSError as e:
    print("no IPv6 capture:", e, file=sys.stderr)
while True:
    for s in select.select(socks, [], [])[0]:
        data, peer = s.recvfrom(65536)
        source = peer[0].encode()
        out.write(struct.pack("!HI", len(source), len(data)) + source + data)
EOF
bg_ns "$lan" "$tmp/capture.log" python3 "$tmp/capture.py" "$tmp/lan.mdns" "$lan_addr" kp-lan
capture_pid=$bg_pid

log "daemons"
start_dbus "$desk" && start_dbus "$lan" || { echo "FAILED: dbus-daemon did not start"; cat "$tmp"/dbus.*.log; exit 1; }
start_avahi "$desk" && desk_avahi=$avahi_pid && start_avahi "$lan" ||
  { echo "FAILED: avahi-daemon did not start"; cat "$tmp"/avahi.*.log; exit 1; }

# A cupsd of its own: configuration, spool and logs in the test's folder.
mkdir -p "$tmp/cups/etc" "$tmp/cups/spool" "$tmp/cups/cache" "$tmp/cups/state" "$tmp/cups/log" "$tmp/cups/tmp"
chmod -R 755 "$tmp/cups"
cat >"$tmp/cups/etc/cupsd.conf" <<EOF
LogLevel debug
Listen /run/cups/cups.sock
Listen 127.0.0.1:631
Browsing No
WebInterface No
DefaultAuthType None
<Location />
Order allow,deny
Allow all
</Location>
<Policy default>
<Limit All>
Order allow,deny
Allow all
</Limit>
</Policy>
EOF
cat >"$tmp/cups/etc/cups-files.conf" <<EOF
ServerRoot $tmp/cups/etc
RequestRoot $tmp/cups/spool
CacheDir $tmp/cups/cache
StateDir $tmp/cups/state
TempDir $tmp/cups/tmp
ErrorLog $tmp/cups/log/error_log
AccessLog $tmp/cups/log/access_log
PageLog $tmp/cups/log/page_log
Printcap $tmp/cups/printcap
EOF
bg_ns "$desk" "$tmp/cupsd.out" cupsd -f -c "$tmp/cups/etc/cupsd.conf" -s "$tmp/cups/etc/cups-files.conf"
wait_for 20 in_ns "$desk" lpstat -r || { echo "FAILED: cupsd did not start"; cat "$tmp/cupsd.out" "$tmp/cups/log/error_log"; exit 1; }

# ---------------------------------------------------------------------------
log "the printer service, as user $user"
for d in home config tmp out; do mkdir -p "$tmp/run/$d"; done
chown -R "$user:$user" "$tmp/run"
chmod 755 "$tmp/run"
# That user may not enter the build tree (a clone in a private home folder), so
# it runs copies in the test's own folder.
mkdir -p "$tmp/bin"
install -m 755 "$runner" "$gtk_print" "$tmp/bin/" || { echo "FAILED: cannot copy $runner and $gtk_print"; exit 1; }
runner=$tmp/bin/$(basename "$runner")
gtk_print=$tmp/bin/$(basename "$gtk_print")
start_printer() {
  bg_ns "$desk" "$tmp/run/printer.out" "${as_user[@]}" \
    env -i PATH=/usr/bin:/bin HOME="$tmp/run/home" XDG_CONFIG_HOME="$tmp/run/config" TMPDIR="$tmp/run/tmp" \
    KOLVANE_OUTPUT_DIR="$tmp/run/out" KOLVANE_LOG_FILE="$tmp/run/printer.log" KOLVANE_LOG_LEVEL=info \
    "$runner"
  printer_pid=$bg_pid
  wait_for 30 in_ns "$desk" ipptool -T 5 "$uri" get-printer-attributes.test
}
start_printer || { echo "FAILED: the printer did not answer"; cat "$tmp/run/printer.out" "$tmp/run/printer.log"; exit 1; }
uuid=$(in_ns "$desk" ipptool -tv "$uri" get-printer-attributes.test | sed -n 's/.*printer-uuid (uri) = urn:uuid://p')

# The parsed lines of our service as avahi-browse resolves it in a namespace.
browse() { in_ns "$1" timeout 20 avahi-browse -rtpk "${2:-_ipp._tcp}" 2>/dev/null | grep '^=' | grep -i 'kolvane'; }

log "advertised on this host only"
if wait_for 30 browse "$desk"; then
  lines=$(browse "$desk")
  echo "$lines"
  bad=$(echo "$lines" | awk -F';' -v host="$host" '$2 != "lo" || $3 != "IPv4" || $7 != host || $8 != "127.0.0.1" || $9 != "8631"')
  [ -z "$bad" ] && pass "every record is on lo, IPv4, $host, 127.0.0.1:8631" || fail "records elsewhere: $bad"
  echo "$lines" | grep -q '^=;lo;IPv4;Send\\032as\\032Fax\\032\\040Kolvane\\041;_ipp\._tcp;' &&
    pass "service name '$service'" || fail "service name"
  for txt in '"rp=ipp/print/Send_as_Fax_(Kolvane)"' '"ty=' '"pdl=[^"]*application/pdf' '"kind=' \
             '"txtvers=1"' '"qtotal=1"' "\"UUID=$uuid\""; do
    echo "$lines" | grep -q -- "$txt" && pass "TXT $txt" || fail "TXT lacks $txt"
  done
  [ -n "$uuid" ] || fail "no printer-uuid over IPP"
else
  fail "not advertised in the desktop namespace"
fi
for subtype in _print._sub._ipp._tcp _universal._sub._ipp._tcp; do
  wait_for 20 browse "$desk" "$subtype" && pass "subtype $subtype" || fail "subtype $subtype"
done
[ "$(in_ns "$desk" getent ahostsv4 "$host" | awk 'NR == 1 { print $1 }')" = 127.0.0.1 ] &&
  pass "$host resolves to 127.0.0.1 through libnss-mdns" || fail "$host does not resolve to 127.0.0.1"

log "GTK's print machinery"
printf '%%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\ntrailer<</Root 1 0 R>>\n%%%%EOF\n' >"$tmp/doc.pdf"
chmod 644 "$tmp/doc.pdf"
mkdir -p -m 700 "$tmp/xdg"
chown "$user:$user" "$tmp/xdg"
mkfifo "$tmp/display"
nsenter -t "$desk" -n -m -u -- Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
  3>"$tmp/display" </dev/null >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
# GTK's print backends keep allocations until the process ends: no leak report
# for this helper in a sanitizer build.
if read -r -t 20 display <"$tmp/display"; then
  in_ns "$desk" "${as_user[@]}" env DISPLAY=":$display" HOME="$tmp/xdg" XDG_RUNTIME_DIR="$tmp/xdg" GSETTINGS_BACKEND=memory \
    NO_AT_BRIDGE=1 GTK_IM_MODULE=none ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    timeout 200 "$gtk_print" Kolvane "$tmp/doc.pdf" gtk-dialog \
    >"$tmp/gtk.log" 2>&1
  gtk_status=$?
  cat "$tmp/gtk.log"
  [ $gtk_status -eq 0 ] && pass "GTK lists the printer and sends the job" ||
    { fail "GTK print job"; grep -i 'kolvane' "$tmp/cups/log/error_log" | tail -40; }
  wait_for 60 sh -c "ls '$tmp/run/out'/gtk-dialog_*.pdf" && pass "GTK's job landed" || fail "GTK's job did not land"
else
  fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
fi

log "lpstat -e and lp"
dest=$(in_ns "$desk" timeout 30 lpstat -e | grep -i kolvane | head -1)
[ "$dest" = "Send_as_Fax_Kolvane" ] && pass "lpstat -e lists $dest" || fail "lpstat -e: '$dest'"
if [ -n "$dest" ]; then
  in_ns "$desk" "${as_user[@]}" timeout 60 lp -d "$dest" -t lp-job "$tmp/doc.pdf" && pass "lp accepted the job" || fail "lp"
  wait_for 90 sh -c "ls '$tmp/run/out'/lp-job_*.pdf" && pass "lp's job landed" ||
    { fail "lp's job did not land"; tail -40 "$tmp/cups/log/error_log"; }
fi

log "the LAN peer"
all=$(in_ns "$lan" timeout 20 avahi-browse -atrp 2>/dev/null)
echo "$all" | grep -qi kolvane && fail "the LAN browses the printer: $(echo "$all" | grep -i kolvane)" ||
  pass "the LAN browses nothing of the printer"
resolved=$(in_ns "$lan" timeout 10 avahi-resolve -4 -n "$host" 2>/dev/null)
[ -n "$resolved" ] && fail "the LAN resolves $host: $resolved" || pass "the LAN cannot resolve $host"
for port in 8631 9100; do
  in_ns "$lan" timeout 5 bash -c "exec 3<>/dev/tcp/$desk_addr/$port" 2>/dev/null &&
    fail "the LAN connects to $desk_addr:$port" || pass "the LAN cannot connect to $port"
done
in_ns "$desk" timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/9100" 2>/dev/null && pass "9100 open on loopback" ||
  fail "9100 not open on loopback"

log "avahi-daemon restarts"
kill -TERM "$desk_avahi"
wait "$desk_avahi" 2>/dev/null
sleep 1
start_avahi "$desk" || fail "avahi-daemon did not start again"
wait_for 40 browse "$desk" && pass "advertised again after the restart" || fail "not advertised after the restart"

log "mDNS on the LAN"
sleep 2
kill -TERM "$capture_pid"
python3 - "$tmp/lan.mdns" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
packets, at = [], 0
while at + 6 <= len(data):
    s, n = struct.unpack("!HI", data[at:at + 6])
    packets.append((data[at + 6:at + 6 + s].decode(), data[at + 6 + s:at + 6 + s + n]))
    at += 6 + s + n
# Answers (the QR bit) that name the printer or its host; the LAN's own
# questions about them do not count.
about = [(src, p) for src, p in packets if len(p) > 2 and p[2] & 0x80 and b"olvane" in p.lower()]
print("%d mDNS packets heard on the LAN, %d answers about the printer" % (len(packets), len(about)))
for src, p in about[:5]:
    print("  from %s: %r" % (src, p[:200]))
sys.exit(0 if packets and not about else 1)
EOF
[ $? -eq 0 ] && pass "no mDNS packet about the printer reached the LAN" || fail "mDNS about the printer on the LAN (or no capture)"

log "withdrawn at exit"
kill -TERM "$printer_pid"
wait_for 60 sh -c "! kill -0 $printer_pid" || fail "the printer did not stop"
wait_for 20 sh -c "! nsenter -t $desk -n -m -u -- timeout 10 avahi-browse -rtpk _ipp._tcp | grep -qi kolvane" &&
  pass "withdrawn" || fail "still advertised after the program ended"

log "a taken name is renamed"
bg_ns "$desk" "$tmp/publish.log" avahi-publish -s "$service" _ipp._tcp 1
wait_for 20 browse "$desk"
start_printer || fail "the printer did not start again"
# avahi-browse -p writes " #2" as \032\0352.
renamed='=;lo;IPv4;Send\032as\032Fax\032\040Kolvane\041\032\0352;_ipp._tcp;local;'"$host;127.0.0.1;8631;"
wait_for 30 sh -c "nsenter -t $desk -n -m -u -- timeout 10 avahi-browse -rtpk _ipp._tcp | grep -qF '$renamed'" &&
  pass "renamed on collision" || { fail "no renamed service"; browse "$desk"; }

if [ $failures -ne 0 ]; then
  echo "=== $failures check(s) failed"
  echo "--- the printer's DNS-SD lines"; grep 'DNS-SD' "$tmp/run/printer.log"
  for f in "$tmp/run/printer.log" "$tmp"/avahi.*.log; do echo "--- $f"; tail -30 "$f"; done
  exit 1
fi
echo "=== all checks passed"
