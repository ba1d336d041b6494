"""The program spine: configuration write-back, console lines, exit codes, signals, arguments."""
import errno
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest
from unittest import mock

from harness import CONSOLE_LINE, Tracker, database_settings, read_config, write_config

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")


def console_lines(output):
    return [line for line in output.split(b"\n") if line]


class ConfigurationWriteBack(unittest.TestCase):
    def test_empty_file_gets_every_default_in_byte_order(self):
        # With no database settings the start fails, but only after the write-back.
        with Tracker({}, with_database=False) as tracker:
            self.assertEqual(tracker.wait(), 1)
            with open(tracker.config_path, "rb") as f:
                written = f.read()
        with open(os.path.join(DATA, "config", "defaults.cfg"), "rb") as f:
            self.assertEqual(written, f.read())

    def test_migrated_keys_survive_a_start(self):
        settings = {"vorb_display_all": "1", "vorb_block_private_ip": "1",
                    "sorvani_nt_service_name": "Old Name"}
        with Tracker(settings, with_database=False) as tracker:
            tracker.wait()
            entries = read_config(tracker.config_path)
        self.assertEqual(entries["keep_dead"], "1")
        self.assertEqual(entries["kesp_block_private_ip"], "1")
        self.assertNotIn("vorb_block_private_ip", entries)
        self.assertEqual(entries["kesp_service_name"], "Old Name")
        self.assertEqual(entries["sorvani_nt_service_name"], "Old Name")


class Database(unittest.TestCase):
    def test_unreachable_database_exits_1_with_the_client_error(self):
        with Tracker({"mysql_host": "127.0.0.1", "mysql_port": "1"}, with_database=False) as t:
            self.assertEqual(t.wait(), 1)
            lines = console_lines(t.output())
        errors = [line for line in lines if b"] mysql error - " in line]
        self.assertEqual(len(errors), 1, lines)
        self.assertRegex(errors[0], CONSOLE_LINE)
        self.assertNotIn(b"mysql - connected", b"\n".join(lines))

    def test_reachable_database_connects(self):
        with Tracker({}) as tracker:
            self.assertTrue(tracker.wait_for_output(b"mysql - connected\n"))
            # An interrupt before the server exists ends the start at once (exit 1).
            self.assertTrue(tracker.wait_for_output(b"server - start\n"))
            self.assertEqual(tracker.stop(), 0)
            for line in console_lines(tracker.output()):
                self.assertRegex(line, CONSOLE_LINE)


class Listening(unittest.TestCase):
    def test_a_port_in_use_exits_1_with_the_socket_error(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            with Tracker({"port": str(port)}) as tracker:
                self.assertEqual(tracker.wait(), 1)
                output = tracker.output()
        self.assertIn(b"] server error - unable to bind socket (error %d)\n" % errno.EADDRINUSE,
                      output)
        self.assertNotIn(b"server - start", output)
        self.assertNotIn(b"server - exit", output)


class Signals(unittest.TestCase):
    def test_one_interrupt_shuts_down_in_order(self):
        with Tracker({}) as tracker:
            self.assertTrue(tracker.wait_for_output(b"server - start\n"))
            tracker.signal(signal.SIGINT)
            self.assertEqual(tracker.wait(), 0)

    def test_terminate_stops_the_service_form_in_order(self):
        with Tracker({}, args=["-s"]) as tracker:
            self.assertTrue(tracker.wait_for_output(b"server - start\n"))
            tracker.signal(signal.SIGTERM)
            self.assertEqual(tracker.wait(), 0)

    def test_half_sent_request_holds_the_shutdown_until_its_time_out(self):
        with Tracker({"socket_timeout": "2"}) as tracker:
            self.assertTrue(tracker.wait_for_output(b"server - start\n"))
            with socket.create_connection(("127.0.0.1", tracker.port)) as client:
                client.sendall(b"GET /index.html HTTP/1.1\r\n")
                time.sleep(0.2)
                tracker.signal(signal.SIGINT)
                self.assertEqual(tracker.wait(), 0)
            output = tracker.output()
            self.assertIn(b"] server - waiting for 1 clients to disconnect\n", output)
            self.assertTrue(output.endswith(b"] server - exit\n"), output[-200:])

    def test_second_interrupt_during_the_waits_ends_at_once(self):
        with Tracker({}) as tracker:
            self.assertTrue(tracker.wait_for_output(b"server - start\n"))
            with socket.create_connection(("127.0.0.1", tracker.port)) as client:
                client.sendall(b"GET /index.html HTTP/1.1\r\n")
                time.sleep(0.2)
                tracker.signal(signal.SIGINT)
                self.assertTrue(tracker.wait_for_output(b"server - waiting for 1 clients"))
                tracker.signal(signal.SIGINT)
                self.assertEqual(tracker.wait(), 1)


class Arguments(unittest.TestCase):
    """The service commands against a unit directory of the test's own and a stand-in systemctl
    that records its argument vectors and fails with status 1, as systemctl does on a machine
    without systemd running."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="vorb-units-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.calls = os.path.join(self.scratch, "calls.txt")
        self.status = os.path.join(self.scratch, "status.txt")
        systemctl = os.path.join(self.scratch, "systemctl")
        with open(systemctl, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s|' \"$@\" >>'%s'\necho >>'%s'\n"
                    "exit \"$(cat '%s')\"\n" % (self.calls, self.calls, self.status))
        os.chmod(systemctl, 0o755)
        self.fail_with(1)
        environment = mock.patch.dict(os.environ, {"VORB_SYSTEMD_UNIT_DIR": self.scratch,
                                                   "VORB_SYSTEMCTL": systemctl})
        environment.start()
        self.addCleanup(environment.stop)

    def fail_with(self, status):
        with open(self.status, "w") as f:
            f.write(str(status))

    def recorded_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    CASES = [
        (["-u"], b"VORB Service is not installed!\n"),
        (["-START"], b"VORB Service is not installed!\n"),
        (["-stop"], b"VORB Service is not installed!\n"),
        (["-i"], b"VORB Service failed to install (error 1).\n"),
    ]

    def test_service_commands_without_a_service(self):
        for args, expected in self.CASES:
            with self.subTest(args=args), Tracker(None, with_database=False, args=args) as t:
                self.assertEqual(t.wait(), 0)
                # No file yet: the reader warns, the name falls back, the command answers.
                lines = t.output().split(b"\n")
                self.assertRegex(lines[0], CONSOLE_LINE)
                self.assertTrue(lines[0].endswith(
                    b"] config warning - unable to open vorb.cfg for reading"), lines[0])
                self.assertEqual(b"\n".join(lines[1:]), b"Service name KESP Service\n" + expected)
                # The argument path writes the store back without defaults: an empty file.
                with open(t.config_path, "rb") as f:
                    self.assertEqual(f.read(), b"")
        # The failed install left no unit file behind.
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "KESP\\x20Service.service")))
        self.assertEqual(self.recorded_calls(), ["enable|KESP\\x20Service.service|"])

    def test_install_writes_a_unit_that_runs_this_program_in_its_directory(self):
        self.fail_with(0)
        unit = os.path.join(self.scratch, "VORB\\x20Service.service")
        with Tracker({"kesp_service_name": "VORB Service"}, with_database=False,
                     args=["-i"]) as tracker:
            self.assertEqual(tracker.wait(), 0)
            self.assertTrue(tracker.output().startswith(b"Service name VORB Service\n"))
            self.assertIn(b"] service - installed VORB Service as ", tracker.output())
            self.assertTrue(tracker.output().endswith(b"\nVORB Service installed.\n"))
            with open(unit) as f:
                text = f.read()
            directory = os.path.realpath(tracker.dir)
            # The link the program was started by, so that its directory is the tracker's.
            self.assertIn('\nExecStart="%s/vorb" -s\n' % directory, text)
            self.assertIn("\nWorkingDirectory=%s\n" % directory, text)
            self.assertIn("\nType=simple\n", text)
            self.assertIn("\nRestart=on-failure\n", text)

            with Tracker(None, with_database=False, args=["-u"],
                         directory=tracker.dir) as uninstall:
                self.assertEqual(uninstall.wait(), 0)
                self.assertIn(b"VORB Service uninstalled.\n", uninstall.output())
        self.assertFalse(os.path.exists(unit))
        self.assertEqual(self.recorded_calls(), ["enable|VORB\\x20Service.service|",
                                                 "disable|VORB\\x20Service.service|",
                                                 "daemon-reload|"])

    def test_configured_service_name_is_printed(self):
        with Tracker({"kesp_service_name": "Tracker One"}, with_database=False,
                     args=["-u"]) as tracker:
            self.assertEqual(tracker.wait(), 0)
            self.assertTrue(tracker.output().startswith(b"Service name Tracker One\n"))

    def test_service_run_reports_a_failed_start(self):
        with Tracker({"mysql_host": "127.0.0.1", "mysql_port": "1"}, with_database=False,
                     args=["-S"]) as tracker:
            self.assertEqual(tracker.wait(), 1)

    def test_unknown_argument_runs_the_tracker(self):
        with Tracker({}, args=["--whatever"]) as tracker:
            self.assertTrue(tracker.wait_for_output(b"server - start\n"))
            self.assertEqual(tracker.stop(), 0)
            # The argument path reads the file as it is, without defaults: the fallback name.
            self.assertTrue(tracker.output().startswith(b"Service name KESP Service\n"))


if __name__ == "__main__":
    unittest.main()
