#!/usr/bin/env bash
# Two velarix-node engines in two network namespaces joined by a veth pair, each on a real TUN,
# with every obfuscation measure on. Ping and an iperf3 run must pass through the tunnel, and a
# capture on the veth must hold no datagram that starts like a plain WireGuard message.
#
#   tests/e2e/engine_netns.sh BUILD_DIR        (root)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
node="$build/src/engine/node/velarix-node"
[ -x "$node" ] || { echo "missing $node"; exit 1; }

tag=$$
nsa="vxe-a-$tag"
nsb="vxe-b-$tag"
work=$(mktemp -d)
pids=()

cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    for f in "$work"/*.log; do echo "== $f"; tail -n 30 "$f"; done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT INT TERM

fail() { echo "engine_netns: $*"; exit 1; }

ip netns add "$nsa"
ip netns add "$nsb"
ip link add vxe-va-$tag netns "$nsa" type veth peer name vxe-vb-$tag netns "$nsb"
ip -n "$nsa" link set lo up
ip -n "$nsb" link set lo up
ip -n "$nsa" addr add 192.168.77.1/24 dev vxe-va-$tag
ip -n "$nsb" addr add 192.168.77.2/24 dev vxe-vb-$tag
ip -n "$nsa" link set vxe-va-$tag up
ip -n "$nsb" link set vxe-vb-$tag up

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
i1=<b 0xdeadbeef><r 20><t>
i2=<b 0x1603><rc 12><rd 6>
header_protection_key=8c1e4a3d0f6b7a29c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f00112233445566778
random_trailers=true
content_padding_addition=0-24"

cat > "$work/a.conf" <<CONF
private_key=$ska
listen_port=51820
$obf
public_key=$pkb
endpoint=192.168.77.2:51820
allowed_ip=10.77.0.2/32
CONF
cat > "$work/b.conf" <<CONF
private_key=$skb
listen_port=51820
$obf
public_key=$pka
endpoint=192.168.77.1:51820
allowed_ip=10.77.0.1/32
CONF

ip netns exec "$nsa" tcpdump -i vxe-va-$tag -U -n -w "$work/veth.pcap" udp 2>"$work/tcpdump.log" &
pids+=($!)

ip netns exec "$nsa" "$node" --tun vxa --config "$work/a.conf" --stats "$work/a.stats" \
  2>"$work/node-a.log" &
pids+=($!)
ip netns exec "$nsb" "$node" --tun vxb --config "$work/b.conf" --stats "$work/b.stats" \
  2>"$work/node-b.log" &
pids+=($!)

for _ in $(seq 50); do
  ip -n "$nsa" link show vxa >/dev/null 2>&1 && ip -n "$nsb" link show vxb >/dev/null 2>&1 && break
  sleep 0.1
done
ip -n "$nsa" link show vxa >/dev/null 2>&1 || fail "adapter vxa did not appear"
ip -n "$nsb" link show vxb >/dev/null 2>&1 || fail "adapter vxb did not appear"
ip -n "$nsa" addr add 10.77.0.1/24 dev vxa
ip -n "$nsb" addr add 10.77.0.2/24 dev vxb
ip -n "$nsa" link set vxa mtu 1380 up
ip -n "$nsb" link set vxb mtu 1380 up

ip netns exec "$nsa" ping -c 5 -i 0.2 -W 5 10.77.0.2 >"$work/ping.log" 2>&1 || fail "ping failed"
echo "engine_netns: ping passed"

ip netns exec "$nsb" iperf3 -s -1 -B 10.77.0.2 >"$work/iperf-server.log" 2>&1 &
pids+=($!)
sleep 0.5
timeout 60 ip netns exec "$nsa" iperf3 -c 10.77.0.2 -t 5 -f m >"$work/iperf.log" 2>&1 \
  || fail "iperf3 failed"
grep -E 'sender|receiver' "$work/iperf.log" || true

sleep 1.2  # one more stats round
grep -q '^last_handshake_time_sec=[1-9]' "$work/a.stats" || fail "no handshake in a's stats"
grep -q '^rx_bytes=[1-9]' "$work/b.stats" || fail "nothing received in b's stats"

kill "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true

python3 - "$work/veth.pcap" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
magic = struct.unpack("<I", data[:4])[0]
endian = "<" if magic in (0xa1b2c3d4, 0xa1b23c4d) else ">"
linktype = struct.unpack(endian + "I", data[20:24])[0]
off, total, plain = 24, 0, 0
while off + 16 <= len(data):
    _, _, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
    frame = data[off + 16:off + 16 + incl]
    off += 16 + incl
    ip = frame[14:] if linktype == 1 else frame[16:] if linktype == 113 else frame
    if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 17:
        continue
    payload = ip[(ip[0] & 15) * 4 + 8:]
    if len(payload) < 4:
        continue
    total += 1
    if struct.unpack("<I", payload[:4])[0] in (1, 2, 3, 4):
        plain += 1
print(f"engine_netns: {total} datagrams captured, {plain} read as plain WireGuard")
sys.exit(0 if total > 100 and plain == 0 else 1)
PY
echo "engine_netns: passed"
