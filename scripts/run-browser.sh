#!/usr/bin/env bash
# Browser mode: the agent server on http://127.0.0.1:8787 (the replay model
# unless DEEPSEEK_API_KEY is set) and the built page on http://localhost:1420.
# Ctrl+C stops both.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
vusk="${VUSK:-$root/build/server/vusk}"
[ -n "${DEEPSEEK_API_KEY:-}" ] || export PELMORA_REPLAY=1

pids=()
cleanup() {
  trap - INT TERM EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup INT TERM EXIT

healthy() {
  for _ in $(seq 1 50); do
    curl -fsS -o /dev/null http://127.0.0.1:8787/healthz 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

"$vusk" app-server --listen 127.0.0.1:8787 &
pids+=($!)
healthy || { echo "run: the agent server did not start" >&2; exit 1; }

# The page server runs as this script's own child (not behind npx), so stopping
# the script stops it too.
(cd "$root/web" && exec ./node_modules/.bin/vite preview --port 1420 --strictPort --host 127.0.0.1 >/dev/null) &
pids+=($!)
for _ in $(seq 1 100); do curl -fsS -o /dev/null http://localhost:1420/ 2>/dev/null && break; sleep 0.1; done
mode="replay model"; [ -z "${PELMORA_REPLAY:-}" ] && mode="DeepSeek"
echo "Pelmora is running at http://localhost:1420 ($mode). Press Ctrl+C to stop."
wait -n "${pids[@]}"
