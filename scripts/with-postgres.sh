#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL 15 server.
#   scripts/with-postgres.sh COMMAND [ARGS...]
# The server listens on a free loopback port, trusts every local login and keeps
# its data in a temporary directory; the command gets its keyword/value
# connection string in QV_TEST_PG_DSN. The server is stopped and the directory
# removed when the script ends, whether the command succeeds, fails or the
# script is interrupted. The exit status is the command's.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi

pgbin=/usr/lib/postgresql/15/bin
if [ ! -x "$pgbin/initdb" ]; then
  echo "with-postgres: $pgbin/initdb not found (install postgresql-15)" >&2
  exit 1
fi

tmp=$(mktemp -d /tmp/qv-pg-XXXXXX)
data="$tmp/data"
sock="$tmp/sock"
log="$tmp/server.log"
started=0

# As root the server runs as the unprivileged user postgres, which must own the directory.
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  chown postgres: "$tmp"
  as_pg=(runuser -u postgres --)
fi
pg() { "${as_pg[@]}" "$@"; }

cleanup() {
  if [ "$started" -eq 1 ]; then
    pg "$pgbin/pg_ctl" -D "$data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      pg "$pgbin/pg_ctl" -D "$data" -m immediate -w -t 10 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
child=""
# A signal ends the command too (it is passed on), then the server.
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

pg mkdir -p "$sock"
pg "$pgbin/initdb" -D "$data" -U postgres --auth=trust --encoding=UTF8 --locale=C.UTF-8 >"$tmp/initdb.log" 2>&1 || {
  cat "$tmp/initdb.log" >&2
  exit 1
}

# A port is free when nothing accepts on it; the server's own bind is the final word,
# so a port taken between the check and the start only costs another try.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

port=""
for _ in $(seq 1 20); do
  candidate=$((20000 + RANDOM % 40000))
  port_taken "$candidate" && continue
  if pg "$pgbin/pg_ctl" -D "$data" -l "$log" -w -t 60 start \
    -o "-c listen_addresses=127.0.0.1 -p $candidate -c unix_socket_directories=$sock -c fsync=off" \
    >/dev/null 2>&1; then
    port=$candidate
    started=1
    break
  fi
done
if [ -z "$port" ]; then
  echo "with-postgres: the server did not start" >&2
  [ -f "$log" ] && tail -n 20 "$log" >&2
  exit 1
fi

export QV_TEST_PG_DSN="host=127.0.0.1 port=$port user=postgres dbname=postgres"
# In the background so that a signal to this script is handled at once; standard
# input is passed on explicitly (a background job would otherwise get /dev/null).
"$@" <&0 &
child=$!
rc=0
wait "$child" || rc=$?
child=""
exit "$rc"
