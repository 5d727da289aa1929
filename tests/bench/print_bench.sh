#!/bin/bash
# Job-road benchmark (not a test): N PDF jobs of S MiB sent at concurrency C to
# the printer service, timed until the last printed file is in place, against
# cp of the same bytes; with -e also ippeveprinter keeping its spool files.
#
# Usage: tests/bench/print_bench.sh [-n jobs] [-s MiB] [-c concurrency] [-e] [-r runner]
#   -r  the printer service runner (default: build/tests/bin/kp_printer_runner)
#   -e  also time ippeveprinter -k on the same jobs; its file is in place once
#       its Print-Job is answered (it spools the document, then only pretends
#       to print)
# Examples: print_bench.sh -n 1 -s 100 -c 1      one 100 MiB PDF
#           print_bench.sh -n 20 -s 1 -c 20 -e   twenty 1 MiB PDFs at once
#
# Needs ipptool and, for -e, ippeveprinter (both in cups-ipp-utils), plus
# dbus-daemon and avahi-daemon: ippeveprinter 2.4 does not start without
# DNS-SD, so the script starts a private bus and Avahi for it. Run as root it
# re-runs itself in private network and mount namespaces, so that port 8631,
# the bus and Avahi are its own; as another user it needs port 8631 free and,
# for -e, a running Avahi.
set -euo pipefail

jobs=20 mib=1 concurrency=4 eve=0
here=$(cd "$(dirname "$0")" && pwd)
runner="$here/../../build/tests/bin/kp_printer_runner"

while getopts "n:s:c:er:" opt; do
  case $opt in
    n) jobs=$OPTARG ;;
    s) mib=$OPTARG ;;
    c) concurrency=$OPTARG ;;
    e) eve=1 ;;
    r) runner=$OPTARG ;;
    *) sed -n '2,20p' "$0"; exit 2 ;;
  esac
done

if [ "$(id -u)" = 0 ] && [ -z "${KP_BENCH_PRIVATE:-}" ] && command -v unshare >/dev/null; then
  exec env KP_BENCH_PRIVATE=1 unshare -m -n --propagation private -- "$0" "$@"
fi
if [ -n "${KP_BENCH_PRIVATE:-}" ]; then
  ip link set lo up
  ip link set lo multicast on 2>/dev/null || true
fi

[ -x "$runner" ] || { echo "no runner at $runner (build kp_printer_runner or pass -r)" >&2; exit 1; }
runner=$(cd "$(dirname "$runner")" && pwd)/$(basename "$runner")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kp-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KP_BENCH_PRIVATE:-}" ] && avahi-daemon -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }
rate() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.2f", n / t }'; }
report() {  # label seconds
  printf '%-26s %8.3f s  %8s jobs/s  %9s MiB/s\n' "$1" "$2" "$(rate "$jobs" "$2")" \
         "$(rate $((jobs * mib)) "$2")"
}

# Waits until want files matching pattern are in dir and none ends in .tmp.
wait_files() {  # dir want
  local dir=$1 want=$2 i
  for ((i = 0; i < 60000; i++)); do
    local all=("$dir"/*) pdf=0 tmpfiles=0 f
    for f in "${all[@]}"; do
      case $f in *.tmp) tmpfiles=$((tmpfiles + 1)) ;; *.pdf) pdf=$((pdf + 1)) ;; esac
    done
    if [ "$pdf" -ge "$want" ] && [ "$tmpfiles" = 0 ]; then return 0; fi
    sleep 0.005
  done
  echo "timed out waiting for $want files in $dir" >&2
  return 1
}

wait_printer() {  # uri
  local i
  for ((i = 0; i < 300; i++)); do
    ipptool -q "$1" /usr/share/cups/ipptool/get-printer-attributes.test 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no printer at $1" >&2
  return 1
}

# Print-Job, sent again while the printer answers busy (ippeveprinter takes
# one job at a time); ours never does for PDF.
send_jobs() {  # uri
  seq 1 "$jobs" | xargs -P "$concurrency" -I{} \
    ipptool -q -f "$tmp/docs/{}.pdf" "$1" "$tmp/print-job.test"
}

same_bytes() {  # dir: whether it holds exactly the documents' bytes
  cmp -s <(cd "$tmp/docs" && cat -- *.pdf | wc -c; md5sum -- *.pdf | cut -d' ' -f1 | sort) \
         <(cd "$1" && cat -- *.pdf | wc -c; md5sum -- *.pdf | cut -d' ' -f1 | sort)
}

# Documents: PDF headers around incompressible bytes, S MiB each.
mkdir -p "$tmp/docs" "$tmp/home" "$tmp/config" "$tmp/spool" "$tmp/out" "$tmp/cp" "$tmp/eve"
cat > "$tmp/print-job.test" <<'TEST'
{
  NAME "Print-Job"
  OPERATION Print-Job
  DELAY "0,0.02"
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR language attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  ATTR mimeMediaType document-format application/pdf
  FILE $filename
  STATUS successful-ok
  STATUS server-error-busy REPEAT-MATCH REPEAT-LIMIT 100000
  EXPECT job-id
}
TEST
for i in $(seq 1 "$jobs"); do
  { printf '%%PDF-1.4\n%% job %d\n' "$i"
    head -c $((mib * 1048576 - 32)) /dev/urandom
    printf '\n%%%%EOF\n'; } > "$tmp/docs/$i.pdf"
done
echo "$jobs job(s) of $mib MiB, concurrency $concurrency"

# The limit: the same bytes copied with cp.
start=$(now)
seq 1 "$jobs" | xargs -P "$concurrency" -I{} cp "$tmp/docs/{}.pdf" "$tmp/cp/"
report "cp" "$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')"

# The printer service.
HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" TMPDIR="$tmp/spool" \
  KOLVANE_OUTPUT_DIR="$tmp/out" KOLVANE_LOG_FILE="$tmp/pappl.log" KOLVANE_LOG_LEVEL=error \
  "$runner" > /dev/null 2>&1 &
pids+=($!)
uri='ipp://localhost:8631/ipp/print/Send_as_Fax_(Kolvane)'
wait_printer "$uri"
start=$(now)
send_jobs "$uri"
wait_files "$tmp/out" "$jobs"
report "kolvane printer service" "$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')"
same_bytes "$tmp/out" || echo "warning: the printed files differ from the documents" >&2

# ippeveprinter keeping its spool files (-k), for comparison.
if [ "$eve" = 1 ]; then
  if [ -n "${KP_BENCH_PRIVATE:-}" ]; then
    mount -t tmpfs tmpfs /run/dbus
    mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon
    dbus-daemon --system --nofork --nopidfile 2>/dev/null &
    pids+=($!)
    sleep 0.3
    avahi-daemon --no-drop-root --no-rlimits --no-chroot -D
  fi
  # -c: "print" with a command that returns at once, instead of pretending
  # for several seconds per job.
  ippeveprinter -k -c /bin/true -d "$tmp/eve" -p 8632 -f application/pdf -n localhost Bench \
    > "$tmp/eve.log" 2>&1 &
  pids+=($!)
  wait_printer ipp://localhost:8632/ipp/print
  start=$(now)
  send_jobs ipp://localhost:8632/ipp/print
  wait_files "$tmp/eve" "$jobs"
  report "ippeveprinter -k" "$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')"
  same_bytes "$tmp/eve" || echo "warning: ippeveprinter's files differ from the documents" >&2
fi
