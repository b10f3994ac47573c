#!/usr/bin/env bash
# The demo: a fresh settings folder, the real application driven through its stdio shell.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
printf '%s\n' '{"id":1,"call":"GetState","args":[]}' '{"id":2,"call":"Quit","args":[]}' |
  XDG_CONFIG_HOME="$home" "$build/src/main/velarix-headless" --shell=stdio
