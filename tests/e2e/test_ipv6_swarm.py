"""IPv6 on [::1]: a real libtorrent swarm whose two sessions listen on [::1] alone completes a
download through an http:// tracker and through a udp:// tracker there, so they can only have
met through the IPv6 peers the tracker handed out ("peers6", and the protocol's 18-byte UDP
peers). A dual-stack listener answers IPv4 clients as before. Needs Debian's python3-libtorrent
(/usr/bin/python3)."""
import os
import shutil
import socket
import struct
import tempfile
import unittest
import urllib.parse
import urllib.request

import libtorrent as lt

from harness import Tracker, free_port
from test_swarm import Swarm, digest, make_torrent
from tracker_tools import ScratchDatabase, announce, bdecode
from udp_client import free_udp_port


def ipv6_session():
    session = Swarm().seeder
    session.apply_settings({"listen_interfaces": "[::1]:0"})
    return session


def get6(port, path, params):
    query = urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
    url = "http://[::1]:%d%s?%s" % (port, path, query)
    with urllib.request.urlopen(url, timeout=10) as answer:
        return bdecode(answer.read())


class IPv6Swarm(unittest.TestCase):
    def start_tracker(self, extra=None):
        settings = {"announce_interval": "5", "vorb_ipv6": "1", "bind": "::1",
                    "port": str(free_port())}
        settings.update(extra or {})
        tracker = Tracker(settings)
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())
        return tracker

    def download(self, tracker, announce_url):
        work = tempfile.mkdtemp(prefix="vorb-ipv6-swarm-")
        self.addCleanup(shutil.rmtree, work, True)
        seed_dir, leech_dir = os.path.join(work, "seed"), os.path.join(work, "leech")
        os.mkdir(seed_dir)
        os.mkdir(leech_dir)
        info, _, payload = make_torrent(seed_dir, announce_url)
        swarm = Swarm()
        swarm.seeder = ipv6_session()
        swarm.downloader = ipv6_session()
        seeding = swarm.seeder.add_torrent({"ti": info, "save_path": seed_dir})
        self.assertTrue(swarm.wait_for_tracker_reply(swarm.seeder, "seeder"), swarm.notes)

        downloading = swarm.downloader.add_torrent({"ti": lt.torrent_info(info),
                                                    "save_path": leech_dir})
        self.assertTrue(*swarm.wait_for_download(downloading, tracker))
        self.assertEqual(digest(os.path.join(leech_dir, "payload.bin")), digest(payload))
        # Every peer the downloader met came from [::1].
        for peer in downloading.get_peer_info():
            self.assertEqual(peer.ip[0], "::1")
        return info, seeding, swarm

    def test_libtorrent_downloads_through_the_http_tracker_on_ipv6(self):
        self.download_through_http(self.start_tracker())

    def test_libtorrent_downloads_with_the_peers_in_the_database(self):
        db = ScratchDatabase("ipv6")
        self.addCleanup(db.close)
        db.rows("ALTER TABLE dstate MODIFY bip VARCHAR(45) NOT NULL DEFAULT ''")
        self.download_through_http(self.start_tracker(dict(db.settings,
                                                           mysql_override_dstate="1")))
        self.assertEqual(db.rows("SELECT DISTINCT bip FROM dstate"), [["::1"]])

    def download_through_http(self, tracker):
        info, seeding, swarm = self.download(tracker,
                                             "http://[::1]:%d/announce" % tracker.port)
        # A client of our own over [::1] gets both sessions as 18-byte peers, and no IPv4 ones.
        answer = get6(tracker.port, "/announce", {
            "info_hash": info.info_hash().to_bytes(), "peer_id": "-XX0001-ipv6ipv6ipv6",
            "port": "6000", "uploaded": "0", "downloaded": "0", "left": "0", "compact": "1"})
        self.assertEqual(answer[b"peers"], b"")
        peers6 = answer[b"peers6"]
        self.assertEqual(len(peers6), 3 * 18, answer)
        addresses = {socket.inet_ntop(socket.AF_INET6, peers6[i:i + 16])
                     for i in range(0, len(peers6), 18)}
        self.assertEqual(addresses, {"::1"})
        ports = sorted(struct.unpack(">H", peers6[i + 16:i + 18])[0]
                       for i in range(0, len(peers6), 18))
        self.assertIn(6000, ports)
        swarm.seeder.remove_torrent(seeding)
        self.assertEqual(tracker.stop(), 0)

    def test_a_dual_stack_listener_gives_each_family_its_own_peers(self):
        # No bind address: one IPv6 socket for both families (traffic stays on the loopback).
        tracker = self.start_tracker({"bind": ""})
        params = {"info_hash": b"h" * 20, "port": "6000", "uploaded": "0", "downloaded": "0",
                  "left": "5", "compact": "1"}
        get6(tracker.port, "/announce", dict(params, peer_id="-XX0001-aaaaaaaaaaaa"))
        v4 = announce(tracker.port, b"h" * 20, "-XX0001-bbbbbbbbbbbb", left=5)
        self.assertEqual(v4[b"peers"], socket.inet_aton("127.0.0.1") + struct.pack(">H", 6000))
        self.assertNotIn(b"peers6", v4)
        v6 = get6(tracker.port, "/announce", dict(params, peer_id="-XX0001-cccccccccccc"))
        self.assertEqual(v6[b"peers"], b"")
        self.assertEqual(len(v6[b"peers6"]), 2 * 18)
        self.assertEqual(tracker.stop(), 0)

    def test_libtorrent_downloads_through_the_udp_tracker_on_ipv6(self):
        udp_port = free_udp_port()
        tracker = self.start_tracker({"udp_port": str(udp_port)})
        self.assertTrue(tracker.wait_for_output(b"udp - start"), tracker.output())
        _, seeding, swarm = self.download(tracker, "udp://[::1]:%d/announce" % udp_port)
        swarm.seeder.remove_torrent(seeding)
        self.assertEqual(tracker.stop(), 0)


if __name__ == "__main__":
    unittest.main()
