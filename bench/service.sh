# The service as a user installs it, for the bench scripts (sourced, not run):
# bench/concurrency.sh, bench/stress.sh and bench/flood.sh.
#
#   qv_init DEFAULT_BUILD   root, build (BUILD=dir overrides DEFAULT_BUILD), bin, a temporary
#                           work directory, the pids array and an EXIT trap that stops every pid
#                           in it and removes the work directory (KEEP_LOG=file keeps service.log)
#   qv_port                 a TCP port on 127.0.0.1 that was free a moment ago
#   qv_install DIR PASS     install mode in DIR, POST /api/v1/install (SQLite, administrator
#                           "admin" with PASS), stop; then the written addresses move to 127.0.0.1
#                           and free ports: sets api and socks
#   qv_set DIR KEY VALUE    sets one dotted key (socks5.timeout ...) in DIR's configuration
#   qv_start DIR            starts the service in DIR (log DIR/service.log), waits for /health on
#                           the port of DIR's configuration: sets pid (also pushed on pids)
#   qv_stop PID             SIGTERM, wait, and off the pids array
#   qv_api METHOD PATH [BODY]           as the administrator, against $api
#   qv_add_user NAME PASS; qv_add_node ID PORT; qv_online ID   (a heartbeat brings ID online)
# All traffic stays on 127.0.0.1.

qv_init() {
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=$(cd "${BUILD:-$root/$1}" && pwd)
  bin=$build/src/cmd/scheduler/scheduler
  [ -x "$bin" ] || { echo "no scheduler binary in $build" >&2; exit 1; }
  work=$(mktemp -d)
  pids=()
  trap qv_cleanup EXIT
}

qv_cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${KEEP_LOG:-}" ]; then cp "$work/service.log" "$KEEP_LOG" 2>/dev/null || true; fi
  rm -rf "$work"
}

qv_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

qv_install() {
  local dir=$1 pass=$2 ipid
  api=$(qv_port)
  socks=$(qv_port)
  admin_pass=$pass
  mkdir -p "$dir/configs"
  printf 'server:\n    host: 127.0.0.1\n    port: %s\n' "$api" >"$dir/configs/scheduler.yaml"
  (cd "$dir" && exec "$bin" >/dev/null 2>install.log) &
  ipid=$!
  pids+=("$ipid")
  until curl -s "127.0.0.1:$api/api/v1/install/check" >/dev/null; do sleep 0.1; done
  curl -s -X POST "127.0.0.1:$api/api/v1/install" \
    -d "{\"db_type\":\"sqlite\",\"admin_user\":\"admin\",\"admin_pass\":\"$pass\"}" >/dev/null
  qv_stop "$ipid"
  qv_set "$dir" server.host 127.0.0.1
  qv_set "$dir" server.port "$api"
  qv_set "$dir" socks5.host 127.0.0.1
  qv_set "$dir" socks5.port "$socks"
}

qv_set() {
  python3 - "$1/configs/scheduler.yaml" "$2" "$3" <<'PY'
import sys, yaml
path, key, value = sys.argv[1:4]
with open(path) as f:
    doc = yaml.safe_load(f) or {}
node = doc
*parents, last = key.split(".")
for p in parents:
    node = node.setdefault(p, {})
node[last] = yaml.safe_load(value)
with open(path, "w") as f:
    yaml.safe_dump(doc, f, sort_keys=False, allow_unicode=True)
PY
}

qv_start() {
  local dir=$1 port
  port=$(python3 -c 'import sys,yaml;print(yaml.safe_load(open(sys.argv[1]))["server"]["port"])' \
    "$dir/configs/scheduler.yaml")
  (cd "$dir" && exec ${PIN:+taskset -c "$PIN"} "$bin" >/dev/null 2>service.log) &
  pid=$!
  pids+=("$pid")
  local tries=0
  until curl -s "127.0.0.1:$port/health" >/dev/null; do
    # The API can fail to bind (a port taken since qv_port chose it) while the process runs on.
    if ! kill -0 "$pid" 2>/dev/null || ((++tries > 300)); then
      echo "the service in $dir does not answer on $port:" >&2
      grep -v '"info"' "$dir/service.log" | cut -c1-300 | tail -3 >&2
      exit 1
    fi
    sleep 0.1
  done
}

qv_stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  # Gone: the cleanup must not signal whatever process gets the number next.
  local kept=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  pids=("${kept[@]}")
}

qv_api() { curl -s -u "admin:$admin_pass" -X "$1" "127.0.0.1:$api$2" ${3:+-d "$3"}; }

qv_add_user() { qv_api POST /api/v1/users "{\"username\":\"$1\",\"password\":\"$2\"}" >/dev/null; }

qv_add_node() {
  qv_api POST /api/v1/nodes \
    "{\"node_id\":\"$1\",\"name\":\"$1\",\"host\":\"127.0.0.1\",\"port\":$2,\"max_connections\":1000000}" >/dev/null
}

qv_online() {
  curl -s -X POST "127.0.0.1:$api/api/v1/agent/heartbeat" -d "{\"node_id\":\"$1\",\"online\":true}" >/dev/null
}
