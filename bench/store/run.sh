#!/usr/bin/env bash
# Logins per second one Redis sustains through the receiver's token store, beside Redis's own
# SET/GET rate on the same server in the same run (the ratio is what carries to other machines).
#   bench/store/run.sh [build dir] [seconds]
# Starts its own redis-server (no persistence) on a free loop-back port and stops it after.
set -euo pipefail
build=${1:-build}
seconds=${2:-5}
load="$build/bench/store/store_load"
[[ -x $load ]] || { echo "build the store_load target first: $load" >&2; exit 2; }

work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" --daemonize no \
  --logfile "$work/redis.log" &
redis=$!
trap 'kill "$redis" 2>/dev/null; wait "$redis" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do redis-cli -p "$port" ping 2>/dev/null | grep -q PONG && break; sleep 0.05; done
redis-cli -p "$port" ping >/dev/null || { echo "redis-server did not start: $(cat "$work/redis.log")" >&2; exit 1; }
# Redis's own CPU time in clock ticks (user + system), to price each operation on its side.
redis_ticks() { awk '{print $14 + $15}' "/proc/$redis/stat"; }
hz=$(getconf CLK_TCK)

echo "load average: $(cut -d" " -f1-3 /proc/loadavg)"
# -q still draws progress with carriage returns; keep the final line of each test.
echo "redis-benchmark -t set,get -q (50 clients, 3-byte values):"
redis-benchmark -p "$port" -t set,get -q | tr '\r' '\n' | grep 'requests per second'
echo "redis-benchmark -t set,get -q -d 1200 (50 clients, values of a token's size):"
redis-benchmark -p "$port" -t set,get -q -d 1200 | tr '\r' '\n' | grep 'requests per second'
for clients in 1 4 8; do
  for mode in login read; do
    before=$(redis_ticks)
    result=$("$load" --redis "127.0.0.1:$port" --seconds "$seconds" --clients "$clients" --mode "$mode") || true  # failures show in the JSON
    after=$(redis_ticks)
    done_ops=0
    [[ $result =~ \"done\":([0-9]+) ]] && done_ops=${BASH_REMATCH[1]}
    echo "$result redis CPU per operation: $(awk -v t=$((after - before)) -v hz="$hz" -v n="$done_ops" \
      'BEGIN { printf "%.1f us", n ? t / hz / n * 1e6 : 0 }')"
  done
done
