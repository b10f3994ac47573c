#!/usr/bin/env bash
# Re-signs the built-in endpoint list: a fresh "seq" (now) and "validUntil" (60 days on) in
# content.json, then endpoints.json from it with the demo test key. Paste the new endpoints.json
# text into src/app/build_settings.cc (the test of the built-in list checks that they match).
#   data/endpoints/regenerate.sh BUILD_DIR [KEY.pem]
set -euo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
key=${2:-$here/../keys/endpoints-signing.TEST-KEY.pem}
seq=$(date +%s)
until=$(date -u -d "@$((seq + 60 * 86400))" +%Y-%m-%dT%H:%M:%SZ)
sed -E -i "s/\"seq\":[0-9]+/\"seq\":$seq/; s/\"validUntil\":\"[^\"]*\"/\"validUntil\":\"$until\"/" "$here/content.json"
"$build/server/velarix-sign-endpoints" "$key" "$here/content.json" "$here/endpoints.json"
