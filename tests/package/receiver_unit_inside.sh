#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# The inside of receiver_unit_test.sh, run in fresh mount and network namespaces with
# $here (this folder), $scratch and $root (the unpacked package) set.
set -uo pipefail
: "${here:?}" "${root:?}" "${scratch:?}"
. "$here/package_lib.sh"
mount --make-rprivate /
ip link set lo up
# "Installed": the package's /etc and executable over the system's, then its postinst.
overlay /etc
overlay /usr/bin
cp -a "$root/etc/." /etc/
cp "$root/usr/bin/farrowlink" /usr/bin/farrowlink
"$root/DEBIAN/postinst" configure || { echo "postinst failed"; exit 1; }
getent passwd farrowlink >/dev/null || { echo "postinst made no farrowlink user"; exit 1; }
[ "$(stat -c "%U:%G %a" /etc/farrowlink)" = "root:farrowlink 750" ] ||
  { echo "/etc/farrowlink is $(stat -c "%U:%G %a" /etc/farrowlink)"; exit 1; }

# What an operator does next: a configuration, and a port in the environment file (another
# than the default, so an answer there proves the file was read).
umask 0027
echo "{\"tunnels\": []}" >/etc/farrowlink/receiver.json
chgrp farrowlink /etc/farrowlink/receiver.json
printf "FARROWLINK_RECEIVER_PORT=19997\nFARROWLINK_LOG_FORMAT=json\n" >>/etc/default/farrowlink-receiver

unit="$root/lib/systemd/system/farrowlink-receiver.service"
user=$(unit_value "$unit" User)
group=$(unit_value "$unit" Group)
read -r -a command <<<"$(unit_value "$unit" ExecStart)"
environment=()
while read -r assignment; do environment+=("$assignment"); done < <(sed -n "s/^Environment=//p" "$unit")
env_file=$(unit_value "$unit" EnvironmentFile)
env_file=${env_file#-}
while read -r line; do
  case "$line" in "" | "#"*) continue ;; esac
  environment+=("$line")
done <"$env_file"

umask 0077
setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs --bounding-set=-all --inh-caps=-all \
  env -i PATH=/usr/bin:/bin "${environment[@]}" "${command[@]}" >"$scratch/out" 2>"$scratch/err" &
pid=$!

answer=""
for _ in $(seq 100); do
  answer=$(curl -fsS --max-time 1 http://127.0.0.1:19997/ping 2>/dev/null) && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
status=0
[ "$answer" = pong ] || { echo "no pong from /ping on 19997 (got \"$answer\")"; status=1; }
uid=$(awk "/^Uid:/ {print \$2}" "/proc/$pid/status" 2>/dev/null)
[ "$uid" = "$(id -u "$user")" ] || { echo "runs as uid $uid, not $user"; status=1; }
caps=$(awk "/^CapEff:/ {print \$2}" "/proc/$pid/status" 2>/dev/null)
[ "$caps" = 0000000000000000 ] || { echo "effective capabilities $caps"; status=1; }

kill -TERM "$pid"
wait "$pid"
code=$?
[ "$code" -eq 0 ] || { echo "exit status $code after SIGTERM"; status=1; }
# The environment file asked for JSON logs: each line is one object, the first among them.
grep -q '"message":"farrowlink Receiver: ' "$scratch/out" || { echo "no JSON start-up line"; status=1; }
while read -r line; do
  jq -e 'type == "object"' <<<"$line" >/dev/null 2>&1 ||
    { echo "not a JSON line: $line"; status=1; }
done < <(cat "$scratch/out" "$scratch/err")
if [ "$status" -ne 0 ]; then echo "--- standard output"; cat "$scratch/out"; echo "--- standard error"; cat "$scratch/err"; fi
exit "$status"
