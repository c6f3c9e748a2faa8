#!/usr/bin/env bash
# Load test of the web console: /api/downloads over 10,000 tasks (latency
# percentiles) and a static asset (requests per second), with wrk over 127.0.0.1.
# Usage: bench/console_bench.sh [build folder] [tasks]   (build the release preset
# and its console_bench_server target first for representative figures)
set -euo pipefail
build=${1:-build/release}
tasks=${2:-10000}
server="$build/bench/console_bench_server"
coproc SERVER { exec "$server" "$tasks"; }
# The server prints its start-up lines, then "<port> <tasks>".
port=""
while [[ ! "$port" =~ ^[0-9]+$ ]]; do read -r port count <&"${SERVER[0]}"; done
trap 'exec {SERVER[1]}>&-; wait' EXIT
echo "console on port $port with $count tasks"
echo "== /api/downloads (all $count tasks), 1 connection"
wrk -t1 -c1 -d10s --latency -H "X-Requested-With: XMLHttpRequest" "http://127.0.0.1:$port/api/downloads" | grep -E "Latency|50%|99%|Requests/sec"
echo "== /api/downloads (all $count tasks), 4 connections"
wrk -t2 -c4 -d10s --latency -H "X-Requested-With: XMLHttpRequest" "http://127.0.0.1:$port/api/downloads" | grep -E "50%|99%|Requests/sec"
echo "== /api/downloads?status=错误 (filtered to none), 4 connections"
wrk -t2 -c4 -d10s --latency -H "X-Requested-With: XMLHttpRequest" "http://127.0.0.1:$port/api/downloads?status=%E9%94%99%E8%AF%AF" | grep -E "50%|99%|Requests/sec"
echo "== /static/layui/css/layui.css, 8 connections"
wrk -t2 -c8 -d10s --latency "http://127.0.0.1:$port/static/layui/css/layui.css" | grep -E "50%|99%|Requests/sec"
