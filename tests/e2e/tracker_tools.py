"""Helpers of the tracker end-to-end tests: an independent bencode encoder and decoder,
announces over HTTP, scratch databases on the test server and private MariaDB servers of a
test's own.

The codec is written from the format, not from our C++ code, so the tests check the answers
against a second reading of them and build their files without the code under test.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

from harness import database_settings, free_port

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCHEMA = os.path.join(ROOT, "sql", "schema.sql")
MARIADB_LIB = os.path.join(ROOT, "scripts", "lib", "mariadb.sh")


def bencode(value):
    """Canonical bencoding of an int, str (as UTF-8), bytes, list or dict (keys sorted as
    bytes)."""
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
    return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"


def bdecode(data):
    """The value encoded in data (bytes), which must hold exactly one value."""
    def parse(i):
        c = data[i:i + 1]
        if c == b"i":
            end = data.index(b"e", i)
            return int(data[i + 1:end]), end + 1
        if c == b"l" or c == b"d":
            items, i = [], i + 1
            while data[i:i + 1] != b"e":
                item, i = parse(i)
                items.append(item)
            if c == b"l":
                return items, i + 1
            return dict(zip(items[::2], items[1::2])), i + 1
        colon = data.index(b":", i)
        start = colon + 1
        length = int(data[i:colon])
        return data[start:start + length], start + length

    value, end = parse(0)
    if end != len(data):
        raise ValueError("trailing bytes after the value")
    return value


def exchange(port, request, timeout=10):
    """Sends request (bytes, as is) on a fresh connection and reads the answer until the server
    closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request)
        chunks = []
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def get(port, path, params=None, timeout=10):
    """(status, body) of a GET on the tracker; params are sent as bytes, URL-escaped."""
    query = urllib.parse.urlencode(params or {}, quote_via=urllib.parse.quote)
    url = "http://127.0.0.1:%d%s%s" % (port, path, "?" + query if query else "")
    request = urllib.request.Request(url, headers={"User-Agent": "vorb-e2e"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def announce(port, info_hash, peer_id, port_number=6000, left=0, event=None, **extra):
    """The decoded answer of one announce; compact unless extra says otherwise."""
    params = {"info_hash": info_hash, "peer_id": peer_id, "port": str(port_number),
              "uploaded": "0", "downloaded": "0", "left": str(left), "compact": "1"}
    if event:
        params["event"] = event
    params.update(extra)
    status, body = get(port, "/announce", params)
    if status != 200:
        raise AssertionError("announce answered %d" % status)
    return bdecode(body)


def wait_until(condition, timeout=20, step=0.1):
    """condition() once it is true, or its last false value after the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def _client(host, port, user, password, database=None, socket=None):
    command = ["mariadb", "--no-defaults", "--batch", "--skip-column-names"]
    if socket:
        command += ["--socket=" + socket]
    else:
        command += ["-h", host, "-P", str(port)]
    command += ["-u", user]
    if database:
        command.append(database)
    env = dict(os.environ, MYSQL_PWD=password)
    return command, env


def sql(settings, statement, check=True):
    """Runs SQL on the server named by the mysql_* settings; returns the rows as lists of text.
    Binary columns should be selected as HEX(...)."""
    command, env = _client(settings["mysql_host"], settings["mysql_port"],
                           settings["mysql_user"], settings["mysql_password"],
                           settings.get("mysql_database"))
    done = subprocess.run(command, input=statement.encode(), capture_output=True, env=env,
                          timeout=60)
    if check and done.returncode != 0:
        raise AssertionError("mariadb failed: %s" % done.stderr.decode(errors="replace"))
    return [line.split("\t") for line in done.stdout.decode("latin-1").splitlines()]


class ScratchDatabase:
    """A database of its own on the test server, with the tracker's tables, dropped at the end:
    tests that run at the same time never see each other's statistics export."""

    def __init__(self, name):
        self.server = database_settings()
        self.name = "vorb_e2e_%s_%d" % (name, os.getpid())
        admin = dict(self.server, mysql_database="")
        sql(admin, "DROP DATABASE IF EXISTS %s; CREATE DATABASE %s;" % (self.name, self.name))
        with open(SCHEMA) as f:
            sql(self.settings, f.read())

    @property
    def settings(self):
        return dict(self.server, mysql_database=self.name)

    def rows(self, statement):
        return sql(self.settings, statement)

    def close(self):
        sql(dict(self.server, mysql_database=""), "DROP DATABASE IF EXISTS %s;" % self.name,
            check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _bash(function, *args):
    script = '. "$1"; shift; "$@" && echo "pid=${VORB_DB_PID}"'
    done = subprocess.run(["bash", "-c", script, "_", MARIADB_LIB, function, *args],
                          capture_output=True, timeout=180)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (function, done.returncode,
                                                   done.stderr.decode(errors="replace")))
    return done.stdout.decode()


def _gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


class PrivateMariaDB:
    """A MariaDB server of the test's own on 127.0.0.1, which the test may stop and start
    again (same data, same port) while a tracker uses it."""

    def __init__(self):
        # Short: the server's socket lives in it.
        self.dir = tempfile.mkdtemp(prefix="vdb-", dir="/tmp")
        self.socket = os.path.join(self.dir, "s.sock")
        self.port = None
        self.pid = None
        self.password = os.urandom(12).hex()
        for _ in range(5):
            port = free_port()
            try:
                self._start(port)
            except RuntimeError as error:
                if "(2)" in str(error):  # the port was taken meanwhile
                    continue
                raise
            self.port = port
            break
        if self.port is None:
            raise RuntimeError("no free port for the private database")
        _bash("vorb_db_provision", self.socket, "vorb", "vorb_e2e", self.password,
              "vorb.*", SCHEMA)

    def _start(self, port):
        out = _bash("vorb_db_start", os.path.join(self.dir, "db"), str(port), self.socket)
        self.pid = int(out.strip().rsplit("pid=", 1)[1])

    @property
    def settings(self):
        return {"mysql_host": "127.0.0.1", "mysql_port": str(self.port),
                "mysql_user": "vorb_e2e", "mysql_password": self.password,
                "mysql_database": "vorb"}

    def rows(self, statement):
        return sql(self.settings, statement)

    def stop(self):
        if self.pid is None:
            return
        try:
            os.kill(self.pid, 15)
        except ProcessLookupError:
            pass
        if not wait_until(lambda: _gone(self.pid), timeout=60):
            os.kill(self.pid, 9)
            wait_until(lambda: _gone(self.pid), timeout=10)
        self.pid = None

    def start(self):
        # The same port again, which another test may have taken while this server was away;
        # such a test soon lets it go.
        for _ in range(20):
            try:
                self._start(self.port)
                return
            except RuntimeError as error:
                if "(2)" not in str(error):
                    raise
                time.sleep(0.5)
        self._start(self.port)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
