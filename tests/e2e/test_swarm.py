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
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib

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

    def wait_for_download(self, handle, tracker, timeout=120):
        """Drains both sessions until handle (the downloader's) seeds or timeout passes:
        (whether it seeds, what to say when it does not)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not handle.status().is_seeding:
            self.drain(self.seeder, "seeder")
            self.drain(self.downloader, "downloader")
            time.sleep(0.2)
        status = handle.status()
        return status.is_seeding, ("download stuck at %.1f%% with %d peers; %s; tracker said:\n%s"
                                   % (status.progress * 100, status.num_peers, self.notes,
                                      tracker.output().decode(errors="replace")[-3000:]))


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
            self.assertTrue(*swarm.wait_for_download(downloading, tracker))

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


class CutShort(Exception):
    pass


class Answers:
    """The answers arriving on one connection, in order, each framed by its Content-Length;
    CutShort when the connection ends inside one."""

    def __init__(self, connection):
        self.connection = connection
        self.pending = b""

    def _more(self, what):
        # Small reads: a large answer leaves the tracker in many sends.
        chunk = self.connection.recv(4096)
        if not chunk:
            raise CutShort("closed before the end of the " + what)
        self.pending += chunk

    def next(self):
        while b"\r\n\r\n" not in self.pending:
            self._more("head")
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        length = int(head.split(b"Content-Length: ", 1)[1].split(b"\r\n", 1)[0])
        while len(self.pending) < length:
            self._more("body")
        body, self.pending = self.pending[:length], self.pending[length:]
        return head, body


def inflated(head, body):
    """The body as sent before compression; zlib.error when the stream is damaged."""
    if b"\r\nContent-Encoding: gzip" in head:
        return zlib.decompress(body, 31)
    if b"\r\nContent-Encoding: deflate" in head:
        return zlib.decompress(body)
    return body


class ScrapesThroughLibtorrent(unittest.TestCase):
    """libtorrent inflates gzip answers with its own decoder, which reports a damaged stream as
    "gzip error 15": thousands of its scrapes must all succeed while other clients keep the
    tracker busy the ways a busy tracker is. Those clients check their own answers with zlib:
    large compressed full scrapes read slowly (they leave in many sends, and the I/O threads
    share one compressed form), pipelined keep-alive scrapes, and clients that ask and reset."""

    TORRENTS = 5  # libtorrent's default limit of active seeds: each one announces at once
    ROUNDS = 400
    OTHER_TORRENTS = 16000  # a full scrape of a few hundred kilobytes once compressed

    def test_many_gzip_scrapes_without_an_error(self):
        tracker = Tracker({"announce_interval": "1800"})
        self.addCleanup(tracker.close)
        self.assertTrue(tracker.wait_for_output(b"server - start\n"), tracker.output())
        session = new_session()
        handles = []
        for _ in range(self.TORRENTS):
            work = tempfile.mkdtemp(prefix="vorb-scrape-")
            self.addCleanup(shutil.rmtree, work, True)
            info, _, _ = make_torrent(work, "http://127.0.0.1:%d/announce" % tracker.port)
            handles.append((info.info_hash().to_bytes(),
                            session.add_torrent({"ti": info, "save_path": work})))
        # Pipelined announces, the last of each batch closing the connection.
        for batch in range(0, self.OTHER_TORRENTS, 500):
            requests = b"".join(
                b"GET /announce?info_hash=%s&peer_id=%s&port=6881&uploaded=0&downloaded=0"
                b"&left=1&compact=1 HTTP/1.1\r\nHost: t\r\n%s\r\n"
                % (urllib.parse.quote_from_bytes(os.urandom(20)).encode(),
                   urllib.parse.quote_from_bytes(os.urandom(20)).encode(),
                   b"Connection: keep-alive\r\n" if i < 499 else b"")
                for i in range(500))
            with socket.create_connection(("127.0.0.1", tracker.port), timeout=10) as s:
                s.sendall(requests)
                while s.recv(65536):
                    pass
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
            head, _ = Answers(probe).next()
        self.assertIn(b"\r\nContent-Encoding: gzip\r\n", head)

        stop = threading.Event()
        damaged, checked = [], [0]

        def check(what, head, body):
            try:
                if not inflated(head, body).startswith(b"d5:filesd"):
                    damaged.append("%s: not a scrape" % what)
            except zlib.error as error:
                damaged.append("%s: %s" % (what, error))
            checked[0] += 1

        def full_scrapes(encoding):
            while not stop.is_set():
                try:
                    with socket.socket() as s:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                        s.settimeout(10)
                        s.connect(("127.0.0.1", tracker.port))
                        s.sendall(b"GET /scrape HTTP/1.1\r\nAccept-Encoding: %s\r\n"
                                  b"Connection: keep-alive\r\n\r\n" % encoding * 2)
                        answers = Answers(s)
                        for _ in range(2):
                            check("full scrape", *answers.next())
                except CutShort as error:
                    damaged.append("full scrape: %s" % error)
                except OSError:
                    pass

        def own_scrapes():
            paths = [b"/scrape?info_hash=%s" % urllib.parse.quote_from_bytes(h).encode()
                     for h, _ in handles]
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", tracker.port), timeout=10) as s:
                        s.sendall(b"".join(b"GET %s HTTP/1.1\r\nAccept-Encoding: gzip\r\n"
                                           b"Connection: keep-alive\r\n\r\n" % p
                                           for p in paths))
                        answers = Answers(s)
                        for _ in paths:
                            check("scrape", *answers.next())
                except CutShort as error:
                    damaged.append("scrape: %s" % error)
                except OSError:
                    pass

        def resets():
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", tracker.port), timeout=10) as s:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        s.sendall(b"GET /scrape HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n")
                        time.sleep(0.001)
                except OSError:
                    pass

        others = [threading.Thread(target=full_scrapes, args=(e,))
                  for e in (b"gzip", b"gzip", b"deflate")]
        others += [threading.Thread(target=own_scrapes), threading.Thread(target=resets)]
        for thread in others:
            thread.start()
        replies, failures = 0, []
        try:
            for _ in range(self.ROUNDS):
                for _, handle in handles:
                    handle.scrape_tracker(0)
                waiting = len(handles)
                deadline = time.monotonic() + 20
                while waiting and time.monotonic() < deadline:
                    # Not wait_for_alert: the binding looks at the alert it returns, which
                    # libtorrent's thread may already have moved (the process crashes).
                    time.sleep(0.002)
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
        self.assertEqual(replies, self.ROUNDS * len(handles))
        self.assertEqual(damaged, [])
        self.assertGreater(checked[0], 0)
        self.assertEqual(tracker.stop(), 0)


if __name__ == "__main__":
    unittest.main()
