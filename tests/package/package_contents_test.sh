#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# The package as dpkg would install it: exactly the files it should hold, with their modes and
# owner, the units' essential lines, the configuration files dpkg must keep, maintainer scripts
# that pass shellcheck, and units that systemd accepts.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/package_lib.sh"
deb=$(deb_from "$1") || exit 1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root="$scratch/root"
dpkg-deb -x "$deb" "$root" || { echo "dpkg-deb -x failed"; exit 1; }
dpkg-deb -e "$deb" "$scratch/DEBIAN" || { echo "dpkg-deb -e failed"; exit 1; }

# Every file and link: mode, owner and path. Nothing more, nothing less.
expected="-rw-r--r-- root/root ./etc/default/farrowlink-client
-rw-r--r-- root/root ./etc/default/farrowlink-receiver
-rw-r--r-- root/root ./lib/systemd/system/farrowlink-client.service
-rw-r--r-- root/root ./lib/systemd/system/farrowlink-receiver.service
-rwxr-xr-x root/root ./usr/bin/farrowlink
-rw-r--r-- root/root ./usr/share/bash-completion/completions/farrowlink
-rw-r--r-- root/root ./usr/share/doc/farrowlink/README.Debian
-rw-r--r-- root/root ./usr/share/doc/farrowlink/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/farrowlink/copyright
-rw-r--r-- root/root ./usr/share/doc/farrowlink/examples/receiver.json
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/farrowlink.fish
-rw-r--r-- root/root ./usr/share/man/man1/farrowlink.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_farrowlink"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort -k3)
[ "$actual" = "$expected" ] || fail "file list differs:
$(diff <(echo "$expected") <(echo "$actual"))"
bad_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
[ -z "$bad_dirs" ] || fail "folders that are not 0755 root/root: $bad_dirs"

# dpkg keeps an operator's edits of exactly these.
conffiles=$(cat "$scratch/DEBIAN/conffiles" 2>/dev/null)
[ "$conffiles" = "/etc/default/farrowlink-receiver
/etc/default/farrowlink-client" ] || fail "conffiles: $conffiles"

# What each unit must say. A table: unit, then the exact line.
while IFS='|' read -r unit line; do
  grep -qxF -- "$line" "$root/lib/systemd/system/$unit" || fail "$unit lacks: $line"
done <<'LINES'
farrowlink-receiver.service|ExecStart=/usr/bin/farrowlink listener receiver
farrowlink-receiver.service|User=farrowlink
farrowlink-receiver.service|Environment=FARROWLINK_RECEIVER_CONFIG_FILEPATH=/etc/farrowlink/receiver.json
farrowlink-receiver.service|EnvironmentFile=-/etc/default/farrowlink-receiver
farrowlink-receiver.service|Restart=on-failure
farrowlink-receiver.service|KillSignal=SIGTERM
farrowlink-receiver.service|TimeoutStopSec=20s
farrowlink-receiver.service|CapabilityBoundingSet=
farrowlink-receiver.service|AmbientCapabilities=
farrowlink-receiver.service|NoNewPrivileges=yes
farrowlink-receiver.service|ProtectSystem=strict
farrowlink-receiver.service|ProtectHome=yes
farrowlink-receiver.service|PrivateTmp=yes
farrowlink-receiver.service|RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX
farrowlink-receiver.service|SystemCallFilter=@system-service
farrowlink-receiver.service|MemoryDenyWriteExecute=yes
farrowlink-receiver.service|UMask=0077
farrowlink-receiver.service|LogsDirectory=farrowlink
farrowlink-client.service|ExecStart=/usr/bin/farrowlink listener client
farrowlink-client.service|EnvironmentFile=-/etc/default/farrowlink-client
farrowlink-client.service|Restart=on-failure
farrowlink-client.service|RuntimeDirectory=farrowlink
farrowlink-client.service|CapabilityBoundingSet=CAP_NET_ADMIN
farrowlink-client.service|ProtectSystem=strict
farrowlink-client.service|ReadWritePaths=/etc/hosts
farrowlink-client.service|NoNewPrivileges=yes
LINES
# The client service runs as root: a User= line would break its /etc/hosts and alias work.
! grep -q '^User=' "$root/lib/systemd/system/farrowlink-client.service" || fail "the client unit names a user"
# The client service may write the hosts file, not the rest of /etc.
client_unit="$root/lib/systemd/system/farrowlink-client.service"
while read -r -a paths; do
  for path in "${paths[@]}"; do
    case "${path#-}" in /etc | /etc/) fail "the client unit makes all of /etc writable: $path" ;; esac
  done
done < <(sed -n 's/^ReadWritePaths=//p' "$client_unit")
# The service raises its soft descriptor limit to the hard one the unit sets: well above the
# usual 1,024, which idle connections and busy tunnels use up.
files=$(unit_value "$client_unit" LimitNOFILE)
[ "${files##*:}" -gt 1024 ] 2>/dev/null || fail "the client unit's LimitNOFILE=$files"
# The stop must outlast the receiver's 10 s drain.
stop=$(unit_value "$root/lib/systemd/system/farrowlink-receiver.service" TimeoutStopSec)
[ "${stop%s}" -gt 10 ] 2>/dev/null || fail "TimeoutStopSec=$stop does not outlast the 10 s drain"

# Generated from the packaged executable: each file is what its reader expects.
grep -q 'complete .*farrowlink' "$root/usr/share/bash-completion/completions/farrowlink" || fail "bash completion"
head -n 1 "$root/usr/share/zsh/vendor-completions/_farrowlink" | grep -q '^#compdef farrowlink' || fail "zsh completion"
grep -q '^complete -c farrowlink' "$root/usr/share/fish/vendor_completions.d/farrowlink.fish" || fail "fish completion"
zcat "$root/usr/share/man/man1/farrowlink.1.gz" | grep -q '^\.TH' || fail "the manual page is not roff"
jq -e '.tunnels | type == "array"' "$root/usr/share/doc/farrowlink/examples/receiver.json" >/dev/null ||
  fail "the example configuration is not one"
"$root/usr/bin/farrowlink" version | grep -q "^v" || fail "the packaged executable does not run"
depends=$(dpkg-deb -f "$deb" Depends)
for dependency in libc6 adduser iproute2; do
  [[ "$depends" == *"$dependency"* ]] || fail "Depends lacks $dependency: $depends"
done

if command -v shellcheck >/dev/null; then
  for script in postinst prerm postrm; do
    shellcheck -s sh "$scratch/DEBIAN/$script" || fail "shellcheck: $script"
  done
else
  echo "shellcheck not installed: maintainer scripts not checked"
fi

# systemd-analyze verify resolves ExecStart= and Documentation=man: on the running system, so
# the package's files are laid over it in a private mount namespace first.
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze not installed: units not verified"
elif [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "no private mount namespace here (needs root): units not verified"
else
  export scratch root here
  # shellcheck disable=SC2016 # expanded by the inner shell
  verify=$(unshare --mount bash -c '
    set -e
    . "$here/package_lib.sh"
    mount --make-rprivate /
    overlay /usr/bin
    overlay /usr/share/man
    cp "$root/usr/bin/farrowlink" /usr/bin/
    mkdir -p /usr/share/man/man1
    cp "$root/usr/share/man/man1/farrowlink.1.gz" /usr/share/man/man1/
    systemd-analyze verify "$root"/lib/systemd/system/*.service' 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify said: $verify"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package contents as expected: $deb"
