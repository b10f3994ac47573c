#!/usr/bin/env bash
# The demo, in network namespaces made for it (nothing leaves this machine):
#   1. the service emulator runs in the "exit" namespace on the demo service's addresses;
#   2. the real application (velarix-headless) runs in the "client" namespace and signs in with
#      an e-mail and the one-time code the emulator mailed out;
#   3. two engines (client and exit) build an obfuscated tunnel over the namespaces' link, and
#      the client reaches 1.1.1.1 in the "internet" namespace through it.
# Needs root (namespaces, TUN).
#   scripts/demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
app="$build/src/main/velarix-headless"
server="$build/server/velarix-server"
node="$build/src/engine/node/velarix-node"
work=$(mktemp -d)
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "the demo needs root: it makes network namespaces and TUN adapters" >&2
  exit 1
fi

prefix="vxdemo$$"
client="$prefix-client" exit_ns="$prefix-exit" inet="$prefix-inet"
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$root/scripts/netns/down.sh" "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

say "demo world: namespaces $client, $exit_ns, $inet"
"$server" --make-certs "$work" --cert-ip 192.0.2.10 --cert-ip 192.0.2.11 --cert-ip 198.51.100.10 \
  --cert-ip 203.0.113.20
bash "$root/scripts/netns/up.sh" "$prefix" "$work/ca.pem"
ip netns exec "$exit_ns" "$server" --cert "$work/server.pem" --key "$work/server.key" \
  --listen 192.0.2.10:443 --listen 192.0.2.11:443 --listen 198.51.100.10:443 --listen 203.0.113.20:443 \
  --endpoints "$root/data/endpoints/endpoints.json" --fixed-code 424242 --ready-file "$work/ready" \
  --quiet 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ -s "$work/ready" ] || { cat "$work/server.err"; exit 1; }
echo "service emulator up (the code it mails out is fixed to 424242 for the demo)"

say "sign-in: the application in $client"
mkfifo "$work/in"
ip netns exec "$client" env XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
  "$app" --shell=stdio <"$work/in" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
pids+=("$app_pid")
exec 3>"$work/in"
wait_for() { for _ in $(seq 100); do grep -q -- "$1" "$work/app.out" && return 0; sleep 0.1; done; return 1; }
show_states() {  # prints each new view as one short line
  python3 - "$work/app.out" "$1" <<'PY'
import json, sys
lines = open(sys.argv[1]).read().splitlines()[int(sys.argv[2]):]
for line in lines:
    j = json.loads(line)
    if j.get("event") == "state":
        d = j["data"]
        print(f"  view: stage={d['stage']:<5} busy={str(d['busy']).lower():<5} email={d['email']!r} "
              f"message={d['message']!r} error={d['error']!r}")
PY
}
call() { echo "{\"id\":$1,\"call\":\"$2\",\"args\":$3}" >&3; }
mark=$(wc -l <"$work/app.out")
echo "> RequestCode(\"demo@velarix.example\")"
call 1 RequestCode '["demo@velarix.example"]'
wait_for '"stage":"code"' || { cat "$work/app.out" "$work/app.err"; exit 1; }
show_states "$mark"
mark=$(wc -l <"$work/app.out")
echo "> VerifyCode(\"424242\")"
call 2 VerifyCode '["424242"]'
wait_for '"stage":"main"' || { cat "$work/app.out"; exit 1; }
sleep 0.5
show_states "$mark"
call 3 Quit '[]'
exec 3>&-
wait "$app_pid" || true
echo "settings file (secrets sealed for this user on this machine):"
sed 's/^/  /' "$work/config/VELARIX/state.json"; echo

say "tunnel: obfuscated engines in $client and $exit_ns"
read -r skc pkc < <("$node" --genkey)
read -r ske pke < <("$node" --genkey)
obf="jc=4
jmin=40
jmax=120
s1=24
s2=32
s3=16
s4=12
h1=107521-184210
h2=349210-520001
h3=610000-733199
h4=900001-981234
i1=<b 0x16030100><r 32><t>
header_protection_key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
random_trailers=true
content_padding_addition=0-32"
printf 'private_key=%s\n%s\npublic_key=%s\nendpoint=10.77.1.1:51820\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n' \
  "$skc" "$obf" "$pke" >"$work/client.conf"
printf 'private_key=%s\nlisten_port=51820\n%s\npublic_key=%s\nallowed_ip=10.99.0.2/32\n' \
  "$ske" "$obf" "$pkc" >"$work/exit.conf"
ip netns exec "$exit_ns" "$node" --tun vxexit --config "$work/exit.conf" --stats "$work/exit.stats" 2>"$work/exit.log" &
pids+=($!)
ip netns exec "$client" "$node" --tun vxclient --config "$work/client.conf" --stats "$work/client.stats" 2>"$work/client.log" &
pids+=($!)
for _ in $(seq 50); do
  ip -n "$client" link show vxclient >/dev/null 2>&1 && ip -n "$exit_ns" link show vxexit >/dev/null 2>&1 && break
  sleep 0.1
done
ip -n "$exit_ns" addr add 10.99.0.1/24 dev vxexit
ip -n "$exit_ns" link set vxexit mtu 1380 up
ip -n "$client" addr add 10.99.0.2/24 dev vxclient
ip -n "$client" link set vxclient mtu 1380 up
ip -n "$client" route add 1.1.1.1/32 dev vxclient
echo "> ping 1.1.1.1 from $client (routed into the tunnel, out of the exit into $inet)"
ip netns exec "$client" ping -c 4 -i 0.3 -W 5 1.1.1.1 | sed 's/^/  /'
echo "> iperf3 through the tunnel, 3 seconds"
ip netns exec "$inet" iperf3 -s -1 -B 1.1.1.1 >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
ip netns exec "$client" iperf3 -c 1.1.1.1 -t 3 -f m 2>&1 | grep -E 'sender|receiver' | sed 's/^/  /'
sleep 1.2
echo "client engine's counters:"
grep -E '^(last_handshake_time_sec|rx_bytes|tx_bytes)=' "$work/client.stats" | sed 's/^/  /'
say "demo finished"
