#!/usr/bin/env bash
# The demo world in network namespaces: PREFIX-client (the program), PREFIX-exit (the service
# emulator and, later, the exit node) and PREFIX-inet (stand-ins for the internet: 1.1.1.1 and
# 8.8.8.8). The client resolves the demo service's names through its own hosts file and trusts
# only the demo CA, through the /etc/netns/PREFIX-client overlays that `ip netns exec` mounts.
#   scripts/netns/up.sh PREFIX CA.pem
# Addresses: client 10.77.1.2 -- 10.77.1.1 exit 10.77.2.1 -- 10.77.2.2 inet.
# The exit namespace carries the service addresses 192.0.2.10, 192.0.2.11 (primary base),
# 198.51.100.10 (second base) and 203.0.113.20 (mirror and download hosts) on its loopback
# (no dummy interfaces needed, so it runs where that module is missing).
set -euo pipefail
p=${1:?prefix}
ca=${2:?demo CA file}
client=$p-client exit=$p-exit inet=$p-inet

for ns in "$client" "$exit" "$inet"; do
  ip netns add "$ns"
  ip -n "$ns" link set lo up
done

ip link add eth-client netns "$exit" type veth peer name eth0 netns "$client"
ip link add eth-inet netns "$exit" type veth peer name eth0 netns "$inet"

ip -n "$client" addr add 10.77.1.2/24 dev eth0
ip -n "$client" link set eth0 up
ip -n "$client" route add default via 10.77.1.1

ip -n "$exit" addr add 10.77.1.1/24 dev eth-client
ip -n "$exit" addr add 10.77.2.1/24 dev eth-inet
ip -n "$exit" link set eth-client up
ip -n "$exit" link set eth-inet up
for a in 192.0.2.10 192.0.2.11 198.51.100.10 203.0.113.20; do ip -n "$exit" addr add "$a/32" dev lo; done
ip -n "$exit" route add 1.1.1.1/32 via 10.77.2.2
ip -n "$exit" route add 8.8.8.8/32 via 10.77.2.2
ip netns exec "$exit" sysctl -qw net.ipv4.ip_forward=1

ip -n "$inet" addr add 10.77.2.2/24 dev eth0
ip -n "$inet" link set eth0 up
ip -n "$inet" route add default via 10.77.2.1
ip -n "$inet" addr add 1.1.1.1/32 dev lo
ip -n "$inet" addr add 8.8.8.8/32 dev lo

overlay=/etc/netns/$client
mkdir -p "$overlay/ssl/certs"
cat >"$overlay/hosts" <<HOSTS
127.0.0.1 localhost
192.0.2.10 api.velarix.example
198.51.100.10 api.velarix-mirror.example
203.0.113.20 raw.files.example dl.velarix.example velarix.example
HOSTS
# Names outside the demo world go nowhere.
echo "nameserver 127.0.0.1" >"$overlay/resolv.conf"
[ -f /etc/ssl/openssl.cnf ] && cp /etc/ssl/openssl.cnf "$overlay/ssl/"
cp "$ca" "$overlay/ssl/certs/ca-certificates.crt"
