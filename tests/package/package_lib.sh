# shellcheck shell=bash
# Shared by the package tests: the package's path, a scratch folder, and the package's files
# laid over the running system inside a private mount namespace.

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
failures=0

deb_from() {
  [ -s "$1" ] || { echo "no package: run the package_build test or the package_deb target" >&2; exit 1; }
  cat "$1"
}

# Inside `unshare --mount`, with $scratch set by the caller: dir shows what it held plus what is written to it from now on,
# and the writes land in the scratch folder only.
overlay() {
  local dir=$1 upper="${scratch:?}/overlay$1/upper" work="${scratch:?}/overlay$1/work"
  mkdir -p "$upper" "$work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$upper,workdir=$work" "$dir"
}

# The value of the first "Key=" line of a unit file.
unit_value() { sed -n "s/^$2=//p" "$1" | head -n 1; }
