#!/usr/bin/env bash
# The real headless program on a fresh settings folder: initial view, settings file, log, a file
# written by an editor with plain secrets, and a second launch handed to the first copy.
# Everything runs in an empty network namespace of its own: a signed-in start refreshes the
# account, and that must reach nothing outside this test.
set -euo pipefail
build=$1
ns="vxspine$$"
ip netns add "$ns"
bin="ip netns exec $ns $build/src/main/velarix-headless"
work=$(mktemp -d)
first_pid=""
cleanup() {
  [ -n "$first_pid" ] && kill "$first_pid" 2>/dev/null && wait "$first_pid" 2>/dev/null
  exec 3>&- 2>/dev/null || true
  ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state"
fail() { echo "headless_spine: $*" >&2; exit 1; }

call() {  # call <json lines...>: runs one copy with the given calls, then Quit
  { printf '%s\n' "$@"; echo '{"id":99,"call":"Quit"}'; } | timeout 20 $bin --shell=stdio
}

# 1. Fresh start.
out=$(call '{"id":1,"call":"GetState","args":[]}')
view=$(grep '"id":1,' <<<"$out")
want='{"id":1,"result":{"version":"0.1.18","stage":"login","email":"","autostart":false,"tunnel":"off","busy":false,"message":"","error":"","notice":null,"protocol":"","transport":"","xrayReady":false},"error":null}'
[ "$view" = "$want" ] || fail "initial view: $view"
state="$XDG_CONFIG_HOME/VELARIX/state.json"
python3 - "$state" <<'PY' || fail "state.json: $(cat "$state")"
import json, re, sys
s = json.load(open(sys.argv[1]))
assert re.fullmatch(r"pc-[0-9a-f]{24}", s["deviceId"]), s
assert s["privateKey"].startswith("dpapi:"), s
assert s["token"] == "", s
PY
head -1 "$XDG_CONFIG_HOME/VELARIX/velarix.log" | grep -q 'VELARIX 0.1.18 started$' || fail "log start line"

# 2. A file saved by an editor: byte-order mark and plain secrets; both get sealed.
key=$(python3 -c 'import base64,os; k=bytearray(os.urandom(32)); k[0]&=248; k[31]=(k[31]&127)|64; print(base64.b64encode(k).decode())')
printf '\xef\xbb\xbf{"token":"plain-token","email":"me@example.org","deviceId":"pc-00112233445566778899aabb","privateKey":"%s"}' "$key" > "$state"
out=$(call '{"id":1,"call":"GetState","args":[]}')
grep -q '"stage":"main","email":"me@example.org"' <<<"$out" || fail "signed-in start: $out"
python3 - "$state" <<'PY' || fail "resealed: $(cat "$state")"
import json, sys
s = json.load(open(sys.argv[1]))
assert s["token"].startswith("dpapi:") and s["privateKey"].startswith("dpapi:"), s
assert s["deviceId"] == "pc-00112233445566778899aabb", s
PY

# 3. A damaged sealed key gives a new key and says so in the log.
python3 - "$state" <<'PY'
import json, sys
s = json.load(open(sys.argv[1])); s["privateKey"] = "dpapi:"; json.dump(s, open(sys.argv[1], "w"))
PY
call >/dev/null
grep -q 'stored tunnel key unreadable, making a new one: sealed value is damaged' "$XDG_CONFIG_HOME/VELARIX/velarix.log" \
  || fail "damaged key log line"

# 4. A second launch is handed to the running copy, which comes forward.
mkfifo "$work/in"
$bin --shell=stdio <"$work/in" >"$work/first.out" &
first_pid=$!
exec 3>"$work/in"
for _ in $(seq 50); do grep -q '"window":"open"' "$work/first.out" 2>/dev/null && break; sleep 0.1; done
timeout 10 $bin --shell=stdio --autostart </dev/null >"$work/second.out" || fail "second launch failed"
[ ! -s "$work/second.out" ] || fail "second launch opened a window: $(cat "$work/second.out")"
for _ in $(seq 50); do grep -q '"alwaysOnTop","on":false' "$work/first.out" && break; sleep 0.1; done
grep -q '"window":"unminimise"' "$work/first.out" || fail "first copy did not come forward: $(cat "$work/first.out")"
echo '{"id":1,"call":"Quit"}' >&3
exec 3>&-
wait "$first_pid"; first_pid=""
echo "headless_spine: ok"
