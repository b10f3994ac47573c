#!/usr/bin/env bash
# Throughput of the engine between two namespaces, against the bare veth between them:
# iperf3 TCP, one stream, 10 s each; prints both figures, the ratio and the CPU seconds the two
# engines used. Needs root.
#
#   bench/engine_device/veth_throughput.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
secs=${2:-10}
node="$build/src/engine/node/velarix-node"
tag=$$
nsa="vxb-a-$tag"
nsb="vxb-b-$tag"
work=$(mktemp -d)
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

ip netns add "$nsa"
ip netns add "$nsb"
ip link add va-$tag netns "$nsa" type veth peer name vb-$tag netns "$nsb"
ip -n "$nsa" addr add 192.168.78.1/24 dev va-$tag
ip -n "$nsb" addr add 192.168.78.2/24 dev vb-$tag
for ns in "$nsa" "$nsb"; do ip -n "$ns" link set lo up; done
ip -n "$nsa" link set va-$tag up
ip -n "$nsb" link set vb-$tag up

measure() {  # server address → Mbit/s received
  ip netns exec "$nsb" iperf3 -s -1 -B "$1" >/dev/null 2>&1 &
  local server=$!
  sleep 0.5
  timeout $((secs + 30)) ip netns exec "$nsa" iperf3 -c "$1" -t "$secs" -f m -J >"$work/iperf.json"
  wait "$server" 2>/dev/null || true
  python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]/1e6))' "$work/iperf.json"
}

raw=$(measure 192.168.78.2)

read -r ska pka < <("$node" --genkey)
read -r skb pkb < <("$node" --genkey)
obf="jc=4
jmin=30
jmax=90
s1=20
s2=24
s3=28
s4=16
h1=1000-1999
h2=2000-2999
h3=3000-3999
h4=4000-4999
header_protection_key=8c1e4a3d0f6b7a29c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f00112233445566778
random_trailers=true"
printf 'private_key=%s\nlisten_port=51820\n%s\npublic_key=%s\nendpoint=192.168.78.2:51820\nallowed_ip=10.78.0.2/32\n' \
  "$ska" "$obf" "$pkb" >"$work/a.conf"
printf 'private_key=%s\nlisten_port=51820\n%s\npublic_key=%s\nendpoint=192.168.78.1:51820\nallowed_ip=10.78.0.1/32\n' \
  "$skb" "$obf" "$pka" >"$work/b.conf"
ip netns exec "$nsa" "$node" --tun vba --config "$work/a.conf" 2>/dev/null &
pids+=($!)
ip netns exec "$nsb" "$node" --tun vbb --config "$work/b.conf" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do
  ip -n "$nsa" link show vba >/dev/null 2>&1 && ip -n "$nsb" link show vbb >/dev/null 2>&1 && break
  sleep 0.1
done
ip -n "$nsa" addr add 10.78.0.1/24 dev vba
ip -n "$nsb" addr add 10.78.0.2/24 dev vbb
ip -n "$nsa" link set vba mtu 1420 up
ip -n "$nsb" link set vbb mtu 1420 up
ip netns exec "$nsa" ping -c 1 -W 5 10.78.0.2 >/dev/null

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)
before=$(( $(cpu "${pids[0]}") + $(cpu "${pids[1]}") ))
engine=$(measure 10.78.0.2)
after=$(( $(cpu "${pids[0]}") + $(cpu "${pids[1]}") ))

echo "raw veth:            $raw Mbit/s"
echo "engine (obfuscated): $engine Mbit/s"
python3 -c "print('engine/raw ratio:    %.3f' % ($engine / $raw))"
python3 -c "print('engine CPU:          %.1f s for %d s of traffic' % (($after - $before) / $ticks, $secs))"
