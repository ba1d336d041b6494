"""The tracker's periodic work seen from outside: the dfile across a restart, expiry of silent
peers, the XML dump, and tables that stay bounded under floods of random info hashes."""
import os
import time
import unittest
import xml.etree.ElementTree as ElementTree

from harness import Tracker
from tracker_tools import ScratchDatabase, announce, bdecode, get, wait_until

HASH = b"\x10" * 10 + b"periodic!!"


def scrape(tracker, info_hash):
    status, body = get(tracker.port, "/scrape", {"info_hash": info_hash})
    assert status == 200, status
    return bdecode(body)[b"files"].get(info_hash)


class PeriodicWork(unittest.TestCase):
    def setUp(self):
        self.db = ScratchDatabase("periodic")
        self.addCleanup(self.db.close)

    def start(self, directory=None, **settings):
        tracker = Tracker(dict(self.db.settings, **settings), directory=directory)
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())
        return tracker

    def test_dfile_carries_peers_and_counts_across_a_restart(self):
        first = self.start(save_dfile_interval="1")
        announce(first.port, HASH, b"seed" * 5, port_number=6001, event="completed")
        announce(first.port, HASH, b"leech" * 4, port_number=6002, left=1000)
        dfile = os.path.join(first.dir, "dstate.vorb")

        def saved():
            if not os.path.exists(dfile):
                return None
            with open(dfile, "rb") as f:
                state = bdecode(f.read())
            return state if len(state[b"peers"].get(HASH, {})) == 2 else None

        state = wait_until(saved, timeout=10)
        self.assertTrue(state)
        self.assertEqual(state[b"completed"], {HASH: 1})
        seeder = state[b"peers"][HASH][b"seed" * 5]
        self.assertEqual(set(seeder), {b"connected", b"downloaded", b"ip", b"left", b"port",
                                       b"uploaded"})
        self.assertEqual((seeder[b"ip"], seeder[b"port"], seeder[b"left"]),
                         (b"127.0.0.1", 6001, 0))
        self.assertEqual(first.stop(), 0)
        self.assertFalse(os.path.exists(dfile + ".tmp"))

        # The same directory, a new process: the saved peers are back.
        second = self.start(directory=first.dir, save_dfile_interval="1")
        self.assertEqual(scrape(second, HASH),
                         {b"complete": 1, b"downloaded": 1, b"incomplete": 1})
        self.assertEqual(second.stop(), 0)

    def test_silent_peer_goes_between_one_and_two_intervals(self):
        interval = 2
        tracker = self.start(downloader_timeout_interval=str(interval))
        announce(tracker.port, HASH, b"quiet" * 4, left=5)
        announced = time.monotonic()
        time.sleep(1)
        self.assertEqual(scrape(tracker, HASH)[b"incomplete"], 1)
        # Whole-second timers: a pass runs once the clock is past its time, so allow one more
        # second on each interval.
        gone = wait_until(lambda: (scrape(tracker, HASH) or {}).get(b"incomplete", 0) == 0,
                          timeout=2 * (interval + 1) + 1, step=0.2)
        self.assertTrue(gone)
        self.assertGreaterEqual(time.monotonic() - announced, interval - 1)
        self.assertEqual(tracker.stop(), 0)

    def test_xml_dump_describes_torrents_and_peers(self):
        tracker = self.start(vorb_dump_xml_file="dump.xml", vorb_dump_xml_interval="1",
                             vorb_charset="utf-8")
        other = b"\x20" * 20
        announce(tracker.port, HASH, b"seed" * 5, port_number=6001, event="completed")
        announce(tracker.port, HASH, b"leech" * 4, port_number=6002, left=77)
        announce(tracker.port, other, b"lone" * 5, port_number=6003, left=1)
        path = os.path.join(tracker.dir, "dump.xml")

        def dumped():
            if not os.path.exists(path):
                return None
            with open(path, "rb") as f:
                data = f.read()
            return data if data.count(b"<peer ") == 3 else None

        data = wait_until(dumped, timeout=10)
        self.assertTrue(data)
        self.assertTrue(data.startswith(b'<?xml version="1.0" encoding="utf-8"?>\n<torrents>\n'))
        torrents = ElementTree.fromstring(data)
        self.assertEqual([t.get("hash") for t in torrents], [HASH.hex(), other.hex()])
        first = torrents[0]
        self.assertEqual((first.get("completed"), first.get("seeder"), first.get("leecher")),
                         ("1", "1", "1"))
        self.assertIsNone(first.get("name"))  # no allowed list, so nothing registered
        peers = {p.get("id"): p for p in first.find("peers")}
        self.assertEqual(set(peers), {(b"seed" * 5).hex(), (b"leech" * 4).hex()})
        leecher = peers[(b"leech" * 4).hex()]
        self.assertEqual((leecher.get("ip"), leecher.get("left")), ("127.0.0.1", "77"))
        self.assertGreaterEqual(int(leecher.get("connected")), 0)
        self.assertEqual(tracker.stop(), 0)

    def test_floods_of_random_hashes_leave_only_the_live_torrent(self):
        tracker = self.start(downloader_timeout_interval="1", vorb_dump_xml_file="dump.xml",
                             vorb_dump_xml_interval="1", save_dfile_interval="1")
        path = os.path.join(tracker.dir, "dump.xml")

        def torrents_listed():
            with open(path, "rb") as f:
                return [t.get("hash") for t in ElementTree.fromstring(f.read())]

        for round_number in range(3):
            for _ in range(150):
                announce(tracker.port, os.urandom(20), os.urandom(20), left=1)
            flood_end = time.time()
            # The flood goes silent; only one torrent keeps announcing. A dump written before
            # the flood's last announce proves nothing.
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                announce(tracker.port, HASH, b"steady" * 3 + b"!!", left=1)
                if (os.path.exists(path) and os.path.getmtime(path) > flood_end and
                        torrents_listed() == [HASH.hex()]):
                    break
                time.sleep(0.3)
            self.assertEqual(torrents_listed(), [HASH.hex()], "round %d" % round_number)

        # The saved state holds no trace of the floods either. The live torrent goes on
        # announcing, or it expires in the same pass as the last flood and the file never
        # shows it alone.
        def dfile_torrents():
            announce(tracker.port, HASH, b"steady" * 3 + b"!!", left=1)
            with open(os.path.join(tracker.dir, "dstate.vorb"), "rb") as f:
                return list(bdecode(f.read())[b"peers"])

        self.assertTrue(wait_until(lambda: dfile_torrents() == [HASH], timeout=10))
        self.assertEqual(tracker.stop(), 0)


if __name__ == "__main__":
    unittest.main()
