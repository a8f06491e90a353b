# Shared helpers of the main job's parts; sourced after $root, $pids and say()
# are set. Stops the programs started (PIDs in $pids) and removes $root on exit.
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  [ -n "${WQSDV_KEEP_ROOT:-}" ] || rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
