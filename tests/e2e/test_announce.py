"""Announce and scrape over raw HTTP on 127.0.0.1 against the real binary: failure texts, both
answer forms decoded independently, scrape counts, and peers kept in the database, read back with
the mariadb client."""
import os
import struct
import subprocess
import time
import unittest
import urllib.parse

from harness import Tracker, database_settings, started_tracker
from tracker_tools import ScratchDatabase, announce, exchange, wait_until

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sql", "schema.sql")

HASH = b"\x00'\"\\\xff hash twenty bytes"[:20]
PEER_A = b"-XX0001-aaaaaaaaaaaa"
PEER_B = b"-XX0001-bbbbbbbbbbbb"
PEER_C = b"-XX0001-cccccccccccc"


def bdecode(data):
    """Strict bencode: the whole input must be one value."""
    def value(i):
        c = data[i:i + 1]
        if c == b"i":
            end = data.index(b"e", i)
            return int(data[i + 1:end]), end + 1
        if c == b"l":
            items, i = [], i + 1
            while data[i:i + 1] != b"e":
                item, i = value(i)
                items.append(item)
            return items, i + 1
        if c == b"d":
            items, i = {}, i + 1
            while data[i:i + 1] != b"e":
                key, i = value(i)
                if not isinstance(key, bytes) or (items and key <= list(items)[-1]):
                    raise ValueError("bad key order")
                items[key], i = value(i)
            return items, i + 1
        colon = data.index(b":", i)
        length = int(data[i:colon])
        if len(data) < colon + 1 + length:
            raise ValueError("string past the end")
        return data[colon + 1:colon + 1 + length], colon + 1 + length
    result, end = value(0)
    if end != len(data):
        raise ValueError("trailing bytes")
    return result


def get(port, path, params, headers=b""):
    """One GET with the parameters URL-encoded; the status line, the headers and the body."""
    query = "&".join("%s=%s" % (k, urllib.parse.quote_from_bytes(v if isinstance(v, bytes)
                                                                   else str(v).encode()))
                     for k, v in params)
    target = path + ("?" + query if query else "")
    request = (b"GET " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
               headers + b"\r\n")
    head, _, body = exchange(port, request).partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = dict(line.split(b": ", 1) for line in lines[1:])
    return lines[0], fields, body


def announce_params(peer_id, info_hash=HASH, left=10, port=51413, **extra):
    params = [("info_hash", info_hash), ("peer_id", peer_id), ("port", port), ("uploaded", 0),
              ("downloaded", 0), ("left", left)]
    return params + list(extra.items())


def failure(text):
    return b"d14:failure reason%d:%se" % (len(text), text)


def mariadb(statement, database=None):
    """Rows of a statement, run by the mariadb command-line client against the test server."""
    s = database_settings()
    command = ["mariadb", "--no-defaults", "-h" + s["mysql_host"], "-P" + s["mysql_port"],
               "-u" + s["mysql_user"], "-p" + s["mysql_password"], "-N", "-B"]
    if database:
        command.append(database)
    done = subprocess.run(command + ["-e", statement], capture_output=True, check=True)
    return [line.split(b"\t") for line in done.stdout.splitlines()]


class AnnounceInMemory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tracker = started_tracker({"kesp_blacklist_common_p2p_ports": "1"})

    @classmethod
    def tearDownClass(cls):
        cls.tracker.close()

    def announce(self, params, headers=b""):
        status, fields, body = get(self.tracker.port, "/announce", params, headers)
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertEqual(fields[b"Content-Type"], b"text/plain")
        return body

    def test_failure_texts_in_check_order(self):
        hash_only = [("info_hash", b"h" * 20)]
        cases = [
            ([], b"info hash missing"),
            ([("info_hash", b"h" * 19), ("event", b"bogus")], b"info hash not of length 20"),
            ([("info_hash", b"h" * 500)], b"info hash not of length 20"),
            (hash_only + [("event", b"bogus")], b"invalid event"),
            (hash_only + [("event", b"started")], b"port missing"),
            (hash_only + [("port", 1)], b"uploaded missing"),
            (hash_only + [("port", 1), ("uploaded", 0)], b"downloaded missing"),
            (hash_only + [("port", 1), ("uploaded", 0), ("downloaded", 0)], b"left missing"),
            (announce_params(b"short"), b"peer id not of length 20"),
            (announce_params(PEER_A, port=6881),
             b"Listen port 6881 is blacklisted from this server, please adjust your settings"),
            (announce_params(PEER_A, port=1)[:4] + [("downloaded", -1), ("left", 0)],
             b"Amount reported downloaded is invaild"),
            (announce_params(PEER_A, port=1)[:3] + [("uploaded", -5), ("downloaded", 0),
                                                    ("left", 0)],
             b"Amount reported uploaded is invaild"),
        ]
        for params, text in cases:
            with self.subTest(text=text, params=params[:2]):
                self.assertEqual(self.announce(params), failure(text))
        # None of them recorded anything.
        for info_hash in (b"h" * 20, HASH):
            body = get(self.tracker.port, "/scrape", [("info_hash", info_hash)])[2]
            self.assertEqual(bdecode(body)[b"files"], {})

    def test_dictionary_and_compact_answers(self):
        info_hash = b"D" * 20
        # Three peers join asking for nobody: nothing is handed out yet.
        self.assertEqual(self.announce(announce_params(PEER_A, info_hash, ip="10.1.1.1",
                                                       num_want=0)),
                         b"d8:intervali1800e5:peerslee")
        self.assertEqual(self.announce(announce_params(PEER_B, info_hash, port=2, ip="10.1.1.2",
                                                       num_want=0, compact=1)),
                         b"d8:intervali1800e5:peers0:e")
        # An "ip" of more than 15 characters is no address: the connection's is recorded.
        self.announce(announce_params(PEER_C, info_hash, port=3, ip="1111.1111.1111.1",
                                      num_want=0))

        answer = bdecode(self.announce(announce_params(PEER_A, info_hash, ip="10.1.1.1")))
        self.assertEqual(answer[b"interval"], 1800)
        self.assertEqual(sorted(answer), [b"interval", b"peers"])
        peers = sorted((p[b"peer id"], p[b"ip"], p[b"port"]) for p in answer[b"peers"])
        self.assertEqual(peers, [(PEER_A, b"10.1.1.1", 51413), (PEER_B, b"10.1.1.2", 2),
                                 (PEER_C, b"127.0.0.1", 3)])
        for peer in answer[b"peers"]:
            self.assertEqual(sorted(peer), [b"ip", b"peer id", b"port"])

        answer = bdecode(self.announce(announce_params(PEER_A, info_hash, no_peer_id=1)))
        self.assertEqual(sorted((p[b"ip"], p[b"port"]) for p in answer[b"peers"]),
                         [(b"10.1.1.1", 51413), (b"10.1.1.2", 2), (b"127.0.0.1", 3)])
        self.assertTrue(all(sorted(p) == [b"ip", b"port"] for p in answer[b"peers"]))

        compact = bdecode(self.announce(announce_params(PEER_A, info_hash, compact=1)))[b"peers"]
        self.assertEqual(len(compact), 18)
        self.assertEqual(sorted(struct.unpack("!4BH", compact[i:i + 6]) for i in (0, 6, 12)),
                         [(10, 1, 1, 1, 51413), (10, 1, 1, 2, 2), (127, 0, 0, 1, 3)])

    def test_single_peer_answer_byte_for_byte(self):
        body = self.announce(announce_params(PEER_A, b"S" * 20, port=258, ip="1.2.3.4"))
        self.assertEqual(body, b"d8:intervali1800e5:peersld2:ip7:1.2.3.47:peer id20:" + PEER_A +
                         b"4:porti258eeee")
        body = self.announce(announce_params(PEER_A, b"S" * 20, compact=1))
        self.assertEqual(body, b"d8:intervali1800e5:peers6:\x01\x02\x03\x04\x01\x02e")

    def test_hostile_values_get_answers(self):
        cases = [
            announce_params(b"\x00" * 20, b"\xff" * 20, port="-99999999999999999999",
                            num_want="99999999999999999999", ip="x" * 5000),
            announce_params(PEER_A, b"H" * 20, left="-1e999", port="0x10", compact="1"),
            announce_params(b"%" * 20, b"%" * 20, ip="1.2.3.4.5.6.7.8", no_peer_id="1"),
        ]
        for params in cases:
            with self.subTest(params=params[:2]):
                answer = bdecode(self.announce(params))
                self.assertEqual(answer[b"interval"], 1800)

    def test_scrape_counts(self):
        info_hash = b"C" * 20
        self.announce(announce_params(PEER_A, info_hash, left=0, event="completed"))
        self.announce(announce_params(PEER_A, info_hash, left=0, event="completed"))
        self.announce(announce_params(PEER_B, info_hash, left=0))
        self.announce(announce_params(PEER_C, info_hash, left=5))
        status, fields, body = get(self.tracker.port, "/scrape", [("info_hash", info_hash)])
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertEqual(bdecode(body), {
            b"files": {info_hash: {b"complete": 2, b"downloaded": 2, b"incomplete": 1}},
            b"flags": {b"min_request_interval": 18000}})

        # A peer that stops leaves the counts; a torrent never completed has no "downloaded".
        self.announce(announce_params(PEER_C, info_hash, left=5, event="stopped"))
        self.announce(announce_params(PEER_A, b"N" * 20))
        files = bdecode(get(self.tracker.port, "/scrape", [])[2])[b"files"]
        self.assertEqual(files[info_hash], {b"complete": 2, b"downloaded": 2, b"incomplete": 0})
        self.assertEqual(files[b"N" * 20], {b"complete": 0, b"incomplete": 1})

        unknown = bdecode(get(self.tracker.port, "/scrape", [("info_hash", b"U" * 20)])[2])
        self.assertEqual(unknown[b"files"], {})


class AnnounceInDatabase(unittest.TestCase):
    """mysql_override_dstate on: peers in "dstate", completions in "completed", scrape from the
    exported "torrents" table."""

    def setUp(self):
        self.database = "vorb_e2e_announce_%d" % os.getpid()
        mariadb("DROP DATABASE IF EXISTS %s; CREATE DATABASE %s" % (self.database, self.database))
        with open(SCHEMA) as f:
            mariadb(f.read(), self.database)
        self.tracker = Tracker({"mysql_database": self.database, "mysql_override_dstate": "1",
                                "mysql_refresh_stats_interval": "1"})
        self.assertTrue(self.tracker.wait_for_output(b"server - start\n"),
                        self.tracker.output().decode())

    def tearDown(self):
        self.tracker.close()
        mariadb("DROP DATABASE IF EXISTS %s" % self.database)

    def sql(self, statement):
        return mariadb(statement, self.database)

    def announce(self, params):
        return get(self.tracker.port, "/announce", params)[2]

    def rows(self, statement, expected):
        """The rows of statement once they are expected: the database thread writes a moment
        after the answer."""
        return wait_until(lambda: self.sql(statement) == expected and expected, timeout=5) or \
            self.sql(statement)

    def test_rows_follow_the_announces(self):
        body = self.announce(announce_params(PEER_A, left=7, event="started"))
        self.assertEqual(body, b"d8:intervali1800e5:peersld2:ip9:127.0.0.17:peer id20:" + PEER_A +
                         b"4:porti51413eeee")
        expected = [[HASH.hex().upper().encode(), PEER_A, b"127.0.0.1", b"51413", b"0", b"0",
                     b"7", b"1"]]
        self.assertEqual(self.rows("SELECT HEX(bhash),bid,bip,bport,buploaded,bdownloaded,bleft,"
                                   "TIMESTAMPDIFF(SECOND,btime,NOW())<60 FROM dstate", expected),
                         expected)

        self.announce(announce_params(PEER_A, left=0, event="completed"))
        self.announce(announce_params(PEER_A, left=0, event="completed"))
        self.assertEqual(self.rows("SELECT bleft FROM dstate", [[b"0"]]), [[b"0"]])
        expected = [[HASH.hex().upper().encode(), b"2"]]
        self.assertEqual(self.rows("SELECT HEX(bhash),bcompleted FROM completed", expected),
                         expected)

        # A peer written by someone else (another tracker on the same database) is handed out
        # once the torrent's copy of the table has been read again, within about a second.
        self.sql("INSERT INTO dstate (bhash,bid,bip,bport,buploaded,bdownloaded,bleft,btime) "
                 "VALUES (UNHEX('%s'),'%s','10.2.2.2',7,0,0,3,NOW())"
                 % (HASH.hex(), PEER_B.decode()))

        def peers():
            compact = bdecode(self.announce(announce_params(PEER_C, compact=1)))[b"peers"]
            return sorted(struct.unpack("!4BH", compact[i:i + 6])
                          for i in range(0, len(compact), 6))

        answer = wait_until(lambda: (10, 2, 2, 2, 7) in peers() and peers(), timeout=3)
        self.assertEqual(answer, [(10, 2, 2, 2, 7), (127, 0, 0, 1, 51413), (127, 0, 0, 1, 51413)])

        # The statistics export runs every second; scrape reads what it wrote.
        deadline = time.monotonic() + 10
        files = {}
        while time.monotonic() < deadline:
            files = bdecode(get(self.tracker.port, "/scrape", [("info_hash", HASH)])[2])[b"files"]
            if files.get(HASH, {}).get(b"incomplete") == 2:
                break
            time.sleep(0.2)
        self.assertEqual(files, {HASH: {b"complete": 1, b"downloaded": 2, b"incomplete": 2}})

        self.announce(announce_params(PEER_A, event="stopped"))
        self.announce(announce_params(PEER_C, event="stopped"))
        self.assertEqual(self.rows("SELECT bid FROM dstate", [[PEER_B]]), [[PEER_B]])


class SeveralTrackers(unittest.TestCase):
    """Two trackers with the peers in one database, as behind a load balancer: each hands out
    the peers the other recorded, and forgets those that stopped there."""

    def setUp(self):
        self.db = ScratchDatabase("several")
        self.addCleanup(self.db.close)
        self.trackers = []
        for _ in range(2):
            tracker = Tracker(dict(self.db.settings, mysql_override_dstate="1"))
            self.addCleanup(tracker.close)
            self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())
            self.trackers.append(tracker)

    def peers_at(self, tracker, peer_id, port_number=7000):
        compact = announce(tracker.port, HASH, peer_id, port_number=port_number, left=5)[b"peers"]
        return {struct.unpack("!4BH", compact[i:i + 6]) for i in range(0, len(compact), 6)}

    def test_each_hands_out_the_peers_of_the_other(self):
        first, second = self.trackers
        seeder = (127, 0, 0, 1, 6001)
        # The second tracker knows the torrent already: its copy is read again at most once a
        # second, the slower case.
        self.assertNotIn(seeder, self.peers_at(second, PEER_B))

        started = time.monotonic()
        announce(first.port, HASH, PEER_A, port_number=6001, left=0)
        self.assertTrue(wait_until(lambda: seeder in self.peers_at(second, PEER_B), timeout=2,
                                   step=0.05), "the second tracker never handed out the seeder")
        self.assertLess(time.monotonic() - started, 2.0)

        started = time.monotonic()
        announce(first.port, HASH, PEER_A, port_number=6001, left=0, event="stopped")
        self.assertTrue(wait_until(lambda: seeder not in self.peers_at(second, PEER_B),
                                   timeout=2, step=0.05),
                        "the second tracker still hands out the stopped seeder")
        self.assertLess(time.monotonic() - started, 2.0)
        # The other way round: the first tracker hands out the second's leecher.
        self.assertTrue(wait_until(
            lambda: (127, 0, 0, 1, 7000) in self.peers_at(first, PEER_C, port_number=7001),
            timeout=2, step=0.05))
        for tracker in self.trackers:
            self.assertEqual(tracker.stop(), 0)


if __name__ == "__main__":
    unittest.main()
