"""The tracker link between real vorb processes on 127.0.0.1: one primary and two secondaries,
each with a database of its own, and raw link peers written here from the wire format (a
secondary that proves the password by hand, one that stays silent, one that sends too much).

What a tracker knows is read from outside: its scrape answer for a torrent.
"""
import hashlib
import os
import signal
import socket
import time
import unittest

from harness import Tracker, free_port
from tracker_tools import ScratchDatabase, announce, bdecode, get, wait_until

GREETING = b"TrackerLINK Ver. 0.1"


def frame(kind, payload=b""):
    return b"%d|%d|" % (len(payload), kind) + payload


def bencode_announce(info_hash, peer_id, port, left, ip=b"127.0.0.1", event=None):
    def string(b):
        return b"%d:%s" % (len(b), b)
    items = [(b"downloaded", b"i0e")]
    if event:
        items.append((b"event", string(event)))
    items += [(b"info_hash", string(info_hash)), (b"ip", string(ip)), (b"left", b"i%de" % left),
              (b"peer_id", string(peer_id)), (b"port", b"i%de" % port), (b"uploaded", b"i0e")]
    return b"d" + b"".join(string(k) + v for k, v in items) + b"e"


class RawLink:
    """A link connection to a primary, spoken by hand."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""
        self.closed = False

    def send(self, data):
        self.sock.sendall(data)

    def _parse(self):
        first = next((i for i, c in enumerate(self.buffer) if not chr(c).isdigit()), None)
        if first is None:
            return None
        second = next((i for i in range(first + 1, len(self.buffer))
                       if not chr(self.buffer[i]).isdigit()), None)
        if second is None:
            return None
        length = int(self.buffer[:first])
        if len(self.buffer) - second - 1 < length:
            return None
        kind = int(self.buffer[first + 1:second] or b"0")
        payload = self.buffer[second + 1:second + 1 + length]
        self.buffer = self.buffer[second + 1 + length:]
        return kind, payload

    def receive(self, timeout=10):
        """(type, payload) of the next message, or None when the connection ends or nothing
        comes within the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            message = self._parse()
            if message or self.closed:
                return message
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
            self.buffer += data

    def messages_until_closed(self, timeout):
        """Every message received until the other end closes; None when it does not close in
        time."""
        deadline = time.monotonic() + timeout
        seen = []
        while not self.closed:
            message = self.receive(max(0.0, deadline - time.monotonic()))
            if message:
                seen.append(message)
            elif not self.closed:
                return None
        return seen

    def prove(self, password, ready=True):
        kind, payload = self.receive()
        assert (kind, payload) == (1, GREETING), (kind, payload)
        self.send(frame(1, GREETING))
        kind, info = self.receive()
        assert kind == 2, kind
        nonce = bdecode(info)[b"nonce"]
        self.send(frame(3, hashlib.md5(password + b":" + nonce).digest()))
        if ready:
            self.send(frame(4))
        return nonce

    def close(self):
        self.sock.close()


def scrape(tracker, info_hash):
    """(complete, incomplete, downloaded) of the torrent at the tracker; zeros when unknown."""
    status, body = get(tracker.port, "/scrape", {"info_hash": info_hash})
    entry = bdecode(body).get(b"files", {}).get(info_hash, {})
    return entry.get(b"complete", 0), entry.get(b"incomplete", 0), entry.get(b"downloaded", 0)


def settled(tracker, info_hash, expected, timeout=10):
    """The scrape counts once they equal expected, or as they are after the timeout."""
    wait_until(lambda: scrape(tracker, info_hash) == expected, timeout=timeout)
    return scrape(tracker, info_hash)


def primary_settings(link_port, password, **extra):
    settings = {"vorb_tlink_server": "1", "vorb_tlink_port": str(link_port),
                "vorb_tlink_bind": "127.0.0.1", "vorb_tlink_password": password}
    settings.update(extra)
    return settings


def secondary_settings(link_port, password):
    return {"vorb_tlink_connect": "127.0.0.1", "vorb_tlink_port": str(link_port),
            "vorb_tlink_password": password}


class LinkedTrackers(unittest.TestCase):
    """A primary with two secondaries, A and B, and at times a raw secondary."""

    @classmethod
    def setUpClass(cls):
        cls.link_port = free_port()
        cls.databases = [ScratchDatabase("link%d" % i) for i in range(3)]
        cls.primary = Tracker(dict(cls.databases[0].settings,
                                   **primary_settings(cls.link_port, "sesame")))
        assert cls.primary.wait_for_output(b"link server - start\n")
        cls.a = Tracker(dict(cls.databases[1].settings,
                             **secondary_settings(cls.link_port, "sesame")))
        cls.b = Tracker(dict(cls.databases[2].settings,
                             **secondary_settings(cls.link_port, "sesame")))
        assert wait_until(lambda: cls.primary.output().count(b"password accepted\n") == 2)
        assert cls.a.wait_for_output(b"- ready\n") and cls.b.wait_for_output(b"- ready\n")

    @classmethod
    def tearDownClass(cls):
        for tracker in (cls.a, cls.b, cls.primary):
            tracker.stop()
            tracker.close()
        for database in cls.databases:
            database.close()

    def test_announce_at_a_secondary_reaches_the_others_and_is_not_echoed(self):
        info_hash = os.urandom(20)
        announce(self.a.port, info_hash, b"A" * 20, 7001, left=0, event="completed")
        # A "completed" counts once per time it is applied: an echo would count it twice at A.
        for tracker in (self.primary, self.b):
            self.assertEqual(settled(tracker, info_hash, (1, 0, 1)), (1, 0, 1))
        time.sleep(1.5)
        self.assertEqual(scrape(self.a, info_hash), (1, 0, 1))

        announce(self.primary.port, info_hash, b"P" * 20, 7002, left=10)
        for tracker in (self.a, self.b):
            self.assertEqual(settled(tracker, info_hash, (1, 1, 1)), (1, 1, 1))

    def test_a_raw_secondary_is_relayed_to_but_never_gets_its_own_announce_back(self):
        raw = RawLink(self.link_port)
        try:
            raw.prove(b"sesame")
            self.assertTrue(wait_until(
                lambda: self.primary.output().count(b"password accepted\n") >= 3))
            mine, theirs = os.urandom(20), os.urandom(20)
            raw.send(frame(7, bencode_announce(mine, b"R" * 20, 7003, 0)))
            for tracker in (self.primary, self.a, self.b):
                self.assertEqual(settled(tracker, mine, (1, 0, 0)), (1, 0, 0))
            # An address longer than any dotted one is dropped by the primary and by A and B.
            bad = os.urandom(20)
            raw.send(frame(7, bencode_announce(bad, b"S" * 20, 7004, 0, ip=b"1" * 16)))

            announce(self.a.port, theirs, b"A" * 20, 7005, left=3)
            received = []
            while True:
                message = raw.receive(timeout=10)
                if message is None:
                    break
                received.append(message)
                if theirs in message[1]:
                    break
            payloads = [payload for kind, payload in received if kind == 7]
            self.assertTrue(any(theirs in p for p in payloads), received)
            self.assertFalse(any(mine in p for p in payloads), received)
            for tracker in (self.primary, self.a, self.b):
                self.assertEqual(scrape(tracker, bad), (0, 0, 0))
        finally:
            raw.close()


class WrongPassword(unittest.TestCase):
    def test_refused_with_the_log_lines_and_retried(self):
        link_port = free_port()
        with ScratchDatabase("linkpw0") as db0, ScratchDatabase("linkpw1") as db1:
            primary = Tracker(dict(db0.settings, **primary_settings(link_port, "right")))
            try:
                self.assertTrue(primary.wait_for_output(b"link server - start\n"))
                secondary = Tracker(dict(db1.settings, **secondary_settings(link_port, "wrong")))
                try:
                    self.assertTrue(primary.wait_for_output(b"- bad password, disconnecting\n"))
                    # The secondary does not wait for an answer to its proof. It logs "ready"
                    # after sending it, so the primary's refusal may be logged first.
                    self.assertTrue(secondary.wait_for_output(
                        b"link (127.0.0.1:%d) - ready\n" % link_port))
                    self.assertIn(b"link (127.0.0.1:%d) - link established\n" % link_port,
                                  secondary.output())
                    self.assertTrue(secondary.wait_for_output(
                        b"link (127.0.0.1:%d) - link broken\n" % link_port))
                    refused = primary.output()
                    self.assertRegex(refused, rb"link error \(127\.0\.0\.1:\d+\) - bad password, "
                                              rb"disconnecting\n")
                    self.assertNotIn(b"password accepted", refused)
                    info_hash = os.urandom(20)
                    announce(secondary.port, info_hash, b"W" * 20, 7010, left=0)
                    time.sleep(1)
                    self.assertEqual(scrape(primary, info_hash), (0, 0, 0))
                    # About ten seconds later it tries again.
                    self.assertTrue(wait_until(
                        lambda: primary.output().count(b"bad password") >= 2, timeout=30))
                finally:
                    secondary.stop()
                    secondary.close()
            finally:
                primary.stop()
                primary.close()


class PrimaryRestart(unittest.TestCase):
    def test_a_killed_primary_is_reconnected_to_when_it_comes_back(self):
        link_port = free_port()
        with ScratchDatabase("linkre0") as db0, ScratchDatabase("linkre1") as db1:
            primary = Tracker(dict(db0.settings, **primary_settings(link_port, "pw")))
            secondary = Tracker(dict(db1.settings, **secondary_settings(link_port, "pw")))
            again = None
            try:
                name = b"link (127.0.0.1:%d)" % link_port
                self.assertTrue(secondary.wait_for_output(name + b" - ready\n"))
                primary.proc.send_signal(signal.SIGKILL)
                primary.wait()
                self.assertTrue(secondary.wait_for_output(name + b" - link broken\n"))
                # The same directory, configuration and ports.
                again = Tracker(directory=primary.dir)
                self.assertTrue(wait_until(
                    lambda: secondary.output().count(name + b" - ready\n") >= 2, timeout=30))
                self.assertTrue(wait_until(lambda: b"password accepted" in again.output()))
                info_hash = os.urandom(20)
                announce(secondary.port, info_hash, b"S" * 20, 7020, left=0)
                again.port = primary.port
                self.assertEqual(settled(again, info_hash, (1, 0, 0)), (1, 0, 0))
            finally:
                for tracker in (secondary, again, primary):
                    if tracker:
                        tracker.stop()
                        tracker.close()


class AdminPanel(unittest.TestCase):
    """The admin panel's link rows on both sides, and its reset of a secondary's link. With no
    users every visitor is an administrator."""

    def test_link_rows_and_reset(self):
        link_port = free_port()
        with ScratchDatabase("linkadm0") as db0, ScratchDatabase("linkadm1") as db1:
            primary = Tracker(dict(db0.settings, **primary_settings(link_port, "pw")))
            secondary = Tracker(dict(db1.settings, **secondary_settings(link_port, "pw")))
            try:
                name = b"link (127.0.0.1:%d)" % link_port
                self.assertTrue(secondary.wait_for_output(name + b" - ready\n"))
                self.assertTrue(primary.wait_for_output(b"password accepted\n"))
                self.assertTrue(wait_until(
                    lambda: b" (ACTIVE)</td>" in get(primary.port, "/admin.html")[1]))
                page = get(primary.port, "/admin.html")[1]
                self.assertRegex(page, rb"<tr><td>Type</td><td>Primary Tracker</td></tr>\n"
                                       rb"<tr><td>Connections</td><td>127\.0\.0\.1:\d+ "
                                       rb"\(ACTIVE\)</td></tr>\n")
                page = get(secondary.port, "/admin.html")[1]
                self.assertIn(b"<tr><td>Type</td><td>Secondary Tracker</td></tr>\n"
                              b"<tr><td>Connection</td><td>127.0.0.1:%d</td></tr>\n" % link_port,
                              page)
                self.assertIn(b"does not own a tracker link",
                              get(primary.port, "/admin.html", {"ap_relink": "1"})[1])

                reset_at = time.monotonic()
                self.assertIn(b"<p>Resetting tracker link.",
                              get(secondary.port, "/admin.html", {"ap_relink": "1"})[1])
                self.assertTrue(secondary.wait_for_output(name + b" - link broken\n"))
                self.assertTrue(wait_until(
                    lambda: secondary.output().count(name + b" - ready\n") >= 2, timeout=30))
                self.assertGreater(time.monotonic() - reset_at, 9)
            finally:
                for tracker in (secondary, primary):
                    tracker.stop()
                    tracker.close()


class HostilePeers(unittest.TestCase):
    """A primary with an empty password and a short socket_timeout, and peers that misbehave."""

    @classmethod
    def setUpClass(cls):
        cls.link_port = free_port()
        cls.database = ScratchDatabase("linkhostile")
        cls.primary = Tracker(dict(cls.database.settings,
                                   **primary_settings(cls.link_port, "", socket_timeout="2")))
        assert cls.primary.wait_for_output(b"link server - start\n")

    @classmethod
    def tearDownClass(cls):
        cls.primary.stop()
        cls.primary.close()
        cls.database.close()

    def test_empty_password_is_warned_about(self):
        self.assertIn(b"link warning - vorb_tlink_password is empty", self.primary.output())

    def test_a_silent_connection_is_dropped_after_the_timeout_and_holds_no_queue(self):
        raw = RawLink(self.link_port)
        try:
            start = time.monotonic()
            # Announces at the primary while the connection has proved nothing: none is queued
            # for it, so none reaches it.
            for i in range(20):
                announce(self.primary.port, os.urandom(20), b"H" * 20, 7030 + i, left=0)
            seen = raw.messages_until_closed(timeout=10)
            elapsed = time.monotonic() - start
            self.assertIsNotNone(seen, "the primary kept the silent connection")
            # The greeting alone: the nonce waits for the peer's greeting, which never comes.
            self.assertEqual([kind for kind, payload in seen], [1])
            self.assertGreater(elapsed, 1.5)
            self.assertLess(elapsed, 6)
            self.assertTrue(self.primary.wait_for_output(b"- receive error (error 110)\n"))
        finally:
            raw.close()

    def test_an_oversized_frame_ends_the_link(self):
        raw = RawLink(self.link_port)
        try:
            raw.prove(b"")
            raw.send(b"70000|7|" + b"x" * 100)
            self.assertIsNotNone(raw.messages_until_closed(timeout=5))
            self.assertTrue(self.primary.wait_for_output(b"- message too long, disconnecting\n"))
        finally:
            raw.close()


if __name__ == "__main__":
    unittest.main()
