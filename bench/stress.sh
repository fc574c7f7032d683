#!/usr/bin/env bash
# Stress of the whole service, not part of CI at this size.
#   bench/stress.sh relays [N] [INSTANCES]
#       N concurrent relays (default 10000), held open together, through INSTANCES services
#       (default 1) on one SQLite file, N / INSTANCES each: every client logs in (bcrypt), asks
#       for CONNECT to the echo node and reads its echo, and all stay open until the last one is
#       through, plus HOLD seconds (default 10). Prints per instance its peak open files, pipes
#       and RSS, and the clients' count of relays that were open at once.
#       SOCKS_MAX sets socks5.max_connections (default: as installed, 10000).
#   bench/stress.sh soak [MINUTES]
#       (default 30) WORKERS (default 16) clients in a loop of connect, login, CONNECT, 16 KiB
#       echo and close through the service; every SAMPLE (default 30) seconds it prints the cycles
#       done and failed, the service's RSS and open descriptors, so that growth shows. A heartbeat
#       for the node goes out every 30 s, as its agent would send (HEARTBEAT=0: none after the
#       first). Each failed cycle is listed with its time and what broke, and the service's
#       warning and error lines are counted by message at the end.
# Needs the bench targets (QV_BENCH=ON); BUILD=dir picks the build directory (default build/).
# PIN=cpus runs the service and the clients under taskset -c cpus. Loopback only.
set -euo pipefail
mode=${1:-soak}
source "$(dirname "$0")/service.sh"
qv_init build
clients=$build/bench/socks_clients
pin=(); [ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")
echo_port=$(qv_port)

if [ "$mode" = relays ]; then
  n=${2:-10000}; instances=${3:-1}
  qv_install "$work/i0" stress-admin
  qv_set "$work/i0" socks5.upstream raw
  qv_set "$work/i0" socks5.timeout 300   # no relay ends idle while the rest log in
  [ -n "${SOCKS_MAX:-}" ] && qv_set "$work/i0" socks5.max_connections "$SOCKS_MAX"
  ports=$socks; api0=$api
  for ((i = 1; i < instances; i++)); do
    mkdir -p "$work/i$i/configs"
    cp "$work/i0/configs/scheduler.yaml" "$work/i$i/configs/"
    qv_set "$work/i$i" server.port "$(qv_port)"
    p=$(qv_port); qv_set "$work/i$i" socks5.port "$p"; ports=$ports,$p
    qv_set "$work/i$i" database.path "$work/i0/data/proxy.db"
  done
  ipids=()
  for ((i = 0; i < instances; i++)); do qv_start "$work/i$i"; ipids+=("$pid"); done
  api=$api0
  qv_add_user stress stress-pass
  qv_add_node echo "$echo_port"
  qv_online echo
  "${pin[@]}" "$clients" echo "$echo_port" & pids+=($!)
  sleep 0.3
  echo "service open-file limit: $(grep 'Max open files' /proc/${ipids[0]}/limits | awk '{print $4, $5}') (soft, hard); nr_open $(cat /proc/sys/fs/nr_open)"
  "${pin[@]}" "$clients" clients "$ports" stress stress-pass "$n" "${HOLD:-10}" "${IN_FLIGHT:-256}" 120 &
  cpid=$!; pids+=("$cpid")
  declare -A prss pfds ppipes
  for p in "${ipids[@]}"; do prss[$p]=0; pfds[$p]=0; ppipes[$p]=0; done
  while kill -0 "$cpid" 2>/dev/null; do
    for p in "${ipids[@]}"; do
      rss=$(awk '/VmRSS/{print $2}' /proc/$p/status); fds=$(ls /proc/$p/fd | wc -l)
      pipes=$( (find /proc/$p/fd -lname 'pipe:*' 2>/dev/null || true) | wc -l)
      ((rss > prss[$p])) && prss[$p]=$rss; ((fds > pfds[$p])) && pfds[$p]=$fds; ((pipes > ppipes[$p])) && ppipes[$p]=$pipes
    done
    sleep 0.5
  done
  wait "$cpid" && status=0 || status=$?
  for ((i = 0; i < instances; i++)); do
    p=${ipids[$i]} log=$work/i$i/service.log
    echo "instance $i: peak RSS ${prss[$p]} kB, peak open files ${pfds[$p]} (pipes ${ppipes[$p]}); log: refused at the cap $(grep -c '达到最大连接数限制' "$log" || true), backend failures $(grep -c '连接后端失败' "$log" || true), copying relays told $(grep -c 'pipe2' "$log" || true), accept errors $(grep -ci 'too many open files' "$log" || true)"
  done
  exit $status
fi

minutes=${2:-30}
qv_install "$work" stress-admin
qv_set "$work" socks5.upstream raw
qv_start "$work"
qv_add_user stress stress-pass
qv_add_node echo "$echo_port"
qv_online echo
"${pin[@]}" python3 - "$echo_port" "$socks" "$minutes" "${WORKERS:-16}" "${SAMPLE:-30}" "$pid" "$api" "${HEARTBEAT:-30}" <<'PY'
import collections, os, socket, socketserver, sys, threading, time, urllib.request
echo_port, socks, workers, sample, pid, api, heartbeat = map(int, sys.argv[1:3] + sys.argv[4:9])
minutes = float(sys.argv[3])
class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            while (b := self.request.recv(65536)):
                self.request.sendall(b)
        except OSError:
            pass
class Srv(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 1024
threading.Thread(target=Srv(("127.0.0.1", echo_port), Echo).serve_forever, daemon=True).start()
done = [0] * workers; failed = [0] * workers
failures = []  # (elapsed s, what broke)
lock = threading.Lock()
start = time.time()
end = start + minutes * 60
payload = b"s" * 16384
def recvn(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b: break
        out += b
    return out
def cycle():
    with socket.create_connection(("127.0.0.1", socks), timeout=30) as s:
        s.sendall(b"\x05\x01\x02")
        if (r := recvn(s, 2)) != b"\x05\x02": return f"greeting answered {r.hex() or 'EOF'}"
        s.sendall(b"\x01\x06stress\x0bstress-pass")
        if (r := recvn(s, 2)) != b"\x01\x00": return f"login answered {r.hex() or 'EOF'}"
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50")
        if len(r := recvn(s, 10)) != 10 or r[1] != 0: return f"CONNECT answered {r.hex() or 'EOF'}"
        s.sendall(payload)
        if (r := recvn(s, len(payload))) != payload: return f"echo short: {len(r)} of {len(payload)} bytes"
        return None
def work(i):
    while time.time() < end:
        t0 = time.time()
        try:
            why = cycle()
        except OSError as e:
            why = f"{type(e).__name__}: {e}"
        if why is None:
            done[i] += 1
        else:
            failed[i] += 1
            with lock: failures.append((t0 - start, time.time() - t0, why))
def beat():
    while heartbeat > 0 and time.time() < end:
        time.sleep(heartbeat)
        try:
            urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{api}/api/v1/agent/heartbeat",
                data=b'{"node_id":"echo","online":true}', method="POST"), timeout=10).read()
        except OSError as e:
            with lock: failures.append((time.time() - start, 0, f"heartbeat failed: {e}"))
threading.Thread(target=beat, daemon=True).start()
ts = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
for t in ts: t.start()
def stat():
    rss = next(l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS"))
    return int(rss), len(os.listdir(f"/proc/{pid}/fd"))
print(f"{'elapsed_s':>9} {'cycles':>9} {'failed':>7} {'rss_kB':>8} {'fds':>5}", flush=True)
while time.time() < end:
    time.sleep(min(sample, max(0.1, end - time.time())))
    rss, fds = stat()
    print(f"{time.time()-start:9.0f} {sum(done):9d} {sum(failed):7d} {rss:8d} {fds:5d}", flush=True)
for t in ts: t.join()
time.sleep(1)
rss, fds = stat()
print(f"idle after the soak: rss {rss} kB, fds {fds}; cycles {sum(done)}, failed {sum(failed)}", flush=True)
for at, took, why in failures[:50]:
    print(f"failed at {at:7.1f} s after {took:6.2f} s: {why}")
if len(failures) > 50: print(f"... {len(failures) - 50} more")
PY
echo "warning and error lines of the service, by message:"
python3 - "$work/service.log" <<'PY'
import collections, json, sys
c = collections.Counter()
for line in open(sys.argv[1], errors="replace"):
    try:
        o = json.loads(line)
    except ValueError:
        continue
    if o.get("level") in ("warn", "error", "WARN", "ERROR", "warning"):
        c[(o.get("level"), o.get("msg"), o.get("error", ""))] += 1
for (lvl, msg, err), n in c.most_common(20):
    print(f"  {n:7d} {lvl} {msg} {err}")
if not c: print("  none")
PY
