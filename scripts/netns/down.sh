#!/usr/bin/env bash
# Removes what up.sh made for PREFIX. Safe to run more than once.
#   scripts/netns/down.sh PREFIX
p=${1:?prefix}
for ns in "$p-client" "$p-exit" "$p-inet"; do
  ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns"
done
true
