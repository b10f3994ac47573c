#!/usr/bin/env bash
# Browser tests of the page and of the real program through the web shell.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$here/package.json" ]; then
  echo "ui: no browser tests yet"; exit 0
fi
export VX_BUILD=$(cd "${1:-build}" && pwd)
cd "$here"
node --test --test-concurrency=1 ./*.test.mjs
