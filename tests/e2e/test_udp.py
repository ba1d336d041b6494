"""The UDP tracker protocol against the real binary on 127.0.0.1, with a client written from the
protocol (udp_client.py): the same answers and failure texts as HTTP, connection ids, and bad
packets that are dropped or refused without changing anything."""
import shutil
import socket
import struct
import tempfile
import unittest

from harness import Tracker
from tracker_tools import announce as http_announce, bdecode, get
from udp_client import PROTOCOL_ID, UdpClient, free_udp_port

HASH = b"udp-hash-of-20-bytes"
OTHER = b"another-twenty-bytes"
PEER_A = b"-XX0001-aaaaaaaaaaaa"
PEER_B = b"-XX0001-bbbbbbbbbbbb"


class UdpTracker(unittest.TestCase):
    def start(self, **settings):
        self.udp_port = free_udp_port()
        tracker = Tracker(dict({"udp_port": str(self.udp_port)}, **settings))
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"udp - start (port %d)\n" % self.udp_port),
                        tracker.output())
        return tracker

    def client(self):
        client = UdpClient(self.udp_port)
        self.addCleanup(client.close)
        return client

    def scrape_http(self, tracker, info_hash):
        status, body = get(tracker.port, "/scrape", {"info_hash": info_hash})
        self.assertEqual(status, 200)
        return bdecode(body)[b"files"].get(info_hash)

    def test_announce_and_scrape_share_the_swarm_with_http(self):
        tracker = self.start()
        first, second = self.client(), self.client()
        connection_id = first.connect()
        # The id belongs to the address, not to the socket it was given to.
        answer = second.announce(connection_id, HASH, PEER_A, port=7001, left=0, event="started")
        self.assertEqual(answer, ("announce", 1800, 0, 1, [("127.0.0.1", 7001)]))
        http_announce(tracker.port, HASH, PEER_B, port_number=7002, left=5)
        kind, interval, leechers, seeders, peers = first.announce(connection_id, HASH, PEER_A,
                                                                  port=7001, left=0)
        self.assertEqual((kind, interval, leechers, seeders), ("announce", 1800, 1, 1))
        self.assertEqual(sorted(peers), [("127.0.0.1", 7001), ("127.0.0.1", 7002)])
        self.assertEqual(first.announce(connection_id, HASH, PEER_B, port=7002, event="completed",
                                        num_want=0), ("announce", 1800, 0, 2, []))
        self.assertEqual(first.scrape(connection_id, [OTHER, HASH]),
                         ("scrape", [(0, 0, 0), (2, 1, 0)]))
        self.assertEqual(self.scrape_http(tracker, HASH),
                         {b"complete": 2, b"downloaded": 1, b"incomplete": 0})
        # A stop over UDP takes the peer out for HTTP too.
        first.announce(connection_id, HASH, PEER_A, port=7001, event="stopped")
        self.assertEqual(self.scrape_http(tracker, HASH)[b"complete"], 1)
        self.assertEqual(tracker.stop(), 0)
        self.assertIn(b"udp - exit\n", tracker.output())

    def test_failures_carry_the_http_texts(self):
        self.start(kesp_blacklist_common_p2p_ports="1")
        client = self.client()
        connection_id = client.connect()
        cases = [
            ({"event": 7}, b"invalid event"),
            ({"port": 6881}, b"Listen port 6881 is blacklisted from this server, please adjust "
                             b"your settings"),
            ({"downloaded": -1}, b"Amount reported downloaded is invaild"),
            ({"url_data": b"/somewhere"}, b"404 Not Found"),
        ]
        for fields, text in cases:
            with self.subTest(fields=fields):
                self.assertEqual(client.announce(connection_id, HASH, PEER_A, **fields),
                                 ("error", text))

        directory = tempfile.mkdtemp(prefix="vorb-udp-allowed-")
        self.addCleanup(shutil.rmtree, directory, True)
        tracker = self.start(allowed_dir=directory)
        client = self.client()
        text = b"requested download is not authorized for use with this tracker"
        self.assertEqual(client.announce(client.connect(), HASH, PEER_A), ("error", text))
        self.assertEqual(http_announce(tracker.port, HASH, PEER_A), {b"failure reason": text})
        self.assertEqual(tracker.stop(), 0)

    def test_bad_packets_are_dropped_or_refused_without_effect(self):
        tracker = self.start()
        client = self.client()
        connection_id = client.connect()
        good = UdpClient.announce_packet(connection_id, 1, HASH, PEER_A, port=7001)
        dropped = [
            b"",
            b"\x00" * 15,
            struct.pack(">QII", PROTOCOL_ID + 1, 0, 2),                   # not the magic number
            UdpClient.announce_packet(connection_id ^ 1, 3, HASH, PEER_A),  # a made-up id
            UdpClient.announce_packet(0, 4, HASH, PEER_A),
            good + b"\x02\xff" + b"x" * 2100,                             # oversize
            struct.pack(">QII", connection_id ^ 1, 9, 5),                  # unknown, bad id
        ]
        for packet in dropped:
            client.send(packet)
        refused = [
            (struct.pack(">QII", connection_id, 9, 6), b"unknown action"),
            (good[:97], b"malformed announce"),
            (good + b"\x02\x30/short", b"malformed announce options"),
            (struct.pack(">QII", connection_id, 2, 8) + HASH[:19], b"malformed scrape"),
            (struct.pack(">QII", connection_id, 2, 9) + HASH * 75,
             b"too many info hashes in one scrape"),
        ]
        for packet, text in refused:
            with self.subTest(text=text):
                client.send(packet)
                answer = client.receive()
                self.assertIsNotNone(answer, text)
                self.assertEqual(answer[8:], text)
                self.assertEqual(struct.unpack(">I", answer[:4])[0], 3)
        # Nothing was answered for the dropped packets: the next datagram is this connect's.
        self.assertIsInstance(client.connect(), int)
        # And nothing was recorded.
        status, body = get(tracker.port, "/scrape")
        self.assertEqual((status, bdecode(body)[b"files"]), (200, {}))
        self.assertEqual(tracker.stop(), 0)

    def test_announce_counts_reach_http_answers(self):
        tracker = self.start(announce_counts="1")
        client = self.client()
        connection_id = client.connect()
        client.announce(connection_id, HASH, PEER_A, port=7001, left=0)
        answer = http_announce(tracker.port, HASH, PEER_B, port_number=7002, left=3, num_want="0")
        self.assertEqual(answer, {b"complete": 1, b"incomplete": 1, b"interval": 1800,
                                  b"peers": b""})
        self.assertEqual(tracker.stop(), 0)

    def test_a_port_taken_by_another_program_fails_the_start(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("127.0.0.1", 0))
            port = taken.getsockname()[1]
            tracker = Tracker({"udp_port": str(port)})
            self.addCleanup(tracker.close)
            self.assertEqual(tracker.wait(), 1)
        self.assertIn(b"udp error - unable to bind socket (error 98)\n", tracker.output())


if __name__ == "__main__":
    unittest.main()
