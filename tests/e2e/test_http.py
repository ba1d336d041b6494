"""The HTTP server of the real binary: small answers byte for byte, connections, compression,
the access log and the users file, seen by clients over 127.0.0.1."""
import base64
import glob
import hashlib
import os
import re
import select
import shutil
import socket
import statistics
import struct
import tempfile
import threading
import time
import unittest
import zlib
from unittest import mock

from harness import started_tracker
from tracker_tools import bencode

# A zone west of UTC without daylight time: the access log's local time and offset must follow
# it, the Expires header must not.
WEST_ZONE = "VRB3:30"
WEST_OFFSET = -(3 * 3600 + 30 * 60)

DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]

ROBOTS = b"User-agent: *\r\nDisallow: /files/\r\n"
FAVICON = bytes(range(256)) * 3  # NULs and high bytes: served as they are
PAGE = b"".join(b"<p>line %d of a page that compresses well</p>\n" % i for i in range(100))
BIG = bytes(i * 7 % 251 for i in range(8 * 1024 * 1024))

FILES = {
    "a.txt": b"plain text\n",
    "sub/a.txt": b"in a sub directory\n",
    "page.html": PAGE,
    "pic.PNG": b"\x89PNG upper-case extension",
    "noext": b"no extension",
    "archive.tar.gz": b"last dot counts",
    "a b.txt": b"a blank in the name",
    "data.torrent": b"d4:infoe",
    "one.txt": b"x",
}


# --- building blocks ---------------------------------------------------------------------------

def answer(status, headers=(), body=b""):
    """An answer as the server must write it; headers in the order given."""
    head = b"HTTP/1.1 " + status + b"\r\n"
    for name, value in headers:
        head += name + b": " + value + b"\r\n"
    return head + b"\r\n" + body


def bare(status):
    return answer(status, [(b"Content-Length", b"0")])


def split_answer(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return lines[0], [tuple(line.split(b": ", 1)) for line in lines[1:]], body


def read_to_close(sock, timeout=10):
    sock.settimeout(timeout)
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def closed_without_answer(sock, timeout):
    """Whether the server closes sock within timeout seconds without sending anything."""
    ready, _, _ = select.select([sock], [], [], timeout)
    return bool(ready) and read_to_close(sock, timeout) == b""


def connect(port, timeout=10):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def exchange(port, request):
    """Sends request on a fresh connection and returns everything until the server closes."""
    with connect(port) as sock:
        sock.sendall(request)
        return read_to_close(sock)


def get(path, *headers):
    return b"GET " + path + b" HTTP/1.1\r\nHost: t\r\n" + b"".join(h + b"\r\n" for h in headers) \
        + b"\r\n"


class Connection:
    """A kept-alive connection that reads one answer at a time by its Content-Length."""

    def __init__(self, port):
        self.sock = connect(port)
        self.buffer = b""

    def request(self, data):
        self.sock.sendall(data)
        while b"\r\n\r\n" not in self.buffer:
            self._more()
        head, _, rest = self.buffer.partition(b"\r\n\r\n")
        length = int(re.search(rb"\r\nContent-Length: (\d+)", head + b"\r\n").group(1))
        while len(rest) < length:
            self.buffer = head + b"\r\n\r\n" + rest
            self._more()
            head, _, rest = self.buffer.partition(b"\r\n\r\n")
        self.buffer = rest[length:]
        return head + b"\r\n\r\n" + rest[:length]

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before the answer was complete")
        self.buffer += chunk

    def closed_by_server(self, timeout=5):
        return read_to_close(self.sock, timeout) == b"" and not self.buffer

    def close(self):
        self.sock.close()


def expires_texts(start, end, minutes):
    """Every Expires value a request made between start and end may carry."""
    texts = set()
    for t in range(int(start) - 1, int(end) + 2):
        u = time.gmtime(t + minutes * 60)
        texts.add(b"%s %s %2d %02d:%02d:%02d %d GMT" % (
            DAYS[u.tm_wday].encode(), MONTHS[u.tm_mon - 1].encode(), u.tm_mday, u.tm_hour,
            u.tm_min, u.tm_sec, u.tm_year))
    return texts


def digest(login, password, realm=b"VORB"):
    return hashlib.md5(login + b":" + realm + b":" + password).digest()


def basic(login_and_password):
    return b"Authorization: Basic " + base64.b64encode(login_and_password)


def escaped(data):
    return b"".join(b"%%%02X" % byte for byte in data)


def write_files(directory, files):
    for name, data in files.items():
        path = os.path.join(directory, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def start_tracker(settings, files=None, zone=None):
    """A tracker in a fresh directory holding files, started and listening."""
    directory = tempfile.mkdtemp(prefix="vorb-http-")
    write_files(directory, files or {})
    if "vorb_access_log_dir" in settings:
        os.makedirs(os.path.join(directory, settings["vorb_access_log_dir"]))
    full = {"vorb_debug": "1"}
    full.update(settings)
    env = {"TZ": zone} if zone else {}
    try:
        with mock.patch.dict(os.environ, env):
            return started_tracker(full, directory=directory)
    except AssertionError:
        shutil.rmtree(directory, ignore_errors=True)
        raise


def stop_tracker(tracker):
    tracker.close()
    shutil.rmtree(tracker.dir, ignore_errors=True)


def access_lines(tracker):
    text = b""
    for name in sorted(glob.glob(os.path.join(tracker.dir, "logs", "*.log"))):
        with open(name, "rb") as f:
            text += f.read()
    return text.splitlines(keepends=True)


def logged_login(tracker, marker):
    """The login field of the one access line whose request line holds marker."""
    lines = [line for line in access_lines(tracker) if marker in line]
    if len(lines) != 1:
        raise AssertionError("expected one access line with %r, got %r" % (marker, lines))
    return lines[0].split(b" ")[2]


# --- one tracker with every small answer configured --------------------------------------------

class ServedTracker(unittest.TestCase):
    """Robots text, favicon and a file directory; socket_timeout 7, files expire after 90 min;
    the access log in logs/ flushed at every line; run in a zone west of UTC."""

    @classmethod
    def setUpClass(cls):
        files = {"robots.txt": ROBOTS, "favicon.ico": FAVICON}
        files.update({"files/" + name: data for name, data in FILES.items()})
        files["files/sub/.keep"] = b""
        cls.tracker = start_tracker({
            "vorb_robots_txt": "robots.txt", "favicon": "favicon.ico",
            "vorb_file_dir": "files", "vorb_file_expires": "90", "socket_timeout": "7",
            "vorb_access_log_dir": "logs", "vorb_flush_interval": "1",
            "vorb_max_recv_size": "16384",
        }, files, zone=WEST_ZONE)
        # The static files are read by the tracker's first timed pass, one second after start.
        if not cls.tracker.wait_for_output(b"tracker - refreshing static header"):
            stop_tracker(cls.tracker)
            raise AssertionError("the static files were never read")
        cls.port = cls.tracker.port

    @classmethod
    def tearDownClass(cls):
        stop_tracker(cls.tracker)

    def fetch_file(self, path, *headers):
        """(answer with its Expires value, Expires value, allowed Expires values)."""
        before = time.time()
        data = exchange(self.port, get(path, *headers))
        after = time.time()
        match = re.search(rb"\r\nExpires: ([^\r]*)\r\n", data)
        self.assertIsNotNone(match, data[:300])
        return data, match.group(1), expires_texts(before, after, 90)

    def test_robots_and_favicon_byte_for_byte(self):
        self.assertEqual(exchange(self.port, get(b"/robots.txt")), answer(
            b"200 OK", [(b"Content-Length", b"%d" % len(ROBOTS)),
                        (b"Content-Type", b"text/plain")], ROBOTS))
        self.assertEqual(exchange(self.port, get(b"/favicon.ico")), answer(
            b"200 OK", [(b"Content-Length", b"%d" % len(FAVICON)),
                        (b"Content-Type", b"image/x-icon")], FAVICON))

    def test_files_with_their_mime_type_and_expires_in_utc(self):
        cases = [
            (b"/files/a.txt", "a.txt", b"text/plain"),
            (b"/files/sub/a.txt", "sub/a.txt", b"text/plain"),
            (b"/files/page.html", "page.html", b"text/html"),
            (b"/files/data.torrent", "data.torrent", b"application/x-bittorrent"),
            (b"/files/archive.tar.gz", "archive.tar.gz", b"application/x-gzip"),
            (b"/files/pic.PNG", "pic.PNG", b""),  # the table is matched byte for byte
            (b"/files/noext", "noext", b""),
            (b"/files/a+b.txt", "a b.txt", b"text/plain"),
            (b"/files/a%20b.txt", "a b.txt", b"text/plain"),
            (b"/files/%73ub/a.txt", "sub/a.txt", b"text/plain"),
        ]
        for path, name, mime in cases:
            with self.subTest(path=path):
                data, expires, allowed = self.fetch_file(path)
                self.assertIn(expires, allowed)
                body = FILES[name]
                self.assertEqual(data, answer(b"200 OK", [
                    (b"Content-Length", b"%d" % len(body)), (b"Content-Type", mime),
                    (b"Expires", expires)], body))

    def test_refused_and_missing_files(self):
        cases = [
            (b"/files/../vorb.cfg", b"403 Forbidden"),
            (b"/files/sub/../../vorb.cfg", b"403 Forbidden"),
            (b"/files/%2e%2e%2fvorb.cfg", b"403 Forbidden"),
            (b"/files/..%5cvorb.cfg", b"403 Forbidden"),
            (b"/files/c:/etc/hostname", b"403 Forbidden"),
            (b"/files/c:%5cetc", b"403 Forbidden"),
            # The decoded NUL would make the opened name "a.txt", served as text/html.
            (b"/files/a.txt%00.html", b"403 Forbidden"),
            (b"/files/missing.txt", b"404 Not Found"),
            (b"/files/sub", b"404 Not Found"),  # a directory is no file
            (b"/files/sub/..", b"404 Not Found"),
            (b"/files/", b"404 Not Found"),
        ]
        for path, status in cases:
            with self.subTest(path=path):
                self.assertEqual(exchange(self.port, get(path)), bare(status))

    def test_unknown_paths_and_posts_are_refused_with_a_bare_status(self):
        cases = [b"/index.htm", b"/torrents/abc", b"/torrents/", b"/robots.txt.bak",
                 b"/favicon.ico/x", b"/file/a.txt", b"/nothing?x=1"]
        for path in cases:
            with self.subTest(path=path):
                self.assertEqual(exchange(self.port, get(path)), bare(b"404 Not Found"))
        not_a_form = b"a=1&b=2"
        self.assertEqual(exchange(self.port, b"POST /upload.html HTTP/1.1\r\nContent-Length: "
                                  b"%d\r\n\r\n%s" % (len(not_a_form), not_a_form)),
                         bare(b"500 Server Error"))

    def test_post_arriving_in_pieces_is_decoded_whole(self):
        body = (b"--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfirst\r\n"
                b"--XX\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nsecond\r\n--XX--\r\n")
        request = (b"POST /announce HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XX"
                   b"\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
        # Cut inside the first part: decoded that early the form is malformed (500); whole it is
        # a good form for a path that takes no post (404).
        cut = request.index(b"first") + 2
        with connect(self.port) as sock:
            sock.sendall(request[:cut])
            time.sleep(0.3)
            sock.sendall(request[cut:])
            self.assertEqual(read_to_close(sock), bare(b"404 Not Found"))

    def test_other_methods_are_bad_requests(self):
        for method in [b"PUT", b"HEAD", b"get", b"DELETE"]:
            with self.subTest(method=method):
                self.assertEqual(exchange(self.port, method + b" /robots.txt HTTP/1.1\r\n"
                                          b"Host: t\r\n\r\n"), bare(b"400 Bad Request"))

    def test_every_header_in_name_order(self):
        data, expires, allowed = self.fetch_file(
            b"/files/page.html", b"Accept-Encoding: gzip", b"Connection: keep-alive")
        self.assertIn(expires, allowed)
        _, headers, body = split_answer(data)
        self.assertEqual(headers, [
            (b"Connection", b"Keep-Alive"), (b"Content-Encoding", b"gzip"),
            (b"Content-Length", b"%d" % len(body)), (b"Content-Type", b"text/html"),
            (b"Expires", expires), (b"Keep-Alive", b"6")])

    def test_compressed_answers_decompress_to_the_body(self):
        cases = [
            (b"gzip, deflate", b"gzip", lambda b: zlib.decompress(b, 31)),
            (b"deflate", b"deflate", zlib.decompress),  # the zlib wrapper
            (b"x-GZIP", b"gzip", lambda b: zlib.decompress(b, 31)),
            (b"br", None, None),
            (None, None, None),
        ]
        for accept, encoding, decompress in cases:
            with self.subTest(accept=accept):
                headers = [b"Accept-Encoding: " + accept] if accept else []
                status, fields, body = split_answer(
                    exchange(self.port, get(b"/files/page.html", *headers)))
                fields = dict(fields)
                self.assertEqual(status, b"HTTP/1.1 200 OK")
                self.assertEqual(fields[b"Content-Length"], b"%d" % len(body))
                self.assertEqual(fields.get(b"Content-Encoding"), encoding)
                if encoding:
                    self.assertLess(len(body), len(PAGE))
                    self.assertEqual(decompress(body), PAGE)
                else:
                    self.assertEqual(body, PAGE)

    def test_a_body_that_does_not_shrink_goes_out_raw_without_a_word(self):
        before = len(self.tracker.output())
        _, fields, body = split_answer(exchange(
            self.port, get(b"/files/one.txt", b"Accept-Encoding: gzip")))
        self.assertEqual(body, b"x")
        self.assertNotIn(b"Content-Encoding", dict(fields))
        self.assertNotIn(b"zlib", self.tracker.output()[before:])

    def test_keep_alive_serves_requests_on_one_connection_until_it_is_not_asked(self):
        conn = Connection(self.port)
        try:
            self.assertEqual(conn.request(get(b"/robots.txt", b"Connection: Keep-ALIVE")), answer(
                b"200 OK", [(b"Connection", b"Keep-Alive"),
                            (b"Content-Length", b"%d" % len(ROBOTS)),
                            (b"Content-Type", b"text/plain"), (b"Keep-Alive", b"6")], ROBOTS))
            self.assertEqual(conn.request(get(b"/nothing", b"Connection: keep-alive")), answer(
                b"404 Not Found", [(b"Connection", b"Keep-Alive"), (b"Content-Length", b"0"),
                                   (b"Keep-Alive", b"6")]))
            # Without the header the answer carries no connection headers and the server closes.
            self.assertEqual(conn.request(get(b"/nothing")), bare(b"404 Not Found"))
            self.assertTrue(conn.closed_by_server())
        finally:
            conn.close()
        with connect(self.port) as sock:
            sock.sendall(get(b"/nothing", b"Connection: close"))
            self.assertEqual(read_to_close(sock), bare(b"404 Not Found"))

    def test_pipelined_requests_are_answered_in_order(self):
        # Four requests in one send; the third does not ask to keep the connection, so the
        # fourth is never answered.
        keep = b"Connection: keep-alive"
        conn = Connection(self.port)
        try:
            conn.sock.sendall(get(b"/files/a.txt", keep) + get(b"/nothing", keep)
                              + get(b"/files/one.txt") + get(b"/files/a.txt?after=1", keep))
            answers = [split_answer(conn.request(b"")) for _ in range(3)]
            self.assertEqual([(status, body) for status, _, body in answers], [
                (b"HTTP/1.1 200 OK", FILES["a.txt"]), (b"HTTP/1.1 404 Not Found", b""),
                (b"HTTP/1.1 200 OK", FILES["one.txt"])])
            self.assertTrue(conn.closed_by_server())
        finally:
            conn.close()

    def test_access_log_line_in_local_time_without_passwords(self):
        cases = [
            (b"GET /files/a.txt?us_password=s3cret&keep=%41&us_password_verify=s3cret2 HTTP/1.1",
             b"GET /files/a.txt?us_password=&keep=%41&us_password_verify= HTTP/1.1",
             [], b"200", len(FILES["a.txt"])),
            (b"GET /files/page.html?log=gzip HTTP/1.1", None,
             [b"Accept-Encoding: gzip"], b"200", None),  # the bytes sent: compressed
            (b"PUT /log/put HTTP/1.1", None, [], b"400", 0),
        ]
        for request_line, logged, headers, status, size in cases:
            with self.subTest(request=request_line):
                before = time.time()
                data = exchange(self.port, request_line + b"\r\n" + b"".join(
                    h + b"\r\n" for h in headers) + b"\r\n")
                after = time.time()
                if size is None:
                    size = len(split_answer(data)[2])
                    self.assertLess(size, len(PAGE))
                stamps = {time.strftime("%d/%b/%Y:%H:%M:%S",
                                        time.gmtime(t + WEST_OFFSET)).encode()
                          for t in range(int(before) - 1, int(after) + 2)}
                # Flushed at every line: there the moment the answer is.
                line = [x for x in access_lines(self.tracker)
                        if b'"' + (logged or request_line) + b'"' in x]
                self.assertEqual(len(line), 1, access_lines(self.tracker))
                match = re.fullmatch(rb'127\.0\.0\.1 - - \[([^ ]+) -0330\] "(.*)" (\d+) (\d+)\n',
                                     line[0])
                self.assertIsNotNone(match, line[0])
                self.assertIn(match.group(1), stamps)
                self.assertEqual(match.group(3, 4), (status, b"%d" % size))
        self.assertNotIn(b"s3cret", b"".join(access_lines(self.tracker)))

    def test_broken_requests_end_without_an_answer_and_say_why(self):
        cases = [
            (b"GARBAGE\r\n\r\n", b"client error - malformed HTTP request (can't find method)\n"),
            (b"GET /robots.txt\r\n\r\n",
             b"client error - malformed HTTP request (can't find URL)\n"),
            (b"POST /upload.html HTTP/1.1\r\nHost: t\r\n\r\n",
             b"client error - malformed HTTP request (no Content-Length with POST)\n"),
            (b"GET /" + b"a" * 40000, b"client error - exceeded max recv size\n"),
        ]
        for request, message in cases:
            with self.subTest(message=message):
                before = len(self.tracker.output())
                with connect(self.port) as sock:
                    try:
                        sock.sendall(request)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # closed while the rest was still on its way
                    self.assertEqual(read_to_close(sock), b"")
                self.assertTrue(self.tracker.wait_for_output(message))
                self.assertIn(message, self.tracker.output()[before:])

    def test_malformed_parts_of_a_request_still_get_their_answer(self):
        robots = answer(b"200 OK", [(b"Content-Length", b"%d" % len(ROBOTS)),
                                    (b"Content-Type", b"text/plain")], ROBOTS)
        cases = [
            b"GET /robots.txt HTTP/1.1\r\n\r\n",  # no header line at all
            get(b"/robots.txt", b"Accept-Encoding:"),  # a name with nothing after the colon
            get(b"/robots.txt", b"Connection:"),
            get(b"/robots.txt", b"Authorization:", b"Cookie:"),
            get(b"/robots.txt", b"Cookie: login", b"Authorization: Basic"),
            get(b"/robots.txt", b"no colon here", b"Connection: keep-alive"),  # parsing stops
            get(b"/robots.txt?a&=&%4", b"Cookie: a=%4; b=\"; ;"),
        ]
        for request in cases:
            with self.subTest(request=request):
                self.assertEqual(exchange(self.port, request), robots)

    def test_idle_round_trip_is_far_below_a_pass(self):
        conn = Connection(self.port)
        try:
            request = get(b"/robots.txt", b"Connection: keep-alive")
            conn.request(request)
            trips = []
            for _ in range(20):
                start = time.perf_counter()
                conn.request(request)
                trips.append(time.perf_counter() - start)
        finally:
            conn.close()
        # A server that answered only on its next 100 ms pass would show about 50 ms or more.
        self.assertLess(statistics.median(trips), 0.020, trips)


class TrackerWithoutFiles(unittest.TestCase):
    """Nothing configured to serve, and no users file: every request gets all access, yet no
    login."""

    @classmethod
    def setUpClass(cls):
        cls.tracker = start_tracker({"vorb_access_log_dir": "logs", "vorb_flush_interval": "1"})
        time.sleep(1.2)  # past the first timed pass, which would read configured static files
        cls.port = cls.tracker.port

    @classmethod
    def tearDownClass(cls):
        stop_tracker(cls.tracker)

    def test_small_answers_are_refused(self):
        cases = [(b"/robots.txt", b"404 Not Found"), (b"/favicon.ico", b"404 Not Found"),
                 (b"/files/a.txt", b"403 Forbidden"), (b"/files/", b"403 Forbidden")]
        for path, status in cases:
            with self.subTest(path=path):
                self.assertEqual(exchange(self.port, get(path)), bare(status))

    def test_credentials_name_nobody_while_there_are_no_users(self):
        cookie = b"Cookie: login=alice; md5=" + escaped(digest(b"alice", b"pw"))
        for i, header in enumerate([basic(b"alice:pw"), cookie]):
            with self.subTest(header=header):
                exchange(self.port, get(b"/nothing?empty=%d" % i, header))
                self.assertEqual(logged_login(self.tracker, b"empty=%d " % i), b"-")
        # The users file comes into being with the first account, not at start.
        self.assertFalse(os.path.exists(os.path.join(self.tracker.dir, "users.vorb")))


# --- users file and credentials ----------------------------------------------------------------

REALM = b"Test Realm"
USERS = {
    b"alice": {b"access": 79, b"created": b"2024 03/05 14:07:09", b"email": b"alice@example.org",
               b"md5": digest(b"alice", b"pw1", REALM)},
    # Names are case-sensitive: another record with another password.
    b"Alice": {b"access": 127, b"created": b"2024 03/06 09:26:53", b"email": b"A@example.org",
               b"md5": digest(b"Alice", b"pw2", REALM)},
    b"bob": {b"access": 0, b"created": b"2024 03/07 00:00:00", b"email": b"",
             b"md5": digest(b"bob", b"", REALM)},
    # An "access" that is no integer never authenticates.
    b"mallory": {b"access": b"79", b"created": b"2024 03/08 12:00:00", b"email": b"m@example.org",
                 b"md5": digest(b"mallory", b"pw3", REALM)},
}


class Credentials(unittest.TestCase):
    """A users file in the tracker's directory, realm "Test Realm"; the access log shows whom each
    request was answered for."""

    @classmethod
    def setUpClass(cls):
        cls.users_file = bencode(USERS)
        cls.tracker = start_tracker({"vorb_realm": REALM.decode(), "vorb_access_log_dir": "logs",
                                     "vorb_flush_interval": "1"},
                                    {"users.vorb": cls.users_file})
        cls.port = cls.tracker.port

    @classmethod
    def tearDownClass(cls):
        stop_tracker(cls.tracker)

    def test_a_file_in_the_users_layout_is_read_and_left_alone(self):
        # The fixture is written as the tracker writes the file: check it against the layout
        # once, byte for byte, so the cases below rest on the real format.
        record = (b"5:alice" b"d" b"6:access" b"i79e" b"7:created" b"19:2024 03/05 14:07:09"
                  b"5:email" b"17:alice@example.org" b"3:md5" b"16:" +
                  digest(b"alice", b"pw1", REALM) + b"e")
        self.assertTrue(self.users_file.startswith(b"d5:Alice"))
        self.assertIn(record, self.users_file)
        # Reading the file at start leaves it as it is.
        with open(os.path.join(self.tracker.dir, "users.vorb"), "rb") as f:
            self.assertEqual(f.read(), self.users_file)

    def test_basic_credentials_and_cookies(self):
        alice_cookie = b"Cookie: login=alice; md5=" + escaped(USERS[b"alice"][b"md5"])
        cases = [
            ([], b"-"),
            ([basic(b"alice:pw1")], b"alice"),
            ([basic(b"alice:wrong")], b"-"),
            ([basic(b"Alice:pw1")], b"-"),
            ([basic(b"Alice:pw2")], b"Alice"),
            ([basic(b"bob:")], b"bob"),  # an empty password still makes a digest
            ([basic(b"mallory:pw3")], b"-"),
            ([basic(b"nobody:pw1")], b"-"),
            ([alice_cookie], b"alice"),
            ([b'Cookie: login=alice; md5="' + escaped(USERS[b"alice"][b"md5"]) + b'"'],
             b"alice"),
            ([b"Cookie: login=alice; md5=" + escaped(digest(b"alice", b"pw1"))], b"-"),
            # Usable Basic credentials win over the cookies, even when they are wrong.
            ([alice_cookie, basic(b"Alice:pw2")], b"Alice"),
            ([alice_cookie, basic(b"Alice:wrong")], b"-"),
            # Anything else leaves the cookies in force.
            ([alice_cookie, b"Authorization: basic " + base64.b64encode(b"Alice:pw2")],
             b"alice"),
            ([alice_cookie, b"Authorization: Basic !!!!"], b"alice"),
            ([alice_cookie, basic(b"no colon")], b"alice"),
            ([alice_cookie, b"Authorization: Digest username=\"Alice\""], b"alice"),
            ([alice_cookie, b"Authorization: Basic"], b"alice"),
        ]
        for i, (headers, login) in enumerate(cases):
            with self.subTest(headers=headers):
                exchange(self.port, get(b"/nothing?case=%d" % i, *headers))
                self.assertEqual(logged_login(self.tracker, b"case=%d " % i), login)


class DamagedUsersFile(unittest.TestCase):
    def test_is_moved_aside_whole_and_nobody_logs_in(self):
        # One byte wrong in the first record. (A file cut short still decodes: what was read
        # stands.)
        damaged = bencode(USERS).replace(b"6:accessi", b"6:access?", 1)
        tracker = start_tracker({"vorb_access_log_dir": "logs", "vorb_flush_interval": "1"},
                                {"users.vorb": damaged})
        try:
            self.assertIn(b"] tracker error - unable to decode users.vorb, moved it to "
                          b"users.vorb.bad; restore it or remove it and restart\n",
                          tracker.output())
            self.assertFalse(os.path.exists(os.path.join(tracker.dir, "users.vorb")))
            with open(os.path.join(tracker.dir, "users.vorb.bad"), "rb") as f:
                self.assertEqual(f.read(), damaged)
            exchange(tracker.port, get(b"/nothing?damaged=1", basic(b"alice:pw1")))
            self.assertEqual(logged_login(tracker, b"damaged=1 "), b"-")
        finally:
            stop_tracker(tracker)


# --- waits and the connection limit ------------------------------------------------------------

class TimeOut(unittest.TestCase):
    """socket_timeout 2: every wait for the client ends after about two seconds."""

    @classmethod
    def setUpClass(cls):
        cls.tracker = start_tracker({"socket_timeout": "2"})
        cls.port = cls.tracker.port

    @classmethod
    def tearDownClass(cls):
        stop_tracker(cls.tracker)

    def test_silent_clients_are_closed_without_a_word(self):
        cases = [
            ("half a request", b"GET /nothing HTTP/1.1\r\nHost:", False),
            ("bare line feeds never end a request", b"GET /nothing HTTP/1.1\nHost: t\n\n", False),
            ("idle after a kept-alive answer", get(b"/nothing", b"Connection: keep-alive"), True),
        ]
        socks = []
        try:
            start = time.monotonic()
            for _, request, _ in cases:
                sock = connect(self.port)
                sock.sendall(request)
                socks.append(sock)
            for (name, _, answered), sock in zip(cases, socks):
                with self.subTest(name):
                    expected = answer(b"404 Not Found", [
                        (b"Connection", b"Keep-Alive"), (b"Content-Length", b"0"),
                        (b"Keep-Alive", b"1")]) if answered else b""
                    self.assertEqual(read_to_close(sock, timeout=6), expected)
                    self.assertGreater(time.monotonic() - start, 1.5)
            self.assertLess(time.monotonic() - start, 4.5)
        finally:
            for sock in socks:
                sock.close()
        self.assertNotIn(b"client error", self.tracker.output())

    def test_a_trickled_request_ends_after_twice_the_limit(self):
        request = get(b"/nothing", b"X-Padding: " + b"p" * 40)
        with connect(self.port) as sock:
            start = time.monotonic()
            closed = False
            for i in range(len(request)):
                # A byte every half second: each wait is well within its limit.
                try:
                    sock.sendall(request[i:i + 1])
                except OSError:
                    closed = True
                    break
                if closed_without_answer(sock, 0.5):
                    closed = True
                    break
            self.assertTrue(closed)
            self.assertGreater(time.monotonic() - start, 3.5)
            self.assertLess(time.monotonic() - start, 5.5)

    def test_each_wait_has_its_own_limit(self):
        request = get(b"/nothing")
        with connect(self.port) as sock:
            # Three pieces 1.2 s apart: longer than the limit in all, shorter for each wait.
            for piece in (request[:10], request[10:20], request[20:]):
                sock.sendall(piece)
                time.sleep(1.2)
            self.assertEqual(read_to_close(sock), bare(b"404 Not Found"))


class ConnectionLimit(unittest.TestCase):
    """vorb_max_conns 4, socket_timeout 30: connections beyond four wait in the backlog."""

    @classmethod
    def setUpClass(cls):
        cls.tracker = start_tracker({"vorb_max_conns": "4", "socket_timeout": "30",
                                     "vorb_file_dir": "files"},
                                    {"files/a.txt": FILES["a.txt"], "files/big.bin": BIG})
        cls.port = cls.tracker.port

    @classmethod
    def tearDownClass(cls):
        stop_tracker(cls.tracker)

    def test_waiting_connections_give_way_to_a_request(self):
        # Four connections that send nothing (or a byte now and then) would otherwise lock every
        # other client out until they time out.
        idle = [connect(self.port) for _ in range(4)]
        try:
            idle[0].sendall(b"GET /nothing HT")
            time.sleep(0.3)  # all four accepted
            start = time.monotonic()
            self.assertEqual(exchange(self.port, get(b"/nothing")), bare(b"404 Not Found"))
            self.assertLess(time.monotonic() - start, 1)
            # One of them gave way, closed without an answer; the others stay.
            closed = [closed_without_answer(sock, 0.3) for sock in idle]
            self.assertEqual(closed.count(True), 1, closed)
        finally:
            for sock in idle:
                sock.close()

    def test_connections_being_answered_hold_the_limit_until_one_ends(self):
        stalled = []
        try:
            for _ in range(4):
                # Asks for 8 MB and reads none of it: the answer is still being sent.
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.connect(("127.0.0.1", self.port))
                sock.sendall(get(b"/files/big.bin"))
                stalled.append(sock)
            time.sleep(0.3)
            with connect(self.port) as waiting:
                waiting.sendall(get(b"/nothing"))
                ready, _, _ = select.select([waiting], [], [], 0.8)
                self.assertEqual(ready, [], "a fifth connection was served over the limit")
                ended = stalled.pop()
                ended.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                ended.close()
                self.assertEqual(read_to_close(waiting, timeout=3), bare(b"404 Not Found"))
        finally:
            for sock in stalled:
                sock.close()

    def test_a_burst_over_the_limit_is_served_without_loss(self):
        clients = 48
        results = [None] * clients
        barrier = threading.Barrier(clients)

        def client(i):
            try:
                barrier.wait(timeout=10)
                with connect(self.port, timeout=20) as sock:
                    sock.sendall(get(b"/files/a.txt?client=%d" % i))
                    results[i] = read_to_close(sock, timeout=20)
            except OSError as error:
                results[i] = repr(error).encode()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        for i, data in enumerate(results):
            with self.subTest(client=i):
                self.assertIsNotNone(data)
                status, _, body = split_answer(data)
                self.assertEqual((status, body), (b"HTTP/1.1 200 OK", FILES["a.txt"]))

    def test_clients_vanishing_mid_answer_leave_no_connection_behind(self):
        # More vanishing clients than the limit: one that stayed counted would lock the next
        # request out until the 30-second time-out.
        for i in range(6):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(10)
            sock.connect(("127.0.0.1", self.port))
            sock.sendall(get(b"/files/big.bin"))
            self.assertTrue(sock.recv(1000))
            if i % 2:  # half of them with a reset, half with an ordinary close
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        start = time.monotonic()
        with connect(self.port) as sock:
            sock.sendall(get(b"/nothing"))
            self.assertEqual(read_to_close(sock, timeout=10), bare(b"404 Not Found"))
        self.assertLess(time.monotonic() - start, 5)
        self.assertIsNone(self.tracker.proc.poll())


if __name__ == "__main__":
    unittest.main()
