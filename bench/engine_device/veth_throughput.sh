#!/usr/bin/env bash
# Throughput between two namespaces over a veth pair: iperf3 TCP, one stream, SECONDS each,
# (1) over the bare veth, (2) through tunrelay (TUN to UDP and back, no cryptography, one packet
# per system call: the ceiling of this design), (3) through the engine with obfuscation on.
# Prints the figures, the CPU time per tunnelled packet of (2) and (3) and the ratio
# engine/relay. Needs root.
#
#   bench/engine_device/veth_throughput.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
secs=${2:-10}
node="$build/src/engine/node/velarix-node"
relay="$build/bench/engine_device/tunrelay"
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
  timeout $((secs + 30)) ip netns exec "$nsa" iperf3 -c "$1" -t "$secs" -J >"$work/iperf.json"
  wait "$server" 2>/dev/null || true
  python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]/1e6))' "$work/iperf.json"
}

raw=$(measure 192.168.78.2)

cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)
packets() { echo $(( $(ip netns exec "$1" cat /sys/class/net/"$2"/statistics/rx_packets) + \
                     $(ip netns exec "$1" cat /sys/class/net/"$2"/statistics/tx_packets) )); }

# (2) the relay
ip netns exec "$nsa" "$relay" --tun vra --listen 51830 --peer 192.168.78.2:51830 &
ra=$!
ip netns exec "$nsb" "$relay" --tun vrb --listen 51830 --peer 192.168.78.1:51830 &
rb=$!
pids+=("$ra" "$rb")
for _ in $(seq 50); do
  ip -n "$nsa" link show vra >/dev/null 2>&1 && ip -n "$nsb" link show vrb >/dev/null 2>&1 && break
  sleep 0.1
done
ip -n "$nsa" addr add 10.79.0.1/24 dev vra
ip -n "$nsb" addr add 10.79.0.2/24 dev vrb
ip -n "$nsa" link set vra mtu 1420 up
ip -n "$nsb" link set vrb mtu 1420 up
before=$(( $(cpu "$ra") + $(cpu "$rb") ))
pbefore=$(( $(packets "$nsa" vra) + $(packets "$nsb" vrb) ))
relayed=$(measure 10.79.0.2)
relaycpu=$(( $(cpu "$ra") + $(cpu "$rb") - before ))
relaypackets=$(( $(packets "$nsa" vra) + $(packets "$nsb" vrb) - pbefore ))
kill "$ra" "$rb"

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

na=${pids[2]}
nb=${pids[3]}
before=$(( $(cpu "$na") + $(cpu "$nb") ))
pbefore=$(( $(packets "$nsa" vba) + $(packets "$nsb" vbb) ))
engine=$(measure 10.78.0.2)
enginecpu=$(( $(cpu "$na") + $(cpu "$nb") - before ))
enginepackets=$(( $(packets "$nsa" vba) + $(packets "$nsb" vbb) - pbefore ))

echo "raw veth:            $raw Mbit/s"
echo "relay (no crypto):   $relayed Mbit/s"
echo "engine (obfuscated): $engine Mbit/s"
python3 - "$relaycpu" "$relaypackets" "$enginecpu" "$enginepackets" "$ticks" "$engine" "$relayed" <<'PY'
import sys
rc, rp, ec, ep, ticks, engine, relay = (float(v) for v in sys.argv[1:])
print("relay CPU per packet:  %.2f us" % (rc / ticks / max(rp, 1) * 1e6))
print("engine CPU per packet: %.2f us" % (ec / ticks / max(ep, 1) * 1e6))
print("engine/relay ratio:    %.3f" % (engine / relay))
PY
