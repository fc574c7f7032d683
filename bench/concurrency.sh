#!/usr/bin/env bash
# Whole-service concurrency: installs a scheduler in a temporary directory (bench/service.sh),
# starts it on SQLite, registers one user and one echo node, and opens N SOCKS5 clients at once
# through it (each a real login with bcrypt, a CONNECT and an echo). While all of them are open it
# prints the service's resident memory and open files.
#   bench/concurrency.sh [N]     (default 10000; IN_FLIGHT=256 logins at once at most)
#   build first: cmake -S . -B build-bench -G Ninja -DQV_BENCH=ON -DQV_TESTS=OFF && cmake --build build-bench
#   (BUILD=dir takes another build directory, e.g. BUILD=build after cmake --preset default -DQV_BENCH=ON)
#   SOCKS_TIMEOUT overrides the installed socks5.timeout (30); PIN=cpus runs the service under
#   taskset -c cpus; KEEP_LOG=file keeps the service's log.
# All traffic stays on 127.0.0.1.
set -euo pipefail
N=${1:-10000}
source "$(dirname "$0")/service.sh"
qv_init build-bench
clients=$build/bench/socks_clients
echo_port=$(qv_port)
qv_install "$work" bench-admin
qv_set "$work" socks5.timeout "${SOCKS_TIMEOUT:-30}"
qv_set "$work" socks5.upstream raw
qv_start "$work"
qv_add_user bench bench-pass
qv_add_node echo "$echo_port"
qv_online echo
"$clients" echo "$echo_port" & pids+=($!)
sleep 0.3
echo "service limit: $(grep 'Max open files' /proc/$pid/limits)"
${PIN:+taskset -c "$PIN"} "$clients" clients "$socks" bench bench-pass "$N" 3 "${IN_FLIGHT:-256}" &
cpid=$!
peak_rss=0; peak_fds=0; peak_pipes=0
while kill -0 "$cpid" 2>/dev/null; do
  rss=$(awk '/VmRSS/{print $2}' /proc/$pid/status); fds=$(ls /proc/$pid/fd | wc -l)
  pipes=$( (find /proc/$pid/fd -lname 'pipe:*' 2>/dev/null || true) | wc -l)
  [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss; [ "$fds" -gt "$peak_fds" ] && peak_fds=$fds
  [ "$pipes" -gt "$peak_pipes" ] && peak_pipes=$pipes
  sleep 0.2
done
wait "$cpid" && status=0 || status=$?
log=$work/service.log
echo "service peak RSS: ${peak_rss} kB, peak open files: ${peak_fds} (of them pipes: ${peak_pipes})"
echo "refused at the limit: $(grep -c '达到最大连接数限制' "$log" || true), handshake failures: $(grep -c '握手失败' "$log" || true), backend failures: $(grep -c '连接后端失败' "$log" || true), copying relays told: $(grep -c 'pipe2' "$log" || true)"
exit $status
