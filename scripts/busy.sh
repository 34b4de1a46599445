#!/usr/bin/env bash
# Keeps the machine busy, as other work sharing it does: N processes (default
# twice the cores) that spin on the processor until this script ends. It ends
# when it is interrupted or terminated, when the shell that started it has
# ended, or after SECONDS_LIMIT seconds when that is set. To check that the
# tests hold under load:
#   bash -c 'bash scripts/busy.sh 16 & make test'
set -euo pipefail
n=${1:-$(($(nproc) * 2))}
parent=$PPID
case "$n" in
  '' | *[!0-9]*)
    echo "usage: busy.sh [N]  (N busy processes, default twice the cores)" >&2
    exit 2
    ;;
esac
pids=()
stop() {
  trap - EXIT INT TERM
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'stop; exit 0' INT TERM
for ((i = 0; i < n; i++)); do
  # A child that also ends when this script is gone (killed without a trap).
  bash -c 'parent=$1; while kill -0 "$parent" 2>/dev/null; do for ((j = 0; j < 200000; j++)); do :; done; done' \
    busy "$$" &
  pids+=($!)
done
end=$((SECONDS + ${SECONDS_LIMIT:-0}))
while kill -0 "$parent" 2>/dev/null && { [ -z "${SECONDS_LIMIT:-}" ] || [ "$SECONDS" -lt "$end" ]; }; do
  sleep 1
done
