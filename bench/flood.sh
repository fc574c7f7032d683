#!/usr/bin/env bash
# Floods against the whole service, and what a legitimate client sees meanwhile (not in CI).
#   bench/flood.sh            one run: every phase below, the table on standard output
# Installs the service (bench/service.sh: SQLite, socks5.upstream raw, one echo node), creates the
# legitimate user and FRESH_PER_PHASE (default 150) users per phase for logins that miss the
# credential cache, then runs phases of SECS (default 15) seconds each (after WARM, default 10,
# seconds of the flood alone) with bench/flood.cc's
# qv_flood: with the default throttle of failed logins, no flood, 64 clients with wrong passwords,
# the abandoned-login flood (paced at 600/s, then as fast as it goes) and 10 000 slow HTTP
# clients; then, restarted with
# server.login_fail_limit 0 (throttle off: an attacker with more addresses than the throttle
# counts), no flood, wrong passwords and abandoned logins again.
# PIN=cpus runs the service under taskset -c cpus, CLIENT_PIN=cpus the floods and probes.
# BUILD=dir picks the build directory (default build/, bench targets on: QV_BENCH=ON).
# OUT=file also writes the table there; PHASES="on:none off:abandon@600 ..." picks other phases
# (throttle on/off, then the flood, @rate for the abandoned logins). Loopback only.
set -euo pipefail
source "$(dirname "$0")/service.sh"
qv_init build
flood=$build/bench/qv_flood
secs=${SECS:-15}
per_phase=${FRESH_PER_PHASE:-150}
cpin=(); [ -n "${CLIENT_PIN:-}" ] && cpin=(taskset -c "$CLIENT_PIN")
echo_port=$(qv_port)
"${cpin[@]}" "$build/bench/socks_clients" echo "$echo_port" & pids+=($!)

qv_install "$work" flood-admin
qv_set "$work" socks5.upstream raw
qv_start "$work"
qv_add_user legit legit-pass
qv_add_node echo "$echo_port"
qv_online echo
read -ra phases <<<"${PHASES:-on:none on:wrongpass on:abandon@600 on:abandon on:slowhttp on:none off:none off:wrongpass off:abandon}"
total=$((per_phase * ${#phases[@]}))
echo "creating $total users for logins that miss the cache ..." >&2
seq 0 $((total - 1)) | xargs -P 6 -I{} curl -s -o /dev/null -u "admin:flood-admin" -X POST \
  "127.0.0.1:$api/api/v1/users" -d '{"username":"fresh{}","password":"fresh-pass"}'

results=$work/results.txt
: >"$results"
throttle=on
k=0
for ph in "${phases[@]}"; do
  want=${ph%%:*} kind=${ph#*:} rate=0
  case $kind in *@*) rate=${kind#*@} kind=${kind%@*} ;; esac
  if [ "$want" != "$throttle" ]; then
    qv_stop "$pid"
    qv_set "$work" server.login_fail_limit 0
    qv_start "$work"
    throttle=$want
  fi
  qv_online echo
  # One login first, so that the legitimate user's password is in the cache.
  "${cpin[@]}" "$flood" phase --socks "$socks" --api "$api" --user legit --pass legit-pass --secs 1 >/dev/null
  echo "phase: throttle $throttle, flood $kind (rate $rate)" >&2
  line=$("${cpin[@]}" "$flood" phase --socks "$socks" --api "$api" --user legit --pass legit-pass \
    --fresh-prefix fresh --fresh-pass fresh-pass --fresh-from $((k * per_phase)) \
    --fresh-to $(((k + 1) * per_phase)) --secs "$secs" --flood "$kind" --rate "$rate" --warm "${WARM:-10}")
  rss=$(awk '/VmRSS/{print $2}' /proc/$pid/status); fds=$(ls /proc/$pid/fd | wc -l)
  echo "throttle $throttle rate $rate $line rss_kB $rss fds $fds" | tee -a "$results" >&2
  k=$((k + 1))
  sleep 3
done

python3 - "$results" "$work/service.log" <<'PY' | tee "${OUT:-/dev/null}"
import collections, json, sys
rows = []
for line in open(sys.argv[1]):
    f = line.split()
    rows.append(dict(zip(f[::2], f[1::2])))
name = {"none": "no flood", "wrongpass": "64 clients, wrong passwords", "abandon": "abandoned logins",
        "slowhttp": "10 000 slow HTTP clients"}
def why(r):
    w = [x for x in (r["login_why"], r["fresh_why"]) if x != "-"]
    return f' ({"; ".join(w)})' if w else ""
def ms(v): return "—" if float(v) < 0 else f"{float(v):.1f}"
print("| throttle | flood | flood attempts/s | legit login (cached) p50 / p99 ms | fresh login (bcrypt) p50 / p99 ms (n) | tunnel cycle p50 / p99 ms | failed legit logins | `/health` p50 / p99 ms | `/health` refused / answered | service RSS kB, fds after |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for r in rows:
    rate = r["flood_per_s"] if r["flood"] != "slowhttp" else f'{r["slow_open"]} held, {r["slow_connects"]} connects'
    if r["flood"] == "none": rate = "—"
    what = name[r["flood"]] + (f' (paced at {r["rate"]}/s)' if r["rate"] != "0" else "")
    print(f'| {r["throttle"]} | {what} | {rate} | {ms(r["login_p50"])} / {ms(r["login_p99"])} | '
          f'{ms(r["fresh_p50"])} / {ms(r["fresh_p99"])} ({r["fresh_n"]}) | {ms(r["cycle_p50"])} / {ms(r["cycle_p99"])} | '
          f'{r["login_failed"]} + {r["fresh_failed"]}{why(r)} | {ms(r["health_p50"])} / {ms(r["health_p99"])} | '
          f'{r["health_refused"]} / {r["health_n"]} | {r["rss_kB"]}, {r["fds"]} |')
c = collections.Counter()
for line in open(sys.argv[2], errors="replace"):
    try: o = json.loads(line)
    except ValueError: continue
    if o.get("level") not in ("info", "INFO", "debug"): c[(o.get("level"), o.get("msg"))] += 1
print()
print("Warning and error lines of the service over the run: " +
      (", ".join(f'{n} × {lvl} "{m}"' for (lvl, m), n in c.most_common(12)) or "none"))
PY
