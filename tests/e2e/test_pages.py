"""The index, statistics and download pages of the running binary, read as raw HTTP: stored
file names with line breaks, quotes and control bytes neither split a download's headers nor
break a page's markup, and refusals are bare status lines."""
import hashlib
import os
import shutil
import tempfile
import unittest

from harness import started_tracker
from tracker_tools import bencode, exchange


def get(port, target):
    """(status line, header lines, body) of one GET on a connection the server closes."""
    head, _, body = exchange(port, b"GET " + target + b" HTTP/1.0\r\n\r\n").partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    # The status without the protocol version.
    return lines[0].partition(b" ")[2], lines[1:], body


# A name a file system allows and a header must not carry raw.
WEIRD = b'we"ird\r\nX-Injected: 1\x01\\.torrent'


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vorb-e2e-pages-")
        os.mkdir(os.path.join(cls.dir, "torrents"))
        cls.files = {}
        for name, title in ((WEIRD, 'Name "<script>\r\n'), (b"plain.torrent", "plain")):
            info = {"name": title, "length": 10, "piece length": 16384, "pieces": bytes(20)}
            data = bencode({"announce": "http://127.0.0.1/announce", "info": info})
            with open(os.path.join(cls.dir.encode(), b"torrents", name), "wb") as f:
                f.write(data)
            cls.files[name] = (hashlib.sha1(bencode(info)).hexdigest().encode(), data)
        cls.tracker = started_tracker({"allowed_dir": "torrents", "keep_dead": "1"},
                                      directory=cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tracker.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_download_headers_stay_whole(self):
        hex_hash, data = self.files[WEIRD]
        status, headers, body = get(self.tracker.port, b"/torrent.html?info_hash=" + hex_hash)
        self.assertEqual(status, b"200 OK")
        self.assertEqual(body, data)
        names = [line.split(b": ", 1)[0] for line in headers]
        self.assertNotIn(b"X-Injected", names)
        escaped = b'we%22ird%0D%0AX-Injected: 1%01%5C.torrent'
        self.assertIn(b'Content-Disposition: attachment; filename="' + escaped + b'"', headers)
        self.assertIn(b'Content-Type: application/x-bittorrent; name="' + escaped + b'"', headers)
        self.assertIn(b"Content-Length: %d" % len(data), headers)

        # The name in the path is kept as sent.
        plain_hash, plain = self.files[b"plain.torrent"]
        status, headers, body = get(self.tracker.port,
                                    b"/torrents/My%20File.torrent?info_hash=" + plain_hash)
        self.assertEqual(body, plain)
        self.assertIn(b'Content-Disposition: attachment; filename="My%20File.torrent"', headers)

    def test_refusals_are_bare(self):
        markup = b"%3Cscript%3Ealert(1)%3C%2Fscript%3E0123456789abcde"
        for target in (b"/torrent.html?info_hash=" + markup, b"/torrent.html",
                       b"/torrent.html?info_hash=" + b"0" * 40):
            with self.subTest(target=target):
                status, headers, body = get(self.tracker.port, target)
                self.assertEqual(status, b"404 Not Found")
                self.assertEqual(body, b"")
                self.assertNotIn(b"Content-Type", b"\n".join(headers))

    def test_pages_keep_names_as_text(self):
        hex_hash, _ = self.files[WEIRD]
        _, _, index = get(self.tracker.port, b"/index.html")
        self.assertIn(b">Name &quot;&lt;script&gt;<br></a></td>", index)
        self.assertIn(b'href="/torrents/we%22ird%0D%0AX-Injected%3A%201%01%5C.torrent?info_hash='
                      + hex_hash + b'"', index)
        self.assertNotIn(b"<script>", index)
        _, _, stats = get(self.tracker.port, b"/stats.html?info_hash=" + hex_hash)
        self.assertIn(b"<li><strong>Name:</strong> Name &quot;&lt;script&gt;<br></li>", stats)
        # A hash parameter holding markup is refused like a malformed one and never echoed.
        _, _, refused = get(self.tracker.port,
                            b"/stats.html?info_hash=%3Cscript%3Ealert(1)%3C%2Fscript%3E0123456789abcde")
        self.assertNotIn(b"script", refused)
        self.assertIn(b'<p><a href="/index.html">Return to Tracker</a></p>\n<p class="gen">',
                      refused)


if __name__ == "__main__":
    unittest.main()
