"""The database goes away while the tracker runs and comes back.

Announces are answered throughout; the loss is logged once, the return is logged, and the
tracker uses the database again: the statistics export resumes and, with the peers in the
database, peer lists are served from it again. Uses a private MariaDB server that the test
stops and starts.
"""
import os
import signal
import time
import unittest

from harness import Tracker, free_port
from tracker_tools import PrivateMariaDB, announce, wait_until

HASH_A = b"\x01" * 19 + b"A"
HASH_B = b"\x02" * 19 + b"B"

# The tracker's longest wait on one database read, and on a connection attempt with its greeting.
READ_TIMEOUT = 5
CONNECT_TIMEOUT = 3


def exported(db):
    return {row[0] for row in db.rows("SELECT HEX(bhash) FROM torrents")}


class PrivateDatabaseTests:
    """A private server per class, started afresh for each test when one stopped it."""

    @classmethod
    def setUpClass(cls):
        cls.db = PrivateMariaDB()

    @classmethod
    def tearDownClass(cls):
        cls.db.close()

    def setUp(self):
        if self.db.pid is None:
            self.db.start()
        self.db.rows("DELETE FROM torrents; DELETE FROM dstate; DELETE FROM completed;")

    def start_tracker(self, **settings):
        tracker = Tracker(dict(self.db.settings, mysql_refresh_stats_interval="1",
                               vorb_debug="1", **settings), with_database=False)
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())
        return tracker

    def losses(self, tracker):
        return tracker.output().count(b"] mysql error - ")


class DatabaseRestart(PrivateDatabaseTests, unittest.TestCase):
    def test_export_resumes_after_a_restart(self):
        tracker = self.start_tracker(port=str(free_port()), bind="127.0.0.1")
        announce(tracker.port, HASH_A, b"a" * 20)
        self.assertTrue(wait_until(lambda: HASH_A.hex().upper() in exported(self.db)))

        self.db.stop()
        # Several exports fall due while the server is away; announces are still answered.
        for i in range(3):
            answer = announce(tracker.port, HASH_A, b"b" * 20, port_number=7000 + i)
            self.assertIn(b"interval", answer)
            time.sleep(1.2)
        self.assertEqual(self.losses(tracker), 1, tracker.output())
        self.assertNotIn(b"mysql - reconnected", tracker.output())

        self.db.start()
        self.assertTrue(tracker.wait_for_output(b"] mysql - reconnected\n", timeout=30),
                        tracker.output())
        announce(tracker.port, HASH_B, b"c" * 20)
        self.assertTrue(wait_until(
            lambda: {HASH_A.hex().upper(), HASH_B.hex().upper()} <= exported(self.db)))
        self.assertEqual(self.losses(tracker), 1, tracker.output())
        self.assertEqual(tracker.stop(), 0)

    def test_peer_lists_come_back_with_the_database(self):
        tracker = self.start_tracker(port=str(free_port()), bind="127.0.0.1",
                                     mysql_override_dstate="1")
        announce(tracker.port, HASH_A, b"s" * 20, port_number=6001)
        answer = announce(tracker.port, HASH_A, b"l" * 20, port_number=6002, left=5)
        self.assertIn(bytes([127, 0, 0, 1, 6001 >> 8, 6001 & 255]), answer[b"peers"])

        self.db.stop()
        answer = announce(tracker.port, HASH_A, b"l" * 20, port_number=6002, left=5,
                          numwant="50")
        self.assertIn(b"peers", answer)

        self.db.start()
        self.assertTrue(tracker.wait_for_output(b"] mysql - reconnected\n", timeout=30),
                        tracker.output())
        # The seeder's row survived the restart; a newcomer is told about it again.
        answer = announce(tracker.port, HASH_A, b"n" * 20, port_number=6003, left=5)
        self.assertIn(bytes([127, 0, 0, 1, 6001 >> 8, 6001 & 255]), answer[b"peers"])
        self.assertEqual(self.losses(tracker), 1, tracker.output())
        self.assertEqual(tracker.stop(), 0)


class StoppedDatabase(PrivateDatabaseTests, unittest.TestCase):
    def test_a_stopped_server_stalls_announces_no_longer_than_the_timeout(self):
        # A stopped server keeps its connections and its listening socket open but answers
        # nothing: only the tracker's own time-outs end the waits.
        tracker = self.start_tracker(port=str(free_port()), bind="127.0.0.1",
                                     mysql_override_dstate="1")
        announce(tracker.port, HASH_A, b"s" * 20, port_number=6001)

        os.kill(self.db.pid, signal.SIGSTOP)
        try:
            slowest = 0.0
            # Long enough for the first wait and two reconnect attempts on the stopped server.
            deadline = time.monotonic() + READ_TIMEOUT + 12
            i = 0
            while time.monotonic() < deadline:
                started = time.monotonic()
                answer = announce(tracker.port, HASH_A, b"l" * 20, port_number=7000 + i, left=5)
                slowest = max(slowest, time.monotonic() - started)
                self.assertIn(b"interval", answer)
                i += 1
                time.sleep(0.2)
            self.assertLess(slowest, max(READ_TIMEOUT, CONNECT_TIMEOUT) + 1.5,
                            "slowest announce %.2f s" % slowest)
            self.assertEqual(self.losses(tracker), 1, tracker.output())
            self.assertNotIn(b"mysql - reconnected", tracker.output())
        finally:
            os.kill(self.db.pid, signal.SIGCONT)

        self.assertTrue(tracker.wait_for_output(b"] mysql - reconnected\n", timeout=30),
                        tracker.output())
        # Peer lists come from the database again: the seeder recorded before the stop is there.
        answer = announce(tracker.port, HASH_A, b"n" * 20, port_number=6003, left=5)
        self.assertIn(bytes([127, 0, 0, 1, 6001 >> 8, 6001 & 255]), answer[b"peers"])
        self.assertEqual(self.losses(tracker), 1, tracker.output())
        self.assertEqual(tracker.stop(), 0)

if __name__ == "__main__":
    unittest.main()
