#!/usr/bin/env bash
# Runs a command beside a throwaway Redis server.
#   scripts/with-redis.sh COMMAND [ARGS...]
# The server listens on a free loopback port, keeps nothing on disk (no
# snapshots, no append-only file) and lives in a temporary directory; the
# command gets its port in QV_TEST_REDIS_PORT (host 127.0.0.1). The server is
# stopped and the directory removed when the script ends, whether the command
# succeeds, fails or the script is interrupted. The exit status is the command's.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
if ! command -v redis-server >/dev/null; then
  echo "with-redis: redis-server not found (install redis-server)" >&2
  exit 1
fi

tmp=$(mktemp -d /tmp/qv-redis-XXXXXX)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
child=""
on_signal() {
  if [ -n "$child" ]; then
    kill -"$1" "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  exit "$2"
}
trap cleanup EXIT
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The server answers PING once it listens; it exits at once when its bind fails.
ready() {
  for _ in $(seq 1 100); do
    kill -0 "$server" 2>/dev/null || return 1
    [ "$(redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null)" = PONG ] && return 0
    sleep 0.1
  done
  return 1
}

port=""
for _ in $(seq 1 20); do
  candidate=$((20000 + RANDOM % 40000))
  port_taken "$candidate" && continue
  redis-server --bind 127.0.0.1 --port "$candidate" --save '' --appendonly no --dir "$tmp" \
    --daemonize no --logfile "$tmp/server.log" </dev/null &
  server=$!
  if ready "$candidate"; then
    port=$candidate
    break
  fi
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
done
if [ -z "$port" ]; then
  echo "with-redis: the server did not start" >&2
  [ -f "$tmp/server.log" ] && tail -n 20 "$tmp/server.log" >&2
  exit 1
fi

export QV_TEST_REDIS_PORT=$port
"$@" <&0 &
child=$!
rc=0
wait "$child" || rc=$?
child=""
exit "$rc"
