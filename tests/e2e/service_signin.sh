#!/usr/bin/env bash
# Sign-in end to end: velarix-headless in its own network namespace signs in against
# velarix-server (the code comes from the emulator), stays signed in across a restart, is signed
# out by a 401, signs out by itself, and reaches the service through the second base when the
# primary base's addresses are unreachable. Every packet stays inside the test's namespaces.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$build/src/main/velarix-headless"
server="$build/server/velarix-server"
prefix="vxsvc$$"
client="$prefix-client" exit_ns="$prefix-exit"
work=$(mktemp -d)
app_pid="" server_pid=""

cleanup() {
  exec 3>&-
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; fi
  bash "$root/scripts/netns/down.sh" "$prefix"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "service_signin: $*" >&2
  [ -f "$work/app.out" ] && tail -5 "$work/app.out" >&2
  exit 1
}

"$server" --make-certs "$work" --cert-ip 192.0.2.10 --cert-ip 192.0.2.11 --cert-ip 198.51.100.10
bash "$root/scripts/netns/up.sh" "$prefix" "$work/ca.pem"

ip netns exec "$exit_ns" "$server" --cert "$work/server.pem" --key "$work/server.key" \
  --listen 192.0.2.10:443 --listen 192.0.2.11:443 --listen 198.51.100.10:443 --listen 203.0.113.20:443 \
  --admin 127.0.0.1:8080 --endpoints "$root/data/endpoints/endpoints.json" --ready-file "$work/ready" \
  2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ -s "$work/ready" ] || fail "emulator did not start: $(cat "$work/server.err")"

admin() {  # admin METHOD PATH [JSON]
  if [ "$1" = GET ]; then
    ip netns exec "$exit_ns" curl -sf "http://127.0.0.1:8080$2"
  else
    ip netns exec "$exit_ns" curl -sf -H 'Content-Type: application/json' --data "${3:-{\}}" "http://127.0.0.1:8080$2"
  fi
}

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
state_file="$XDG_CONFIG_HOME/VELARIX/state.json"
log_file="$XDG_CONFIG_HOME/VELARIX/velarix.log"
mark=0
start_app() {
  rm -f "$work/in"
  mkfifo "$work/in"
  : >"$work/app.out"
  ip netns exec "$client" env XDG_CONFIG_HOME="$XDG_CONFIG_HOME" XDG_STATE_HOME="$XDG_STATE_HOME" \
    "$bin" --shell=stdio <"$work/in" >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
  exec 3>"$work/in"
  mark=0
}
send() {  # send CALL [ARG]: one call; later waits look only at what follows it
  mark=$(wc -l <"$work/app.out")
  local args="[]"
  [ $# -gt 1 ] && args="[\"$2\"]"
  echo "{\"id\":$RANDOM,\"call\":\"$1\",\"args\":$args}" >&3
}
wait_state() {  # wait_state PATTERN...: a state event after the last call holding every pattern
  wait_line '"event":"state"' "$@"
}
wait_line() {  # wait_line PATTERN...: an output line after the last call holding every pattern
  for _ in $(seq 150); do
    if tail -n +"$((mark + 1))" "$work/app.out" | while IFS= read -r line; do
      ok=1
      for p in "$@"; do grep -qF -- "$p" <<<"$line" || ok=0; done
      [ "$ok" = 1 ] && echo yes && break
    done | grep -q yes; then
      return 0
    fi
    sleep 0.1
  done
  fail "no state with $*"
}
stop_app() {
  echo '{"id":0,"call":"Quit"}' >&3
  exec 3>&-
  wait "$app_pid" || fail "app exited with $?"
  app_pid=""
}
sign_in() {
  send RequestCode "  User@Example.COM "
  wait_state '"stage":"code"' '"message":"Код отправлен на user@example.com"'
  code=$(admin GET '/admin/code?email=user@example.com' | python3 -c 'import json,sys; print(json.load(sys.stdin)["code"])')
  [ -n "$code" ] || fail "no code from the emulator"
  send VerifyCode "$code"
  wait_state '"stage":"main"' '"busy":false' '"error":""'
}

# 1. Sign in with the code the emulator sent.
start_app
send RequestCode "not-an-address"
wait_state '"error":"Введите email"'
sign_in
stop_app
python3 - "$state_file" <<'PY' || fail "token not sealed: $(cat "$state_file")"
import json, sys
s = json.load(open(sys.argv[1]))
assert s["token"].startswith("dpapi:") and s["email"] == "user@example.com", s
PY

# 2. A restart stays signed in, and the account refresh succeeds.
admin POST /admin/requests/clear >/dev/null
start_app
send GetState
wait_state '"stage":"main"'
for _ in $(seq 50); do admin GET /admin/requests | grep -q '/client/api/v1/me' && break; sleep 0.1; done
admin GET /admin/requests | grep -q '"authorization":"Bearer tok-' || fail "refresh without the token"
stop_app

# 3. The service refuses the token: back to the sign-in screen.
admin POST /admin/fault '{"path":"/api/v1/me","status":401,"code":"UNAUTHORIZED"}' >/dev/null
start_app
wait_state '"stage":"login"' '"message":"Войдите ещё раз"'
stop_app
grep -q '"token": ""' "$state_file" || fail "token kept after 401: $(cat "$state_file")"

# 4. Sign in again, then sign out.
start_app
sign_in
send Logout
wait_state '"stage":"login"' '"message":""'
stop_app
admin GET /admin/requests | grep -q '/client/api/v1/auth/logout' || fail "no sign-out request"

# 5. The primary base's addresses are unreachable: the second base answers.
ip -n "$client" route add unreachable 192.0.2.0/24
admin POST /admin/requests/clear >/dev/null
start_app
sign_in
send Refresh
sleep 1
send GetState
wait_line '"result":{' '"stage":"main"' '"error":""'
stop_app
admin GET /admin/requests | python3 -c '
import json, sys
reqs = json.load(sys.stdin)
hosts = {r["headers"].get("host", "") for r in reqs}
assert reqs and hosts == {"api.velarix-mirror.example"}, hosts
' || fail "requests did not go to the second base"
grep -q 'api https://api.velarix.example/client /api/v1/auth/email/request (direct false): ' "$log_file" \
  || fail "no log line for the unreachable primary base"
grep -q '(direct true): .*tunnel is down' "$log_file" || fail "no log line for the direct client"

echo "service_signin: ok"
