"""The soak's plot and verdict (scripts/soak runs it once the namespaces are gone).

Usage: soak_verdict.py WORK CSV LOAD_SECONDS RATE RUN_STATUS

Plots CSV to a PNG beside it with gnuplot, prints the figures and the verdict (also written
beside the CSV as a .txt) and exits 1 when the soak failed, saying why.
"""
import collections
import csv
import json
import os
import subprocess
import sys

# Growth of RSS allowed over the part of the run after warm-up (the first third).
RSS_GROWTH_LIMIT = 0.05
# A run shorter than this has no "after warm-up" long enough to tell growth from the allocator
# settling: its RSS growth is shown, not judged.
RSS_JUDGED_FROM_SECONDS = 600
# The most idle connections the receiver's token store keeps to Redis for reuse.
REDIS_IDLE_LIMIT = 4

# ERROR lines the mix causes on purpose, by a piece of their text. A browser login starts with
# `profile get` asking the service for the profile's tunnels, which fails while there is no login
# yet and is logged as an error (its 404 is the command line's cue to open the browser): once per
# browser login, at set-up and in every second login cycle.
EXPECTED_ERRORS = {
    "client": ["error fetching profile details from server error internal profile not found with the given hash"],
    "receiver": [],
}


def fit_growth(points):
    """Growth of the least-squares line through (t, value) from its first t to its last."""
    n = len(points)
    if n < 2:
        return 0.0
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    spread = sum((t - mean_t) ** 2 for t, _ in points)
    slope = sum((t - mean_t) * (v - mean_v) for t, v in points) / spread if spread else 0.0
    first_t, last_t = points[0][0], points[-1][0]
    start = mean_v + slope * (first_t - mean_t)
    return slope * (last_t - first_t) / start if start > 0 else 0.0


def read_json_lines_last(path):
    last = {}
    try:
        with open(path) as lines:
            for line in lines:
                try:
                    last = json.loads(line)
                except ValueError:
                    pass
    except OSError:
        pass
    return last


def cycle_failures(path):
    try:
        with open(path) as lines:
            return [line.strip() for line in lines if line.startswith("fail")]
    except OSError:
        return []


def plot(rows, csv_path, png_path, load_seconds):
    warm_up = load_seconds / 3
    script = f"""
set terminal pngcairo size 1400,1000 font "sans,10"
set output "{png_path}"
set datafile separator ","
set key top left
set grid
set xlabel "seconds"
set multiplot layout 2,2 title "FarrowLink soak: {os.path.basename(csv_path)}"
set arrow 1 from {warm_up},graph 0 to {warm_up},graph 1 nohead dashtype 2 linecolor "gray"
set title "RSS (MiB); the dashed line ends the warm-up"
plot "{csv_path}" skip 1 using 1:($3/1024) with linespoints title "client service", \\
     "" skip 1 using 1:($8/1024) with linespoints title "receiver"
set title "open descriptors"
plot "{csv_path}" skip 1 using 1:4 with linespoints title "client service", \\
     "" skip 1 using 1:9 with linespoints title "receiver"
set title "threads and established TCP connections"
plot "{csv_path}" skip 1 using 1:5 with lines title "client threads", "" skip 1 using 1:10 with lines title "receiver threads", \\
     "" skip 1 using 1:6 with linespoints title "client TCP", "" skip 1 using 1:11 with linespoints title "receiver TCP"
set title "work done, failures and ERROR lines (cumulative; the last two on the right axis)"
set y2tics
set ytics nomirror
plot "{csv_path}" skip 1 using 1:12 with lines title "short connections", \\
     "" skip 1 using 1:($14*100) with lines title "transfers x100", \\
     "" skip 1 using 1:($17*100) with lines title "UDP echoes x100", \\
     "" skip 1 using 1:($13+$15+$18+$21+$23) axes x1y2 with linespoints title "failed connections, transfers, datagrams, cycles", \\
     "" skip 1 using 1:($24+$25) axes x1y2 with linespoints title "ERROR lines, both logs (browser-login first steps included)"
unset multiplot
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, capture_output=True)
        return None
    except (OSError, subprocess.CalledProcessError) as failure:
        return f"no plot: {getattr(failure, 'stderr', '') or failure}"


def main():
    work, csv_path, load_seconds, rate, run_status = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    with open(csv_path) as source:
        rows = list(csv.DictReader(source))
    number = lambda row, key: float(row[key])
    baseline, end = rows[0], rows[-1]
    load_rows = [r for r in rows if r["phase"] == "load"]
    mix = read_json_lines_last(os.path.join(work, "mix.jsonl"))
    try:
        with open(os.path.join(work, "errors.json")) as source:
            log_errors = json.load(source)
    except (OSError, ValueError):
        log_errors = {"client": {}, "receiver": {}}

    reasons, lines = [], []
    if run_status != 0:
        reasons.append(f"the run itself failed (status {run_status}); see the messages above")
    if not mix.get("done"):
        reasons.append("the load tool did not finish its run")

    # Errors: every failure the load saw, every failed cycle, every unexpected ERROR line.
    failed = {
        "short connections failed": mix.get("short_failed", 0),
        "short connections skipped (too many open)": mix.get("short_skipped", 0),
        "transfers failed": mix.get("transfers_failed", 0),
        "datagrams lost": mix.get("udp_lost", 0),
    }
    tunnel_failures = cycle_failures(os.path.join(work, "tunnel-cycles.log"))
    login_failures = cycle_failures(os.path.join(work, "login-cycles.log"))
    failed["tunnel cycles failed"] = len(tunnel_failures)
    failed["login cycles failed"] = len(login_failures)
    unexpected, expected = {}, 0
    for side in ("client", "receiver"):
        for shape, group in log_errors.get(side, {}).items():
            if any(piece in group["example"] for piece in EXPECTED_ERRORS[side]):
                expected += group["count"]
            else:
                unexpected.setdefault(side, []).append(group)
    for side in ("client", "receiver"):
        failed[f"ERROR lines, {side}"] = sum(g["count"] for g in unexpected.get(side, []))
    for what, count in failed.items():
        if count:
            reasons.append(f"{what}: {count}")
    for kind, count in sorted(mix.get("errors", {}).items(), key=lambda item: -item[1])[:10]:
        lines.append(f"  load error x{count}: {kind}")
    for failure in (tunnel_failures[:3] + login_failures[:3]):
        lines.append(f"  cycle: {failure}")
    for side, groups in unexpected.items():
        for group in sorted(groups, key=lambda g: -g["count"])[:5]:
            lines.append(f"  {side} log x{group['count']}: {group['example']}")

    # Descriptors: back where they were before the load. The receiver's token store keeps the
    # Redis connections it opened for reuse (a few, closed once idle for a minute): counted apart,
    # and held to that bound.
    kept = lambda row: int(row.get("receiver_redis_connections") or 0)
    if kept(end) > REDIS_IDLE_LIMIT:
        reasons.append(f"receiver keeps {kept(end)} connections to Redis open (at most {REDIS_IDLE_LIMIT} expected)")
    for side in ("client", "receiver"):
        before, after = int(baseline[f"{side}_fds"]), int(end[f"{side}_fds"])
        if side == "receiver":
            before, after = before - kept(baseline), after - kept(end)
        if after > before:
            reasons.append(f"{side} descriptors not back to the baseline: {before} before the load, {after} at the end")
            try:
                with open(os.path.join(work, f"descriptors-{side}-baseline.txt")) as listed:
                    then = collections.Counter(listed.read().splitlines())
                with open(os.path.join(work, f"descriptors-{side}-end.txt")) as listed:
                    now = collections.Counter(listed.read().splitlines())
                lines += [f"  {side} descriptor at the end, not before: {d}" for d in sorted((now - then).elements())]
                lines += [f"  {side} descriptor before, gone at the end: {d}" for d in sorted((then - now).elements())]
            except OSError:
                pass

    # RSS: flat after warm-up.
    window = [r for r in load_rows if number(r, "t_s") >= load_seconds / 3]
    growth = {}
    for side in ("client", "receiver"):
        growth[side] = fit_growth([(number(r, "t_s"), number(r, f"{side}_rss_kib")) for r in window])
        if growth[side] >= RSS_GROWTH_LIMIT and load_seconds >= RSS_JUDGED_FROM_SECONDS:
            reasons.append(f"{side} RSS grew {growth[side]:.1%} after warm-up (limit {RSS_GROWTH_LIMIT:.0%})")
    if len(window) < 3 and load_seconds >= RSS_JUDGED_FROM_SECONDS:
        reasons.append(f"too few samples after warm-up to judge RSS ({len(window)})")

    png_path = os.path.splitext(csv_path)[0] + ".png"
    plot_problem = plot(rows, csv_path, png_path, load_seconds)

    last_load = load_rows[-1] if load_rows else end
    made = int(mix.get("short_ok", 0))
    seconds = number(last_load, "t_s") - number(baseline, "t_s") or 1
    mib = lambda row, side: number(row, f"{side}_rss_kib") / 1024
    summary = [
        f"FarrowLink soak: {load_seconds / 60:g} min of load, {rate} short connections/s asked for, "
        f"samples every {round(number(rows[-2], 't_s') / max(1, len(rows) - 2))} s" if len(rows) > 2 else "FarrowLink soak",
        f"  short connections made: {made} ({made / load_seconds:.0f}/s), failed {mix.get('short_failed', 0)}",
        f"  transfers: {mix.get('transfers_ok', 0)} ({mix.get('transfer_bytes', 0) / 2**30:.1f} GiB each way), "
        f"failed {mix.get('transfers_failed', 0)}",
        f"  UDP echoes: {mix.get('udp_ok', 0)} ({mix.get('udp_after_long_gap', 0)} after more than 30 s idle), "
        f"lost {mix.get('udp_lost', 0)}",
        f"  tunnel cycles: {end['tunnel_cycles_ok']} ok, {end['tunnel_cycles_failed']} failed; "
        f"login cycles: {end['login_cycles_ok']} ok, {end['login_cycles_failed']} failed",
        f"  ERROR lines: client {end['client_errors']}, receiver {end['receiver_errors']} "
        f"({expected} of them the first step of a browser login)",
    ]
    for side, label in (("client", "client service"), ("receiver", "receiver")):
        peak = max(mib(r, side) for r in rows)
        summary.append(
            f"  {label}: RSS {mib(baseline, side):.1f} MiB before, {mib(last_load, side):.1f} at the end of the load "
            f"(peak {peak:.1f}), {mib(end, side):.1f} after; growth after warm-up {growth[side]:+.1%}; "
            f"{'' if load_seconds >= RSS_JUDGED_FROM_SECONDS else '(shown, not judged in a run this short); '}"
            f"descriptors {baseline[f'{side}_fds']} before, {max(int(r[f'{side}_fds']) for r in rows)} at most, "
            f"{end[f'{side}_fds']} at the end; threads {baseline[f'{side}_threads']} -> {end[f'{side}_threads']}")
    summary.append(f"  receiver connections to Redis kept for reuse: {kept(baseline)} before, {kept(end)} at the end "
                   f"(left out of its descriptor comparison; at most {REDIS_IDLE_LIMIT} allowed)")
    summary.append(f"  CSV: {os.path.relpath(csv_path)}")
    summary.append(f"  PNG: {os.path.relpath(png_path)}" if plot_problem is None else f"  {plot_problem}")
    summary += lines
    summary.append("PASS" if not reasons else "FAIL: " + "; ".join(reasons))
    text = "\n".join(summary)
    print(text)
    with open(os.path.splitext(csv_path)[0] + ".txt", "w") as out:
        out.write(text + "\n")
    sys.exit(1 if reasons else 0)


if __name__ == "__main__":
    main()
