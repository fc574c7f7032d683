#!/usr/bin/env bash
# Stress of the whole service, not part of CI at this size.
#   bench/stress.sh relays [N]      N concurrent relays (default 10000) through bench/concurrency.sh
#                                    (needs build-bench with QV_BENCH=ON, see there)
#   bench/stress.sh soak [MINUTES]  (default 30) WORKERS (default 16) clients in a loop of connect,
#                                    login, CONNECT, 16 KiB echo and close through the service; every
#                                    30 s (SAMPLE=s) it prints the cycles done, the service's RSS and
#                                    its open descriptors, so that growth shows.
# BUILD=dir picks the build directory of the scheduler binary (default build/). Loopback only.
set -euo pipefail
mode=${1:-soak}
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$mode" = relays ]; then
  exec "$root/bench/concurrency.sh" "${2:-10000}"
fi
minutes=${2:-30}
build=$(cd "${BUILD:-$root/build}" && pwd)
bin=$build/src/cmd/scheduler/scheduler
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
api=$(port); socks=$(port); echo_port=$(port)
mkdir -p "$work/configs"
printf 'server:\n    host: 127.0.0.1\n    port: %s\n' "$api" > "$work/configs/scheduler.yaml"
cd "$work"
"$bin" 2>install.log >/dev/null & pid=$!; pids+=($pid)
until curl -s "127.0.0.1:$api/api/v1/install/check" >/dev/null; do sleep 0.1; done
curl -s -X POST "127.0.0.1:$api/api/v1/install" -d '{"db_type":"sqlite","admin_user":"admin","admin_pass":"stress-admin"}' >/dev/null
kill "$pid"; wait "$pid" || true
sed -i "s/port: 8080/port: $api/; s/port: 1080/port: $socks/; s/host: 0.0.0.0/host: 127.0.0.1/; s/upstream: socks5/upstream: raw/" configs/scheduler.yaml
"$bin" 2>service.log >/dev/null & pid=$!; pids+=($pid)
until curl -s "127.0.0.1:$api/health" >/dev/null; do sleep 0.1; done
A=(-s -u admin:stress-admin)
curl "${A[@]}" -X POST "127.0.0.1:$api/api/v1/users" -d '{"username":"stress","password":"stress-pass"}' >/dev/null
curl "${A[@]}" -X POST "127.0.0.1:$api/api/v1/nodes" \
  -d "{\"node_id\":\"echo\",\"name\":\"echo\",\"host\":\"127.0.0.1\",\"port\":$echo_port,\"max_connections\":1000000}" >/dev/null
curl -s -X POST "127.0.0.1:$api/api/v1/agent/heartbeat" -d '{"node_id":"echo","online":true}' >/dev/null
python3 - "$echo_port" "$socks" "$minutes" "${WORKERS:-16}" "${SAMPLE:-30}" "$pid" <<'PY'
import socket, socketserver, struct, sys, threading, time, os
echo_port, socks, minutes, workers, sample, pid = map(int, sys.argv[1:7])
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
end = time.time() + minutes * 60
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
        if recvn(s, 2) != b"\x05\x02": return False
        s.sendall(b"\x01\x06stress\x0bstress-pass")
        if recvn(s, 2) != b"\x01\x00": return False
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50")
        if len(r := recvn(s, 10)) != 10 or r[1] != 0: return False
        s.sendall(payload)
        return recvn(s, len(payload)) == payload
def work(i):
    while time.time() < end:
        try:
            ok = cycle()
        except OSError:
            ok = False
        if ok: done[i] += 1
        else: failed[i] += 1
ts = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
for t in ts: t.start()
def stat():
    rss = next(l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS"))
    return int(rss), len(os.listdir(f"/proc/{pid}/fd"))
start = time.time()
print(f"{'elapsed_s':>9} {'cycles':>9} {'failed':>7} {'rss_kB':>8} {'fds':>5}", flush=True)
while time.time() < end:
    time.sleep(min(sample, max(0.1, end - time.time())))
    rss, fds = stat()
    print(f"{time.time()-start:9.0f} {sum(done):9d} {sum(failed):7d} {rss:8d} {fds:5d}", flush=True)
for t in ts: t.join()
time.sleep(1)
rss, fds = stat()
print(f"idle after the soak: rss {rss} kB, fds {fds}; cycles {sum(done)}, failed {sum(failed)}", flush=True)
PY
