#!/usr/bin/env python3
"""Announce benchmark of vorb, opentracker and bittorrent-tracker on this machine.

bench/run installs and builds what this needs, then runs it. Every tracker is started in turn,
pinned to the same two cores; wrk, pinned to four others, first announces the whole peer pool
(the warm-up), then loads the tracker for a fixed time in each mode of RUNS. One table of all
figures is printed at the end and written to var/bench/results.txt (and results.json).

Everything listens on 127.0.0.1; every process this starts is stopped by its pid. A tracker
that cannot be started, or that answers with failures, gets its rows marked and the run goes
on with the others.
"""

import argparse
import hashlib
import http.client
import json
import os
import resource
import secrets
import signal
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")

TRACKERS = ("opentracker", "bittorrent-tracker", "vorb")
# (mode, connections): the timed runs, in order.
RUNS = (("keep-alive", 64), ("close", 64), ("keep-alive", 1), ("close", 1))
WARMUP_CONNECTIONS = 16
WARMUP_PASSES = 3        # a pass is repeated only while the full scrape shows peers missing
WARMUP_LIMIT_S = 300     # cap on one warm-up pass (bittorrent-tracker needs about 40 s)
START_LIMIT_S = 60
STOP_LIMIT_S = 70        # vorb waits up to 60 s for open connections before it exits
CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Small helpers: cores, ports, /proc, HTTP, bencode.

def parse_cpus(text):
    """'2,3' or '4-7' or '0,2-3' -> sorted list of ints."""
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            low, high = part.split("-", 1)
            cpus.update(range(int(low), int(high) + 1))
        else:
            cpus.add(int(part))
    return sorted(cpus)


def cpu_text(cpus):
    return ",".join(str(c) for c in cpus)


def choose_cpus(args):
    """Tracker cores, wrk cores, and the rest (database, this script); a note if they overlap."""
    usable = sorted(os.sched_getaffinity(0))
    note = ""
    if args.tracker_cpus and args.wrk_cpus:
        tracker, wrk = parse_cpus(args.tracker_cpus), parse_cpus(args.wrk_cpus)
    elif len(usable) >= 8:
        # Core 0 and 1 take the machine's interrupts and housekeeping; keep them for the rest.
        tracker, wrk = usable[2:4], usable[4:8]
    elif len(usable) >= 6:
        tracker, wrk = usable[0:2], usable[2:6]
    else:
        tracker, wrk = usable[0:2], usable
        note = f"only {len(usable)} cores: wrk shares the tracker's cores, figures are not comparable"
    rest = [c for c in usable if c not in tracker and c not in wrk] or usable
    return tracker, wrk, rest, note


def free_port():
    """A loopback port below the ephemeral range that nothing listens on or connects from."""
    used = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as table:
                next(table)
                for line in table:
                    used.add(int(line.split()[1].rsplit(":", 1)[1], 16))
        except (OSError, StopIteration, ValueError, IndexError):
            pass
    for _ in range(500):
        port = 20000 + secrets.randbelow(12000)
        if port in used:
            continue
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port")


def cpu_ticks(pid):
    """utime + stime of the whole process (all its threads), in clock ticks; None if gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        # Counted from the state field (field 3): utime is field 14, stime field 15.
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def http_get(port, path, timeout=30):
    """(status, body) of one GET on a fresh connection; raises OSError/HTTPException."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path, headers={"Connection": "close"})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class BencodeError(ValueError):
    pass


def bdecode(data):
    """Decodes one bencoded value (bytes keys and strings); raises BencodeError."""
    def value(at, depth):
        if depth > 64 or at >= len(data):
            raise BencodeError("truncated or too deep")
        lead = data[at:at + 1]
        if lead == b"i":
            end = data.index(b"e", at)
            return int(data[at + 1:end]), end + 1
        if lead in (b"l", b"d"):
            items, at = [], at + 1
            while data[at:at + 1] != b"e":
                if at >= len(data):
                    raise BencodeError("unterminated container")
                item, at = value(at, depth + 1)
                items.append(item)
            if lead == b"l":
                return items, at + 1
            if len(items) % 2:
                raise BencodeError("dictionary without a value")
            return dict(zip(items[0::2], items[1::2])), at + 1
        if lead.isdigit():
            colon = data.index(b":", at)
            length = int(data[at:colon])
            if colon + 1 + length > len(data):
                raise BencodeError("string past the end")
            return data[colon + 1:colon + 1 + length], colon + 1 + length
        raise BencodeError(f"unexpected byte at {at}")
    try:
        decoded, end = value(0, 0)
    except (ValueError, IndexError) as error:
        raise BencodeError(str(error)) from None
    if end != len(data):
        raise BencodeError("trailing bytes")
    return decoded


def peers_held(port):
    """(peers, note): the sum of complete and incomplete over a full scrape (no info_hash)."""
    try:
        status, body = http_get(port, "/scrape")
    except (OSError, http.client.HTTPException) as error:
        return None, f"full scrape failed: {error}"
    if status != 200:
        return None, f"full scrape answered {status}"
    try:
        answer = bdecode(body)
        files = answer[b"files"]
        total = 0
        for stats in files.values():
            total += stats.get(b"complete", 0) + stats.get(b"incomplete", 0)
        return total, ""
    except (BencodeError, KeyError, TypeError, AttributeError) as error:
        return None, f"full scrape is not a bencoded files dictionary ({error})"


# ---------------------------------------------------------------------------------------------
# Processes.

class Process:
    """A process started pinned to some cores, with its output in a log file."""

    def __init__(self, name, argv, cpus, cwd, log_path, stop_signal=signal.SIGINT):
        self.name = name
        self.log_path = log_path
        self.stop_signal = stop_signal
        with open(log_path, "wb") as output:
            # taskset execs the program, so the pid is the tracker's own. A session of its own:
            # a Ctrl-C at the terminal reaches this script, which then stops it in order.
            self.popen = subprocess.Popen(["taskset", "-c", cpu_text(cpus), *argv], cwd=cwd,
                                          stdin=subprocess.DEVNULL, stdout=output,
                                          stderr=subprocess.STDOUT, start_new_session=True)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def log_tail(self, lines=5):
        try:
            with open(self.log_path, "rb") as output:
                text = output.read().decode("utf-8", "replace").strip().splitlines()
            return " | ".join(text[-lines:])
        except OSError:
            return ""

    def stop(self):
        if not self.alive():
            return
        log(f"stopping {self.name} (pid {self.pid})")
        try:
            os.kill(self.pid, self.stop_signal)
            self.popen.wait(STOP_LIMIT_S)
        except subprocess.TimeoutExpired:
            log(f"{self.name} did not stop within {STOP_LIMIT_S} s, killing it")
            os.kill(self.pid, signal.SIGKILL)
            self.popen.wait()
        except ProcessLookupError:
            pass


def wait_listening(process, port):
    """'' once the port accepts connections, else the reason it never did."""
    deadline = time.monotonic() + START_LIMIT_S
    while time.monotonic() < deadline:
        if not process.alive():
            return f"exited with code {process.popen.returncode}: {process.log_tail()}"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return ""
        except OSError:
            time.sleep(0.1)
    return f"did not listen on port {port} within {START_LIMIT_S} s"


class Database:
    """The private MariaDB server that vorb needs, through bench/db.sh."""

    def __init__(self, var, cpus):
        self.dir = os.path.join(var, "db")
        self.socket = os.path.join(self.dir, "mysqld.sock")
        if len(self.socket) >= 100:
            digest = hashlib.sha1(ROOT.encode()).hexdigest()[:12]
            self.socket = f"/tmp/vorb-bench-{digest}.sock"
        self.cpus = cpus
        self.password = secrets.token_hex(16)
        self.port = None
        self.pid = None

    def start(self):
        """'' when running, else why not."""
        os.makedirs(self.dir, exist_ok=True)
        for _ in range(3):
            port = free_port()
            result = subprocess.run(
                ["taskset", "-c", cpu_text(self.cpus), "bash", os.path.join(BENCH, "db.sh"),
                 "start", self.dir, str(port), self.socket, self.password],
                stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if result.returncode == 0 and result.stdout.strip().isdigit():
                self.port, self.pid = port, int(result.stdout.strip())
                return ""
            if result.returncode != 2:
                tail = " | ".join(result.stderr.strip().splitlines()[-3:])
                return f"database did not start: {tail}"
        return "database did not start: no free port"

    def statements(self):
        """Data statements the server has run so far (selects and changes), or None."""
        if not self.pid:
            return None
        names = ("Com_select", "Com_insert", "Com_update", "Com_delete", "Com_replace")
        query = "SHOW GLOBAL STATUS WHERE Variable_name IN ({})".format(
            ",".join(f"'{name}'" for name in names))
        result = subprocess.run(
            ["mariadb", "--no-defaults", f"--socket={self.socket}", "-u", "root", "-N", "-B",
             "-e", query], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if result.returncode != 0:
            return None
        try:
            return sum(int(line.split()[1]) for line in result.stdout.splitlines() if line)
        except (IndexError, ValueError):
            return None

    def stop(self):
        if self.pid:
            log(f"stopping the database server (pid {self.pid})")
            subprocess.run(["bash", os.path.join(BENCH, "db.sh"), "stop", str(self.pid)],
                           stdin=subprocess.DEVNULL)
            self.pid = None


# ---------------------------------------------------------------------------------------------
# The three trackers. start() returns (Process, port) or raises Unavailable.

class Unavailable(Exception):
    pass


def start_opentracker(var, cpus, hashes_file):
    # Debian's build answers only torrents of its whitelist. It chroots into its directory and
    # drops to "nobody", so the list lives inside that directory, readable by everyone, and is
    # named by its path inside the chroot.
    directory = os.path.join(var, "opentracker")
    os.makedirs(directory, exist_ok=True)
    os.chmod(directory, 0o755)
    whitelist = os.path.join(directory, "whitelist")
    with open(hashes_file) as source, open(whitelist, "w") as target:
        target.write(source.read())
    os.chmod(whitelist, 0o644)
    port = free_port()
    config = os.path.join(directory, "opentracker.conf")
    with open(config, "w") as output:
        output.write(f"listen.tcp 127.0.0.1:{port}\n"
                     "access.whitelist /whitelist\n"
                     f"tracker.rootdir {directory}\n"
                     "tracker.user nobody\n")
    process = Process("opentracker", ["opentracker", "-f", config], cpus, directory,
                      os.path.join(var, "opentracker.log"))
    return process, port


def start_bittorrent_tracker(var, cpus):
    module = os.path.join(var, "node", "node_modules", "bittorrent-tracker")
    if not os.path.isfile(os.path.join(module, "server.js")):
        raise Unavailable(f"not installed in {module} (bench/run installs it)")
    port = free_port()
    process = Process("bittorrent-tracker",
                      ["node", os.path.join(BENCH, "bt-tracker.js"), module, str(port)],
                      cpus, var, os.path.join(var, "bittorrent-tracker.log"))
    return process, port


def start_vorb(var, cpus, binary, database):
    if not binary:
        raise Unavailable(f"no release build (see {os.path.join(var, 'build.log')})")
    if not os.access(binary, os.X_OK):
        raise Unavailable(f"{binary} is not an executable")
    reason = database.start()
    if reason:
        raise Unavailable(reason)
    # A fresh directory each run: a dstate file of an earlier run would bring its peers back.
    directory = os.path.join(var, "vorb")
    subprocess.run(["rm", "-rf", directory], check=True)
    os.makedirs(directory)
    program = os.path.join(directory, "vorb")
    subprocess.run(["cp", binary, program], check=True)
    port = free_port()
    config = os.path.join(directory, "vorb.cfg")
    fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as output:
        # The connection limit sits above the benchmark's 64 connections: in close mode a
        # connection still closing counts against it while its successor is accepted.
        output.write(f"port = {port}\n"
                     "bind = 127.0.0.1\n"
                     "vorb_max_conns = 1024\n"
                     "mysql_host = 127.0.0.1\n"
                     f"mysql_port = {database.port}\n"
                     "mysql_user = vorb\n"
                     f"mysql_password = {database.password}\n"
                     "mysql_database = vorb\n")
    process = Process("vorb", [program], cpus, directory, os.path.join(var, "vorb.log"))
    return process, port


# ---------------------------------------------------------------------------------------------
# wrk.

def parse_wrk(output):
    """The RESULT line of announce.lua as a dict of ints/floats, and its FAILURE text."""
    result, failure = None, ""
    for line in output.splitlines():
        if line.startswith("RESULT "):
            result = {}
            for pair in line[7:].split():
                key, _, value = pair.partition("=")
                result[key] = float(value) if "." in value else int(value)
        elif line.startswith("FAILURE "):
            failure = line[8:]
    return result, failure


def wrk_command(cpus, threads, connections, seconds, port, hashes_file, mode, phase, pool,
                extra=()):
    return ["taskset", "-c", cpu_text(cpus), "wrk", "-t", str(threads), "-c", str(connections),
            "-d", f"{seconds}s", "--timeout", "2s", "-s", os.path.join(BENCH, "announce.lua"),
            f"http://127.0.0.1:{port}", "--", hashes_file, mode, phase, str(threads), str(pool),
            *extra]


def run_wrk(argv, done_dir=None, threads=0, tracker=None):
    """Runs wrk; with done_dir, interrupts it once every thread has left its mark there (the
    warm-up: wrk itself always waits out its duration). Returns (result, failure, error)."""
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    try:
        if done_dir:
            while process.poll() is None:
                marks = [n for n in os.listdir(done_dir) if n.startswith("done.")]
                if len(marks) >= threads or (tracker and not tracker.alive()):
                    os.kill(process.pid, signal.SIGINT)
                    break
                time.sleep(0.05)
        output, _ = process.communicate()
    except BaseException:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
        raise
    result, failure = parse_wrk(output)
    if result is None:
        tail = " | ".join(output.strip().splitlines()[-3:])
        return None, failure, f"wrk failed (exit {process.returncode}): {tail}"
    return result, failure, ""


# ---------------------------------------------------------------------------------------------
# One tracker from start to stop.

def bench_tracker(name, start, cfg, database=None):
    """Returns a dict: name, rows (one per run), peers, rss, notes."""
    outcome = {"tracker": name, "rows": [], "peers": None, "rss": None, "notes": []}
    notes = outcome["notes"]

    def failed_rows(reason):
        notes.append(reason)
        outcome["rows"] = [{"mode": mode, "connections": conns, "error": reason}
                           for mode, conns in RUNS]
        return outcome

    try:
        process, port = start()
    except (Unavailable, OSError, subprocess.CalledProcessError) as error:
        if database:
            database.stop()
        return failed_rows(str(error))
    except BaseException:
        if database:
            database.stop()
        raise
    try:
        reason = wait_listening(process, port)
        if reason:
            return failed_rows(reason)
        log(f"{name} listening on 127.0.0.1:{port} (pid {process.pid})")
        statements_before = database.statements() if database else None

        # Warm-up: the whole pool announces once; a pass is repeated while the tracker holds
        # fewer peers than the pool (a tracker that closes connections unasked loses a few
        # announces that wrk had already written).
        done_dir = os.path.join(cfg.var, "warmup")
        peers = None
        for attempt in range(1, WARMUP_PASSES + 1):
            subprocess.run(["rm", "-rf", done_dir], check=True)
            os.makedirs(done_dir)
            threads = min(cfg.threads, WARMUP_CONNECTIONS)
            argv = wrk_command(cfg.wrk_cpus, threads, WARMUP_CONNECTIONS, WARMUP_LIMIT_S, port,
                               cfg.hashes, "keep-alive", "warmup", cfg.pool,
                               extra=(str(cfg.seed), done_dir))
            started = time.monotonic()
            result, failure, error = run_wrk(argv, done_dir, threads, process)
            if error:
                return failed_rows(f"warm-up: {error}")
            if not process.alive():
                return failed_rows(f"exited during the warm-up: {process.log_tail()}")
            log(f"{name} warm-up pass {attempt}: {result['ok']} peer-list answers of "
                f"{result['requests']} in {time.monotonic() - started:.1f} s")
            if failure:
                notes.append(f"warm-up answer that does not score: {failure}")
            peers, why = peers_held(port)
            if peers is None:
                notes.append(why)
                break
            if result["ok"] == 0 or peers >= cfg.pool:
                break
            if attempt < WARMUP_PASSES:
                log(f"{name} holds {peers} of {cfg.pool} peers, announcing the pool again")
        outcome["peers"] = peers
        outcome["rss"] = rss_bytes(process.pid)
        if peers is not None and peers < cfg.pool:
            notes.append(f"holds {peers} of the pool's {cfg.pool} peers after the warm-up")

        for mode, conns in RUNS:
            threads = min(cfg.threads, conns)
            argv = wrk_command(cfg.wrk_cpus, threads, conns, cfg.duration, port, cfg.hashes,
                               mode, "load", cfg.pool, extra=(str(cfg.seed),))
            ticks_before = cpu_ticks(process.pid)
            wrk_before = resource.getrusage(resource.RUSAGE_CHILDREN)
            result, failure, error = run_wrk(argv)
            wrk_after = resource.getrusage(resource.RUSAGE_CHILDREN)
            ticks_after = cpu_ticks(process.pid)
            row = {"mode": mode, "connections": conns}
            if error or not process.alive():
                row["error"] = error or f"tracker exited: {process.log_tail()}"
                outcome["rows"].append(row)
                if not process.alive():
                    notes.append(row["error"])
                    break
                continue
            seconds = result["duration_us"] / 1e6
            row.update(result)
            row["rps"] = result["ok"] / seconds if seconds > 0 else 0.0
            # Answers that do not score, and requests that never got an answer in time.
            row["errors"] = (result["bad_status"] + result["failures"] + result["malformed"] +
                             result["connect"] + result["timeout"])
            row["socket_errors"] = result["read"] + result["write"]
            row["peers_per_answer"] = (result["peers_returned"] / result["ok"]
                                       if result["ok"] else 0.0)
            if ticks_before is not None and ticks_after is not None and seconds > 0:
                row["cpu"] = (ticks_after - ticks_before) / CLK_TCK / seconds * 100
            # wrk is the only child reaped meanwhile. Near 100 % per wrk thread, the load
            # generator and not the tracker sets the pace.
            if seconds > 0:
                row["wrk_cpu"] = ((wrk_after.ru_utime - wrk_before.ru_utime) +
                                  (wrk_after.ru_stime - wrk_before.ru_stime)) / seconds * 100
            if failure:
                row["failure"] = failure
                if failure not in notes:
                    notes.append(f"answer that does not score: {failure}")
            outcome["rows"].append(row)
            log(f"{name} {mode} x{conns}: {row['rps']:.0f} scoring answers/s, "
                f"{row['errors']} errors")
            time.sleep(1)
        while len(outcome["rows"]) < len(RUNS):
            mode, conns = RUNS[len(outcome["rows"])]
            outcome["rows"].append({"mode": mode, "connections": conns, "error": "not run"})
        if database:
            statements_after = database.statements()
            if statements_before is not None and statements_after is not None:
                answered = sum(r.get("requests", 0) for r in outcome["rows"])
                outcome["db_statements"] = statements_after - statements_before
                notes.append(f"{statements_after - statements_before} database statements ran "
                             f"during the warm-up and the timed runs ({answered} announces "
                             "answered in the timed runs)")
        return outcome
    finally:
        process.stop()
        if database:
            database.stop()


# ---------------------------------------------------------------------------------------------
# Report.

def format_table(outcomes):
    header = ("tracker", "mode", "conns", "req/s", "p50 ms", "p99 ms", "errors", "sock err",
              "peers/ans", "CPU %", "wrk CPU %", "B/peer")
    lines = []
    for outcome in outcomes:
        per_peer = ""
        if outcome["rss"] and outcome["peers"]:
            per_peer = f"{outcome['rss'] / outcome['peers']:.0f}"
        for row in outcome["rows"]:
            if "error" in row:
                lines.append((outcome["tracker"], row["mode"], str(row["connections"]), "-",
                              "-", "-", "failed", "-", "-", "-", "-", per_peer or "-"))
                continue
            lines.append((outcome["tracker"], row["mode"], str(row["connections"]),
                          f"{row['rps']:.0f}", f"{row['p50_us'] / 1000:.3f}",
                          f"{row['p99_us'] / 1000:.3f}", str(row["errors"]),
                          str(row["socket_errors"]), f"{row['peers_per_answer']:.1f}",
                          f"{row['cpu']:.0f}" if "cpu" in row else "-",
                          f"{row['wrk_cpu']:.0f}" if "wrk_cpu" in row else "-", per_peer or "-"))
    widths = [max(len(h), *(len(line[i]) for line in lines)) if lines else len(h)
              for i, h in enumerate(header)]

    def render(cells):
        return "  ".join(c.ljust(w) if i < 2 else c.rjust(w)
                         for i, (c, w) in enumerate(zip(cells, widths)))
    text = [render(header), render(["-" * w for w in widths])]
    text += [render(line) for line in lines]
    return "\n".join(text)


def find_row(outcomes, tracker, mode, conns):
    for outcome in outcomes:
        if outcome["tracker"] == tracker:
            for row in outcome["rows"]:
                if row["mode"] == mode and row["connections"] == conns and "error" not in row:
                    return row
    return None


def format_bar(outcomes):
    """The performance bar, vorb against opentracker on this run."""
    lines = []

    def verdict(ok):
        return "met" if ok else "NOT met"
    for mode in ("keep-alive", "close"):
        ours, theirs = (find_row(outcomes, t, mode, 64) for t in ("vorb", "opentracker"))
        if not ours or not theirs or not theirs["rps"]:
            lines.append(f"  requests/s at 64 connections, {mode}: no figure")
            continue
        ratio = ours["rps"] / theirs["rps"]
        lines.append(f"  requests/s at 64 connections, {mode}: {ratio:.2f}x opentracker "
                     f"(at least 1.5x): {verdict(ratio >= 1.5 and ours['errors'] == 0)}")
        lines.append(f"  p99 at 64 connections, {mode}: {ours['p99_us'] / 1000:.3f} ms against "
                     f"{theirs['p99_us'] / 1000:.3f} ms: {verdict(ours['p99_us'] <= theirs['p99_us'])}")
    for mode in ("keep-alive", "close"):
        ours = find_row(outcomes, "vorb", mode, 1)
        if not ours:
            lines.append(f"  p50 at 1 connection, {mode}: no figure")
            continue
        lines.append(f"  p50 at 1 connection, {mode}: {ours['p50_us'] / 1000:.3f} ms "
                     f"(below 0.1 ms): {verdict(ours['p50_us'] < 100)}")
    per_peer = {}
    for outcome in outcomes:
        if outcome["rss"] and outcome["peers"]:
            per_peer[outcome["tracker"]] = outcome["rss"] / outcome["peers"]
    if "vorb" in per_peer and "opentracker" in per_peer:
        lines.append(f"  resident bytes per peer: {per_peer['vorb']:.0f} against "
                     f"{per_peer['opentracker']:.0f} "
                     f"({per_peer['vorb'] / per_peer['opentracker']:.1f}x; recorded, goal 2x)")
    else:
        lines.append("  resident bytes per peer: no figure for both")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trackers", nargs="*", default=list(TRACKERS),
                        help=f"which to run (default all: {' '.join(TRACKERS)})")
    parser.add_argument("--vorb", default=os.environ.get("BENCH_VORB", ""),
                        help="the vorb binary to run (bench/run passes its release build)")
    parser.add_argument("--duration", type=int, default=int(os.environ.get("BENCH_DURATION", 10)),
                        help="seconds of each timed run (default 10)")
    parser.add_argument("--threads", type=int,
                        default=int(os.environ.get("BENCH_WRK_THREADS", 4)),
                        help="wrk threads (default 4, one per wrk core)")
    parser.add_argument("--pool", type=int, default=int(os.environ.get("BENCH_PEERS", 100000)),
                        help="peers in the pool (default 100000)")
    parser.add_argument("--torrents", type=int,
                        default=int(os.environ.get("BENCH_TORRENTS", 1000)),
                        help="torrents (default 1000)")
    parser.add_argument("--seed", type=int, default=int(os.environ.get("BENCH_SEED", 1)))
    parser.add_argument("--tracker-cpus", default=os.environ.get("BENCH_TRACKER_CPUS", ""))
    parser.add_argument("--wrk-cpus", default=os.environ.get("BENCH_WRK_CPUS", ""))
    args = parser.parse_args()
    for tracker in args.trackers:
        if tracker not in TRACKERS:
            parser.error(f"unknown tracker {tracker!r}")
    if min(args.duration, args.threads, args.pool, args.torrents) < 1:
        parser.error("duration, threads, pool and torrents must be positive")

    tracker_cpus, wrk_cpus, rest_cpus, cpu_note = choose_cpus(args)
    # This script and the database stay off the measured cores.
    os.sched_setaffinity(0, rest_cpus)

    var = os.path.join(ROOT, "var", "bench")
    os.makedirs(var, exist_ok=True)
    # The benchmark's torrents: fixed, so that a run can be repeated and compared.
    hashes = os.path.join(var, "hashes.txt")
    with open(hashes, "w") as output:
        for i in range(args.torrents):
            output.write(hashlib.sha1(b"vorb-bench-torrent-%d" % i).hexdigest() + "\n")

    class Config:
        pass
    cfg = Config()
    cfg.var, cfg.hashes, cfg.pool, cfg.seed = var, hashes, args.pool, args.seed
    cfg.duration, cfg.threads, cfg.wrk_cpus = args.duration, args.threads, wrk_cpus

    setting = (f"{os.cpu_count()} cores; trackers on "
               f"{cpu_text(tracker_cpus)}, wrk ({args.threads} threads) on {cpu_text(wrk_cpus)}; "
               f"{args.pool} peers in {args.torrents} torrents; {args.duration} s a run")
    log(setting)
    if cpu_note:
        log(cpu_note)

    # Ctrl-C and a TERM end the runs through the finally blocks, which stop what was started.
    def terminate(_signal, _frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, terminate)
    outcomes = []
    try:
        for name in args.trackers:
            log(f"--- {name}")
            if name == "opentracker":
                outcome = bench_tracker(
                    name, lambda: start_opentracker(var, tracker_cpus, hashes), cfg)
            elif name == "bittorrent-tracker":
                outcome = bench_tracker(
                    name, lambda: start_bittorrent_tracker(var, tracker_cpus), cfg)
            else:
                database = Database(var, rest_cpus)
                outcome = bench_tracker(
                    name, lambda: start_vorb(var, tracker_cpus, args.vorb, database),
                    cfg, database)
            outcomes.append(outcome)
    except KeyboardInterrupt:
        log("interrupted")
        return 130

    lines = [setting]
    if cpu_note:
        lines.append(cpu_note)
    lines += ["", format_table(outcomes), ""]
    for outcome in outcomes:
        rss = outcome["rss"]
        held = (f"{outcome['peers']} peers held, VmRSS {rss} bytes after the warm-up"
                if rss and outcome["peers"] is not None else "no memory figure")
        lines.append(f"{outcome['tracker']}: {held}")
        for note in outcome["notes"]:
            lines.append(f"  {note}")
    if "vorb" in args.trackers and "opentracker" in args.trackers:
        lines += ["", "The bar (vorb against opentracker, this run):", format_bar(outcomes)]
    report = "\n".join(lines)
    print(report)
    with open(os.path.join(var, "results.txt"), "w") as output:
        output.write(report + "\n")
    with open(os.path.join(var, "results.json"), "w") as output:
        json.dump({"setting": setting, "trackers": outcomes}, output, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
