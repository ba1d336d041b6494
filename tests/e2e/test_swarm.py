"""Real BitTorrent swarms: libtorrent seeds a file, and libtorrent or aria2c downloads it again
through the tracker.

DHT, local peer discovery, UPnP and NAT-PMP are off, so the tracker is the only way the peers
can meet. Runs with the peers in memory and with them in the database. Needs Debian's
python3-libtorrent (run by /usr/bin/python3) and aria2.
"""
import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import libtorrent as lt

from harness import Tracker, free_port
from tracker_tools import ScratchDatabase, bdecode, get, wait_until

FILE_SIZE = 3 * 1024 * 1024 + 12345  # several pieces, the last one short
PIECE_SIZE = 256 * 1024


def new_session():
    return lt.session({
        "listen_interfaces": "127.0.0.1:0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        # Otherwise a tracker on localhost is reached only at "/announce" and never scraped,
        # and two sessions on one address would not connect.
        "ssrf_mitigation": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.status_notification
        | lt.alert.category_t.tracker_notification | lt.alert.category_t.error_notification,
    })


def make_torrent(directory, announce_url):
    """A v1-only torrent of one random file in directory (a hybrid one announces two hashes)."""
    path = os.path.join(directory, "payload.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(FILE_SIZE))
    storage = lt.file_storage()
    lt.add_files(storage, path)
    creator = lt.create_torrent(storage, PIECE_SIZE, lt.create_torrent.v1_only)
    creator.add_tracker(announce_url)
    lt.set_piece_hashes(creator, directory)
    metainfo = lt.bencode(creator.generate())
    return lt.torrent_info(metainfo), metainfo, path


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Swarm:
    """Two sessions, a seeder and a downloader, and what their alerts said."""

    def __init__(self):
        self.seeder = new_session()
        self.downloader = new_session()
        self.notes = []

    def drain(self, session, who):
        replies = 0
        for alert in session.pop_alerts():
            if isinstance(alert, lt.tracker_reply_alert):
                replies += 1
            if isinstance(alert, (lt.tracker_error_alert, lt.tracker_warning_alert,
                                  lt.torrent_error_alert)):
                self.notes.append("%s: %s" % (who, alert.message()))
        return replies

    def wait_for_tracker_reply(self, session, who, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.drain(session, who):
                return True
            session.wait_for_alert(200)
        return False


class SwarmThroughTheTracker(unittest.TestCase):
    def run_swarm(self, storage_settings, database_name, downloader):
        work = tempfile.mkdtemp(prefix="vorb-swarm-")
        self.addCleanup(shutil.rmtree, work, True)
        seed_dir = os.path.join(work, "seed")
        leech_dir = os.path.join(work, "leech")
        os.mkdir(seed_dir)
        os.mkdir(leech_dir)

        database = ScratchDatabase(database_name)
        self.addCleanup(database.close)
        settings = dict(database.settings, announce_interval="5", **storage_settings)
        tracker = Tracker(settings)
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())

        info, metainfo, payload = make_torrent(
            seed_dir, "http://127.0.0.1:%d/announce" % tracker.port)
        self.assertEqual(info.info_hash().to_bytes(), info.info_hashes().v1.to_bytes())
        info_hash = info.info_hash().to_bytes()
        swarm = Swarm()
        seeding = swarm.seeder.add_torrent({"ti": info, "save_path": seed_dir})
        # The downloader joins only once the tracker knows the seeder: otherwise its first
        # answer may be empty and its next announce far away.
        self.assertTrue(swarm.wait_for_tracker_reply(swarm.seeder, "seeder"), swarm.notes)
        self.assertTrue(seeding.status().is_seeding)

        def scraped():
            status, body = get(tracker.port, "/scrape", {"info_hash": info_hash})
            files = bdecode(body).get(b"files", {}) if status == 200 else {}
            return files.get(info_hash, {})

        if downloader == "libtorrent":
            downloading = swarm.downloader.add_torrent({"ti": lt.torrent_info(info),
                                                        "save_path": leech_dir})
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not downloading.status().is_seeding:
                swarm.drain(swarm.seeder, "seeder")
                swarm.drain(swarm.downloader, "downloader")
                time.sleep(0.2)
            status = downloading.status()
            self.assertTrue(status.is_seeding,
                            "download stuck at %.1f%% with %d peers; %s; tracker said:\n%s"
                            % (status.progress * 100, status.num_peers, swarm.notes,
                               tracker.output().decode(errors="replace")[-3000:]))

            # Both sessions are seeders now; scrape counts them once the downloader has told
            # the tracker (with the peers in the database, once the export has run).
            def two_seeders():
                downloading.force_reannounce()
                return scraped().get(b"complete") == 2

            self.assertTrue(wait_until(two_seeders, timeout=30, step=1), scraped())
            swarm.downloader.remove_torrent(downloading)
        else:
            torrent_file = os.path.join(work, "payload.torrent")
            with open(torrent_file, "wb") as f:
                f.write(metainfo)
            done = subprocess.run(
                ["aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                 "--enable-peer-exchange=false", "--interface=127.0.0.1", "--disable-ipv6",
                 "--listen-port=%d" % free_port(), "--seed-time=0.05", "--summary-interval=0",
                 "--console-log-level=warn", "--dir=" + leech_dir, torrent_file],
                capture_output=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            # Seeding for a few seconds makes aria2c say "completed" before its "stopped" (with
            # no seeding at all it leaves with "stopped" alone): one completion, and only the
            # seeder is left.
            self.assertTrue(wait_until(
                lambda: scraped().get(b"downloaded") == 1 and scraped().get(b"complete") == 1
                and scraped().get(b"incomplete") == 0, timeout=30, step=0.5), scraped())
        self.assertEqual(digest(os.path.join(leech_dir, "payload.bin")), digest(payload))

        swarm.seeder.remove_torrent(seeding)
        self.assertEqual(tracker.stop(), 0)

    def test_libtorrent_with_peers_in_memory(self):
        self.run_swarm({}, "swarm_lt_memory", "libtorrent")

    def test_libtorrent_with_peers_in_the_database(self):
        self.run_swarm({"mysql_override_dstate": "1", "mysql_refresh_stats_interval": "1"},
                       "swarm_lt_database", "libtorrent")

    def test_aria2c_with_peers_in_memory(self):
        self.run_swarm({}, "swarm_aria_memory", "aria2c")

    def test_aria2c_with_peers_in_the_database(self):
        self.run_swarm({"mysql_override_dstate": "1", "mysql_refresh_stats_interval": "1"},
                       "swarm_aria_database", "aria2c")


class ScrapesThroughLibtorrent(unittest.TestCase):
    """libtorrent inflates gzip answers with its own decoder, stricter in places than zlib's:
    its scrapes, many of them while other clients keep the tracker busy, must all succeed."""

    def test_many_gzip_scrapes_without_an_error(self):
        tracker = Tracker({"announce_interval": "1800"})
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())
        session = new_session()
        handles = []
        for _ in range(3):
            work = tempfile.mkdtemp(prefix="vorb-scrape-")
            self.addCleanup(shutil.rmtree, work, True)
            info, _, _ = make_torrent(work, "http://127.0.0.1:%d/announce" % tracker.port)
            handles.append((info.info_hash().to_bytes(),
                            session.add_torrent({"ti": info, "save_path": work})))
        # Scrapes are answered once the tracker knows each torrent.
        for info_hash, _ in handles:
            self.assertTrue(wait_until(
                lambda: get(tracker.port, "/scrape", {"info_hash": info_hash})[1].count(info_hash),
                timeout=30), tracker.output())

        # What libtorrent asks for comes back gzip-compressed, so its decoder is what is tested.
        with socket.create_connection(("127.0.0.1", tracker.port), timeout=10) as probe:
            probe.sendall(b"GET /scrape?info_hash=%s HTTP/1.1\r\nAccept-Encoding: gzip\r\n"
                          b"Connection: close\r\n\r\n"
                          % urllib.parse.quote_from_bytes(handles[0][0]).encode())
            answer = b""
            while chunk := probe.recv(65536):
                answer += chunk
        self.assertIn(b"\r\nContent-Encoding: gzip\r\n", answer)

        stop = threading.Event()

        def busy():
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", tracker.port), timeout=10) as s:
                        s.sendall(b"GET /scrape HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n")
                        while s.recv(65536):
                            pass
                except OSError:
                    pass

        others = [threading.Thread(target=busy) for _ in range(4)]
        for thread in others:
            thread.start()
        replies, failures = 0, []
        try:
            for _ in range(25):
                for _, handle in handles:
                    handle.scrape_tracker(0)
                waiting = len(handles)
                deadline = time.monotonic() + 20
                while waiting and time.monotonic() < deadline:
                    # Not wait_for_alert: the binding looks at the alert it returns, which
                    # libtorrent's thread may already have moved (a crash seen 1 in 3 runs).
                    time.sleep(0.05)
                    for alert in session.pop_alerts():
                        if isinstance(alert, lt.scrape_reply_alert):
                            replies += 1
                            waiting -= 1
                        elif isinstance(alert, lt.scrape_failed_alert):
                            failures.append("%s (%s %d)" % (alert.message(),
                                                            alert.error.category().name(),
                                                            alert.error.value()))
                            waiting -= 1
        finally:
            stop.set()
            for thread in others:
                thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(replies, 25 * len(handles))
        self.assertEqual(tracker.stop(), 0)


if __name__ == "__main__":
    unittest.main()
