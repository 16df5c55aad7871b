#!/usr/bin/env bash
# Builds the package from the given executable into the given folder and writes its path to
# <folder>/deb-path for the tests that read it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$2"
rm -f "$2/deb-path"
deb=$("$here/../../packaging/build-deb" "$1" "$2")
echo "$deb" >"$2/deb-path"
echo "built $deb"
