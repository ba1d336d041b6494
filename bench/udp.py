#!/usr/bin/env python3
"""UDP announce benchmark of vorb against opentracker, in one run (bench/run udp [options]).

Both trackers are started pinned to the same cores and listen on the UDP tracker protocol;
bench/udpload.cc (built here into var/bench/udpload) announces the whole peer pool to each (the
warm-up), then loads them in turn for a fixed time at each window of requests in flight, the
trackers alternating for every window and round, so that whatever else the machine does falls
on both alike. One table is printed at the end and written to var/bench/udp-results.txt (and
udp-results.json). Everything listens on 127.0.0.1; every process this starts is stopped by its
pid.
"""

import argparse
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import time

import bench
from bench import (CLK_TCK, Case, Database, Process, Unavailable, choose_cpus, cpu_text,
                   cpu_ticks, log, rss_bytes, start_vorb, wait_listening)

WINDOWS = (32, 128, 512)


def free_udp_port():
    for _ in range(500):
        port = random.randrange(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free UDP port")


def build_load(var):
    source = os.path.join(bench.BENCH, "udpload.cc")
    binary = os.path.join(var, "udpload")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        log("building the UDP load generator")
        subprocess.run(["g++", "-O2", "-std=c++20", "-pthread", source, "-o", binary], check=True)
    return binary


def start_opentracker_udp(var, cpus, hashes_file):
    """opentracker with its UDP listener as well (Debian's build: whitelist only, chroot, nobody;
    see bench.py). Returns (process, tcp port, udp port)."""
    directory = os.path.join(var, "opentracker-udp")
    os.makedirs(directory, exist_ok=True)
    os.chmod(directory, 0o755)
    whitelist = os.path.join(directory, "whitelist")
    with open(hashes_file) as source, open(whitelist, "w") as target:
        target.write(source.read())
    os.chmod(whitelist, 0o644)
    tcp, udp = bench.free_port(), free_udp_port()
    config = os.path.join(directory, "opentracker.conf")
    with open(config, "w") as output:
        output.write(f"listen.tcp 127.0.0.1:{tcp}\n"
                     f"listen.udp 127.0.0.1:{udp}\n"
                     "access.whitelist /whitelist\n"
                     "access.stats 127.0.0.1\n"
                     f"tracker.rootdir {directory}\n"
                     "tracker.user nobody\n")
    process = Process("opentracker", ["opentracker", "-f", config], cpus, directory,
                      os.path.join(var, "opentracker-udp.log"))
    return process, tcp, udp


def run_load(load, cpus, port, case, phase, threads, seconds, window, seed):
    argv = ["taskset", "-c", cpu_text(cpus), load, str(port), case.hashes, phase, str(threads),
            str(seconds), str(case.pool), str(seed), str(window)]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 120)
    result, failure = None, ""
    for line in done.stdout.splitlines():
        if line.startswith("RESULT "):
            result = {}
            for pair in line[7:].split():
                key, _, value = pair.partition("=")
                result[key] = float(value) if "." in value else int(value)
        elif line.startswith("FAILURE "):
            failure = line[8:]
    if result is None:
        raise RuntimeError(f"udpload failed (exit {done.returncode}): "
                           f"{(done.stdout + done.stderr).strip()[-300:]}")
    return result, failure


def thread_ticks(pid):
    """CPU ticks of each thread of the process: {tid: ticks}."""
    ticks = {}
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            ticks[tid] = int(fields[11]) + int(fields[12])
    except (OSError, ValueError, IndexError):
        pass
    return ticks


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vorb", default=os.environ.get("BENCH_VORB", ""),
                        help="the vorb binary (bench/run builds one)")
    parser.add_argument("--duration", type=int, default=10, help="seconds of each timed run")
    parser.add_argument("--threads", type=int, default=8, help="load generator threads")
    parser.add_argument("--windows", default=",".join(str(w) for w in WINDOWS),
                        help="requests in flight per load thread, one timed run each")
    parser.add_argument("--rounds", type=int, default=2,
                        help="times every window is run on each tracker (median reported)")
    parser.add_argument("--pool", type=int, default=100000)
    parser.add_argument("--torrents", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tracker-cpus", default=os.environ.get("BENCH_TRACKER_CPUS", ""))
    parser.add_argument("--wrk-cpus", default=os.environ.get("BENCH_WRK_CPUS", ""),
                        help="cores of the load generator")
    args = parser.parse_args()
    windows = [int(w) for w in args.windows.split(",") if w]

    var = os.path.join(bench.ROOT, "var", "bench")
    os.makedirs(var, exist_ok=True)
    tracker_cpus, load_cpus, rest, note = choose_cpus(args)
    os.sched_setaffinity(0, rest)
    load = build_load(var)
    case = Case("swarms", args.pool, args.torrents, var)
    log(f"trackers on cores {cpu_text(tracker_cpus)}, udpload ({args.threads} threads) on "
        f"{cpu_text(load_cpus)}; {args.duration} s a run, {args.rounds} rounds"
        + (f"; {note}" if note else ""))

    database = Database(var, rest)
    trackers = {}
    notes = []
    try:
        try:
            udp_port = free_udp_port()
            process, tcp = start_vorb(var, tracker_cpus, args.vorb, database,
                                      {"udp_port": udp_port})
            trackers["vorb"] = (process, tcp, udp_port)
        except Unavailable as error:
            notes.append(f"vorb: {error}")
        process, tcp, udp_port = start_opentracker_udp(var, tracker_cpus, case.hashes)
        trackers["opentracker"] = (process, tcp, udp_port)

        for name, (process, tcp, udp_port) in list(trackers.items()):
            reason = wait_listening(process, tcp)
            if reason:
                notes.append(f"{name}: {reason}")
                del trackers[name]
                continue
            time.sleep(1)
            result, failure = run_load(load, load_cpus, udp_port, case, "warmup", args.threads, 0,
                                       256, args.seed)
            log(f"{name} warm-up: {result['ok']} of {case.pool} announced, {result['lost']} lost"
                f"{'; ' + failure if failure else ''}")
            if failure:
                notes.append(f"{name} warm-up: {failure}")

        samples = {(name, w): [] for name in trackers for w in windows}
        for round_number in range(args.rounds):
            for window in windows:
                order = list(trackers) if round_number % 2 == 0 else list(reversed(trackers))
                for name in order:
                    process, _, udp_port = trackers[name]
                    before, threads_before = cpu_ticks(process.pid), thread_ticks(process.pid)
                    result, failure = run_load(load, load_cpus, udp_port, case, "load",
                                               args.threads, args.duration, window,
                                               args.seed + round_number)
                    after, threads_after = cpu_ticks(process.pid), thread_ticks(process.pid)
                    seconds = result["seconds"]
                    result["rate"] = result["ok"] / seconds if seconds else 0.0
                    if before is not None and after is not None and seconds:
                        result["cpu"] = (after - before) / CLK_TCK / seconds * 100
                        busy = sorted(((threads_after.get(t, 0) - threads_before.get(t, 0))
                                       / CLK_TCK / seconds * 100 for t in threads_after),
                                      reverse=True)
                        result["threads"] = [round(b) for b in busy if b >= 1]
                    result["failure"] = failure
                    samples[(name, window)].append(result)
                    log(f"round {round_number + 1}, window {window}: {name} "
                        f"{result['rate']:.0f} answers/s, cpu {result.get('cpu', 0):.0f} % "
                        f"{result.get('threads', [])}, lost {result['lost']}, "
                        f"errors {result['errors']}")
                    if not process.alive():
                        raise RuntimeError(f"{name} exited: {process.log_tail()}")
                    time.sleep(1)
        rss = {name: rss_bytes(trackers[name][0].pid) for name in trackers}
    finally:
        for process, _, _ in trackers.values():
            process.stop()
        database.stop()

    lines = ["| tracker | window | answers/s (median) | runs | CPU % | busy threads % | lost | "
             "errors |", "|---|---|---|---|---|---|---|---|"]
    summary = []
    for window in windows:
        for name in trackers:
            runs = samples[(name, window)]
            rate = statistics.median(r["rate"] for r in runs)
            cpu = statistics.median(r.get("cpu", 0) for r in runs)
            busiest = max(runs, key=lambda r: r["rate"]).get("threads", [])
            lines.append(f"| {name} | {args.threads} x {window} | {rate:,.0f} | "
                         + " / ".join(f"{r['rate']:,.0f}" for r in runs)
                         + f" | {cpu:.0f} | {' '.join(str(b) for b in busiest)} | "
                         f"{sum(r['lost'] for r in runs)} | {sum(r['errors'] for r in runs)} |")
            summary.append({"tracker": name, "window": window, "median": rate, "cpu": cpu,
                            "runs": runs})
    if "vorb" in trackers and "opentracker" in trackers:
        lines.append("")
        for window in windows:
            v = statistics.median(r["rate"] for r in samples[("vorb", window)])
            o = statistics.median(r["rate"] for r in samples[("opentracker", window)])
            lines.append(f"vorb / opentracker, {args.threads} x {window} in flight: "
                         f"{v:,.0f} / {o:,.0f} = {v / o:.2f}" if o else "no opentracker figure")
    lines.append("")
    lines.append("VmRSS after the runs: " + ", ".join(f"{n} {b:,}" for n, b in rss.items() if b))
    lines += [f"note: {n}" for n in notes]
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(var, "udp-results.txt"), "w") as output:
        output.write(text + "\n")
    with open(os.path.join(var, "udp-results.json"), "w") as output:
        json.dump({"args": vars(args), "results": summary, "notes": notes}, output, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
