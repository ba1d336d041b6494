"""The metrics listener, the reload on the hang-up signal and the service manager's notify socket,
against the real binary on 127.0.0.1. The exposition is read with prometheus_client's own text
parser (Debian's python3-prometheus-client, installed by the test command only), and every
counter must move by exactly the requests sent."""
import hashlib
import os
import shutil
import signal
import socket
import tempfile
import unittest
from unittest import mock

from prometheus_client.parser import text_string_to_metric_families

from harness import Tracker, free_port, read_config
from tracker_tools import ScratchDatabase, announce, bdecode, exchange, get, wait_until
from udp_client import UdpClient, free_udp_port

HASH_A = b"A" * 20
HASH_B = b"B" * 20


def peer_id(n):
    return b"-XX0001-%012d" % n


def scrape_metrics(port):
    """{(name, ((label, value), ...)): value} of one scrape, parsed by prometheus_client."""
    answer = exchange(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
    assert b"\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n" in head, head
    samples = {}
    for family in text_string_to_metric_families(body.decode("utf-8")):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def announces(outcome, transport="http"):
    return ("vorb_announces_total", (("outcome", outcome), ("transport", transport)))


def scrapes(outcome, transport="http"):
    return ("vorb_scrapes_total", (("outcome", outcome), ("transport", transport)))


def plain(name):
    return (name, ())


def delta(before, after):
    return {key: after[key] - before.get(key, 0) for key in after}


class MetricsListener(unittest.TestCase):
    def start(self, **settings):
        self.metrics_port = free_port()
        config = {"metrics_port": str(self.metrics_port), "metrics_bind": "127.0.0.1"}
        config.update(settings)
        tracker = Tracker(config)
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())
        self.assertIn(b"metrics - listening on 127.0.0.1:%d\n" % self.metrics_port,
                      tracker.output())
        return tracker

    def test_counters_move_by_exactly_the_requests_sent(self):
        tracker = self.start(kesp_blacklist_common_p2p_ports="1")
        before = scrape_metrics(self.metrics_port)
        self.assertEqual(before[plain("vorb_peers")], 0)

        sent = received = 0
        # Three peers on two torrents; the leecher announces again as a seeder.
        for info_hash, n, left in ((HASH_A, 1, 0), (HASH_A, 2, 100), (HASH_B, 3, 0),
                                   (HASH_A, 2, 0)):
            self.assertIn(b"peers", announce(tracker.port, info_hash, peer_id(n), left=left))
        for _ in range(3):
            status, body = get(tracker.port, "/announce", {"peer_id": peer_id(9)})
            self.assertEqual(body, b"d14:failure reason17:info hash missinge")
        for port in ("6881", "6999"):
            answer = announce(tracker.port, HASH_A, peer_id(7), port_number=port)
            self.assertIn(b"is blacklisted", answer[b"failure reason"])
        answer = announce(tracker.port, HASH_A, peer_id(8), event="bogus")
        self.assertEqual(answer[b"failure reason"], b"invalid event")
        for params in ({}, {"info_hash": HASH_A}):
            status, body = get(tracker.port, "/scrape", params)
            self.assertEqual(status, 200)
            bdecode(body)
        requests = 4 + 3 + 2 + 1 + 2

        after = scrape_metrics(self.metrics_port)
        moved = delta(before, after)
        self.assertEqual(moved[announces("ok")], 4)
        self.assertEqual(moved[announces("info hash missing")], 3)
        self.assertEqual(moved[announces("Listen port is blacklisted from this server, please "
                                         "adjust your settings")], 2)
        self.assertEqual(moved[announces("invalid event")], 1)
        self.assertEqual(moved[scrapes("ok")], 2)
        self.assertEqual(sum(v for (name, _), v in moved.items()
                             if name in ("vorb_announces_total", "vorb_scrapes_total")), requests)
        self.assertEqual(moved[announces("ok", "udp")], 0)
        # Each request came on a connection of its own.
        self.assertEqual(moved[plain("vorb_connections_accepted_total")], requests)
        self.assertGreater(moved[plain("vorb_received_bytes_total")], requests * 40)
        self.assertGreater(moved[plain("vorb_sent_bytes_total")], requests * 40)
        self.assertEqual(after[plain("vorb_torrents")], 2)
        self.assertEqual(after[plain("vorb_peers")], 3)
        self.assertEqual(after[plain("vorb_seeders")], 3)
        self.assertEqual(after[plain("vorb_link_configured")], 0)

        # A peer that stops leaves at once; the connections close behind their answers.
        announce(tracker.port, HASH_A, peer_id(1), event="stopped")
        after = scrape_metrics(self.metrics_port)
        self.assertEqual((after[plain("vorb_peers")], after[plain("vorb_seeders")]), (2, 2))
        self.assertTrue(wait_until(lambda: scrape_metrics(self.metrics_port)[
            plain("vorb_connections_open")] == 0))

    def test_udp_requests_count_under_udp_with_their_datagrams(self):
        udp_port = free_udp_port()
        tracker = self.start(udp_port=str(udp_port))
        self.assertTrue(tracker.wait_for_output(b"udp - start (port %d)\n" % udp_port))
        client = UdpClient(udp_port)
        self.addCleanup(client.close)
        before = scrape_metrics(self.metrics_port)
        connection_id = client.connect()
        self.assertEqual(client.announce(connection_id, HASH_A, peer_id(1))[0], "announce")
        self.assertEqual(client.announce(connection_id, HASH_A, peer_id(2), port=6881)[0],
                         "announce")
        self.assertEqual(client.announce(connection_id, HASH_A, peer_id(3), event=7),
                         ("error", b"invalid event"))
        self.assertEqual(client.scrape(connection_id, [HASH_A, HASH_B])[0], "scrape")
        moved = delta(before, scrape_metrics(self.metrics_port))
        self.assertEqual(moved[announces("ok", "udp")], 2)
        self.assertEqual(moved[announces("invalid event", "udp")], 1)
        # A UDP scrape is one scrape per info hash it names.
        self.assertEqual(moved[scrapes("ok", "udp")], 2)
        self.assertEqual(moved[announces("ok")] + moved[scrapes("ok")], 0)
        # Connect 16 bytes, announces 98 each and 11 of URL data, the scrape 56; answers 16, 26
        # (one peer), 32 (two), an error of 8 + 13, the scrape's 8 + 24.
        self.assertEqual(moved[plain("vorb_received_bytes_total")], 16 + 3 * (98 + 11) + 56)
        # An answer's bytes count once its send has returned, which can be after the client has
        # read it.
        answers = 16 + 26 + 32 + 21 + 32

        def sent():
            return delta(before, scrape_metrics(self.metrics_port))[plain("vorb_sent_bytes_total")]

        wait_until(lambda: sent() >= answers)
        self.assertEqual(sent(), answers)

    def test_scrape_refused_over_http_counts_under_its_status(self):
        tracker = self.start(vorb_allow_scrape="0")
        before = scrape_metrics(self.metrics_port)
        for _ in range(2):
            status, _ = get(tracker.port, "/scrape")
            self.assertEqual(status, 403)
        moved = delta(before, scrape_metrics(self.metrics_port))
        self.assertEqual(moved[scrapes("403 Forbidden")], 2)
        self.assertEqual(moved[scrapes("ok")], 0)

    def test_only_a_get_of_metrics_is_answered_and_bad_requests_change_nothing(self):
        tracker = self.start()
        cases = [
            (b"GET /metrics/x HTTP/1.1\r\n\r\n", b"HTTP/1.1 404 Not Found\r\n"),
            (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
             b"HTTP/1.1 405 Method Not Allowed\r\n"),
            (b"\x00\xff garbage\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
            (b"GET /metrics HTTP/1.1\r\n" + b"X: " + b"y" * 9000, b"HTTP/1.1 400 Bad Request\r\n"),
        ]
        before = scrape_metrics(self.metrics_port)
        for request, status in cases:
            with self.subTest(request=request[:30]):
                self.assertTrue(exchange(self.metrics_port, request).startswith(status))
        # A client that never finishes its request does not keep the next one waiting.
        stalled = socket.create_connection(("127.0.0.1", self.metrics_port))
        self.addCleanup(stalled.close)
        stalled.sendall(b"GET /met")
        after = scrape_metrics(self.metrics_port)
        # The listener's own connections are not the tracker's.
        self.assertEqual(delta(before, after)[plain("vorb_connections_accepted_total")], 0)
        self.assertEqual(tracker.proc.poll(), None)

    def test_every_key_at_its_default_opens_no_listener(self):
        tracker = Tracker({})
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())
        written = read_config(tracker.config_path)
        self.assertEqual((written["metrics_port"], written["metrics_bind"]), ("0", "127.0.0.1"))
        self.assertNotIn(b"metrics", tracker.output())

    def test_a_port_in_use_fails_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            tracker = Tracker({"metrics_port": str(taken.getsockname()[1])})
            self.addCleanup(tracker.close)
            self.assertEqual(tracker.wait(), 1)
        self.assertIn(b"metrics error - unable to listen on port", tracker.output())


class LinkState(unittest.TestCase):
    def test_primary_and_secondary_count_their_links(self):
        link_port = free_port()
        ports = [free_port(), free_port()]
        databases = [ScratchDatabase("metricslink%d" % i) for i in range(2)]
        for database in databases:
            self.addCleanup(database.close)
        primary = Tracker(dict(databases[0].settings, vorb_tlink_server="1",
                               vorb_tlink_port=str(link_port), vorb_tlink_bind="127.0.0.1",
                               vorb_tlink_password="sesame", metrics_port=str(ports[0])))
        self.addCleanup(primary.close)
        self.assertTrue(primary.wait_for_output(b"link server - start\n"), primary.output())

        def linked(port):
            samples = scrape_metrics(port)
            return samples[plain("vorb_link_configured")], samples[plain("vorb_link_connected")]

        self.assertTrue(wait_until(lambda: linked(ports[0]) == (1, 0)), linked(ports[0]))
        secondary = Tracker(dict(databases[1].settings, vorb_tlink_connect="127.0.0.1",
                                 vorb_tlink_port=str(link_port), vorb_tlink_password="sesame",
                                 metrics_port=str(ports[1])))
        self.addCleanup(secondary.close)
        self.assertTrue(secondary.wait_for_output(b"- ready\n"), secondary.output())
        # Read once a second by each tracker's main thread.
        self.assertTrue(wait_until(lambda: linked(ports[0]) == (1, 1)), linked(ports[0]))
        self.assertTrue(wait_until(lambda: linked(ports[1]) == (1, 1)), linked(ports[1]))
        self.assertEqual(secondary.stop(), 0)
        self.assertTrue(wait_until(lambda: linked(ports[0]) == (1, 0)), linked(ports[0]))


class Reload(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vorb-e2e-reload-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.mkdir(os.path.join(self.dir, "torrents"))

    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def test_hang_up_rereads_bans_static_files_and_torrents_and_says_what_changed(self):
        self.write("bans.vorb", b"10.1.1.1\n")
        self.write("header.html", b"<p>old</p>")
        tracker = Tracker({"kesp_ip_ban_mode": "1", "kesp_ipban_file": "bans.vorb",
                           "vorb_static_header": "header.html", "allowed_dir": "torrents",
                           "parse_allowed_interval": "0"}, directory=self.dir)
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())
        # The first timed pass, within a second of the start, reads the ban lists and static
        # files again: edits made before it ends would be taken there and leave the reload
        # nothing to report. Its missing client ban list is logged a second time on the way, and
        # the main thread answers a request sent after that only once the pass is over.
        self.assertTrue(wait_until(lambda: tracker.output().count(
            b"warning - unable to open clientbans.vorb for reading\n") >= 2), tracker.output())
        self.assertEqual(announce(tracker.port, HASH_A, peer_id(1))[b"failure reason"],
                         b"requested download is not authorized for use with this tracker")

        info = b"d6:lengthi1e4:name1:x12:piece lengthi16384e6:pieces20:" + bytes(20) + b"e"
        self.write("torrents/x.torrent", b"d4:info" + info + b"e")
        self.write("bans.vorb", b"10.1.1.1 127.0.0.1\n10.2.2.2\n")
        self.write("header.html", b"<p>new</p>")
        tracker.signal(signal.SIGHUP)
        self.assertTrue(tracker.wait_for_output(
            b"tracker - reloaded: client bans 0 (+0 -0), ip bans 3 (+2 -0), torrents 1 (+1 -0), "
            b"static header changed\n"), tracker.output())
        answer = announce(tracker.port, hashlib.sha1(info).digest(), peer_id(1))
        self.assertEqual(answer[b"failure reason"], b"Your IP has been banned from this tracker.")

        # Nothing edited: the next reload says so in the same words.
        tracker.signal(signal.SIGHUP)
        self.assertTrue(tracker.wait_for_output(
            b"tracker - reloaded: client bans 0 (+0 -0), ip bans 3 (+0 -0), torrents 1 (+0 -0)\n"),
            tracker.output())
        self.assertEqual(tracker.proc.poll(), None)
        self.assertEqual(tracker.stop(), 0)


class ServiceNotify(unittest.TestCase):
    def listen(self, address):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind(address)
        listener.settimeout(20)
        return listener

    def run_with(self, name, listener):
        with mock.patch.dict(os.environ, {"NOTIFY_SOCKET": name}):
            tracker = Tracker({})
        self.addCleanup(tracker.close)
        self.assertEqual(listener.recv(4096), b"READY=1")
        self.assertTrue(tracker.wait_for_output(b"server - start\n"))
        tracker.signal(signal.SIGHUP)
        reloading = listener.recv(4096).split(b"\n")
        self.assertEqual(reloading[0], b"RELOADING=1")
        self.assertRegex(reloading[1], rb"^MONOTONIC_USEC=[1-9][0-9]*$")
        self.assertEqual(len(reloading), 2)
        self.assertEqual(listener.recv(4096), b"READY=1")
        tracker.signal(signal.SIGINT)
        self.assertEqual(listener.recv(4096), b"STOPPING=1")
        self.assertEqual(tracker.wait(), 0)

    def test_ready_reloading_and_stopping_reach_a_socket_path(self):
        directory = tempfile.mkdtemp(prefix="vorb-e2e-notify-")
        self.addCleanup(shutil.rmtree, directory, True)
        path = os.path.join(directory, "notify")
        self.run_with(path, self.listen(path))

    def test_an_abstract_socket_name_works_too(self):
        name = "vorb-e2e-notify-%d" % os.getpid()
        self.run_with("@" + name, self.listen("\0" + name))

    def test_an_unusable_socket_name_is_reported_and_the_tracker_runs_on(self):
        with mock.patch.dict(os.environ, {"NOTIFY_SOCKET": "relative/name"}):
            tracker = Tracker({})
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"service warning - unusable NOTIFY_SOCKET\n"))
        self.assertEqual(tracker.stop(), 0)


if __name__ == "__main__":
    unittest.main()
