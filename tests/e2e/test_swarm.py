"""A real BitTorrent swarm: libtorrent seeds a file and downloads it again through the tracker.

DHT, local peer discovery, UPnP and NAT-PMP are off, so the tracker is the only way the two
sessions can meet. Runs with the peers in memory and with them in the database. Needs Debian's
python3-libtorrent (run by /usr/bin/python3).
"""
import hashlib
import os
import shutil
import tempfile
import time
import unittest

import libtorrent as lt

from harness import Tracker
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
    return lt.torrent_info(lt.bencode(creator.generate())), path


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
    def run_swarm(self, storage_settings, database_name):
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

        info, payload = make_torrent(seed_dir, "http://127.0.0.1:%d/announce" % tracker.port)
        self.assertEqual(info.info_hash().to_bytes(), info.info_hashes().v1.to_bytes())
        swarm = Swarm()
        seeding = swarm.seeder.add_torrent({"ti": info, "save_path": seed_dir})
        # The downloader joins only once the tracker knows the seeder: otherwise its first
        # answer may be empty and its next announce far away.
        self.assertTrue(swarm.wait_for_tracker_reply(swarm.seeder, "seeder"), swarm.notes)
        self.assertTrue(seeding.status().is_seeding)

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
        self.assertEqual(digest(os.path.join(leech_dir, "payload.bin")), digest(payload))

        # Both sessions are known to the tracker as seeders now; scrape counts them (from memory
        # at once, from the export once it ran).
        info_hash = info.info_hash().to_bytes()

        def seeders():
            swarm.downloader.post_torrent_updates()
            downloading.force_reannounce()
            status, body = get(tracker.port, "/scrape", {"info_hash": info_hash})
            files = bdecode(body).get(b"files", {}) if status == 200 else {}
            return files.get(info_hash, {}).get(b"complete")

        self.assertEqual(wait_until(lambda: seeders() == 2, timeout=30, step=1), True)

        swarm.seeder.remove_torrent(seeding)
        swarm.downloader.remove_torrent(downloading)
        self.assertEqual(tracker.stop(), 0)

    def test_peers_in_memory(self):
        self.run_swarm({}, "swarm_memory")

    def test_peers_in_the_database(self):
        self.run_swarm({"mysql_override_dstate": "1", "mysql_refresh_stats_interval": "1"},
                       "swarm_database")


if __name__ == "__main__":
    unittest.main()
