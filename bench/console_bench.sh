#!/usr/bin/env bash
# Load test of the web console: /api/downloads over 10,000 tasks (latency
# percentiles), searches over them, the CSV export of all of them, a static
# asset (requests per second), a bulk clean-up of 1,000
# finished tasks (one /api/download-del after the other, as the page sends them)
# and the server's peak RSS, with wrk and curl over 127.0.0.1.
# Usage: bench/console_bench.sh [build folder] [tasks] [seconds per wrk run, 10]
# (build the release preset and its console_bench_server target first for
# representative figures). A run whose replies are not all 2xx says so
# ("Non-2xx or 3xx responses").
set -euo pipefail
build=${1:-build/release}
tasks=${2:-10000}
seconds=${3:-10}
server="$build/bench/console_bench_server"
coproc SERVER { exec "$server" "$tasks"; }
server_pid=$SERVER_PID
# The server prints its start-up lines, "launch key in <file>", then "<port> <tasks>".
port=""
key_file=""
while [[ ! "$port" =~ ^[0-9]+$ ]]; do
  read -r port count <&"${SERVER[0]}"
  [[ "$port $count" == "launch key in "* ]] && key_file=${count#key in }
done
trap 'exec {SERVER[1]}>&-; wait' EXIT
# What the console's own page scripts send with every API call.
xhr="X-Requested-With: XMLHttpRequest"
# Every call but the static asset carries the launch key, as a script of the
# account that started the console sends it. The key never goes on a command
# line, which other accounts can read: wrk reads it in launch_key.lua, curl
# through a descriptor.
export QUORVEL_LAUNCH_KEY_FILE=$key_file
keyed=(-s "$(dirname "$0")/launch_key.lua")
key=$(<"$key_file")
kcurl() { curl -H @<(printf 'Authorization: Bearer %s\n' "$key") "$@"; }
echo "console on port $port with $count tasks; $(grep VmRSS /proc/$server_pid/status) once loaded"
echo "== /api/downloads (all $count tasks), 1 connection"
wrk -t1 -c1 -d"${seconds}s" --latency "${keyed[@]}" -H "$xhr" "http://127.0.0.1:$port/api/downloads" | grep -E "Latency|50%|99%|Requests/sec|Non-2xx"
echo "== /api/downloads (all $count tasks), 4 connections"
wrk -t2 -c4 -d"${seconds}s" --latency "${keyed[@]}" -H "$xhr" "http://127.0.0.1:$port/api/downloads" | grep -E "50%|99%|Requests/sec|Non-2xx"
echo "== /api/downloads?status=错误 (filtered to none), 4 connections"
wrk -t2 -c4 -d"${seconds}s" --latency "${keyed[@]}" -H "$xhr" "http://127.0.0.1:$port/api/downloads?status=%E9%94%99%E8%AF%AF" | grep -E "50%|99%|Requests/sec|Non-2xx"
# Searches as staff type them: a customer name matching 111 tasks, a phone
# fragment and a shop (two words, 1 task), and a word no task has.
for q in "%E5%AE%A2%E6%88%B712" "0001234%20%E4%B8%AD%E5%BF%83%E5%BA%97" "nobody"; do
  echo "== /api/downloads?q=$q (search), 1 connection"
  wrk -t1 -c1 -d"${seconds}s" --latency "${keyed[@]}" -H "$xhr" "http://127.0.0.1:$port/api/downloads?q=$q" | grep -E "50%|99%|Requests/sec|Non-2xx"
done
echo "== /api/export-downloads (all $count tasks as CSV), 1 connection"
wrk -t1 -c1 -d"${seconds}s" --latency "${keyed[@]}" -H "$xhr" "http://127.0.0.1:$port/api/export-downloads" | grep -E "50%|99%|Requests/sec|Non-2xx"
echo "== /api/export-downloads sorted by customer, descending, 1 connection"
wrk -t1 -c1 -d"${seconds}s" --latency "${keyed[@]}" -H "$xhr" \
  "http://127.0.0.1:$port/api/export-downloads?sort=customerName&order=desc" | grep -E "50%|99%|Requests/sec|Non-2xx"
size=$(kcurl -sf -H "$xhr" "http://127.0.0.1:$port/api/export-downloads" | wc -c)
echo "export of all $count tasks: $size bytes"
echo "== /static/layui/css/layui.css, 8 connections"
wrk -t2 -c8 -d"${seconds}s" --latency "http://127.0.0.1:$port/static/layui/css/layui.css" | grep -E "50%|99%|Requests/sec|Non-2xx"
echo "== bulk clean-up: 1,000 x /api/download-del, one after the other on one connection"
config=$(mktemp)
for ((i = 0; i < 1000 && i < count; i++)); do
  echo "url = \"http://127.0.0.1:$port/api/download-del?url=http%3A%2F%2F127.0.0.1%3A1%2Fpackages%2F2026-12-01%2FO$i.zip\""
  echo "output = /dev/null"
done > "$config"
start=$(date +%s.%N)
kcurl -sf -H "$xhr" -K "$config"
end=$(date +%s.%N)
rm -f "$config"
left=$(kcurl -sf -H "$xhr" "http://127.0.0.1:$port/api/downloads" | grep -o '"count":[0-9]*')
echo "1000 deletes in $(echo "($end - $start) * 1000" | bc) ms; listing now $left"
echo "== peak RSS of the console server: $(grep VmHWM /proc/$server_pid/status)"
