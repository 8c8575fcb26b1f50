#!/usr/bin/env bash
# Both speed tests (the service's automated one and the desktop's manual one)
# against iperf3 on the same shaped link: two network namespaces joined by a
# veth pair, shaped by tc (rate) and by netfilter (one-way delay through a
# packet queue, random loss on receipt). Our loopback speed-test server and an
# iperf3 server run in one namespace, the clients in the other. Reports
# measured / configured and measured / iperf3 for download and upload, and
# ping against the configured round trip; for the manual test also its
# estimator's bias: its figure / the same bytes over the time they took. The
# last column of each table is the upload figure counted from whole uploads
# (every upload that ended after the warm-up, even after the phase), which
# reads high on slow uplinks: kept for comparison.
# Needs root.
#
#   bench/speed_test_vs_iperf3.sh                 # 5 runs of each profile, both tests
#   RUNS=2 PROFILES="shaped" CLIENTS=manual bench/speed_test_vs_iperf3.sh
#
# Profiles (download / upload Mbit/s, one-way delay, loss on receipt):
#   shaped    50 / 10, 10 ms each way (20 ms round trip)
#   loss      the same with 1 % loss in each direction
#   slowup    50 / 2, 10 ms each way: a slow uplink, a few uploads per phase
#   unshaped  the bare veth pair: the ceiling of client and server
set -euo pipefail

RUNS=${RUNS:-5}
PROFILES=${PROFILES:-"shaped loss slowup unshaped"}
CLIENTS=${CLIENTS:-"auto manual"}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
OUT=${OUT:-$BUILD/speed-bench}
# Our own names, so that another run beside this one keeps its namespaces.
SRV=brolt-bench-srv-$$
CLI=brolt-bench-cli-$$
SRV_IP=10.213.0.1
CLI_IP=10.213.0.2
PORT=8080
ONE_WAY_MS=10
DOWN_MBIT=0
UP_MBIT=0

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in ip tc iptables iperf3 curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

echo "== building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBROLT_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" -j3 --target brolt-bench-speed-test brolt-bench-manual-speed-test brolt-bench-link-delay \
  brolt-test-speed-test >/dev/null
mkdir -p "$OUT"

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$SRV" 2>/dev/null || true
  ip netns del "$CLI" 2>/dev/null || true
}
trap cleanup EXIT

in_srv() { ip netns exec "$SRV" "$@"; }
in_cli() { ip netns exec "$CLI" "$@"; }

make_link() {
  cleanup
  PIDS=()
  ip netns add "$SRV"
  ip netns add "$CLI"
  ip link add vsrv netns "$SRV" type veth peer name vcli netns "$CLI"
  in_srv ip addr add "$SRV_IP/30" dev vsrv
  in_cli ip addr add "$CLI_IP/30" dev vcli
  for ns in "$SRV" "$CLI"; do ip netns exec "$ns" ip link set lo up; done
  in_srv ip link set vsrv up
  in_cli ip link set vcli up
}

# $1 namespace, $2 device, $3 queue number, $4 loss probability ("" for none)
delay_and_loss() {
  local ns=$1 dev=$2 queue=$3 loss=$4
  local fifo="$OUT/delay-$queue.ready"
  rm -f "$fifo"
  ip netns exec "$ns" "$BUILD/bench/brolt-bench-link-delay" "$queue" "$ONE_WAY_MS" >"$fifo" &
  PIDS+=($!)
  for _ in $(seq 50); do grep -q ready "$fifo" 2>/dev/null && break; sleep 0.1; done
  if [ -n "$loss" ]; then
    ip netns exec "$ns" iptables -A INPUT -i "$dev" -m statistic --mode random --probability "$loss" -j DROP
  fi
  ip netns exec "$ns" iptables -A INPUT -i "$dev" -j NFQUEUE --queue-num "$queue"
}

shape() {
  local profile=$1
  make_link
  local loss=""
  DOWN_MBIT=50
  UP_MBIT=10
  case $profile in
    shaped | loss | slowup)
      [ "$profile" = loss ] && loss=0.01
      [ "$profile" = slowup ] && UP_MBIT=2
      in_srv tc qdisc add dev vsrv root tbf rate "${DOWN_MBIT}mbit" burst 64kb latency 100ms
      in_cli tc qdisc add dev vcli root tbf rate "${UP_MBIT}mbit" burst 32kb latency 100ms
      delay_and_loss "$CLI" vcli 1 "$loss"   # download direction, seen by the client
      delay_and_loss "$SRV" vsrv 0 "$loss"   # upload direction, seen by the server
      ;;
    unshaped) DOWN_MBIT=0; UP_MBIT=0 ;;
    *) echo "unknown profile $profile" >&2; exit 1 ;;
  esac
  # Started directly (not through a function) so that $! is the server itself.
  ip netns exec "$SRV" "$BUILD/testing/servers/brolt-test-speed-test" --host "$SRV_IP" --port "$PORT" >/dev/null &
  PIDS+=($!)
  ip netns exec "$SRV" iperf3 -s -B "$SRV_IP" >/dev/null 2>&1 &
  PIDS+=($!)
  sleep 1
}

# iperf3 JSON of one test; a refused start (server still busy) is retried.
iperf() {
  local out
  for _ in 1 2 3; do
    out=$(in_cli iperf3 -c "$SRV_IP" "$@" -J || true)
    if echo "$out" | python3 -c 'import json,sys; sys.exit(0 if "sum_received" in json.load(sys.stdin).get("end", {}) else 1)' 2>/dev/null; then
      echo "$out"
      return
    fi
    sleep 2
  done
  echo "iperf3 failed: $out" >&2
  exit 1
}

latency_curl() {
  # 20 requests on one connection, like our client.
  local args=()
  for _ in $(seq 20); do args+=(-o /dev/null "http://$SRV_IP:$PORT/__down?bytes=1000"); done
  in_cli curl -s -w '%{time_total}\n' "${args[@]}"
}

RESULTS="$OUT/results.jsonl"
: >"$RESULTS"
for profile in $PROFILES; do
  echo "== profile $profile"
  shape "$profile"
  for run in $(seq "$RUNS"); do
    ours=null
    manual=null
    case " $CLIENTS " in *" auto "*)
      ours=$(in_cli "$BUILD/bench/brolt-bench-speed-test" "http://$SRV_IP:$PORT" 2>"$OUT/$profile-$run.log") ;;
    esac
    case " $CLIENTS " in *" manual "*)
      manual=$(in_cli "$BUILD/bench/brolt-bench-manual-speed-test" "http://$SRV_IP:$PORT" "http://$SRV_IP:$PORT/" \
        2>"$OUT/$profile-$run-manual.log") ;;
    esac
    down=$(iperf -R -P 6 -t 10 -O 3)
    up=$(iperf -P 4 -t 8 -O 3)
    curl_ms=$(latency_curl)
    python3 - "$profile" "$run" "$ours" "$manual" "$down" "$up" "$curl_ms" "$DOWN_MBIT" "$UP_MBIT" >>"$RESULTS" <<'EOF'
import json, statistics, sys
profile, run, ours, manual, down, up, curl_ms, down_cfg, up_cfg = sys.argv[1:]
ours = json.loads(ours)
manual = json.loads(manual)
down = json.loads(down)["end"]["sum_received"]["bits_per_second"] / 1e6
up = json.loads(up)["end"]["sum_received"]["bits_per_second"] / 1e6
samples = [float(x) * 1000 for x in curl_ms.split()]
curl_ping = statistics.median(samples[1:])
print(json.dumps({"profile": profile, "run": int(run), "down_cfg_mbps": float(down_cfg),
                  "up_cfg_mbps": float(up_cfg), "ours": ours, "manual": manual, "iperf3_down_mbps": down,
                  "iperf3_up_mbps": up, "curl_ping_ms": curl_ping}))
EOF
    tail -n 1 "$RESULTS"
  done
done
cleanup
trap - EXIT

python3 - "$RESULTS" "$ONE_WAY_MS" <<'EOF'
import json, statistics, sys
path, one_way = sys.argv[1], float(sys.argv[2])
rows = [json.loads(l) for l in open(path) if l.strip()]
def stat(xs):
    return f"{statistics.median(xs):.3f} [{min(xs):.3f}..{max(xs):.3f}]" if xs else "-"
def ratios(xs, ys):
    return [x / y for x, y in zip(xs, ys) if y > 0]
profiles = list(dict.fromkeys(r["profile"] for r in rows))

if any(r["ours"] for r in rows):
    print()
    print("Automated test (service)")
    print("profile   runs  down/cfg            down/iperf3         up/cfg              up/iperf3           "
          "ping ms (rtt cfg)  curl ms   ours Mbit/s down|up   iperf3 down|up   cpu s  rss MiB  MB moved  "
          "up/iperf3 whole chunks")
    for profile in profiles:
        rs = [r for r in rows if r["profile"] == profile and r["ours"]]
        if not rs:
            continue
        down_cfg, up_cfg = rs[0]["down_cfg_mbps"], rs[0]["up_cfg_mbps"]
        shaped = down_cfg > 0
        od = [r["ours"]["download_mbps"] for r in rs]
        ou = [r["ours"]["upload_mbps"] for r in rs]
        ouw = [r["ours"]["upload_mbps_whole_chunks"] for r in rs]
        idn = [r["iperf3_down_mbps"] for r in rs]
        iup = [r["iperf3_up_mbps"] for r in rs]
        ping = [r["ours"]["ping_ms"] for r in rs]
        curl = [r["curl_ping_ms"] for r in rs]
        cpu = [r["ours"]["cpu_seconds"] for r in rs]
        rss = [r["ours"]["peak_rss_kib"] / 1024 for r in rs]
        moved = [(r["ours"]["download_bytes"] + r["ours"]["upload_bytes"]) / 1e6 for r in rs]
        dc = stat([d / down_cfg for d in od]) if shaped else "-"
        uc = stat([u / up_cfg for u in ou]) if shaped else "-"
        rtt = f"{statistics.median(ping):.0f} ({2 * one_way:.0f})" if shaped else f"{statistics.median(ping):.0f} (0)"
        print(f"{profile:9} {len(rs):4}  {dc:19} {stat(ratios(od, idn)):19} {uc:19} "
              f"{stat(ratios(ou, iup)):19} {rtt:18} {statistics.median(curl):6.1f}   "
              f"{statistics.median(od):8.2f}|{statistics.median(ou):<8.2f}   {statistics.median(idn):7.2f}|"
              f"{statistics.median(iup):<7.2f} {statistics.median(cpu):5.2f}  {max(rss):6.1f}  "
              f"{statistics.median(moved):7.1f}  {stat(ratios(ouw, iup))}")

if any(r["manual"] for r in rows):
    print()
    print("Manual test (desktop); bias = its figure / the same bytes over the time they took")
    print("profile   runs  down/iperf3         up/iperf3           down/cfg            up/cfg              "
          "down bias           up bias             ping ms  Mbit/s down|up     iperf3 down|up   join s  cpu s  rss MiB  "
          "up/iperf3 whole chunks")
    for profile in profiles:
        rs = [r for r in rows if r["profile"] == profile and r["manual"]]
        if not rs:
            continue
        down_cfg, up_cfg = rs[0]["down_cfg_mbps"], rs[0]["up_cfg_mbps"]
        shaped = down_cfg > 0
        m = [r["manual"] for r in rs]
        md = [x["download_mbps"] for x in m]
        mu = [x["upload_mbps"] for x in m]
        idn = [r["iperf3_down_mbps"] for r in rs]
        iup = [r["iperf3_up_mbps"] for r in rs]
        dc = stat([d / down_cfg for d in md]) if shaped else "-"
        uc = stat([u / up_cfg for u in mu]) if shaped else "-"
        print(f"{profile:9} {len(rs):4}  {stat(ratios(md, idn)):19} {stat(ratios(mu, iup)):19} {dc:19} {uc:19} "
              f"{stat(ratios(md, [x['download_timed_mbps'] for x in m])):19} "
              f"{stat(ratios(mu, [x['upload_timed_mbps'] for x in m])):19} "
              f"{statistics.median([x['ping_ms'] for x in m]):7.0f}  "
              f"{statistics.median(md):8.2f}|{statistics.median(mu):<8.2f}  "
              f"{statistics.median(idn):7.2f}|{statistics.median(iup):<7.2f} "
              f"{statistics.median([x['download_join_secs'] for x in m]):6.2f}  "
              f"{statistics.median([x['cpu_seconds'] for x in m]):5.2f}  "
              f"{max(x['peak_rss_kib'] for x in m) / 1024:6.1f}  "
              f"{stat(ratios([x.get('upload_whole_chunks_mbps', x['upload_mbps']) for x in m], iup))}")
EOF
