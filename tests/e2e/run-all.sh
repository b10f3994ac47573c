#!/usr/bin/env bash
# Runs every end-to-end script (tests/e2e/*.sh but this one) against a build folder. They need
# root for namespaces and TUN devices; without root they are skipped, loudly.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
passed=0 failed=0 skipped=0
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = run-all.sh ] && continue
  name=$(basename "$script" .sh)
  if [ "$(id -u)" -ne 0 ]; then
    echo "e2e: $name skipped (needs root)"; skipped=$((skipped + 1)); continue
  fi
  echo "e2e: $name"
  if timeout 600 bash "$script" "$build"; then
    passed=$((passed + 1))
  else
    echo "e2e: $name FAILED"; failed=$((failed + 1))
  fi
done
echo "e2e: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
