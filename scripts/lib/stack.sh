# Shared by scripts/bench and scripts/soak (sourced, never run): the whole FarrowLink stack on
# one machine inside private network, mount and PID namespaces — Redis, a stand-in OpenID
# provider, a receiver with authorization on, the client service and bearer logins — plus the
# helpers both scripts measure it with.
#
# Inside the namespaces the functions use these variables of the caller: WORK (a directory for
# logs and keys), FARROWLINK (the binary), PIDS (an array: every process started is appended, so
# stack_cleanup can end it) and IPC_ID (the client service's control socket id). A function
# that starts a process leaves its id in STACK_PID.

# ------------------------------------------------------------------------------------------
# Outside the namespaces
# ------------------------------------------------------------------------------------------

SUDO=()
((EUID == 0)) || SUDO=(sudo)

# stack_install_missing tool:package...: installs from Debian the packages whose tool is missing.
# The policy file keeps a freshly installed daemon (sshd, redis) from being started as a system
# service (and is removed again when this function put it there).
stack_install_missing() {
  local missing=() tool_package tool package placed_policy=no install_failed=no
  for tool_package in "$@"; do
    tool=${tool_package%%:*} package=${tool_package#*:}
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "installing ${missing[*]}" >&2
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${SUDO[@]}" chmod 755 /usr/sbin/policy-rc.d
    placed_policy=yes
  fi
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null || install_failed=yes
  [[ $placed_policy == no ]] || "${SUDO[@]}" rm -f /usr/sbin/policy-rc.d
  [[ $install_failed == no ]] || { echo "apt-get install ${missing[*]} failed" >&2; return 1; }
}

# stack_build ROOT BUILD_DIR target...: builds the targets. Shared machine: one build at a time,
# at low priority.
stack_build() {
  local root=$1 build=$2
  shift 2
  (cd "$root" && flock /tmp/farrowlink-build.lock nice cmake --build "$build" --target "$@") >&2
}

# stack_in_namespaces command...: runs the command as the first process of new network, mount
# and PID namespaces: when it ends, whatever it left ends with it.
stack_in_namespaces() {
  "${SUDO[@]}" unshare --net --mount --pid --fork --mount-proc -- "$@"
}

# ------------------------------------------------------------------------------------------
# Inside the namespaces
# ------------------------------------------------------------------------------------------

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

wait_port() {  # host port [seconds]
  local deadline=$((SECONDS + ${3:-15}))
  until (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; do
    ((SECONDS < deadline)) || { echo "nothing listens on $1:$2" >&2; return 1; }
    sleep 0.1
  done
}

sha256() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }

json_field() { /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1], {}, {"d": d}))' "$1"; }

# Ends every process in PIDS, newest first.
stack_cleanup() {
  local pid i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid="${PIDS[i]}"
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    # Bounded: a process that ignores TERM gets KILL after two seconds.
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  # The client service's control socket is in the private /run mounted below, which goes with
  # the namespace; the /tmp path is where it would be on a system without /run.
  rm -f "/tmp/farrowlink_${IPC_ID}.sock"
}

# The namespaces' own mounts, loop-back and port range.
stack_namespaces_ready() {
  mount --make-rprivate /
  # A private /run keeps the machine's own unchanged (the control socket lives there).
  mount -t tmpfs -o size=16m,mode=755 tmpfs /run
  ip link set lo up
  # Per namespace: room for the connection-rate runs, whose closed connections linger in
  # TIME_WAIT.
  sysctl -q -w net.ipv4.ip_local_port_range="10000 65000" net.ipv4.tcp_tw_reuse=1
}

stack_start_redis() {  # port
  redis-server --port "$1" --bind 127.0.0.1 --save '' --appendonly no --dir "$WORK" \
    --daemonize no >"$WORK/redis.log" 2>&1 &
  STACK_PID=$!
  PIDS+=($STACK_PID)
  wait_port 127.0.0.1 "$1"
}

# stack_token subject role: a token signed with a key made for this run, valid for a day; the
# receiver gets the public half in $WORK/jwt.pub. Prints the token.
stack_token() {
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/jwt.key" 2>/dev/null
  openssl pkey -in "$WORK/jwt.key" -pubout -out "$WORK/jwt.pub"
  b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
  local header payload signature
  header=$(printf '{"alg":"RS256","typ":"JWT","kid":"%s"}' "$2" | b64url)
  payload=$(printf '{"sub":"%s-user","preferred_username":"%s","exp":%d,"realm_access":{"roles":["%s"]}}' \
    "$1" "$1" $(($(date +%s) + 86400)) "$2" | b64url)
  signature=$(printf '%s.%s' "$header" "$payload" | openssl dgst -sha256 -sign "$WORK/jwt.key" -binary | b64url)
  rm -f "$WORK/jwt.key"
  printf '%s.%s.%s\n' "$header" "$payload" "$signature"
}

# stack_start_provider port token: the two routes of an OpenID provider that `profile get` uses
# with client credentials; every client gets the token.
stack_start_provider() {
  STACK_TOKEN="$2" /usr/bin/python3 - "$1" >"$WORK/oidc.log" 2>&1 <<'PY' &
import http.server, json, os, sys
TOKEN = os.environ["STACK_TOKEN"]
class Provider(http.server.BaseHTTPRequestHandler):
    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.answer({"token_endpoint": "http://" + self.headers["Host"] + "/token"})
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer({"access_token": TOKEN, "token_type": "Bearer", "expires_in": 86400})
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Provider).serve_forever()
PY
  STACK_PID=$!
  PIDS+=($STACK_PID)
  wait_port 127.0.0.1 "$1"
}

stack_start_receiver() {  # configuration file, port
  FARROWLINK_RECEIVER_CONFIG_FILEPATH="$1" FARROWLINK_RECEIVER_PORT="$2" \
    FARROWLINK_RECEIVER_JWT_KEYS_FILE="$WORK/jwt.pub" \
    "$FARROWLINK" listener receiver >"$WORK/receiver.log" 2>&1 &
  STACK_PID=$!
  PIDS+=($STACK_PID)
  wait_port 127.0.0.1 "$2"
}

# stack_start_client port: the client service, its hosts file $WORK/hosts, its loop-back server
# on the port; the commands that follow find it through the exported variables.
stack_start_client() {
  printf '127.0.0.1       localhost\n' >"$WORK/hosts"
  export FARROWLINK_IPC_ID="$IPC_ID" FARROWLINK_SERVICE_LISTENER_PORT="$1"
  export FARROWLINK_SERVICE_ALLOW_INSECURE_ENDPOINTS=true FARROWLINK_SERVICE_HOSTS_FILE="$WORK/hosts"
  "$FARROWLINK" listener client >"$WORK/client.log" 2>&1 &
  STACK_PID=$!
  PIDS+=($STACK_PID)
  wait_port 127.0.0.1 "$1"
}

stack_add_profile() {  # receiver host:port, label, domains
  "$FARROWLINK" profile add --hostname "$1" --label "$2" --domains "$3" >>"$WORK/cli.log"
}

# stack_bearer_login host:port provider-port: logs the profile of that receiver in with client
# credentials from the provider.
stack_bearer_login() {
  BENCH_CLIENT_SECRET=bench "$FARROWLINK" profile get --hash "$(sha256 "$1")" --client-id bench \
    --client-secret-env BENCH_CLIENT_SECRET --timeout 30 \
    --openid-configuration-url "http://127.0.0.1:$2/.well-known/openid-configuration" >>"$WORK/cli.log"
}

connect_tunnel() {  # host name, port[, profile hash]; prints the tunnel's loop-back alias
  "$FARROWLINK" tunnel connect --profileHash "${3:-$profile_hash}" --tunnelHash "$(sha256 "$1:$2")" |
    tee -a "$WORK/cli.log" |
    /usr/bin/python3 -c 'import json,sys; print(next(t["loopbackAlias"] for t in json.load(sys.stdin) if t["hostname"] == sys.argv[1]))' "$1"
}

# A process and its descendants (sshd serves a login from a child of its own).
tree() {
  local pid child
  for pid in "$@"; do
    echo "$pid"
    for child in $(pgrep -P "$pid" || true); do tree "$child"; done
  done
}
cpu_ticks() { local total=0 pid; for pid in $(tree "$@"); do
    total=$((total + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}'))); done; echo "$total"; }
rss_kb() { local total=0 pid; for pid in $(tree "$@"); do
    total=$((total + $(awk '/^VmRSS/{print $2}' "/proc/$pid/status"))); done; echo "$total"; }
