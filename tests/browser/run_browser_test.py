"""Runs one browser test (a test_*.js file here) against a real vorb.

  run_browser_test.py --setup DIR          installs playwright-core from the lock file into DIR
  run_browser_test.py DIR SHOTS test_x.js  starts a tracker with the standard fixture, runs the
                                           file in node, stops the tracker

The standard fixture: an allowed directory of five torrents (one multi-file, one whose name
holds markup), the tag categories Movies and Music, a handful of peers announced over HTTP,
no user accounts (so every request has every right), the project's style sheet served from
"/files/". A file test_x.cfg next to test_x.js adds or overrides configuration lines
("key = value"). The node script gets the tracker's URL and the fixture's facts in its
environment (see lib.js) and fails by exiting non-zero; screenshots go under SHOTS/<test name>.

Only Debian's Chromium is used: playwright-core never downloads a browser.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import Tracker  # noqa: E402
from tracker_tools import announce, bencode  # noqa: E402

CHROMIUM = os.environ.get("VORB_CHROMIUM", "/usr/bin/chromium")
STYLE_SHEET = os.path.join(ROOT, "share", "files", "vorb.css")


# (file name, torrent name, files as (path, length), modification time, peers as left values)
TORRENTS = [
    ("alpha.torrent", "Alpha Movie", [("alpha.mkv", 1572864)], 1100000000, [0, 0, 786432]),
    ("beta.torrent", "beta song", [("a/one.mp3", 3000), ("b/two.mp3", 5000)], 1100001000,
     [4000]),
    ("gamma.torrent", "Gamma <b>&\"x", [("g.bin", 2048)], 1100002000, [0]),
    ("delta.torrent", "delta docs", [("d.pdf", 10240)], 1100003000, [0, 5120, 1024]),
    ("epsilon.torrent", "Epsilon Movie", [("e.mkv", 104857600)], 1100004000, [0]),
]


def install_modules(directory):
    """npm ci into directory when its node_modules does not match the lock file."""
    lock = os.path.join(HERE, "package-lock.json")
    os.makedirs(directory, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(directory, name))
    stamp = os.path.join(directory, "node_modules", ".vorb-lock")
    with open(lock, "rb") as f:
        wanted = hashlib.sha256(f.read()).hexdigest()
    if os.path.exists(stamp) and open(stamp).read() == wanted:
        return 0
    env = dict(os.environ, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
    rc = subprocess.call(["npm", "ci", "--no-audit", "--no-fund"], cwd=directory, env=env)
    if rc == 0:
        with open(stamp, "w") as f:
            f.write(wanted)
    return rc


def write_torrents(directory):
    facts = []
    os.makedirs(directory)
    for file_name, name, files, mtime, peers in TORRENTS:
        if len(files) == 1:
            info = {"name": name, "length": files[0][1], "piece length": 16384,
                    "pieces": bytes(20)}
        else:
            info = {"name": name, "piece length": 16384, "pieces": bytes(20),
                    "files": [{"path": path.split("/"), "length": length}
                              for path, length in files]}
        path = os.path.join(directory, file_name)
        with open(path, "wb") as f:
            f.write(bencode({"announce": "http://127.0.0.1/announce", "info": info}))
        os.utime(path, (mtime, mtime))
        info_hash = hashlib.sha1(bencode(info)).digest()
        facts.append({"file": file_name, "name": name, "hash": info_hash.hex(),
                      "size": sum(length for _, length in files), "files": len(files),
                      "peers": peers})
    return facts


def read_extra_config(test_file):
    extra = {}
    cfg = os.path.splitext(test_file)[0] + ".cfg"
    if os.path.exists(cfg):
        with open(cfg, encoding="utf-8") as f:
            for line in f:
                if " = " in line:
                    key, value = line.rstrip("\n").split(" = ", 1)
                    extra[key] = value
    return extra


def run_test(modules, shots, test_file):
    name = os.path.splitext(os.path.basename(test_file))[0]
    shot_dir = os.path.join(shots, name)
    shutil.rmtree(shot_dir, ignore_errors=True)
    os.makedirs(shot_dir)
    if not os.path.exists(CHROMIUM):
        print("no browser at %s: apt-get install chromium (scripts/test does)" % CHROMIUM)
        return 1
    if not os.path.isdir(os.path.join(modules, "node_modules", "playwright-core")):
        print("playwright-core is not installed in %s: run the browser_setup test" % modules)
        return 1

    directory = tempfile.mkdtemp(prefix="vorb-browser-")
    try:
        facts = write_torrents(os.path.join(directory, "torrents"))
        os.makedirs(os.path.join(directory, "files"))
        shutil.copyfile(STYLE_SHEET, os.path.join(directory, "files", "vorb.css"))
        settings = {"allowed_dir": "torrents", "vorb_file_dir": "files",
                    "vorb_style_sheet": "/files/vorb.css", "vorb_tag1": "Movies|",
                    "vorb_tag2": "Music|", "vorb_allow_comments": "1"}
        settings.update(read_extra_config(test_file))
        tracker = Tracker(settings, directory=directory)
        try:
            if not tracker.wait_for_output(b"server - start\n"):
                print(tracker.output().decode("latin-1"))
                return 1
            for n, torrent in enumerate(facts):
                for k, left in enumerate(torrent["peers"]):
                    peer_id = b"-VB0001-%06d%06d" % (n, k)
                    announce(tracker.port, bytes.fromhex(torrent["hash"]), peer_id,
                             port_number=6881 + k, left=left, uploaded=str(1000 * k),
                             downloaded=str(500 * n))
            env = dict(os.environ,
                       NODE_PATH=os.path.join(modules, "node_modules"),
                       VORB_URL="http://127.0.0.1:%d" % tracker.port,
                       VORB_CHROMIUM=CHROMIUM,
                       VORB_SHOTS=shot_dir,
                       VORB_TRACKER_DIR=directory,
                       VORB_FIXTURE=json.dumps({"torrents": facts,
                                                "tags": ["Movies", "Music"]}))
            try:
                rc = subprocess.call(["node", test_file], env=env, timeout=300)
            except subprocess.TimeoutExpired:
                print("%s did not finish in 300 seconds" % test_file)
                rc = 1
            stopped = tracker.stop()
            if stopped != 0:
                print("the tracker exited with %s" % stopped)
                rc = rc or 1
            if rc != 0:
                print(tracker.output().decode("latin-1")[-4000:])
            return rc
        finally:
            tracker.close()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main(argv):
    if len(argv) == 3 and argv[1] == "--setup":
        return install_modules(argv[2])
    if len(argv) == 4:
        return run_test(argv[1], argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
