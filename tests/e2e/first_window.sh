#!/usr/bin/env bash
# The shell starts, enters its event loop and shows a window titled "Pelikord"; it ends on SIGTERM.
set -euo pipefail
exe="$1"
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
PELIKORD_DESKTOP_DATA_DIR="$data" "$exe" &
pid=$!
# One search at a time, again until a window is found: a search fails with an X error when a window
# it looks at goes away meanwhile (the web view makes and drops windows of its own while it starts).
found=""
for _ in $(seq 1 150); do
  if xdotool search --onlyvisible --name '^Pelikord$' >/dev/null 2>&1; then found=1; break; fi
  sleep 0.2
done
if [ -z "$found" ]; then
  echo "no visible window titled Pelikord"; kill -9 "$pid" 2>/dev/null; exit 1
fi
kill -0 "$pid"
echo "window shown"
kill -TERM "$pid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then echo "still running after SIGTERM"; kill -9 "$pid"; exit 1; fi
echo "1 passed, 0 failed"
