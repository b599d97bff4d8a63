#!/usr/bin/env bash
# Measures tandro-relay from outside: its resident memory holding idle agents,
# and its CPU time routing one stream from an agent to a page. Run it inside a
# private network namespace so that the ports are ours:
#   unshare -rn bash bench/relay/measure.sh build-test
set -euo pipefail
build=${1:-build-test}
ip link set lo up 2>/dev/null || true
port=18090
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

"${RELAY:-$build/relay/tandro-relay}" --listen 127.0.0.1:$port >/dev/null &
relay=$!
load=""
trap 'kill $relay 2>/dev/null || true; [ -n "$load" ] && kill $load 2>/dev/null; true' EXIT
sleep 0.5
echo "relay at start: $(rss_kib $relay) KiB"
for count in ${COUNTS:-5000 15000}; do
  "$build/bench/relay/relay_load" idle $port "$count" > /tmp/relay_load.$$ &
  load=$!
  until grep -q live /tmp/relay_load.$$ 2>/dev/null; do sleep 0.5; done
  sleep 3
  rss=$(rss_kib $relay)
  echo "$(tail -n1 /tmp/relay_load.$$): relay $rss KiB"
  kill $load; wait $load 2>/dev/null || true
  sleep 2
done
rm -f /tmp/relay_load.$$
[ "${MIB:-2048}" = 0 ] && exit 0
hz=$(getconf CLK_TCK)
for size in 65536 4096; do
  before=$(cpu_ticks $relay)
  "$build/bench/relay/relay_load" stream $port ${MIB:-2048} $size
  after=$(cpu_ticks $relay)
  echo "relay CPU: $(( (after - before) * 1000 / hz )) ms for ${MIB:-2048} MiB"
done
