"""The soak's sampler (scripts/soak runs it inside its namespaces).

Usage: soak_sampler.py WORK INTERVAL CLIENT_PID RECEIVER_PID FARROWLINK REDIS_PORT

Takes a first sample at once (also written to WORK/baseline.json), then one every INTERVAL
seconds, appending each as a row to WORK/soak.csv; once WORK/final exists it takes a last one and
ends. The phase column is what WORK/phase says at the time (baseline, load, drain; the last row is
"end"). The ERROR lines seen so far, grouped by their shape, are kept in WORK/errors.json.
"""
import csv
import json
import os
import re
import subprocess
import sys
import time

COLUMNS = [
    "t_s", "phase",
    "client_rss_kib", "client_fds", "client_threads", "client_tcp", "client_open_connections",
    "receiver_rss_kib", "receiver_fds", "receiver_threads", "receiver_tcp",
    "short_ok", "short_failed", "transfers_ok", "transfers_failed", "transfer_mib", "udp_ok", "udp_lost",
    "udp_after_long_gap", "tunnel_cycles_ok", "tunnel_cycles_failed", "login_cycles_ok", "login_cycles_failed",
    "client_errors", "receiver_errors", "receiver_redis_connections",
]

# "2026/12/16 18:44:26 ERROR ..." (structured) or a line with the error pictogram.
ERROR_LINE = re.compile(r"(^|\s)ERROR\s|\u274c")
DATE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d+)? ")
VARYING = re.compile(r"[0-9a-f]{16,}|\d+")


class LogErrors:
    """The ERROR lines a log has gained since the last look, grouped by their shape."""

    def __init__(self, path):
        self.path, self.offset, self.partial = path, 0, b""
        self.count, self.groups = 0, {}

    def read(self):
        try:
            with open(self.path, "rb") as log:
                log.seek(self.offset)
                data = log.read()
        except OSError:
            return self.count
        self.offset += len(data)
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            if not ERROR_LINE.search(line):
                continue
            self.count += 1
            shape = VARYING.sub("N", DATE.sub("", line))[:200]
            group = self.groups.setdefault(shape, {"count": 0, "example": line[:500]})
            group["count"] += 1
        return self.count


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def established_inodes():
    """The established TCP sockets of the namespace: inode -> the remote port."""
    inodes = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    if fields[3] == "01":
                        inodes[fields[9]] = int(fields[2].split(":")[1], 16)
        except OSError:
            pass
    return inodes


TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
              "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0A": "LISTEN", "0B": "CLOSING"}


def address(hex_text):
    host, port = hex_text.split(":")
    if len(host) == 8:
        return ".".join(str(int(host[i:i + 2], 16)) for i in (6, 4, 2, 0)) + f":{int(port, 16)}"
    return f"[{host}]:{int(port, 16)}"


def describe_descriptors(pid):
    """What each open descriptor is: a file, a pipe, or a socket with its addresses and state."""
    sockets = {}
    for protocol in ("tcp", "tcp6", "udp", "udp6"):
        try:
            with open(f"/proc/net/{protocol}") as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    state = TCP_STATES.get(fields[3], fields[3]) if protocol.startswith("tcp") else ""
                    sockets[fields[9]] = f"{protocol} {address(fields[1])} -> {address(fields[2])} {state}".rstrip()
        except OSError:
            pass
    described = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            target = sockets.get(target[8:-1], "socket (unix or other)")
        described.append(target)
    return sorted(described)


def client_open_connections(farrowlink):
    try:
        answer = subprocess.run([farrowlink, "status", "-o", "json"], capture_output=True, text=True, timeout=30)
        status = json.loads(answer.stdout)
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return -1
    return sum(t.get("openConnections", 0) for p in status.get("profiles", []) for t in p.get("tunnels", []))


def last_json_line(path):
    try:
        with open(path) as lines:
            last = {}
            for line in lines:
                try:
                    last = json.loads(line)
                except ValueError:
                    pass
            return last
    except OSError:
        return {}


def outcomes(path):
    ok = failed = 0
    try:
        with open(path) as lines:
            for line in lines:
                if line.startswith("ok"):
                    ok += 1
                elif line.startswith("fail"):
                    failed += 1
    except OSError:
        pass
    return ok, failed


def main():
    work, interval = sys.argv[1], float(sys.argv[2])
    client, receiver, farrowlink, redis_port = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], int(sys.argv[6])
    logs = {"client": LogErrors(os.path.join(work, "client.log")),
            "receiver": LogErrors(os.path.join(work, "receiver.log"))}
    started = time.monotonic()

    def sample(phase):
        established = established_inodes()
        row = {"t_s": round(time.monotonic() - started, 1), "phase": phase}
        for side, pid in (("client", client), ("receiver", receiver)):
            if phase in ("baseline", "end"):
                # Which descriptors they are, so one left over at the end can be named.
                with open(os.path.join(work, f"descriptors-{side}-{phase}.txt"), "w") as out:
                    out.write("\n".join(describe_descriptors(pid)) + "\n")
            row[f"{side}_rss_kib"] = status_field(pid, "VmRSS")
            row[f"{side}_fds"] = len(os.listdir(f"/proc/{pid}/fd"))
            row[f"{side}_threads"] = status_field(pid, "Threads")
            sockets = socket_inodes(pid)
            row[f"{side}_tcp"] = sum(1 for inode in established if inode in sockets)
            if side == "receiver":
                # The token store keeps the connections it opened for reuse, as many as lookups
                # ever ran at once: counted apart from those that must close.
                row["receiver_redis_connections"] = sum(
                    1 for inode, port in established.items() if inode in sockets and port == redis_port)
        row["client_open_connections"] = client_open_connections(farrowlink)
        mix = last_json_line(os.path.join(work, "mix.jsonl"))
        for key in ("short_ok", "short_failed", "transfers_ok", "transfers_failed", "udp_ok", "udp_lost",
                    "udp_after_long_gap"):
            row[key] = mix.get(key, 0)
        row["transfer_mib"] = round(mix.get("transfer_bytes", 0) / 2**20, 1)
        row["tunnel_cycles_ok"], row["tunnel_cycles_failed"] = outcomes(os.path.join(work, "tunnel-cycles.log"))
        row["login_cycles_ok"], row["login_cycles_failed"] = outcomes(os.path.join(work, "login-cycles.log"))
        for side, errors in logs.items():
            row[f"{side}_errors"] = errors.read()
        # Kept current, so a run cut short still tells which lines they were.
        with open(os.path.join(work, "errors.json.part"), "w") as out:
            json.dump({side: errors.groups for side, errors in logs.items()}, out, indent=1)
        os.replace(os.path.join(work, "errors.json.part"), os.path.join(work, "errors.json"))
        with open(os.path.join(work, "soak.csv"), "a", newline="") as out:
            writer = csv.DictWriter(out, fieldnames=COLUMNS)
            if out.tell() == 0:
                writer.writeheader()
            writer.writerow(row)
        return row

    def phase():
        try:
            with open(os.path.join(work, "phase")) as text:
                return text.read().strip() or "load"
        except OSError:
            return "load"

    baseline = sample("baseline")
    with open(os.path.join(work, "baseline.json.part"), "w") as out:
        json.dump(baseline, out)
    os.rename(os.path.join(work, "baseline.json.part"), os.path.join(work, "baseline.json"))

    final = os.path.join(work, "final")
    next_at = time.monotonic() + interval
    while not os.path.exists(final):
        if time.monotonic() >= next_at:
            sample(phase())
            next_at += interval
        time.sleep(0.2)
    sample("end")


if __name__ == "__main__":
    main()
