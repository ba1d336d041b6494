"""A real libtorrent swarm with a udp:// tracker: a seeder and a downloader that meet only through
the tracker's UDP protocol (DHT, local discovery, UPnP and NAT-PMP off, no HTTP tracker), and the
counts libtorrent's own UDP scrape reads. Needs Debian's python3-libtorrent (/usr/bin/python3)."""
import os
import shutil
import tempfile
import time
import unittest

import libtorrent as lt

from harness import Tracker
from test_swarm import Swarm, digest, make_torrent
from tracker_tools import ScratchDatabase
from udp_client import free_udp_port


class UdpSwarm:
    """One swarm per test class, so each runs in a process of its own: libtorrent keeps a UDP
    tracker's connection id for a minute in a cache of the whole process, keyed by the tracker's
    address alone, and would bring the id of one test's tracker to the next one's (a tracker on
    the same address, with another secret), which drops it."""

    def run_swarm(self, storage_settings, database_name):
        work = tempfile.mkdtemp(prefix="vorb-udp-swarm-")
        self.addCleanup(shutil.rmtree, work, True)
        seed_dir, leech_dir = os.path.join(work, "seed"), os.path.join(work, "leech")
        os.mkdir(seed_dir)
        os.mkdir(leech_dir)
        udp_port = free_udp_port()
        settings = {"announce_interval": "5", "udp_port": str(udp_port), **storage_settings}
        if database_name:
            database = ScratchDatabase(database_name)
            self.addCleanup(database.close)
            settings.update(database.settings)
        tracker = Tracker(settings)
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"udp - start"), tracker.output())

        info, _, payload = make_torrent(seed_dir, "udp://127.0.0.1:%d/announce" % udp_port)
        swarm = Swarm()
        seeding = swarm.seeder.add_torrent({"ti": info, "save_path": seed_dir})
        self.assertTrue(swarm.wait_for_tracker_reply(swarm.seeder, "seeder"),
                        "%s; tracker said:\n%s"
                        % (swarm.notes, tracker.output().decode(errors="replace")[-3000:]))

        downloading = swarm.downloader.add_torrent({"ti": lt.torrent_info(info),
                                                    "save_path": leech_dir})
        self.assertTrue(*swarm.wait_for_download(downloading, tracker))
        self.assertEqual(digest(os.path.join(leech_dir, "payload.bin")), digest(payload))

        # Both are seeders once the downloader has said so (with the peers in the database, once
        # the export has run); libtorrent's UDP scrape reads it.
        def scraped_seeders():
            downloading.force_reannounce()
            time.sleep(0.5)
            downloading.scrape_tracker(0)
            end = time.monotonic() + 5
            while time.monotonic() < end:
                for alert in swarm.downloader.pop_alerts():
                    if isinstance(alert, lt.scrape_reply_alert):
                        return alert.complete
                time.sleep(0.05)
            return None

        seeders = None
        for _ in range(20):
            seeders = scraped_seeders()
            if seeders == 2:
                break
        self.assertEqual(seeders, 2, swarm.notes)
        swarm.downloader.remove_torrent(downloading)
        swarm.seeder.remove_torrent(seeding)
        self.assertEqual(tracker.stop(), 0)


class UdpSwarmWithPeersInMemory(UdpSwarm, unittest.TestCase):
    def test_libtorrent_downloads(self):
        self.run_swarm({}, None)


class UdpSwarmWithPeersInTheDatabase(UdpSwarm, unittest.TestCase):
    def test_libtorrent_downloads(self):
        self.run_swarm({"mysql_override_dstate": "1", "mysql_refresh_stats_interval": "1"},
                       "udp_swarm_database")


if __name__ == "__main__":
    unittest.main()
