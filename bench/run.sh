#!/usr/bin/env bash
# Every benchmark, each measured side by side within one run: AEAD (libsodium vs OpenSSL),
# handshakes, allowed-IPs lookups, tunnel vs raw veth throughput (root), the globe's frame time.
#   bench/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for b in engine_core_aead_bench engine_core_handshake_bench engine_core_allowedips_bench; do
  echo "== $b"
  "$build/bench/engine_core/$b" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
done
if [ "$(id -u)" -eq 0 ]; then
  echo "== tunnel vs raw veth"
  bash "$here/engine_device/veth_throughput.sh" "$build" 10
else
  echo "== tunnel vs raw veth: skipped (needs root)"
fi
echo "== globe frame time"
(cd "$here/../tests/ui" && [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error)
node "$here/ui/globe-bench.mjs"
