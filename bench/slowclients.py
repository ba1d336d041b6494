#!/usr/bin/env python3
"""Slow and abandoning clients against vorb: is a normal announce still answered meanwhile?

  bench/slowclients.py trickle [options]   connections that send a request a byte at a time
  bench/slowclients.py scrape [options]    full scrapes that reset at once or are never read

Each starts its own vorb (the release build bench/run makes, with a private MariaDB, as
bench/bench.py does) unless --port names a tracker already running (then --pid gives its
VmRSS). While the attack runs, a probe sends a normal announce on a fresh connection at a
fixed pace and times its answer; the report says how many were answered within a second.
Everything talks to 127.0.0.1, every loop is bounded by --duration, and every process this
starts is stopped by its pid. docs/performance.md lists the options and what they measure.
"""

import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the harness: processes, database, vorb's start, warm-up)

PROBE_HASH = "vorb-bench-torrent-0"


def hash_of(name):
    import hashlib
    return hashlib.sha1(name.encode()).hexdigest()


def percent(hex_digits):
    return "".join(f"%{b:02X}" for b in bytes.fromhex(hex_digits))


def announce_request(n, keep_alive=False):
    """A complete announce of probe peer n of the first benchmark torrent."""
    peer_id = f"-PROBE0-{n:012d}"[:20]
    return (f"GET /announce?info_hash={percent(hash_of(PROBE_HASH))}&peer_id={peer_id}"
            f"&port={10000 + n % 50000}&left=0&compact=1&numwant=50&uploaded=0&downloaded=0 "
            "HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slowclients/1.0\r\n"
            f"Connection: {'keep-alive' if keep_alive else 'close'}\r\n\r\n").encode()


def read_answer(sock, deadline):
    """Reads one HTTP answer (to the close or its Content-Length); returns its status or raises
    OSError (socket.timeout past the deadline)."""
    data = b""
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("no answer in time")
        sock.settimeout(remaining)
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep:
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length" and value.strip().isdigit():
                    if len(body) >= int(value):
                        return status_of(head)
    if not data:
        raise ConnectionError("closed without an answer")
    return status_of(data)


def status_of(head):
    parts = head.split(b"\r\n", 1)[0].split()
    return int(parts[1]) if len(parts) >= 2 and parts[1].isdigit() else 0


class Probe:
    """Every `every` seconds a fresh connection with a complete announce, in a thread of its
    own so that one stuck probe does not hold back the next; each is timed to its answer."""

    def __init__(self, port, every, timeout):
        self.port, self.every, self.timeout = port, every, timeout
        self.results = []   # (start since the probe began, latency s or None, what went wrong)
        self.lock = threading.Lock()
        self.stop_flag = threading.Event()
        self.threads = []

    def one(self, n, began):
        latency, problem = None, ""
        deadline = time.monotonic() + self.timeout
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout) as s:
                s.sendall(announce_request(n))
                status = read_answer(s, deadline)
                latency = time.monotonic() - began
                if status != 200:
                    problem = f"status {status}"
        except OSError as error:
            problem = type(error).__name__
        with self.lock:
            self.results.append((began - self.started, latency, problem))

    def run(self):
        n = 0
        next_at = time.monotonic()
        while not self.stop_flag.is_set():
            began = time.monotonic()
            thread = threading.Thread(target=self.one, args=(n, began), daemon=True)
            thread.start()
            self.threads.append(thread)
            n += 1
            next_at += self.every
            self.stop_flag.wait(max(0.0, next_at - time.monotonic()))

    def start(self):
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        for thread in self.threads:
            thread.join(self.timeout + 5)

    def summary(self):
        answered = sorted(r[1] for r in self.results if r[1] is not None and not r[2])
        total = len(self.results)
        within = sum(1 for x in answered if x <= 1.0)
        problems = {}
        for _, _, problem in self.results:
            if problem:
                problems[problem] = problems.get(problem, 0) + 1
        text = f"{total} probe announces, {within} answered within 1 s"
        if answered:
            text += (f"; latency p50 {answered[len(answered) // 2] * 1000:.1f} ms, "
                     f"max {answered[-1] * 1000:.1f} ms")
        if problems:
            text += "; unanswered: " + ", ".join(f"{k} {v}" for k, v in sorted(problems.items()))
        return text, total, within


class RssSampler:
    def __init__(self, pid, every=0.2):
        self.pid, self.every = pid, every
        self.samples = []
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop_flag.wait(self.every):
            rss = bench.rss_bytes(self.pid)
            if rss:
                self.samples.append(rss)

    def start(self):
        if self.pid:
            self.thread.start()

    def stop(self):
        self.stop_flag.set()
        if self.pid:
            self.thread.join()


# ---------------------------------------------------------------------------------------------
# The attacks. Each runs until `until` (a monotonic time) and returns a line of counts.

def trickle(port, clients, gap_min, gap_max, until):
    """`clients` connections each sending an announce one byte every gap_min..gap_max seconds;
    one the server closes is opened again at once, as an attacker would."""
    import random
    request = announce_request(999999, keep_alive=True)
    stats = {"opened": 0, "closed_by_server": 0, "bytes": 0, "connect_failed": 0}
    lock = threading.Lock()

    def worker(index):
        rng = random.Random(index)
        while time.monotonic() < until:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError:
                with lock:
                    stats["connect_failed"] += 1
                time.sleep(gap_min)
                continue
            with lock:
                stats["opened"] += 1
            sock.setblocking(False)
            at = 0
            try:
                while time.monotonic() < until:
                    # A server that gave up on us shows as EOF or a reset.
                    try:
                        if sock.recv(4096) == b"":
                            raise ConnectionError("closed")
                    except BlockingIOError:
                        pass
                    # Never the last byte: the request stays incomplete.
                    if at < len(request) - 1:
                        sock.send(request[at:at + 1])
                        at += 1
                        with lock:
                            stats["bytes"] += 1
                    time.sleep(min(rng.uniform(gap_min, gap_max),
                                   max(0.0, until - time.monotonic())))
            except OSError:
                with lock:
                    stats["closed_by_server"] += 1
            finally:
                sock.close()

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(max(0.0, until - time.monotonic()) + 10)
    return (f"{clients} trickling connections: {stats['opened']} opened, "
            f"{stats['closed_by_server']} closed by the tracker, {stats['bytes']} bytes sent, "
            f"{stats['connect_failed']} connects failed")


SCRAPE = b"GET /scrape HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slowclients/1.0\r\n\r\n"


def reset_scrapes(port, clients, wave_gap, until):
    """Waves of `clients` full scrapes, each connection reset right after its request."""
    sent = failed = waves = 0
    linger = struct.pack("ii", 1, 0)   # close() then sends a reset, not a FIN
    while time.monotonic() < until:
        began = time.monotonic()
        for _ in range(clients):
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=2)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                sock.sendall(SCRAPE)
                sock.close()
                sent += 1
            except OSError:
                failed += 1
        waves += 1
        time.sleep(max(0.0, min(began + wave_gap, until) - time.monotonic()))
    return f"{waves} waves, {sent} full scrapes sent and reset at once, {failed} failed to send"


def unread_scrapes(port, clients, until):
    """`clients` full scrapes whose answers are never read, held open until `until`."""
    socks, failed = [], 0
    for _ in range(clients):
        try:
            sock = socket.socket()
            # A small receive window: the answer stays on the tracker's side.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(2)
            sock.connect(("127.0.0.1", port))
            sock.sendall(SCRAPE)
            socks.append(sock)
        except OSError:
            failed += 1
    time.sleep(max(0.0, until - time.monotonic()))
    linger = struct.pack("ii", 1, 0)
    for sock in socks:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        except OSError:
            pass
        sock.close()
    return f"{len(socks)} full scrapes sent and never read, {failed} failed to send"


# ---------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("attack", choices=("trickle", "scrape"))
    parser.add_argument("--vorb", default=os.environ.get("BENCH_VORB", ""),
                        help="vorb binary to start (default $BENCH_VORB, else build/release)")
    parser.add_argument("--port", type=int, default=0,
                        help="attack a tracker already listening on this port instead")
    parser.add_argument("--pid", type=int, default=0, help="its pid, for VmRSS (with --port)")
    parser.add_argument("--clients", type=int, default=300,
                        help="attacking connections (trickle), or full scrapes per wave (scrape "
                             "reset) or in all (scrape unread); default 300")
    parser.add_argument("--duration", type=float, default=30, help="seconds of attack (30)")
    parser.add_argument("--gap-min", type=float, default=1.0,
                        help="trickle: least seconds between two bytes (1)")
    parser.add_argument("--gap-max", type=float, default=2.0,
                        help="trickle: most seconds between two bytes (2)")
    parser.add_argument("--mode", choices=("reset", "unread"), default="reset",
                        help="scrape: reset each connection at once, or never read (reset)")
    parser.add_argument("--wave-gap", type=float, default=1.0,
                        help="scrape reset: seconds from one wave to the next (1)")
    parser.add_argument("--torrents", type=int, default=50000,
                        help="scrape: torrents of one peer each announced before the attack, "
                             "so the full scrape is large (50000; 0 with --port: none)")
    parser.add_argument("--max-conns", default="",
                        help="vorb_max_conns of the started vorb (default: the tracker's own "
                             "default for trickle, 1024 for scrape)")
    parser.add_argument("--socket-timeout", type=int, default=0,
                        help="socket_timeout of the started vorb (default: the tracker's)")
    parser.add_argument("--probe-every", type=float, default=1.0,
                        help="seconds between probe announces (1 for trickle; scrape: 0.25)")
    parser.add_argument("--probe-timeout", type=float, default=30.0,
                        help="seconds a probe waits for its answer (30)")
    parser.add_argument("--tracker-cpus", default=os.environ.get("BENCH_TRACKER_CPUS", "2,3"))
    parser.add_argument("--wrk-cpus", default=os.environ.get("BENCH_WRK_CPUS", "4-7"))
    args = parser.parse_args()
    if args.clients < 1 or args.duration <= 0 or args.duration > 600:
        parser.error("--clients must be positive and --duration within 600 s")
    probe_every = args.probe_every
    if args.attack == "scrape" and "--probe-every" not in sys.argv:
        probe_every = 0.25

    var = os.path.join(bench.ROOT, "var", "bench")
    os.makedirs(var, exist_ok=True)
    tracker_cpus = bench.parse_cpus(args.tracker_cpus)
    wrk_cpus = bench.parse_cpus(args.wrk_cpus)
    rest = [c for c in sorted(os.sched_getaffinity(0)) if c not in tracker_cpus + wrk_cpus]
    os.sched_setaffinity(0, rest or sorted(os.sched_getaffinity(0)))

    process = database = None
    port, pid = args.port, args.pid
    lines = []
    try:
        if not port:
            binary = args.vorb or os.path.join(bench.ROOT, "build", "release", "src", "host",
                                               "vorb")
            settings = {}
            if args.max_conns:
                settings["vorb_max_conns"] = int(args.max_conns)
            elif args.attack == "trickle":
                settings["vorb_max_conns"] = None   # the tracker's own default
            if args.socket_timeout:
                settings["socket_timeout"] = args.socket_timeout
            database = bench.Database(var, rest or tracker_cpus)
            try:
                process, port = bench.start_vorb(var, tracker_cpus, binary, database, settings)
            except (bench.Unavailable, OSError) as error:
                print(f"slowclients: vorb did not start: {error}", file=sys.stderr)
                return 1
            reason = bench.wait_listening(process, port)
            if reason:
                print(f"slowclients: vorb {reason}", file=sys.stderr)
                return 1
            pid = process.pid
            lines.append(f"vorb {binary} on port {port}, settings {settings or 'as benchmarked'}")
        if args.attack == "scrape" and args.torrents > 0:
            case = bench.Case("flood", args.torrents, args.torrents, var)
            cfg = type("Config", (), {})()
            cfg.var, cfg.seed, cfg.threads, cfg.wrk_cpus = var, 1, 4, wrk_cpus
            notes = []
            peers, torrents, _, error = bench.warm_up("tracker", process or _Alive(), port, cfg,
                                                      case, notes)
            if error:
                print(f"slowclients: {error}", file=sys.stderr)
                return 1
            # Past the few seconds a tracker may keep a full scrape built, so this one is
            # built afresh.
            time.sleep(5)
            began = time.monotonic()
            bench.raw_get(port, "/scrape", 60)
            lines.append(f"{torrents} torrents held; one full scrape alone took "
                         f"{(time.monotonic() - began) * 1000:.0f} ms to fetch")

        rss = RssSampler(pid)
        rss_before = bench.rss_bytes(pid) if pid else None
        probe = Probe(port, probe_every, args.probe_timeout)
        rss.start()
        # The attack first, then the probes once it has taken hold.
        until = time.monotonic() + args.duration
        outcome = {}
        if args.attack == "trickle":
            target = lambda: outcome.setdefault(  # noqa: E731
                "text", trickle(port, args.clients, args.gap_min, args.gap_max, until))
        elif args.mode == "reset":
            target = lambda: outcome.setdefault(  # noqa: E731
                "text", reset_scrapes(port, args.clients, args.wave_gap, until))
        else:
            target = lambda: outcome.setdefault(  # noqa: E731
                "text", unread_scrapes(port, args.clients, until))
        attacker = threading.Thread(target=target, daemon=True)
        attacker.start()
        time.sleep(min(2.0, args.duration / 4))
        probe.start()
        attacker.join(args.duration + 30)
        probe.stop()
        rss.stop()
        time.sleep(1)
        rss_after = bench.rss_bytes(pid) if pid else None
        text, total, within = probe.summary()
        lines.append(outcome.get("text", "the attack did not finish"))
        lines.append(text)
        if rss_before:
            peak = max(rss.samples) if rss.samples else rss_before
            lines.append(f"tracker VmRSS before {rss_before:,}, peak {peak:,}, "
                         f"one second after {rss_after:,}" if rss_after else
                         f"tracker VmRSS before {rss_before:,}, peak {peak:,}")
        if process and not process.alive():
            lines.append(f"the tracker exited: {process.log_tail()}")
        verdict = "met" if total and within == total else "NOT met"
        lines.append(f"every probe answered within 1 s: {verdict}")
    finally:
        if process:
            process.stop()
        if database:
            database.stop()
    print(f"slowclients {' '.join(sys.argv[1:])}")
    print("\n".join(lines))
    return 0


class _Alive:
    """Stands in for a tracker process this script did not start."""

    def alive(self):
        return True

    def log_tail(self):
        return ""


if __name__ == "__main__":
    sys.exit(main())
