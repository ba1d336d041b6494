"""The RSS feeds the running binary writes at start, read back by an XML parser and by a feed
reader library (Debian's python3-feedparser): every item with its enclosure, and names, tags and
info links full of line breaks, "&", "]]>" and control bytes that still give feeds both read."""
import hashlib
import os
import shutil
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from unittest import mock

import feedparser

from harness import started_tracker
from tracker_tools import bencode


# Bytes as the tracker stores them; the feeds are declared iso-8859-1, so each byte is a character.
AWKWARD_NAME = b"Line\r\nbreak & ]]> <b>\x01\x02\x1f\x7f caf\xe9"
AWKWARD_TAG = b"odd\r\ntag ]]> & \x03"
INFO_LINK = b'http://info.example/?a=1&b="2"]]>'


class Feeds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vorb-e2e-feeds-")
        torrents = os.path.join(cls.dir, "torrents")
        os.mkdir(torrents)
        cls.sizes = {}
        cls.added = {}
        cls.hashes = {}
        tags = {}
        # Added an hour apart (the file times), so the feeds list them newest first in this order.
        now = int(time.time())
        for age, (key, name, tag) in enumerate([("awkward", AWKWARD_NAME, b"Movies & TV"),
                                                ("plain", b"Plain", AWKWARD_TAG),
                                                ("music", b"Song", b"Music")]):
            info = {"length": 1000, "name": name, "piece length": 16384,
                    "pieces": bytes(20)}
            data = bencode({"announce": "http://127.0.0.1/announce", "info": info})
            with open(os.path.join(torrents, key + ".torrent"), "wb") as f:
                f.write(data)
            os.utime(f.name, (now - 3600 * age, now - 3600 * age))
            cls.sizes[key] = len(data)
            cls.added[key] = now - 3600 * age
            cls.hashes[key] = hashlib.sha1(bencode(info)).hexdigest()
            tags[bytes.fromhex(cls.hashes[key])] = {"tag": tag, "uploader": b"al\nice"}
        tags[bytes.fromhex(cls.hashes["awkward"])]["infolink"] = INFO_LINK
        with open(os.path.join(cls.dir, "tags.vorb"), "wb") as f:
            f.write(bencode(tags))

        # The added texts are local times: in UTC the dates the readers parse are the file times.
        with mock.patch.dict(os.environ, {"TZ": "UTC0"}):
            cls.tracker = started_tracker({"allowed_dir": "torrents", "keep_dead": "1",
                                           "vorb_rss_file": "rss.xml", "vorb_rss_file_mode": "2",
                                           "vorb_rss_channel_title": "Feed & <Co>",
                                           "vorb_rss_channel_link": "http://127.0.0.1:6969/",
                                           "vorb_tag1": "Movies & TV|", "vorb_tag2": "Music|",
                                           "vorb_allow_comments": "1",
                                           "vorb_show_uploader": "1"}, directory=cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tracker.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def feed(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def parsed(self, name):
        """The feed read by both readers, which must both accept it."""
        data = self.feed(name)
        channel = ElementTree.fromstring(data).find("channel")
        self.assertIsNotNone(channel)
        reader = feedparser.parse(data)
        self.assertFalse(reader.bozo, getattr(reader, "bozo_exception", None))
        self.assertEqual(reader.version, "rss20")
        return channel, reader

    def check_items(self, name, keys):
        channel, reader = self.parsed(name)
        items = channel.findall("item")
        self.assertEqual(len(items), len(keys))
        self.assertEqual(len(reader.entries), len(keys))
        for item, entry, key in zip(items, reader.entries, keys):
            with self.subTest(feed=name, torrent=key):
                link = ("http://127.0.0.1:6969/torrents/%s.torrent?info_hash=%s"
                        % (key, self.hashes[key]))
                enclosure = item.find("enclosure")
                self.assertEqual(enclosure.get("url"), link)
                self.assertEqual(enclosure.get("type"), "application/x-bittorrent")
                self.assertEqual(enclosure.get("length"), str(self.sizes[key]))
                self.assertEqual(item.findtext("link"), link)
                self.assertEqual(item.findtext("guid"), "http://127.0.0.1:6969/stats.html"
                                 "?info_hash=" + self.hashes[key])
                self.assertEqual([(e.href, e.length, e.type) for e in entry.enclosures],
                                 [(link, str(self.sizes[key]), "application/x-bittorrent")])
                self.assertEqual(entry.link, link)
                self.assertEqual(entry.published_parsed[:6],
                                 time.gmtime(self.added[key])[:6])
        return channel, reader

    def test_feed_of_all_torrents_holds_every_item_with_its_enclosure(self):
        channel, reader = self.check_items("rss.xml", ["awkward", "plain", "music"])
        self.assertEqual(channel.findtext("title"), "Feed & <Co>")
        self.assertEqual(reader.feed.title, "Feed & <Co>")
        self.assertTrue(self.feed("rss.xml").endswith(b"</rss>"))

    def test_awkward_texts_arrive_without_their_forbidden_bytes(self):
        channel, reader = self.parsed("rss.xml")
        items = {item.findtext("guid")[-40:]: item for item in channel.findall("item")}
        awkward = items[self.hashes["awkward"]]
        # The parser reads CR LF as LF; the bytes XML forbids are gone, the rest is the name.
        self.assertEqual(awkward.findtext("title"), "Line\nbreak & ]]> <b> café")
        description = awkward.findtext("description")
        self.assertIn("Name: Line\nbreak &amp; ]]&gt; &lt;b&gt; café<br/>", description)
        self.assertIn('Info: <a href="http://info.example/?a=1&amp;b=&quot;2&quot;]]&gt;">',
                      description)
        self.assertIn("Uploader: al\nice<br/>", description)
        self.assertEqual(awkward.find("category").get("domain"),
                         "http://127.0.0.1:6969/index.html?filter=Movies+%26+TV")
        plain = items[self.hashes["plain"]]
        self.assertEqual(plain.findtext("category"), "odd\ntag ]]> & ")
        self.assertEqual(plain.find("category").get("domain"),
                         "http://127.0.0.1:6969/index.html?filter=odd%0D%0Atag+%5D%5D%3E+%26+%03")
        entry = [e for e in reader.entries if e.id.endswith(self.hashes["awkward"])][0]
        self.assertEqual(entry.title, "Line\nbreak & ]]> <b> café")

    def test_tag_feeds_hold_the_torrents_of_their_raw_tag(self):
        channel, _ = self.check_items("rss-Movies & TV.xml", ["awkward"])
        self.assertEqual(channel.findtext("title"), "Feed & <Co> - Movies & TV")
        self.assertEqual(channel.findtext("category"), "Movies & TV")
        self.check_items("rss-Music.xml", ["music"])


if __name__ == "__main__":
    unittest.main()
