"""Runs the real vorb binary in a temporary directory of its own, against the test database.

The test command exports VORB_BINARY (the executable under test) and VORB_TEST_MYSQL_* (the
private MariaDB it started). The binary is symlinked into the directory, so the program makes
that directory its working directory and keeps its vorb.cfg and state files there.
"""
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CONSOLE_LINE = re.compile(rb"^\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) "
                          rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                          rb"[ 123]\d \d\d:\d\d:\d\d \d{4}\] ")


def binary():
    path = os.environ.get("VORB_BINARY")
    if not path:
        raise RuntimeError("VORB_BINARY is not set: run the tests through the test command")
    return path


def database_settings():
    """The mysql_* keys of the test database; fails loudly when the test command did not set it."""
    keys = {"host": "mysql_host", "port": "mysql_port", "user": "mysql_user",
            "password": "mysql_password", "database": "mysql_database"}
    settings = {}
    for suffix, key in keys.items():
        value = os.environ.get("VORB_TEST_MYSQL_" + suffix.upper())
        if value is None:
            raise RuntimeError("VORB_TEST_MYSQL_%s is not set: run the tests through the test "
                               "command, which starts the database" % suffix.upper())
        settings[key] = value
    return settings


def free_port():
    """A loopback port nothing uses, drawn below Linux's ephemeral range (32768 up): a port
    that bind(0) handed out goes back to the pool that outgoing connections draw from, so any
    client on the machine could take it before the tracker binds it."""
    for _ in range(100):
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def write_config(path, settings):
    with open(path, "wb") as f:
        for key, value in settings.items():
            f.write(("%s = %s\n" % (key, value)).encode("latin-1"))


def read_config(path):
    entries = {}
    with open(path, "rb") as f:
        for line in f.read().split(b"\n"):
            if b" = " in line:
                key, value = line.split(b" = ", 1)
                entries[key.decode("latin-1")] = value.decode("latin-1")
    return entries


def started_tracker(settings=None, **kwargs):
    """A Tracker (the same arguments) that has logged its start. One that does not is closed and
    fails the caller with its console output."""
    tracker = Tracker(settings, **kwargs)
    if not tracker.wait_for_output(b"server - start\n"):
        tracker.close()
        raise AssertionError("the tracker did not start:\n" + tracker.output().decode("latin-1"))
    return tracker


class Tracker:
    """One vorb process. settings are written to its vorb.cfg (None writes no file)."""

    def __init__(self, settings=None, with_database=True, args=(), directory=None):
        self.dir = directory or tempfile.mkdtemp(prefix="vorb-e2e-")
        self.own_dir = directory is None
        self.exe = os.path.join(self.dir, "vorb")
        if not os.path.exists(self.exe):
            os.symlink(os.path.abspath(binary()), self.exe)
        self.port = None
        if settings is not None:
            full = {}
            if with_database:
                full.update(database_settings())
                self.port = free_port()
                full.update({"port": str(self.port), "bind": "127.0.0.1"})
            full.update(settings)
            if "port" in full:
                self.port = int(full["port"])
            write_config(self.config_path, full)
        self.log_path = os.path.join(self.dir, "console.txt")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.exe, *args], stdout=self._log,
                                     stderr=subprocess.STDOUT, cwd="/")

    @property
    def config_path(self):
        return os.path.join(self.dir, "vorb.cfg")

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def wait_for_output(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.02)
        return False

    def signal(self, number=signal.SIGINT):
        self.proc.send_signal(number)

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self._log.close()

    def stop(self, timeout=30):
        if self.proc.poll() is None:
            self.signal(signal.SIGINT)
        return self.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self._log.closed:
            self._log.close()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
