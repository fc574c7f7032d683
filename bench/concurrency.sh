#!/usr/bin/env bash
# Whole-service concurrency: installs a scheduler in a temporary directory, starts
# it on SQLite, registers one user and one echo node, and opens N SOCKS5 clients
# at once through it (each a real login with bcrypt, a CONNECT and an echo). While
# all of them are open it prints the service's resident memory and open files.
#   bench/concurrency.sh [N]     (default 10000; IN_FLIGHT=256 logins at once at most)
#   build first: cmake -S . -B build-bench -G Ninja -DQV_BENCH=ON -DQV_TESTS=OFF && cmake --build build-bench
#   (BUILD=dir takes another build directory, e.g. BUILD=build after cmake --preset default -DQV_BENCH=ON)
# All traffic stays on 127.0.0.1.
set -euo pipefail
N=${1:-10000}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD:-$root/build-bench}" && pwd)
bin=$build/src/cmd/scheduler/scheduler
clients=$build/bench/socks_clients
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; cp "$work/service.log" /tmp/concurrency-service.log 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
api=$(port); socks=$(port); echo_port=$(port)
mkdir -p "$work/configs"
printf 'server:\n    host: 127.0.0.1\n    port: %s\n' "$api" > "$work/configs/scheduler.yaml"
cd "$work"
"$bin" 2>install.log & pid=$!; pids+=($pid)
until curl -s "127.0.0.1:$api/api/v1/install/check" >/dev/null; do sleep 0.1; done
curl -s -X POST "127.0.0.1:$api/api/v1/install" -d '{"db_type":"sqlite","admin_user":"admin","admin_pass":"bench-admin"}' >/dev/null
kill "$pid"; wait "$pid" || true
sed -i "s/port: 8080/port: $api/; s/port: 1080/port: $socks/; s/host: 0.0.0.0/host: 127.0.0.1/; s/timeout: 30/timeout: ${SOCKS_TIMEOUT:-30}/" configs/scheduler.yaml
"$bin" 2>service.log >/dev/null & pid=$!; pids+=($pid)
until curl -s "127.0.0.1:$api/health" >/dev/null; do sleep 0.1; done
A=(-s -u admin:bench-admin)
curl "${A[@]}" -X POST "127.0.0.1:$api/api/v1/users" -d '{"username":"bench","password":"bench-pass"}' >/dev/null
curl "${A[@]}" -X POST "127.0.0.1:$api/api/v1/nodes" \
  -d "{\"node_id\":\"echo\",\"name\":\"echo\",\"host\":\"127.0.0.1\",\"port\":$echo_port,\"max_connections\":1000000}" >/dev/null
curl -s -X POST "127.0.0.1:$api/api/v1/agent/heartbeat" -d '{"node_id":"echo","online":true}' >/dev/null
"$clients" echo "$echo_port" & pids+=($!)
sleep 0.3
echo "service limit: $(grep 'Max open files' /proc/$pid/limits)"
"$clients" clients "$socks" bench bench-pass "$N" 3 "${IN_FLIGHT:-256}" &
cpid=$!
peak_rss=0; peak_fds=0
while kill -0 "$cpid" 2>/dev/null; do
  rss=$(awk '/VmRSS/{print $2}' /proc/$pid/status); fds=$(ls /proc/$pid/fd | wc -l)
  [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss; [ "$fds" -gt "$peak_fds" ] && peak_fds=$fds
  sleep 0.2
done
wait "$cpid" && status=0 || status=$?
echo "service peak RSS: ${peak_rss} kB, peak open files: ${peak_fds}"
echo "refused at the limit: $(grep -c '达到最大连接数限制' service.log || true), handshake failures: $(grep -c '握手失败' service.log || true), backend failures: $(grep -c '连接后端失败' service.log || true)"
exit $status
