"""Torrent files and the allowed list in the running binary: the scan at start-up with the
server being set up around it, info hashes computed here with hashlib, invalid files archived,
and the allowed list taken from the database table and refreshed while the tracker runs."""
import hashlib
import os
import shutil
import tempfile
import unittest

from harness import Tracker
from tracker_tools import (ScratchDatabase, announce, bdecode, bencode, get, sql,
                           wait_until)

NOT_ALLOWED = b"requested download is not authorized for use with this tracker"


def peer_id(n):
    return b"-XX0001-%012d" % n


class AllowedDirectory(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vorb-e2e-torrents-")
        os.mkdir(os.path.join(self.dir, "torrents"))
        os.mkdir(os.path.join(self.dir, "archive"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def put(self, name, data):
        with open(os.path.join(self.dir, "torrents", name), "wb") as f:
            f.write(data)

    def test_scan_at_start_admits_the_listed_torrents(self):
        single = {"length": 1000, "name": "one.bin", "piece length": 16384,
                  "pieces": bytes(range(20))}
        self.put("single.torrent", bencode({"announce": "http://127.0.0.1/announce",
                                            "info": single}))
        single_hash = hashlib.sha1(bencode(single)).digest()
        # Keys of "info" out of order, as some old torrent makers wrote them: the tracker knows
        # the torrent by the hash of the canonical form, not of these bytes.
        raw_info = (b"d4:name3:two5:filesld6:lengthi10e4:pathl1:aeed6:lengthi20e4:pathl1:beee"
                    b"12:piece lengthi16384e6:pieces20:" + bytes(20) + b"e")
        self.put("multi.torrent", b"d4:info" + raw_info + b"e")
        multi = {"name": "two", "files": [{"length": 10, "path": ["a"]},
                                          {"length": 20, "path": ["b"]}],
                 "piece length": 16384, "pieces": bytes(20)}
        multi_hash = hashlib.sha1(bencode(multi)).digest()
        raw_hash = hashlib.sha1(raw_info).digest()
        self.assertNotEqual(multi_hash, raw_hash)
        self.put("broken.torrent", b"d4:infod6:lengthi5ee")  # no name
        self.put("readme.txt", b"not a torrent")

        tracker = Tracker({"allowed_dir": "torrents", "keep_dead": "1",
                           "vorb_delete_invalid": "1", "vorb_archive_dir": "archive"},
                          directory=self.dir)
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())

        # keep_dead lists every allowed torrent before its first announce.
        status, body = get(tracker.port, "/scrape")
        self.assertEqual(status, 200)
        files = bdecode(body)[b"files"]
        self.assertEqual(files, {
            single_hash: {b"complete": 0, b"incomplete": 0, b"name": b"one.bin"},
            multi_hash: {b"complete": 0, b"incomplete": 0, b"name": b"two"},
        })

        for info_hash in (single_hash, multi_hash):
            answer = announce(tracker.port, info_hash, peer_id(1), left=5)
            self.assertNotIn(b"failure reason", answer)
        for info_hash in (raw_hash, hashlib.sha1(b"unknown").digest()):
            answer = announce(tracker.port, info_hash, peer_id(1), left=5)
            self.assertEqual(answer, {b"failure reason": NOT_ALLOWED})

        self.assertFalse(os.path.exists(os.path.join(self.dir, "torrents", "broken.torrent")))
        with open(os.path.join(self.dir, "archive", "broken.torrent"), "rb") as f:
            self.assertEqual(f.read(), b"d4:infod6:lengthi5ee")
        self.assertIn(b"error parsing torrents - broken.torrent has an incomplete or invalid "
                      b"info key, skipping\n", tracker.output())
        self.assertTrue(os.path.exists(os.path.join(self.dir, "torrents", "readme.txt")))

    def test_empty_directory_admits_nothing(self):
        tracker = Tracker({"allowed_dir": "torrents"}, directory=self.dir)
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())
        answer = announce(tracker.port, hashlib.sha1(b"x").digest(), peer_id(1))
        self.assertEqual(answer, {b"failure reason": NOT_ALLOWED})
        self.assertIn(b"error parsing torrents - unable to open torrents/ or no torrents found\n",
                      tracker.output())


class AllowedFromDatabase(unittest.TestCase):
    def test_table_is_loaded_and_refreshed(self):
        database = ScratchDatabase("allowed")
        self.addCleanup(database.close)
        listed = hashlib.sha1(b"listed").digest()
        later = hashlib.sha1(b"later").digest()
        sql(database.settings,
            "INSERT INTO allowed (bhash,bname) VALUES (UNHEX('%s'),'Listed');" % listed.hex())

        tracker = Tracker(dict(database.settings, mysql_refresh_allowed_interval="1"))
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())

        def admitted(info_hash):
            answer = announce(tracker.port, info_hash, peer_id(2), left=1)
            return b"failure reason" not in answer

        # Until the first refresh every torrent is admitted; after it, only the listed one.
        self.assertTrue(wait_until(lambda: not admitted(later)), tracker.output())
        self.assertEqual(announce(tracker.port, later, peer_id(2)),
                         {b"failure reason": NOT_ALLOWED})
        self.assertTrue(admitted(listed))
        # The name of a database entry reaches the scrape.
        status, body = get(tracker.port, "/scrape", {"info_hash": listed})
        self.assertEqual(bdecode(body)[b"files"][listed][b"name"], b"Listed")

        sql(database.settings,
            "INSERT INTO allowed (bhash,bname) VALUES (UNHEX('%s'),'Later');" % later.hex())
        self.assertTrue(wait_until(lambda: admitted(later), timeout=10), tracker.output())
        sql(database.settings, "DELETE FROM allowed WHERE bhash=UNHEX('%s');" % listed.hex())
        self.assertTrue(wait_until(lambda: not admitted(listed), timeout=10), tracker.output())


if __name__ == "__main__":
    unittest.main()
