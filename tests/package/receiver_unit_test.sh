#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# The receiver started the way its unit starts it, on a system the package was installed on:
# postinst has made its user, the configuration is readable by that user only through its
# group, the settings come from the environment file, and the process runs as that user with
# no capability and no way to gain one. It must answer /ping, then stop cleanly on SIGTERM.
# Everything happens in private mount and network namespaces; the machine is not changed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/package_lib.sh"
deb=$(deb_from "$1") || exit 1
[ "$(id -u)" -eq 0 ] || skip "needs root (private namespaces, a system user)"
unshare --mount --net true 2>/dev/null || skip "unshare of mount and network namespaces refused"
for tool in setpriv adduser curl ip jq; do command -v "$tool" >/dev/null || skip "$tool not installed"; done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
if ! dpkg-deb -x "$deb" "$root" || ! dpkg-deb -e "$deb" "$root/DEBIAN"; then echo "cannot unpack $deb"; exit 1; fi
export scratch root here

unshare --mount --net "$here/receiver_unit_inside.sh"
status=$?
[ "$status" -eq 0 ] && echo "the receiver unit's command answered /ping as its own user"
exit "$status"
