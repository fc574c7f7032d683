#!/usr/bin/env bash
# The service beside peer proxies, in one run: relay throughput, the tunnel rate, memory per idle
# relay, the tunnel rate with many nodes, the HTTP API and heartbeats on SQLite and PostgreSQL.
#
#   bench/compare.sh [--quick] [--out DIR]
#
# Build first (the service and the bench targets, in build/):
#   cmake --preset default -DQV_BENCH=ON && cmake --build --preset default -j 6
# BUILD=dir picks another build directory, SCHEDULER=path another service binary,
# SCHEDULER_NO_LEDGER=path another build without the ledger (a path that does not exist: that
# row n/a, as for a SCHEDULER of another commit). The script
# builds nothing itself beyond the bench targets of that directory. It runs the service as a user would: install mode in a temporary
# directory, POST /api/v1/install with SQLite, restart; only the written ports (and hosts) are moved
# to free loopback ones, so `socks5.max_connections` stays 10 000 as installed. Peers: microsocks
# (-u/-P) and Dante (/usr/sbin/danted, `socksmethod: username` with a system account that this
# script creates and removes again). PostgreSQL: a throwaway server from scripts/with-postgres.sh.
# All traffic is on 127.0.0.1. Every process started here is stopped by its PID on exit.
#
# Output: the markdown table on standard output and in DIR/table.md, every sample in
# DIR/samples.tsv, the chart DIR/chart.png, and the logs of the service and the peers.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${BUILD:-$root/build}" && pwd)
quick=0
out=""
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --out) out=$2; shift ;;
    -h | --help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "compare.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

# The PostgreSQL row needs a server: run the whole benchmark beside a throwaway one.
if [ -z "${QV_TEST_PG_DSN:-}" ]; then
  exec "$root/scripts/with-postgres.sh" "$0" "${args[@]}"
fi

bin=$(realpath -m "${SCHEDULER:-$build/src/cmd/scheduler/scheduler}")
load=$build/bench/qv_load
# The bench-only build of the service without the ledger (the "accounting off" row).
noledger=$(realpath -m "${SCHEDULER_NO_LEDGER:-$build/bench/qv_scheduler_no_ledger}")
[ -x "$bin" ] || { echo "compare.sh: $bin missing; build: cmake --preset default -DQV_BENCH=ON && cmake --build --preset default -j 6" >&2; exit 2; }
if [ -f "$build/bench/CMakeFiles/qv_load.dir/build.make" ] || [ -d "$build/bench" ]; then
  cmake --build "$build" --target qv_load qv_scheduler_no_ledger >/dev/null
fi
[ -x "$load" ] || { echo "compare.sh: $load missing; configure with -DQV_BENCH=ON" >&2; exit 2; }
for t in wrk microsocks /usr/sbin/danted gnuplot psql python3 curl; do
  command -v "$t" >/dev/null || { echo "compare.sh: $t not found" >&2; exit 2; }
done

if [ "$quick" -eq 1 ]; then
  repeats=1; warm=0.3; stream_secs=1; cycle_secs=1; wrk_secs=1
else
  repeats=3; warm=0.5; stream_secs=2; cycle_secs=3; wrk_secs=3
fi
clients=64

ulimit -n "$(ulimit -Hn)"
hard=$(ulimit -Hn)
# A relay holds two descriptors in the proxy; the client and the backend hold one each.
big=$(( (hard - 200) / 2 ))
[ "$big" -gt 10000 ] && big=10000
if [ "$quick" -eq 1 ]; then small_n=500; [ "$big" -gt 2000 ] && big=2000; else small_n=2000; fi

work=$(mktemp -d /tmp/qv-bench-XXXXXX)
[ -n "$out" ] || out=$build/bench-out/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
out=$(cd "$out" && pwd)
pids=()
svc=""
ipid=""
active=""  # the online nodes that the next service measurement uses
created_user=""
dante_user=qvbench
dante_pass=qvbench-pass

cleanup() {
  set +e
  [ -n "$svc" ] && stop_service
  [ -n "$ipid" ] && kill "$ipid" 2>/dev/null
  for p in "${pids[@]}"; do
    # Dante forks its workers: end them too (only descendants of what this script started).
    local kids
    kids=$(pgrep -P "$p" 2>/dev/null)
    kill "$p" 2>/dev/null
    for k in $kids; do kill "$k" 2>/dev/null; done
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  if [ -n "$created_user" ]; then userdel "$created_user" 2>/dev/null && echo "removed system user $created_user" >&2; fi
  cp "$work"/svc/service.log "$out/service.log" 2>/dev/null
  cp "$work"/pg/service.log "$out/service-pg.log" 2>/dev/null
  cp "$work"/dante.log "$out/dante.log" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log() { echo "[$(date +%T)] $*" >&2; }
port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{if (NR) print a[int((NR+1)/2)]}'; }
wait_http() { # url seconds pid
  for _ in $(seq $(( $2 * 10 ))); do
    curl -s -o /dev/null "$1" && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
declare -A R # results by key
sample() { printf '%s\t%s\n' "$1" "$2" >>"$out/samples.tsv"; }

# ---- peers and the backend ----
backend=$(port)
"$load" serve "$backend" 8 & pids+=($!)
ms_port=$(port)
microsocks -i 127.0.0.1 -p "$ms_port" -u benchuser -P benchpass >"$work/microsocks.log" 2>&1 & pids+=($!); ms_pid=$!
ms_node_port=$(port)
microsocks -i 127.0.0.1 -p "$ms_node_port" >"$work/microsocks-node.log" 2>&1 & pids+=($!)
# Dante's username method checks the system's accounts: one of its own, made here and removed at
# the end. An account of that name that this run did not make is left alone, and the run stops.
if id "$dante_user" >/dev/null 2>&1; then
  echo "compare.sh: a system user $dante_user exists already (left over from a run that was killed?); remove it with userdel $dante_user" >&2
  exit 1
fi
useradd -M -r -s /usr/sbin/nologin "$dante_user"
created_user=$dante_user
log "created system user $dante_user (for Dante's username method; removed at the end)"
# SHA-512 crypt rather than Debian's default yescrypt, so that Dante's row measures the proxy
# more than the system's password hash (yescrypt held it near 100 logins/s on this machine).
echo "$dante_user:$dante_pass" | chpasswd -c SHA512
dante_port=$(port)
cat >"$work/danted.conf" <<EOF
logoutput: $work/dante.log
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
socksmethod: username
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect
}
EOF
/usr/sbin/danted -f "$work/danted.conf" -p "$work/danted.pid" -N 4 & pids+=($!); dante_pid=$!
sleep 0.5

# ---- the service, through its installer ----
api=$(port); socks=$(port)
mkdir -p "$work/svc/configs"
printf 'server:\n    host: 127.0.0.1\n    port: %s\n' "$api" >"$work/svc/configs/scheduler.yaml"
cd "$work/svc"
"$bin" >install.out 2>install.log & ipid=$!
wait_http "http://127.0.0.1:$api/api/v1/install/check" 20 "$ipid" || { cat install.log >&2; exit 1; }
curl -sf -X POST "http://127.0.0.1:$api/api/v1/install" \
  -d '{"db_type":"sqlite","admin_user":"admin","admin_pass":"bench-admin"}' >/dev/null
kill "$ipid"; wait "$ipid" || true
ipid=""
cp configs/scheduler.yaml "$out/installed-scheduler.yaml"

# setcfg FILE key.path=value ...: changes keys of the installed file, keeps the rest.
setcfg() {
  python3 - "$@" <<'EOF'
import sys, yaml
path = sys.argv[1]
with open(path) as f:
    doc = yaml.safe_load(f) or {}
for kv in sys.argv[2:]:
    key, _, val = kv.partition("=")
    *parents, leaf = key.split(".")
    node = doc
    for p in parents:
        node = node.setdefault(p, {})
    if val == "<delete>":
        node.pop(leaf, None)
    else:
        node[leaf] = yaml.safe_load(val) if val != "" else ""
with open(path, "w") as f:
    yaml.safe_dump(doc, f, default_flow_style=False, sort_keys=True)
EOF
}
setcfg configs/scheduler.yaml server.host=127.0.0.1 server.port="$api" socks5.host=127.0.0.1 socks5.port="$socks"

start_service() { # directory [binary]
  local exe=${2:-$bin}
  (cd "$1" && exec "$exe" >>service.out 2>>service.log) & svc=$!
  if ! wait_http "http://127.0.0.1:$api/health" 30 "$svc"; then
    tail -5 "$1/service.log" >&2
    svc=""
    return 1
  fi
  # The SOCKS5 listener too.
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$socks") 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
stop_service() {
  kill "$svc" 2>/dev/null || true
  wait "$svc" 2>/dev/null || true
  svc=""
}
# The raw row: the node is the backend itself. Builds that know `socks5.upstream` get `raw` written;
# one that refuses the key (there is none today) starts without it.
upstream_key=1
setcfg configs/scheduler.yaml socks5.upstream=raw
if ! start_service "$work/svc"; then
  log "the service does not start with socks5.upstream; the raw row runs without the key"
  upstream_key=0
  setcfg configs/scheduler.yaml socks5.upstream='<delete>'
  start_service "$work/svc"
fi

A=(-sf -u admin:bench-admin)
curl "${A[@]}" -X POST "http://127.0.0.1:$api/api/v1/users" -d '{"username":"bench","password":"bench-pass"}' >/dev/null
mknode() { # node_id port
  curl -sf -u admin:bench-admin -o /dev/null -X POST "http://127.0.0.1:$api/api/v1/nodes" \
    -d "{\"node_id\":\"$1\",\"name\":\"$1\",\"host\":\"127.0.0.1\",\"port\":$2,\"max_connections\":1000000}"
}
export -f mknode
export api
mknode n1 "$backend"
# heartbeat online|offline node_id...: one curl, one kept-alive connection.
heartbeat() {
  local state=$1; shift
  local cfg=$work/hb.cfg
  local first=1
  : >"$cfg"
  for id in "$@"; do
    [ "$first" -eq 1 ] || echo next >>"$cfg"
    first=0
    printf 'url = "http://127.0.0.1:%s/api/v1/agent/heartbeat"\ndata = "{\\"node_id\\":\\"%s\\",\\"online\\":%s}"\noutput = /dev/null\nsilent\n' \
      "$api" "$id" "$([ "$state" = online ] && echo true || echo false)" >>"$cfg"
  done
  curl -K "$cfg"
}
active=n1

S_AUTH=(--socks "$socks" --user bench --pass bench-pass)
MS=(--socks "$ms_port" --user benchuser --pass benchpass)
DANTE=(--socks "$dante_port" --user "$dante_user" --pass "$dante_pass")
MS_NODE=(--socks "$ms_node_port")

# ---- measurements ----
pipes_of() { find "/proc/$1/fd" -lname 'pipe:*' 2>/dev/null | wc -l; }
relay_path=""
# Newer builds set a node offline when its last heartbeat is older than node_timeout: the nodes in
# use get a fresh heartbeat before every measurement of the service.
# (at most every 30 s: a thousand heartbeats are a thousand commits).
last_refresh=-1000
refresh() {
  case "$1" in
    svc_* | nodes*)
      if [ -n "$active" ] && [ $((SECONDS - last_refresh)) -ge 30 ]; then
        heartbeat online $active
        last_refresh=$SECONDS
      fi
      ;;
  esac
  return 0
}
stream_row() { # key args...
  local key=$1; shift
  refresh "$key"
  local dir n vals v
  for n in 1 8; do
    for dir in down up; do
      vals=()
      for _ in $(seq "$repeats"); do
        if [ "$key" = svc_raw ] && [ -z "$relay_path" ] && [ "$n" = 8 ]; then
          # Which path the relays take: a splicing relay holds pipes while it moves bytes.
          local before after
          before=$(pipes_of "$svc")
          "$load" stream "$backend" "$@" --dir "$dir" --streams "$n" --warm "$warm" --secs "$stream_secs" >"$work/s.out" &
          local lp=$!
          sleep "$(python3 -c "print($warm + 0.3)")"
          after=$(pipes_of "$svc")
          wait "$lp" && v=$(awk '{print $2}' "$work/s.out") || v=""
          relay_path="$before $after"
        else
          v=$("$load" stream "$backend" "$@" --dir "$dir" --streams "$n" --warm "$warm" --secs "$stream_secs" | awk '{print $2}') || v=""
        fi
        [ -n "$v" ] && vals+=("$v") && sample "$key.$n.$dir" "$v"
      done
      R[$key.$n.$dir]=$([ ${#vals[@]} -gt 0 ] && median "${vals[@]}" || echo "fail")
    done
  done
  log "$key throughput: 1x ${R[$key.1.down]}/${R[$key.1.up]}  8x ${R[$key.8.down]}/${R[$key.8.up]} Gbit/s"
}
cycles_row() { # key args...
  local key=$1; shift
  local rates=() p50s=() p99s=() failed=0 line
  refresh "$key"
  for _ in $(seq "$repeats"); do
    line=$("$load" cycles "$backend" "$@" --clients "$clients" --secs "$cycle_secs") || line=""
    [ -n "$line" ] || continue
    sample "$key.cycles" "$line"
    rates+=("$(awk '{print $2}' <<<"$line")"); p50s+=("$(awk '{print $4}' <<<"$line")")
    p99s+=("$(awk '{print $6}' <<<"$line")"); failed=$((failed + $(awk '{print $10}' <<<"$line")))
  done
  if [ ${#rates[@]} -eq 0 ]; then R[$key.rate]=fail; return; fi
  R[$key.rate]=$(median "${rates[@]}"); R[$key.p50]=$(median "${p50s[@]}"); R[$key.p99]=$(median "${p99s[@]}")
  R[$key.failed]=$failed
  log "$key tunnels: ${R[$key.rate]}/s p50 ${R[$key.p50]} ms p99 ${R[$key.p99]} ms failed $failed"
}
idle_row() { # key pids args...
  local key=$1 pidlist=$2; shift 2
  local line count kib
  refresh "$key"
  while read -r line; do
    sample "$key.idle" "$line"
    read -r _ count _ kib _ <<<"$line"
    if [ "$count" -eq "$small_n" ]; then
      R[$key.idle.small]=$kib
    else
      R[$key.idle.big]=$kib
      R[$key.idle.bign]=$count
    fi
  done < <("$load" idle "$backend" "$@" --counts "$small_n,$big" --pids "$pidlist" --in-flight 64 || true)
  log "$key idle: ${R[$key.idle.small]:-?} KiB/relay at $small_n, ${R[$key.idle.big]:-?} at ${R[$key.idle.bign]:-?}"
  # Let the proxy see every close before the next measurement.
  sleep 2
}
wrk_row() { # key url [lua]
  local key=$1 url=$2 lua=${3:-}
  local rps=() p99=() line txt
  for _ in $(seq "$repeats"); do
    txt=$(wrk -t 4 -c 64 -d "${wrk_secs}s" --latency ${lua:+-s "$lua"} "$url" 2>&1) || true
    sample "$key.wrk" "$(tr '\n' ' ' <<<"$txt")"
    line=$(awk '/Requests\/sec/{print $2}' <<<"$txt")
    [ -n "$line" ] || continue
    rps+=("$line")
    p99+=("$(awk '$1=="99%"{v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) sub(/ms$/,"",v); else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$txt")")
    if grep -q 'Non-2xx' <<<"$txt"; then R[$key.non2xx]=$(awk '/Non-2xx/{print $NF}' <<<"$txt"); fi
  done
  if [ ${#rps[@]} -eq 0 ]; then R[$key.rps]=fail; return; fi
  R[$key.rps]=$(median "${rps[@]}"); R[$key.p99]=$(median "${p99[@]}")
  log "$key http: ${R[$key.rps]} req/s p99 ${R[$key.p99]} ms ${R[$key.non2xx]:+(non-2xx ${R[$key.non2xx]})}"
}

log "direct TCP"
stream_row direct
cycles_row direct
log "microsocks (-u/-P)"
stream_row ms "${MS[@]}"
cycles_row ms "${MS[@]}"
idle_row ms "$ms_pid" "${MS[@]}"
log "Dante (username)"
stream_row dante "${DANTE[@]}"
cycles_row dante "${DANTE[@]}"
idle_row dante "$dante_pid" "${DANTE[@]}"
log "the service, raw upstream, one node"
stream_row svc_raw "${S_AUTH[@]}"
cycles_row svc_raw "${S_AUTH[@]}"
idle_row svc_raw "$svc" "${S_AUTH[@]}"
svc_fd_limit=$(awk '/Max open files/{print $4}' "/proc/$svc/limits")

# The same cycles with the client closing first: every proxy's own connection to the backend then
# ends in TIME_WAIT on the proxy's side, and the loopback's ephemeral ports toward the one backend
# port cap every row alike. Then the TIME_WAIT sockets are let go before anything else is measured.
log "cycles where the client closes first"
for k in direct ms dante svc_raw; do
  case $k in
    direct) args=() ;; ms) args=("${MS[@]}") ;; dante) args=("${DANTE[@]}") ;; svc_raw) args=("${S_AUTH[@]}") ;;
  esac
  cycles_row "${k}_cc" "${args[@]}" --close client
done
for _ in $(seq 70); do
  [ "$(ss -tan state time-wait | wc -l)" -lt 200 ] && break
  sleep 1
done

# Targeting: an account whose user name asks for a country and a sticky session, and one more
# node (on the same backend) that has that country. The rate beside the plain one above.
log "the service, raw upstream, a filter and a session (benchuser+country=xx+session=abc)"
curl "${A[@]}" -X POST "http://127.0.0.1:$api/api/v1/users" -d '{"username":"benchuser","password":"bench-pass"}' >/dev/null
curl -sf -u admin:bench-admin -o /dev/null -X POST "http://127.0.0.1:$api/api/v1/nodes" \
  -d "{\"node_id\":\"nxx\",\"name\":\"nxx\",\"host\":\"127.0.0.1\",\"port\":$backend,\"country\":\"xx\",\"max_connections\":1000000}"
active="n1 nxx"
last_refresh=-1000
cycles_row svc_target --socks "$socks" --user 'benchuser+country=xx+session=abc' --pass bench-pass
heartbeat offline nxx
active=n1
last_refresh=-1000

# Accounting off: the same service built without the ledger (bench/CMakeLists.txt,
# QV_BENCH_NO_LEDGER), on the same installation and node; then the service as built again.
stop_service
if [ -x "$noledger" ] && start_service "$work/svc" "$noledger"; then
  log "the service without accounting (bench-only build)"
  cycles_row svc_noacct "${S_AUTH[@]}"
  stop_service
else
  log "no build without the ledger ($noledger): the accounting-off row is n/a"
fi
start_service "$work/svc"

# Through a real SOCKS5 node: n1 offline, one microsocks node (no authentication) online, the
# service restarted with `socks5.upstream: socks5`. The node alone is measured first.
log "microsocks without authentication (the node alone)"
stream_row ms_node "${MS_NODE[@]}"
cycles_row ms_node "${MS_NODE[@]}"
log "the service, socks5 upstream, through that microsocks node"
mknode ms "$ms_node_port"
heartbeat offline n1
active=ms
last_refresh=-1000
stop_service
setcfg configs/scheduler.yaml socks5.upstream=socks5
socks5_ok=0
if start_service "$work/svc"; then
  heartbeat online ms
  probe=$("$load" cycles "$backend" "${S_AUTH[@]}" --clients 4 --secs 1 || true)
  if [ "$(awk '{print $8}' <<<"$probe")" -gt 0 ] 2>/dev/null; then socks5_ok=1; fi
  sample svc_socks5.probe "$probe"
fi
if [ "$socks5_ok" -eq 1 ]; then
  stream_row svc_socks5 "${S_AUTH[@]}"
  cycles_row svc_socks5 "${S_AUTH[@]}"
else
  log "this build does not speak SOCKS5 to its nodes (a cycle through the microsocks node failed): n/a"
fi
[ -n "$svc" ] && stop_service
# Back to `raw` for the rows with many nodes.
if [ "$upstream_key" -eq 1 ]; then
  setcfg configs/scheduler.yaml socks5.upstream=raw
else
  setcfg configs/scheduler.yaml socks5.upstream='<delete>'
fi
start_service "$work/svc"
heartbeat offline ms

# Many online nodes, all on the backend. Creating one is an administrator request (a bcrypt check
# today), so they are created 16 at a time.
grow_nodes() { # total: n1 .. n<total> (ms, offline, is one more node)
  seq "$(nodes_now)" "$1" | xargs -P 16 -I{} bash -c "mknode n{} $backend"
  active=$(seq -f 'n%g' 1 "$1" | tr '\n' ' ')
  last_refresh=-1000
}
# The next number of n<k>: one past the n-nodes there are (ms and nxx are nodes of other rows).
nodes_now() { curl "${A[@]}" "http://127.0.0.1:$api/api/v1/nodes" | python3 -c 'import json,re,sys;print(1+sum(1 for n in json.load(sys.stdin)["data"] if re.fullmatch(r"n[0-9]+", n["node_id"])))'; }
auth=$(printf 'admin:bench-admin' | base64)
cat >"$work/nodes.lua" <<EOF
wrk.headers["Authorization"] = "Basic $auth"
EOF
cat >"$work/hb.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"node_id":"n1","online":true,"connections":3,"cpu_usage":12.5,"memory_usage":40.1}'
EOF
for n in 10 100 1000; do
  log "$n online nodes"
  grow_nodes "$n"
  cycles_row "nodes$n" "${S_AUTH[@]}"
  if [ "$n" = 100 ]; then
    wrk_row health "http://127.0.0.1:$api/health"
    wrk_row hb_sqlite "http://127.0.0.1:$api/api/v1/agent/heartbeat" "$work/hb.lua"
    wrk_row api_nodes "http://127.0.0.1:$api/api/v1/nodes" "$work/nodes.lua"
  fi
done
stop_service

# Heartbeats on PostgreSQL: the installer refuses PostgreSQL, so the installed file is written by hand.
log "heartbeats on PostgreSQL"
pg_host=$(sed -E 's/.*host=([^ ]+).*/\1/' <<<"$QV_TEST_PG_DSN")
pg_port=$(sed -E 's/.*port=([^ ]+).*/\1/' <<<"$QV_TEST_PG_DSN")
pg_user=$(sed -E 's/.*user=([^ ]+).*/\1/' <<<"$QV_TEST_PG_DSN")
psql "$QV_TEST_PG_DSN" -qc 'CREATE DATABASE qvbench' >/dev/null
mkdir -p "$work/pg/configs"
cp configs/scheduler.yaml "$work/pg/configs/scheduler.yaml"
setcfg "$work/pg/configs/scheduler.yaml" database.type=postgres database.host="$pg_host" database.port="$pg_port" \
  database.user="$pg_user" database.password= database.database=qvbench database.sslmode=disable \
  socks5.upstream=raw
[ "$upstream_key" -eq 1 ] || setcfg "$work/pg/configs/scheduler.yaml" socks5.upstream='<delete>'
if start_service "$work/pg"; then
  # The schema is the service's own (migrated at start); the node row goes in directly.
  if psql "host=$pg_host port=$pg_port user=$pg_user dbname=qvbench" -qc \
    "INSERT INTO nodes (node_id, name, host, port) VALUES ('n1', 'n1', '127.0.0.1', $backend)" >/dev/null; then
    wrk_row hb_pg "http://127.0.0.1:$api/api/v1/agent/heartbeat" "$work/hb.lua"
  fi
  stop_service
else
  log "the service did not start on PostgreSQL"
fi

# ---- the relay path ----
read -r pipes_before pipes_during <<<"${relay_path:-0 0}"
needed=$((10000 * 6 + 256))
if [ "$((pipes_during - pipes_before))" -ge 8 ]; then
  path="splice ($((pipes_during - pipes_before)) more pipe descriptors held while 8 relays moved bytes)"
else
  path="copy (no pipe held while 8 relays moved bytes; open-file limit $svc_fd_limit, splicing by the limit rule needs 10 000 × 6 + 256 = $needed)"
fi
said=$(grep -ioE '"msg":"[^"]*(splice|拷贝|复制|copy)[^"]*"' "$work/svc/service.log" | sort -u | head -3 | tr '\n' ' ' || true)

# ---- the table ----
fmt() { # value [scale]: numbers as the table shows them
  local v=${1:-} ; [ -z "$v" ] && { echo "—"; return; }
  [ "$v" = fail ] && { echo "fail"; return; }
  [ "$v" = n/a ] && { echo "n/a"; return; }
  python3 -c "v=float('$v')
print(f'{v:,.0f}'.replace(',', ' ') if v >= 1000 else f'{v:.3g}' if v < 100 else f'{v:.0f}')"
}
cell() { fmt "${R[$1]:-}"; }
tun() { local k=$1; local v; v=$(cell "$k.rate"); [ "${R[$k.failed]:-0}" -gt 0 ] 2>/dev/null && v="$v (${R[$k.failed]} failed)"; echo "$v"; }
row() { # label key idle?
  local k=$2
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" \
    "$(cell "$k.1.down")" "$(cell "$k.1.up")" "$(cell "$k.8.down")" "$(cell "$k.8.up")" \
    "$(tun "$k")" "$(cell "$k.p50")" "$(cell "$k.p99")" "$(cell "$k.idle.small")" "$(cell "$k.idle.big")"
}
bign=${R[svc_raw.idle.bign]:-${R[ms.idle.bign]:-$big}}
{
  note=""
  [ -n "$said" ] && note=" Its log says: $said"
  echo "Relay path measured: $path.$note"
  echo
  echo "| row | 1× down Gbit/s | 1× up | 8× down | 8× up | authenticated tunnels/s @$clients clients | p50 cycle ms | p99 cycle ms | RSS KiB per idle relay @$small_n | @$bign |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  row "direct TCP (the limit; tunnels without SOCKS)" direct
  row "microsocks (-u/-P, plaintext password)" ms
  row "Dante (username, SHA-512 system password)" dante
  row "**this service**, \`raw\` upstream (the node is the backend)" svc_raw
  row "microsocks without authentication (the node alone)" ms_node
  if [ "$socks5_ok" -eq 1 ]; then
    row "**this service**, \`socks5\` upstream through that microsocks node" svc_socks5
  else
    echo "| **this service**, \`socks5\` upstream through that microsocks node | n/a | n/a | n/a | n/a | n/a | n/a | n/a | — | — |"
  fi
  echo
  echo "| the client closes first (each proxy's connection to the backend ends in TIME_WAIT) | tunnels/s @$clients | p50 ms | p99 ms |"
  echo "|---|---:|---:|---:|"
  echo "| direct TCP | $(tun direct_cc) | $(cell direct_cc.p50) | $(cell direct_cc.p99) |"
  echo "| microsocks (-u/-P) | $(tun ms_cc) | $(cell ms_cc.p50) | $(cell ms_cc.p99) |"
  echo "| Dante (username) | $(tun dante_cc) | $(cell dante_cc.p50) | $(cell dante_cc.p99) |"
  echo "| **this service**, \`raw\` | $(tun svc_raw_cc) | $(cell svc_raw_cc.p50) | $(cell svc_raw_cc.p99) |"
  echo
  echo "| tunnels (\`raw\`, one node) | tunnels/s @$clients | p50 ms | p99 ms |"
  echo "|---|---:|---:|---:|"
  echo "| plain (the row above: accounting on, no targeting) | $(tun svc_raw) | $(cell svc_raw.p50) | $(cell svc_raw.p99) |"
  echo "| accounting off (bench-only build without the ledger) | $(tun svc_noacct) | $(cell svc_noacct.p50) | $(cell svc_noacct.p99) |"
  echo "| a filter and a session (\`benchuser+country=xx+session=abc\`) | $(tun svc_target) | $(cell svc_target.p50) | $(cell svc_target.p99) |"
  echo
  echo "| online nodes (\`raw\`) | tunnels/s @$clients | p50 ms | p99 ms |"
  echo "|---:|---:|---:|---:|"
  for n in 10 100 1000; do echo "| $n | $(tun "nodes$n") | $(cell "nodes$n.p50") | $(cell "nodes$n.p99") |"; done
  echo
  echo "| HTTP (wrk, 4 threads, 64 connections) | requests/s | p99 ms |"
  echo "|---|---:|---:|"
  hrow() { local v; v=$(cell "$2.rps"); [ -n "${R[$2.non2xx]:-}" ] && v="$v (${R[$2.non2xx]} not 2xx)"; echo "| $1 | $v | $(cell "$2.p99") |"; }
  hrow "\`GET /health\`" health
  hrow "agent heartbeat \`POST /api/v1/agent/heartbeat\`, SQLite" hb_sqlite
  hrow "agent heartbeat, PostgreSQL" hb_pg
  hrow "authenticated \`GET /api/v1/nodes\`, 100 nodes" api_nodes
} | tee "$out/table.md"

# The ratios that the performance targets are stated in.
for k in "${!R[@]}"; do printf '%s\t%s\n' "$k" "${R[$k]}"; done | sort >"$out/results.tsv"
python3 - "$out/results.tsv" <<'EOF' | tee -a "$out/table.md"
import sys
r = {}
for line in open(sys.argv[1]):
    k, _, v = line.rstrip("\n").partition("\t")
    try:
        r[k] = float(v)
    except ValueError:
        pass
def ratio(a, b):
    return f"{r[a] / r[b]:.2f}×" if a in r and b in r and r[b] > 0 else "n/a"
cols = [("1.down", "1× down"), ("1.up", "1× up"), ("8.down", "8× down"), ("8.up", "8× up")]
print()
print("Ratios in this run:")
print("- service (`raw`) / direct: " + ", ".join(f"{n} {ratio('svc_raw.' + c, 'direct.' + c)}" for c, n in cols))
def peer(c):
    best = max(("ms", "dante"), key=lambda p: r.get(p + "." + c, 0))
    return f"{ratio('svc_raw.' + c, best + '.' + c)} ({'microsocks' if best == 'ms' else 'Dante'})"
print("- service (`raw`) / the faster peer: " + ", ".join(f"{n} {peer(c)}" for c, n in cols))
print(f"- tunnels/s: service / microsocks {ratio('svc_raw.rate', 'ms.rate')}; "
      f"p99 cycle service / direct {ratio('svc_raw.p99', 'direct.p99')}")
print(f"- tunnels/s when the client closes first: service / microsocks {ratio('svc_raw_cc.rate', 'ms_cc.rate')}, "
      f"service / direct {ratio('svc_raw_cc.rate', 'direct_cc.rate')}")
print(f"- tunnels/s through the `socks5` node / `raw`: {ratio('svc_socks5.rate', 'svc_raw.rate')} "
      f"(the node alone: {r.get('ms_node.rate', float('nan')):.0f}/s)")
print(f"- tunnels/s at 1000 nodes / at 10: {ratio('nodes1000.rate', 'nodes10.rate')}")
print(f"- tunnels/s with accounting on / off: {ratio('svc_raw.rate', 'svc_noacct.rate')}; "
      f"with a filter and a session / plain: {ratio('svc_target.rate', 'svc_raw.rate')}")
EOF

# ---- the chart ----
declare -A label=([direct]="direct TCP" [ms]="microsocks" [dante]="Dante" [svc_raw]="service, raw"
  [ms_node]="microsocks node alone" [svc_socks5]="service via socks5 node")
[ "$socks5_ok" -eq 1 ] || label[svc_socks5]="service via socks5 node: n/a"
{
  for k in direct ms dante svc_raw ms_node svc_socks5; do
    printf '"%s"' "${label[$k]}"
    for c in 1.down 1.up 8.down 8.up rate; do
      v=${R[$k.$c]:-0}; [[ "$v" =~ ^[0-9.]+$ ]] || v=0; printf ' %s' "$v"
    done
    echo
  done
} >"$out/chart.dat"
gnuplot <<EOF
set terminal pngcairo size 1200,520 font ",10" noenhanced
set output "$out/chart.png"
set multiplot layout 1,2 title "Quorvel bench $(date +%F), $(nproc) cores"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key top right
set grid ytics
set xtics rotate by -25
set title "relay throughput (Gbit/s, median of $repeats)"
set yrange [0:*]
plot "$out/chart.dat" using 2:xtic(1) title "1x down", '' using 3 title "1x up", '' using 4 title "8x down", '' using 5 title "8x up"
set title "authenticated tunnels/s at $clients clients (log scale)"
set logscale y
set yrange [1:*]
plot "$out/chart.dat" using 6:xtic(1) title "tunnels/s" lc rgb "#8040a0"
unset multiplot
EOF
log "table: $out/table.md, chart: $out/chart.png, samples: $out/samples.tsv"
