# Sourced by the check scripts: `quiet CMD...` runs a command with its output
# in $log and shows that output only when the command fails, then exits 1.
quiet() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "$(basename "$0"): failed: $*" >&2
    exit 1
  fi
}
