"""The database goes away while the tracker runs and comes back.

Announces are answered throughout; the loss is logged once, the return is logged, and the
tracker uses the database again: the statistics export resumes and, with the peers in the
database, peer lists are served from it again. Uses a private MariaDB server that the test
stops and starts.
"""
import http.client
import os
import signal
import threading
import time
import unittest
import urllib.parse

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
    def test_announces_under_load_are_answered_and_the_queued_rows_arrive_in_order(self):
        # A stopped server keeps its connections and its listening socket open but answers
        # nothing: only the tracker's own time-outs end its waits, and the announces must not
        # wait at all.
        tracker = self.start_tracker(port=str(free_port()), bind="127.0.0.1",
                                     mysql_override_dstate="1")
        announce(tracker.port, HASH_A, b"s" * 20, port_number=6001)
        self.assertTrue(wait_until(lambda: self.db.rows("SELECT COUNT(*) FROM dstate") == [["1"]]))

        latencies = []
        failures = []
        stop = threading.Event()

        def load(worker):
            # Keep-alive, so that what is timed is the tracker and not connection set-up.
            connection = http.client.HTTPConnection("127.0.0.1", tracker.port, timeout=10)
            i = 0
            while not stop.is_set():
                peer = b"load-%02d-%012d" % (worker, i % 200)
                query = urllib.parse.urlencode(
                    {"info_hash": HASH_B, "peer_id": peer, "port": 10000 + i % 200,
                     "uploaded": 0, "downloaded": 0, "left": i, "compact": 1},
                    quote_via=urllib.parse.quote)
                started = time.monotonic()
                try:
                    connection.request("GET", "/announce?" + query,
                                       headers={"Connection": "keep-alive"})
                    body = connection.getresponse().read()
                except OSError as error:
                    failures.append(repr(error))
                    connection.close()
                    connection = http.client.HTTPConnection("127.0.0.1", tracker.port,
                                                            timeout=10)
                    continue
                latencies.append(time.monotonic() - started)
                if b"interval" not in body:
                    failures.append(body)
                i += 1
            connection.close()

        workers = [threading.Thread(target=load, args=(n,)) for n in range(4)]
        for worker in workers:
            worker.start()
        try:
            time.sleep(1)
            os.kill(self.db.pid, signal.SIGSTOP)
            stopped_at = len(latencies)
            try:
                # Long enough for the first wait to run out and for a reconnect attempt on the
                # stopped server.
                time.sleep(1)
                # A peer that starts and stops, one that stops and starts again, one whose
                # counts change: the rows after the return must be those of the last events.
                for event, peer, left in (("started", b"x" * 20, 10), ("stopped", b"x" * 20, 10),
                                          ("stopped", b"s" * 20, 0), ("started", b"s" * 20, 0),
                                          ("", b"y" * 20, 30), ("", b"y" * 20, 20),
                                          ("", b"y" * 20, 10)):
                    answer = announce(tracker.port, HASH_A, peer, left=left, event=event,
                                      port_number=6001 if peer == b"s" * 20 else 6002)
                    self.assertIn(b"interval", answer)
                time.sleep(READ_TIMEOUT + CONNECT_TIMEOUT + 1)
                during = sorted(latencies[stopped_at:])
            finally:
                os.kill(self.db.pid, signal.SIGCONT)
            self.assertTrue(tracker.wait_for_output(b"] mysql - reconnected\n", timeout=30),
                            tracker.output())
            time.sleep(0.5)
        finally:
            stop.set()
            for worker in workers:
                worker.join()
        self.assertEqual(failures, [])
        self.assertGreater(len(during), 500, "too little load to judge")
        # No announce waited for the stopped server: one that did would wait out a database
        # timeout (seconds). How fast they were is the benchmark's business, not this test's.
        p99 = during[int(len(during) * 0.99)]
        print("p99 %.1f ms, slowest %.1f ms over %d announces while the database was stopped"
              % (p99 * 1000, during[-1] * 1000, len(during)))
        self.assertLess(during[-1], min(READ_TIMEOUT, CONNECT_TIMEOUT) / 2,
                        "an announce waited %.1f ms while the database was stopped"
                        % (during[-1] * 1000))

        # The writes queued while the server was stopped arrive, in the order they were made.
        expected = [["7373737373737373737373737373737373737373", "0"],
                    ["7979797979797979797979797979797979797979", "10"]]
        self.assertEqual(wait_until(lambda: self.db.rows(
            "SELECT HEX(bid),bleft FROM dstate WHERE bhash=UNHEX('%s') ORDER BY bid"
            % HASH_A.hex()) == expected and expected, timeout=20) or self.db.rows(
            "SELECT HEX(bid),bleft FROM dstate WHERE bhash=UNHEX('%s') ORDER BY bid"
            % HASH_A.hex()), expected)
        self.assertEqual(self.db.rows("SELECT COUNT(*) FROM dstate WHERE bhash=UNHEX('%s')"
                                      % HASH_B.hex()), [[str(4 * 200)]])
        # Peer lists come from the database again, and the loss was logged once.
        answer = announce(tracker.port, HASH_A, b"n" * 20, port_number=6003, left=5)
        self.assertIn(bytes([127, 0, 0, 1, 6001 >> 8, 6001 & 255]), answer[b"peers"])
        self.assertEqual(self.losses(tracker), 1, tracker.output())
        self.assertNotIn(b"dropping the oldest", tracker.output())
        self.assertEqual(tracker.stop(), 0)


if __name__ == "__main__":
    unittest.main()
