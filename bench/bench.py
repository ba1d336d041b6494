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
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")

# "vorb-db" is vorb with its peers in the database (mysql_override_dstate 1), measured beside
# memory mode in the same run.
TRACKERS = ("opentracker", "bittorrent-tracker", "vorb", "vorb-db")
# vorb-db's statistics export, which scrape answers from, runs this often, so that the warm-up's
# full scrape sees the pool within seconds (the default is 600). Not shorter: at 100,000 peers
# the export's statements take the database a second or more under this load, and the writes
# queued behind them wait that long.
DB_STATS_INTERVAL_S = 10
DB_SETTLE_S = 30         # longest wait after a warm-up pass for the export to show the pool
# (mode, connections): the timed runs, in order.
RUNS = (("keep-alive", 64), ("close", 64), ("keep-alive", 1), ("close", 1))
WARMUP_CONNECTIONS = 16
WARMUP_PASSES = 3        # a pass is repeated only while the full scrape shows peers missing
WARMUP_LIMIT_S = 300     # cap on one warm-up pass (bittorrent-tracker needs about 40 s)
START_LIMIT_S = 60
STOP_LIMIT_S = 70        # vorb waits up to 60 s for open connections before it exits
IDLE_SETTLE_S = 1        # after listening, before the idle VmRSS: the first periodic pass runs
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


def raw_get(port, path, timeout):
    """(status line, body) of one HTTP/1.0 GET read to the close, gzip accepted and undone.
    Neither http.client nor a plain answer will do for opentracker's Debian build: a full scrape
    that fits in one buffer comes with garbage where the status line belongs (the headers and
    body after it are intact), and an uncompressed one of 100,000 torrents or more comes cut
    short or not at all; its gzip answer is whole."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(f"GET {path} HTTP/1.0\r\nConnection: close\r\n"
                           "Accept-Encoding: gzip\r\n\r\n".encode())
        chunks = []
        while True:
            chunk = connection.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    data = b"".join(chunks)
    head, separator, body = data.partition(b"\r\n\r\n")
    if not separator:
        raise OSError(f"no end of headers in {len(data)} bytes")
    lines = head.split(b"\r\n")
    compressed = False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        name, value = name.strip().lower(), value.strip().lower()
        if name == b"content-length" and value.isdigit():
            if len(body) < int(value):
                raise OSError(f"answer cut short: {len(body)} of {int(value)} bytes")
            body = body[:int(value)]
        elif name == b"content-encoding" and value == b"gzip":
            compressed = True
    if compressed:
        try:
            body = zlib.decompress(body, 16 + zlib.MAX_WBITS)
        except zlib.error as error:
            raise OSError(f"gzip answer does not decompress: {error}") from None
    return lines[0], body


def stats_counts(port):
    """(peers, torrents) from opentracker's stats page (allowed for 127.0.0.1 in its config),
    or None: "/stats?mode=peer" starts with the peers and seeds, "mode=torr" with the
    torrents."""
    try:
        status_peer, peer = raw_get(port, "/stats?mode=peer", 30)
        status_torr, torr = raw_get(port, "/stats?mode=torr", 30)
        if b" 200" not in status_peer or b" 200" not in status_torr:
            return None
        return int(peer.split()[0]), int(torr.split()[0])
    except (OSError, ValueError, IndexError):
        return None


def scrape_counts(port, timeout=60):
    """(peers, torrents, note) of a full scrape (no info_hash): peers is the sum of complete and
    incomplete over all files, torrents the number of files; None, None and why on failure.
    Where the full scrape fails, opentracker's stats page stands in."""
    peers, torrents, why = full_scrape_counts(port, timeout)
    if peers is None:
        counts = stats_counts(port)
        if counts:
            return counts[0], counts[1], ""
    return peers, torrents, why


def full_scrape_counts(port, timeout):
    try:
        status_line, body = raw_get(port, "/scrape", timeout)
    except OSError as error:
        return None, None, f"full scrape failed: {error}"
    parts = status_line.split()
    # A damaged status line (see raw_get) counts as 200 when the body decodes.
    if len(parts) >= 2 and parts[0].startswith(b"HTTP/") and parts[1] != b"200":
        return None, None, f"full scrape answered {parts[1].decode(errors='replace')}"
    try:
        answer = bdecode(body)
        files = answer[b"files"]
        total = 0
        for stats in files.values():
            total += stats.get(b"complete", 0) + stats.get(b"incomplete", 0)
        return total, len(files), ""
    except (BencodeError, KeyError, TypeError, AttributeError) as error:
        return None, None, f"full scrape is not a bencoded files dictionary ({error})"


def peers_held(port):
    """(peers, note): the sum of complete and incomplete over a full scrape."""
    peers, _, note = scrape_counts(port)
    return peers, note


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
        self.started = time.monotonic()

    def alive(self):
        return self.popen.poll() is None

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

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

    def scalar(self, query):
        """The first column of the first row of a query as root, or None."""
        if not self.pid:
            return None
        result = subprocess.run(
            ["mariadb", "--no-defaults", f"--socket={self.socket}", "-u", "root", "-N", "-B",
             "vorb", "-e", query], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if result.returncode != 0 or not result.stdout.strip():
            return None
        return result.stdout.split()[0]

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
                     "access.stats 127.0.0.1\n"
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


def start_vorb(var, cpus, binary, database, settings=None, name="vorb"):
    """settings: keys of vorb.cfg to set beside the benchmark's own (a value of None leaves a key
    at its default, e.g. vorb_max_conns for the slow-client checks)."""
    if not binary:
        raise Unavailable(f"no release build (see {os.path.join(var, 'build.log')})")
    if not os.access(binary, os.X_OK):
        raise Unavailable(f"{binary} is not an executable")
    reason = database.start()
    if reason:
        raise Unavailable(reason)
    if (settings or {}).get("mysql_override_dstate"):
        # Peers of an earlier run left in the tables would count as held.
        database.scalar("TRUNCATE TABLE dstate; TRUNCATE TABLE completed; TRUNCATE TABLE torrents")
    # A fresh directory each run: a dstate file of an earlier run would bring its peers back.
    directory = os.path.join(var, name)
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
        keys = {"port": port, "bind": "127.0.0.1", "vorb_max_conns": 1024,
                "mysql_host": "127.0.0.1", "mysql_port": database.port, "mysql_user": "vorb",
                "mysql_password": database.password, "mysql_database": "vorb"}
        keys.update(settings or {})
        for key, value in keys.items():
            if value is not None:
                output.write(f"{key} = {value}\n")
    process = Process(name, [program], cpus, directory, os.path.join(var, f"{name}.log"))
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
# The cases: which pool of peers in how many torrents, and what is measured on it.

class Case:
    """'swarms': the pool spread over the torrents, then the timed runs of RUNS. 'flood': one
    peer per torrent, memory only, and for vorb the resident size once expiry has dropped them.
    """

    def __init__(self, kind, pool, torrents, var):
        self.kind, self.pool, self.torrents = kind, pool, torrents
        self.label = (f"flood {torrents}" if kind == "flood" else f"{pool} peers")
        # The benchmark's torrents: fixed, so that a run can be repeated and compared.
        self.hashes = os.path.join(var, f"hashes-{torrents}.txt")
        with open(self.hashes, "w") as output:
            for i in range(torrents):
                output.write(hashlib.sha1(b"vorb-bench-torrent-%d" % i).hexdigest() + "\n")


def warm_up(name, process, port, cfg, case, notes, settle=0):
    """Announces the pool (again while peers are missing). Returns (peers, torrents, rate of the
    first pass in scoring answers/s, error or ''). settle: seconds to wait after a pass for the
    full scrape to show the pool (vorb-db's scrape reads the exported statistics)."""
    done_dir = os.path.join(cfg.var, "warmup")
    peers = torrents = rate = None
    for attempt in range(1, WARMUP_PASSES + 1):
        subprocess.run(["rm", "-rf", done_dir], check=True)
        os.makedirs(done_dir)
        threads = min(cfg.threads, WARMUP_CONNECTIONS)
        argv = wrk_command(cfg.wrk_cpus, threads, WARMUP_CONNECTIONS, WARMUP_LIMIT_S, port,
                           case.hashes, "keep-alive", "warmup", case.pool,
                           extra=(str(cfg.seed), done_dir))
        started = time.monotonic()
        result, failure, error = run_wrk(argv, done_dir, threads, process)
        if error:
            return None, None, None, f"warm-up: {error}"
        if not process.alive():
            return None, None, None, f"exited during the warm-up: {process.log_tail()}"
        seconds = time.monotonic() - started
        if rate is None and seconds > 0:
            rate = result["ok"] / seconds
        log(f"{name} warm-up pass {attempt}: {result['ok']} peer-list answers of "
            f"{result['requests']} in {seconds:.1f} s")
        if failure:
            notes.append(f"warm-up answer that does not score: {failure}")
        peers, torrents, why = scrape_counts(port)
        deadline = time.monotonic() + settle
        while peers is not None and peers < case.pool and time.monotonic() < deadline:
            time.sleep(0.5)
            peers, torrents, why = scrape_counts(port)
        if peers is None:
            notes.append(why)
            break
        if result["ok"] == 0 or peers >= case.pool:
            break
        if attempt < WARMUP_PASSES:
            log(f"{name} holds {peers} of {case.pool} peers, announcing the pool again")
    if peers is not None and peers < case.pool:
        notes.append(f"holds {peers} of the pool's {case.pool} peers after the warm-up")
    return peers, torrents, rate, ""


def timed_runs(name, process, port, cfg, case, outcome):
    notes = outcome["notes"]
    for mode, conns in RUNS:
        threads = min(cfg.threads, conns)
        argv = wrk_command(cfg.wrk_cpus, threads, conns, cfg.duration, port, case.hashes,
                           mode, "load", case.pool, extra=(str(cfg.seed),))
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
        log(f"{name} {case.label} {mode} x{conns}: {row['rps']:.0f} scoring answers/s, "
            f"{row['errors']} errors")
        time.sleep(1)
    while len(outcome["rows"]) < len(RUNS):
        mode, conns = RUNS[len(outcome["rows"])]
        outcome["rows"].append({"mode": mode, "connections": conns, "error": "not run"})


def wait_expired(name, process, port, expiry, outcome):
    """Waits, announcing nothing, until a full scrape shows no torrent (expiry drops a peer one
    to two intervals after its last announce, and an empty torrent in the same pass), then
    records the resident size."""
    deadline = time.monotonic() + 3 * expiry + 30
    torrents = None
    while time.monotonic() < deadline and process.alive():
        time.sleep(2)
        _, torrents, why = scrape_counts(port)
        if torrents == 0:
            break
        if torrents is None:
            outcome["notes"].append(why)
            return
    # A moment for the allocator to hand back what the pass freed.
    time.sleep(2)
    outcome["torrents_expired"] = torrents
    outcome["rss_expired"] = rss_bytes(process.pid)
    log(f"{name} after expiry: {torrents} torrents, VmRSS {outcome['rss_expired']}")


def bench_tracker(name, start, cfg, case, database=None, expiry=None, settle=0):
    """One tracker on one case from start to stop. Returns a dict: tracker, case, rows (one per
    timed run), peers and torrents held, rss_idle (before any announce), rss (after the
    warm-up), warmup_rps, rss_expired and torrents_expired (flood with expiry), notes."""
    outcome = {"tracker": name, "case": case.label, "kind": case.kind, "pool": case.pool,
               "rows": [], "peers": None, "torrents": None, "rss": None, "rss_idle": None,
               "notes": []}
    notes = outcome["notes"]
    runs = RUNS if case.kind == "swarms" else ()

    def failed_rows(reason):
        notes.append(reason)
        outcome["rows"] = [{"mode": mode, "connections": conns, "error": reason}
                           for mode, conns in runs]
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
        log(f"{name} listening on 127.0.0.1:{port} (pid {process.pid}), {case.label}")
        # Idle: started, its first periodic pass done, no announce yet.
        time.sleep(IDLE_SETTLE_S)
        outcome["rss_idle"] = rss_bytes(process.pid)
        statements_before = database.statements() if database else None

        peers, torrents, rate, error = warm_up(name, process, port, cfg, case, notes, settle)
        if error:
            return failed_rows(error)
        outcome.update(peers=peers, torrents=torrents, warmup_rps=rate,
                       rss=rss_bytes(process.pid))
        if runs:
            timed_runs(name, process, port, cfg, case, outcome)
        if expiry:
            # Timed one-torrent scrapes meanwhile: how long the passes that drop everything
            # (and give the memory back) hold the main thread.
            with open(case.hashes) as hashes:
                probe = PauseProbe(port, hashes.readline().strip(), 0.005, scrape=True)
            probe.start()
            try:
                wait_expired(name, process, port, expiry, outcome)
            finally:
                probe.stop()
            if probe.samples:
                slow = sorted(probe.samples, key=lambda sample: -sample[1])[:3]
                offset = probe.started - process.started
                notes.append("during the expiry wait, one-torrent scrapes every 5 ms: "
                             f"{len(probe.samples)} answers, longest " +
                             ", ".join(f"{latency * 1000:.1f} ms at {at + offset:.1f} s"
                                       for at, latency in slow))
        if database and settle:
            # With the peers in the database: did the writes keep up, or did the queue drop?
            time.sleep(1)
            rows = database.scalar("SELECT COUNT(*) FROM dstate")
            dropped = process.log_text().count("dropping the oldest")
            notes.append(f"dstate holds {rows} rows after the timed runs (pool {case.pool}); "
                         f"the write queue {'overflowed' if dropped else 'never overflowed'}")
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
# The pause run: the longest time the tracker answers nothing while its periodic tasks run.

class PauseProbe:
    """One keep-alive connection announcing every few milliseconds from a thread of its own, each
    request timed: a main thread held by a task shows as one slow answer, at the time it happened.
    wrk's max says how long; this says when."""

    def __init__(self, port, hash_hex, gap_s, scrape=False):
        import threading
        self.port, self.gap_s = port, gap_s
        self.samples = []   # (seconds since the probe started, latency in seconds)
        self.errors = 0
        self.stop_flag = threading.Event()
        info_hash = "".join(f"%{b:02X}" for b in bytes.fromhex(hash_hex))
        # A scrape of one torrent adds no peer, so it leaves expiry nothing to keep.
        self.path = (f"/scrape?info_hash={info_hash}" if scrape else
                     f"/announce?info_hash={info_hash}&peer_id=-PROBE0-000000000000"
                     "&port=6881&left=0&compact=1&numwant=50&uploaded=0&downloaded=0")
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.started = time.monotonic()
        self.thread.start()

    def run(self):
        connection = None
        while not self.stop_flag.is_set():
            if connection is None:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            began = time.monotonic()
            try:
                connection.request("GET", self.path, headers={"Connection": "keep-alive"})
                response = connection.getresponse()
                response.read()
                if response.status != 200:
                    self.errors += 1
            except (OSError, http.client.HTTPException):
                self.errors += 1
                connection.close()
                connection = None
                continue
            ended = time.monotonic()
            self.samples.append((began - self.started, ended - began))
            time.sleep(self.gap_s)
        if connection:
            connection.close()

    def stop(self):
        self.stop_flag.set()
        self.thread.join(40)


class FileWatch:
    """Notes when a file the tracker writes is replaced (a new inode: the writer renames a
    finished temporary file over it), so a slow answer can be set beside the task that ran."""

    def __init__(self, paths):
        import threading
        self.paths = paths
        self.events = []    # (monotonic time, file name)
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def state(self):
        seen = {}
        for path in self.paths:
            try:
                status = os.stat(path)
                seen[path] = (status.st_ino, status.st_mtime_ns)
            except OSError:
                pass
        return seen

    def run(self):
        seen = self.state()
        while not self.stop_flag.wait(0.01):
            now = self.state()
            for path, key in now.items():
                if seen.get(path) != key:
                    self.events.append((time.monotonic(), os.path.basename(path)))
            seen = now

    def stop(self):
        self.stop_flag.set()
        self.thread.join(5)


def bench_pause(cfg, case, start, database, intervals, window_min):
    """vorb holding the case's pool, with short intervals for its periodic tasks, under a steady
    load of 64 keep-alive connections (wrk) and the probe, for a window long enough that every
    task runs in it at least once."""
    outcome = {"case": case.label, "intervals": intervals, "notes": []}
    notes = outcome["notes"]
    try:
        process, port = start()
    except (Unavailable, OSError, subprocess.CalledProcessError) as error:
        database.stop()
        notes.append(str(error))
        return outcome
    try:
        reason = wait_listening(process, port)
        if reason:
            notes.append(reason)
            return outcome
        started = process.started
        log(f"vorb (pause run) listening on 127.0.0.1:{port} (pid {process.pid})")
        peers, torrents, _, error = warm_up("vorb", process, port, cfg, case, notes)
        if error:
            notes.append(error)
            return outcome
        outcome.update(peers=peers, torrents=torrents, rss=rss_bytes(process.pid))
        # A task with interval I runs at about I+1, 2(I+1), ... seconds of uptime. The window
        # lasts until each has run once after the warm-up, and expiry twice in all (its first
        # pass drops nothing: every announce is newer than the start), and at least window_min.
        now = time.monotonic() - started
        ends = [window_min]
        for key, interval in intervals.items():
            k = 2 if key == "downloader_timeout_interval" else 1
            while k * (interval + 1) <= now + 1:
                k += 1
            ends.append(k * (interval + 1) + 3 - now)
        window = int(max(ends)) + 1
        outcome["window_s"] = window
        directory = os.path.dirname(process.popen.args[-1])
        watch = FileWatch([os.path.join(directory, "dstate.vorb"),
                           os.path.join(directory, "dump.xml")])
        with open(case.hashes) as hashes:
            probe = PauseProbe(port, hashes.readline().strip(), 0.005)
        argv = wrk_command(cfg.wrk_cpus, cfg.threads, 64, window, port, case.hashes,
                           "keep-alive", "load", case.pool, extra=(str(cfg.seed),))
        log(f"pause window of {window} s from {now:.1f} s of uptime")
        window_start = time.monotonic()
        probe.start()
        result, failure, error = run_wrk(argv)
        probe.stop()
        watch.stop()
        if error:
            notes.append(error)
            return outcome
        if failure:
            notes.append(f"answer that does not score: {failure}")
        outcome["wrk"] = {k: result[k] for k in ("requests", "ok", "p50_us", "p99_us",
                                                  "p999_us", "max_us", "duration_us", "timeout")}
        outcome["wrk"]["rps"] = result["ok"] / (result["duration_us"] / 1e6)
        latencies = sorted(latency for _, latency in probe.samples)
        if latencies:
            outcome["probe"] = {
                "answers": len(latencies), "errors": probe.errors,
                "p50_ms": latencies[len(latencies) // 2] * 1000,
                "p99_ms": latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)] * 1000,
                "max_ms": latencies[-1] * 1000,
                "over_50ms": sum(1 for x in latencies if x > 0.05)}
        # The slowest answers, at their time since start, and the files written near them.
        offset = probe.started - started
        slow = sorted(probe.samples, key=lambda s: -s[1])[:8]
        outcome["slowest"] = [(round(at + offset, 2), round(latency * 1000, 1))
                              for at, latency in sorted(slow)]
        outcome["files_written"] = [(round(at - started, 2), name) for at, name in watch.events
                                    if at >= window_start]
        outcome["peers_after"], _, _ = scrape_counts(port)
        return outcome
    finally:
        process.stop()
        database.stop()


# ---------------------------------------------------------------------------------------------
# Report.

def per_peer_figures(outcome):
    """(grown, whole) resident bytes per peer held, None where there is no figure."""
    rss, idle, peers = outcome.get("rss"), outcome.get("rss_idle"), outcome.get("peers")
    if not rss or not peers:
        return None, None
    grown = (rss - idle) / peers if idle else None
    return grown, rss / peers


def format_table(outcomes):
    header = ("tracker", "peers", "mode", "conns", "req/s", "p50 ms", "p99 ms", "errors",
              "sock err", "peers/ans", "CPU %", "wrk CPU %", "B/peer grown", "B/peer whole")
    lines = []
    for outcome in outcomes:
        if outcome["kind"] != "swarms":
            continue
        grown, whole = per_peer_figures(outcome)
        grown = f"{grown:.0f}" if grown is not None else "-"
        whole = f"{whole:.0f}" if whole is not None else "-"
        for row in outcome["rows"]:
            first = (outcome["tracker"], str(outcome["pool"]), row["mode"],
                     str(row["connections"]))
            if "error" in row:
                lines.append(first + ("-", "-", "-", "failed", "-", "-", "-", "-", grown, whole))
                continue
            lines.append(first + (
                f"{row['rps']:.0f}", f"{row['p50_us'] / 1000:.3f}", f"{row['p99_us'] / 1000:.3f}",
                str(row["errors"]), str(row["socket_errors"]), f"{row['peers_per_answer']:.1f}",
                f"{row['cpu']:.0f}" if "cpu" in row else "-",
                f"{row['wrk_cpu']:.0f}" if "wrk_cpu" in row else "-", grown, whole))
    return render_table(header, lines, left=3)


def render_table(header, lines, left):
    widths = [max(len(h), *(len(line[i]) for line in lines)) if lines else len(h)
              for i, h in enumerate(header)]

    def render(cells):
        return "  ".join(c.ljust(w) if i < left else c.rjust(w)
                         for i, (c, w) in enumerate(zip(cells, widths)))
    text = [render(header), render(["-" * w for w in widths])]
    text += [render(line) for line in lines]
    return "\n".join(text)


def format_memory(outcomes):
    """Resident memory of every case: idle, after the warm-up, per peer and per torrent."""
    header = ("tracker", "case", "peers held", "torrents", "VmRSS idle", "VmRSS warm",
              "B/peer grown", "B/peer whole", "B/torrent grown", "warm-up ann/s",
              "VmRSS expired", "torrents left")
    lines = []
    for o in outcomes:
        grown, whole = per_peer_figures(o)
        per_torrent = "-"
        if o.get("rss") and o.get("rss_idle") and o.get("torrents"):
            per_torrent = f"{(o['rss'] - o['rss_idle']) / o['torrents']:.0f}"

        def number(value, digits=0):
            return "-" if value is None else f"{value:,.{digits}f}"
        lines.append((o["tracker"], o["case"], number(o.get("peers")), number(o.get("torrents")),
                      number(o.get("rss_idle")), number(o.get("rss")), number(grown),
                      number(whole), per_torrent, number(o.get("warmup_rps")),
                      number(o.get("rss_expired")), number(o.get("torrents_expired"))))
    return render_table(header, lines, left=2)


def format_pause(pause):
    lines = [f"Pause run: vorb, {pause['case']}, intervals "
             + ", ".join(f"{k} = {v}" for k, v in pause["intervals"].items())]
    if "wrk" in pause:
        w = pause["wrk"]
        lines.append(f"  window {pause['window_s']} s, {pause.get('peers')} peers held before, "
                     f"{pause.get('peers_after')} after")
        lines.append(f"  wrk 64 keep-alive: {w['rps']:.0f} answers/s, p50 {w['p50_us'] / 1000:.3f}"
                     f" ms, p99 {w['p99_us'] / 1000:.3f} ms, p99.9 {w['p999_us'] / 1000:.3f} ms, "
                     f"max {w['max_us'] / 1000:.1f} ms, "
                     f"{w['timeout']} time-outs (2 s)")
    if "probe" in pause:
        p = pause["probe"]
        lines.append(f"  probe (1 connection, an announce every 5 ms): {p['answers']} answers, "
                     f"p50 {p['p50_ms']:.3f} ms, p99 {p['p99_ms']:.3f} ms, max {p['max_ms']:.1f} "
                     f"ms, {p['over_50ms']} above 50 ms, {p['errors']} errors")
        lines.append("  slowest probe answers (s since start: ms): " +
                     ", ".join(f"{at}: {ms}" for at, ms in pause["slowest"]))
        lines.append("  files replaced (s since start): " +
                     ", ".join(f"{at} {name}" for at, name in pause["files_written"]))
    verdict = ""
    if "wrk" in pause:
        worst = max(pause["wrk"]["max_us"] / 1000, pause.get("probe", {}).get("max_ms", 0))
        verdict = f"  longest answer {worst:.1f} ms (target: no pause above 50 ms): " + (
            "met" if worst <= 50 else "NOT met")
        lines.append(verdict)
    for note in pause["notes"]:
        lines.append(f"  {note}")
    return "\n".join(lines)


def find_row(outcomes, tracker, pool, mode, conns):
    for outcome in outcomes:
        if outcome["tracker"] == tracker and outcome["pool"] == pool and \
                outcome["kind"] == "swarms":
            for row in outcome["rows"]:
                if row["mode"] == mode and row["connections"] == conns and "error" not in row:
                    return row
    return None


def format_bar(outcomes, pool):
    """The performance bar, vorb against opentracker on this run, for one pool size."""
    lines = []

    def verdict(ok):
        return "met" if ok else "NOT met"
    for mode in ("keep-alive", "close"):
        ours, theirs = (find_row(outcomes, t, pool, mode, 64) for t in ("vorb", "opentracker"))
        if not ours or not theirs or not theirs["rps"]:
            lines.append(f"  requests/s at 64 connections, {mode}: no figure")
            continue
        ratio = ours["rps"] / theirs["rps"]
        lines.append(f"  requests/s at 64 connections, {mode}: {ratio:.2f}x opentracker "
                     f"(at least 1.5x): {verdict(ratio >= 1.5 and ours['errors'] == 0)}")
        lines.append(f"  p99 at 64 connections, {mode}: {ours['p99_us'] / 1000:.3f} ms against "
                     f"{theirs['p99_us'] / 1000:.3f} ms: {verdict(ours['p99_us'] <= theirs['p99_us'])}")
    for mode in ("keep-alive", "close"):
        ours = find_row(outcomes, "vorb", pool, mode, 1)
        if not ours:
            lines.append(f"  p50 at 1 connection, {mode}: no figure")
            continue
        lines.append(f"  p50 at 1 connection, {mode}: {ours['p50_us'] / 1000:.3f} ms "
                     f"(below 0.1 ms): {verdict(ours['p50_us'] < 100)}")
    grown, whole = {}, {}
    for outcome in outcomes:
        if outcome["pool"] == pool and outcome["kind"] == "swarms":
            g, w = per_peer_figures(outcome)
            if g is not None:
                grown[outcome["tracker"]] = g
            if w is not None:
                whole[outcome["tracker"]] = w
    if "vorb" in grown and "opentracker" in grown:
        lines.append(f"  resident growth per peer: {grown['vorb']:.0f} bytes against "
                     f"{grown['opentracker']:.0f} (target at most 96): "
                     f"{verdict(grown['vorb'] <= 96)}")
    if "vorb" in whole and "opentracker" in whole:
        lines.append(f"  whole resident set per peer: {whole['vorb']:.0f} against "
                     f"{whole['opentracker']:.0f} "
                     f"({whole['vorb'] / whole['opentracker']:.1f}x; recorded)")
    return "\n".join(lines)


def format_database_bar(outcomes, pool):
    """Database mode against memory mode on this run: at least half the answers per second at
    64 connections, in both connection modes."""
    lines = []
    for mode in ("keep-alive", "close"):
        db, memory = (find_row(outcomes, t, pool, mode, 64) for t in ("vorb-db", "vorb"))
        if not db or not memory or not memory["rps"]:
            lines.append(f"  requests/s at 64 connections, {mode}: no figure")
            continue
        ratio = db["rps"] / memory["rps"]
        ok = ratio >= 0.5 and db["errors"] == 0
        lines.append(f"  requests/s at 64 connections, {mode}: {db['rps']:.0f} against "
                     f"{memory['rps']:.0f}, {ratio:.2f}x memory mode (at least 0.5x): "
                     f"{'met' if ok else 'NOT met'}; p99 {db['p99_us'] / 1000:.3f} ms against "
                     f"{memory['p99_us'] / 1000:.3f} ms")
    return "\n".join(lines)


def parse_sizes(text):
    """'100000:1000,1000000:10000' -> [(peers, torrents), ...]"""
    sizes = []
    for part in text.split(","):
        peers, _, torrents = part.strip().partition(":")
        sizes.append((int(peers), int(torrents or max(1, int(peers) // 100))))
    return sizes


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
    parser.add_argument("--sizes", default=os.environ.get("BENCH_SIZES", ""),
                        help="several pools, each PEERS:TORRENTS, comma-separated (e.g. "
                             "100000:1000,1000000:10000); replaces --pool and --torrents")
    parser.add_argument("--flood", type=int, default=int(os.environ.get("BENCH_FLOOD", 0)),
                        help="also a flood case: this many torrents of one peer each, memory "
                             "only (default 0: none)")
    parser.add_argument("--flood-expiry", type=int, default=20,
                        help="vorb's downloader_timeout_interval in the flood case; the run "
                             "waits until expiry has dropped every torrent (default 20 s; "
                             "0: no expiry wait)")
    parser.add_argument("--pause", default="",
                        help="also a pause run of vorb at PEERS:TORRENTS (e.g. 1000000:10000) "
                             "with short periodic intervals under load")
    parser.add_argument("--pause-only", action="store_true",
                        help="only the pause run: no case of --sizes or --flood")
    parser.add_argument("--pause-window", type=int, default=30,
                        help="least seconds of the pause run's window (default 30)")
    parser.add_argument("--pause-intervals", default="save_dfile_interval=20,"
                        "downloader_timeout_interval=30,vorb_dump_xml_interval=25,"
                        "mysql_refresh_stats_interval=20",
                        help="vorb's intervals in the pause run, KEY=SECONDS,...")
    parser.add_argument("--seed", type=int, default=int(os.environ.get("BENCH_SEED", 1)))
    parser.add_argument("--tracker-cpus", default=os.environ.get("BENCH_TRACKER_CPUS", ""))
    parser.add_argument("--wrk-cpus", default=os.environ.get("BENCH_WRK_CPUS", ""))
    args = parser.parse_args()
    for tracker in args.trackers:
        if tracker not in TRACKERS:
            parser.error(f"unknown tracker {tracker!r}")
    try:
        sizes = parse_sizes(args.sizes) if args.sizes else [(args.pool, args.torrents)]
        pause_size = parse_sizes(args.pause)[0] if args.pause else None
        intervals = {k: int(v) for k, _, v in
                     (item.partition("=") for item in args.pause_intervals.split(",") if item)}
    except ValueError:
        parser.error("--sizes, --pause and --pause-intervals take numbers")
    if min(args.duration, args.threads, *(n for size in sizes for n in size)) < 1 or \
            args.flood < 0:
        parser.error("duration, threads, pool and torrents must be positive")

    tracker_cpus, wrk_cpus, rest_cpus, cpu_note = choose_cpus(args)
    # This script and the database stay off the measured cores.
    os.sched_setaffinity(0, rest_cpus)

    var = os.path.join(ROOT, "var", "bench")
    os.makedirs(var, exist_ok=True)
    cases = [] if args.pause_only else [Case("swarms", peers, torrents, var)
                                        for peers, torrents in sizes]
    if args.flood and not args.pause_only:
        cases.append(Case("flood", args.flood, args.flood, var))

    class Config:
        pass
    cfg = Config()
    cfg.var, cfg.seed = var, args.seed
    cfg.duration, cfg.threads, cfg.wrk_cpus = args.duration, args.threads, wrk_cpus

    setting = (f"{os.cpu_count()} cores; trackers on "
               f"{cpu_text(tracker_cpus)}, wrk ({args.threads} threads) on {cpu_text(wrk_cpus)}; "
               + "; ".join(f"{c.pool} peers in {c.torrents} torrents" for c in cases)
               + f"; {args.duration} s a run")
    if pause_size:
        setting += f"; pause run at {pause_size[0]} peers in {pause_size[1]} torrents"
    log(setting)
    if cpu_note:
        log(cpu_note)

    # Ctrl-C and a TERM end the runs through the finally blocks, which stop what was started.
    def terminate(_signal, _frame):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, terminate)
    outcomes = []
    pause = None
    try:
        for case in cases:
            for name in args.trackers:
                log(f"--- {name}, {case.label}")
                expiry = None
                if name == "opentracker":
                    outcome = bench_tracker(
                        name, lambda: start_opentracker(var, tracker_cpus, case.hashes), cfg,
                        case)
                elif name == "bittorrent-tracker":
                    outcome = bench_tracker(
                        name, lambda: start_bittorrent_tracker(var, tracker_cpus), cfg, case)
                else:
                    database = Database(var, rest_cpus)
                    settings = {}
                    settle = 0
                    if name == "vorb-db":
                        settings.update(mysql_override_dstate=1,
                                        mysql_refresh_stats_interval=DB_STATS_INTERVAL_S)
                        settle = DB_SETTLE_S
                    if case.kind == "flood" and args.flood_expiry > 0:
                        expiry = args.flood_expiry
                        settings["downloader_timeout_interval"] = expiry
                    outcome = bench_tracker(
                        name, lambda: start_vorb(var, tracker_cpus, args.vorb, database,
                                                 settings, name),
                        cfg, case, database, expiry, settle)
                outcomes.append(outcome)
        if pause_size and "vorb" in args.trackers:
            log("--- vorb, pause run")
            case = Case("swarms", pause_size[0], pause_size[1], var)
            database = Database(var, rest_cpus)
            settings = dict(intervals, vorb_dump_xml_file="dump.xml")
            pause = bench_pause(
                cfg, case, lambda: start_vorb(var, tracker_cpus, args.vorb, database, settings),
                database, intervals, args.pause_window)
    except KeyboardInterrupt:
        log("interrupted")
        return 130

    lines = [setting]
    if cpu_note:
        lines.append(cpu_note)
    if any(o["kind"] == "swarms" for o in outcomes):
        lines += ["", format_table(outcomes)]
    if outcomes:
        lines += ["", "Memory (B/peer grown: VmRSS after the warm-up minus VmRSS idle, per peer "
                  "held; whole: VmRSS after the warm-up per peer held):", format_memory(outcomes),
                  ""]
    for outcome in outcomes:
        lines.append(f"{outcome['tracker']}, {outcome['case']}: {outcome['peers']} peers in "
                     f"{outcome['torrents']} torrents held, VmRSS idle {outcome['rss_idle']}, "
                     f"after the warm-up {outcome['rss']}")
        for note in outcome["notes"]:
            lines.append(f"  {note}")
    if "vorb" in args.trackers and "opentracker" in args.trackers:
        for case in cases:
            if case.kind == "swarms":
                lines += ["", f"The bar at {case.pool} peers (vorb against opentracker, this "
                          "run):", format_bar(outcomes, case.pool)]
    if "vorb" in args.trackers and "vorb-db" in args.trackers:
        for case in cases:
            if case.kind == "swarms":
                lines += ["", f"Database mode at {case.pool} peers (vorb-db against vorb, this "
                          "run):", format_database_bar(outcomes, case.pool)]
    if pause:
        lines += ["", format_pause(pause)]
    report = "\n".join(lines)
    print(report)
    with open(os.path.join(var, "results.txt"), "w") as output:
        output.write(report + "\n")
    with open(os.path.join(var, "results.json"), "w") as output:
        json.dump({"setting": setting, "trackers": outcomes, "pause": pause}, output, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
