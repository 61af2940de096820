"""End-to-end tests of the built vemoctl against a temporary store.

usage: e2e.py VEMOCTL HELPER_CHILD [TestClass ...]
Run under the subreaper harness, which reaps services that outlive the vemoctl that started them.
"""
import fcntl
import json
import os
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import kill_if_there, process_state, running, text_of, wait_for  # noqa: E402

VEMOCTL = ""
CHILD = ""
COMPLETION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                          "vemoctl", "vemoctl.bash")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class StoreCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vemoctl-")
        self.store = os.path.join(self.tmp.name, "store")
        self.env = dict(os.environ, VALDORIN_VEMO_MOCK_DIR=self.store, NO_COLOR="1")

    def tearDown(self):
        # Leave no process behind: stop whatever a test left running.
        if os.path.isdir(self.store):
            for name in os.listdir(self.store):
                pid_file = os.path.join(self.store, name, "pid")
                if os.path.exists(pid_file):
                    try:
                        with open(pid_file) as f:
                            os.kill(int(f.read()), signal.SIGKILL)
                    except (ValueError, ProcessLookupError, PermissionError):
                        pass
        self.tmp.cleanup()

    def vemoctl(self, *args, stdin=None):
        return subprocess.run([VEMOCTL, *args], env=self.env, input=stdin, capture_output=True,
                              text=True, timeout=60)

    def ok(self, *args, stdin=None):
        r = self.vemoctl(*args, stdin=stdin)
        self.assertEqual(0, r.returncode, f"{args}: {r.stderr}")
        return r.stdout

    def expect(self, args, code, stdout=None, stderr=None):
        r = self.vemoctl(*args)
        self.assertEqual(code, r.returncode, f"{args}: out={r.stdout!r} err={r.stderr!r}")
        if stdout is not None:
            self.assertEqual(stdout, r.stdout, args)
        if stderr is not None:
            self.assertEqual(stderr, r.stderr, args)
        if code != 0 and args and args[0] not in ("status", "query"):
            self.assertEqual("", r.stdout, f"{args}: nothing on stdout on failure")
        return r

    def path(self, *parts):
        return os.path.join(self.store, *parts)

    def read(self, *parts):
        with open(self.path(*parts), encoding="utf-8", errors="replace") as f:
            return f.read()

    def pid_of(self, name):
        return int(self.read(name, "pid"))


class Registry(StoreCase):
    def test_param_set_stdin_keeps_the_value_off_the_command_line(self):
        self.ok("install", "svc", "/bin/true")
        # (input, stored value, or the message of its refusal); a refused value leaves the
        # one stored before.
        cases = [
            ("API_TOKEN=s3cret\nMODE=-x\n\r\n", "API_TOKEN=s3cret\nMODE=-x", None),
            ("", "", None),
            ("x" * 4095 + "\n", "x" * 4095, None),
            ("y" * 4096, None, "vemoctl: the value on standard input is longer than 4095 bytes\n"),
            ("z" * 4095 + "\n\n" + "z", None,
             "vemoctl: the value on standard input is longer than 4095 bytes\n"),
            ("z" * (2 << 20), None, "vemoctl: the value on standard input is longer than 4095 bytes\n"),
            ("a\0b", None, "vemoctl: the value on standard input holds a NUL byte\n"),
        ]
        kept = None
        for given, stored, refusal in cases:
            r = self.vemoctl("param", "set", "--stdin", "--", "svc", "K", stdin=given)
            if refusal is None:
                self.assertEqual((0, ""), (r.returncode, r.stderr), repr(given[:20]))
                kept = stored
            else:
                self.assertEqual((1, refusal), (r.returncode, r.stderr))
            self.assertEqual(kept + "\n", self.ok("param", "get", "svc", "K"))
        # After NAME and PARAM, --stdin is the value itself, as any word there is.
        self.ok("param", "set", "svc", "K", "--stdin")
        self.assertEqual("--stdin\n", self.ok("param", "get", "svc", "K"))
        for args in (["param", "set", "--stdin", "svc", "K", "v"], ["param", "get", "--stdin", "svc", "K"],
                     ["param", "reset", "--stdin", "svc", "K"]):
            self.assertEqual(2, self.vemoctl(*args, stdin="v").returncode, args)

    def test_commands_and_their_failures(self):
        cases = [
            (["install", "svc", "/bin/sleep", "--args", "30", "--display-name", "Sleeper"], 0, "",
             "vemoctl: svc has no AppStdout: its output goes nowhere once it is started "
             "(install --log DIR, or 'vemoctl param set svc AppStdout FILE', keeps it)\n"),
            (["install", "svc", "/bin/true"], 1, "", "vemoctl: service already exists: svc\n"),
            (["install", "x", "/bin/true", "--start-type", "sometimes"], 2, "", None),
            (["install", "x"], 2, "", None),
            (["frobnicate"], 2, "", "vemoctl: unknown command 'frobnicate'; run 'vemoctl help'\n"),
            (["remove", "svc", "--bogus"], 2, "", None),
            (["param", "set", "svc", "AppThrottle", "250"], 0, "", ""),
            (["param", "get", "svc", "AppThrottle"], 0, "250\n", ""),
            (["param", "get", "svc", "Nope"], 1, "", "vemoctl: parameter not set: Nope\n"),
            (["param", "set", "svc", "bad name", "x"], 1, "", "vemoctl: invalid parameter name\n"),
            (["param", "reset", "svc", "AppThrottle"], 0, "", ""),
            (["param", "get", "svc", "AppThrottle"], 1, "", None),
            (["status", "svc"], 3, "svc  SERVICE_STOPPED\n", ""),
            (["status", "ghost"], 4, "", "vemoctl: service not found: ghost\n"),
            (["query", "svc", "ghost"], 3, None, None),
            (["config", "svc", "--start-type", "auto", "--delayed", "on", "--description", "zzz",
              "--depends", "a,b"], 0, "", ""),
            (["config", "svc"], 2, "", None),
            (["config", "svc", "--account", "bob"], 1, "", "vemoctl: password required for bob\n"),
            (["config", "svc", "--account", "LocalService"], 1, "", None),
            (["config", "svc", "--account", "nt authority\\localservice"], 0, "", ""),
            (["failure", "svc", "--first", "restart", "--second", "reboot", "--reset-seconds", "600"], 0, "", ""),
            (["failure", "svc", "--first", "explode"], 2, "", None),
            (["recovery", "svc", "--json"], 0,
             '{"reset_seconds":600,"first":1,"second":2,"subsequent":0}\n', ""),
            (["recovery", "svc"], 0, "first failure:       restart\nsecond failure:      reboot\n"
             "subsequent failures: none\nreset period:        600 s\n", ""),
            (["remove", "ghost"], 1, "", "vemoctl: service not found: ghost\n"),
            (["version"], 0, "vemoctl 1.8.0 (libvemo 1.8.0)\n", ""),
            (["help", "frobnicate"], 2, "", None),
            ([], 2, "", None),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                self.expect(args, code, out, err)

        self.assertEqual("Sleeper", self.read("svc", "display_name"))
        self.assertEqual("zzz", self.read("svc", "description"))
        self.assertEqual("a\nb", self.read("svc", "dependencies"))
        self.assertEqual("2\n", self.read("svc", "start_type"))

        params = self.ok("params", "svc")
        self.assertIn("Application=/bin/sleep", params.splitlines())
        self.assertIn("AppParameters=30", params.splitlines())

        show = json.loads(self.ok("show", "svc"))
        self.assertEqual(["a", "b"], show["dependencies"])
        self.assertTrue(show["delayed_auto_start"])
        compact = self.ok("show", "svc", "--json")
        # The indented form adds whom control signals; the rest is the library's document.
        self.assertEqual("process only", show.pop("signals"))
        self.assertEqual(show, json.loads(compact))
        self.assertNotIn(" ", compact.replace("nt authority\\\\localservice", ""))

        self.ok("remove", "svc")
        self.assertFalse(os.path.exists(self.path("svc")))

    def test_process_group_mode_is_set_by_install_and_shown(self):
        cases = [  # install flags, AppProcessGroup set afterwards, its stored value, shown as
            ((), None, None, "process only"),
            (("--process-group",), None, "1", "process group"),
            (("--process-group",), "0", "0", "process only"),
            ((), "1", "1", "process group"),
            ((), "yes", "yes", "process only"),
        ]
        for i, (flags, set_to, stored, signals) in enumerate(cases):
            with self.subTest(flags=flags, set_to=set_to):
                name = f"svc{i}"
                self.ok("install", name, "/bin/true", *flags)
                if set_to is not None:
                    self.ok("param", "set", name, "AppProcessGroup", set_to)
                params_file = self.path(name, "params", "AppProcessGroup")
                self.assertEqual(stored, self.read(name, "params", "AppProcessGroup")
                                 if os.path.exists(params_file) else None)
                shown = json.loads(self.ok("show", name))
                self.assertEqual(signals, shown.pop("signals"))
                compact = self.ok("show", name, "--json")
                self.assertNotIn("signals", compact)
                self.assertEqual(shown, json.loads(compact))
        self.assertIn("--process-group", self.ok("help", "install"))
        self.assertIn('"signals"', self.ok("help", "show"))

    def test_help_lists_every_command(self):
        out = self.ok("help")
        for cmd in ["install", "remove", "start", "stop", "restart", "pause", "continue",
                    "reset-failed", "status", "list", "show", "recovery", "wait", "logs", "param",
                    "params", "config", "failure", "run", "version"]:
            self.assertIn(f"  {cmd} ", out)
        self.assertIn("usage: vemoctl start NAME [--wait [MS] | --no-wait]", self.ok("help", "up"))
        self.assertIn("usage: vemoctl stop", self.ok("stop", "--help"))

    def test_store_option_and_aliases(self):
        other = os.path.join(self.tmp.name, "other")
        self.ok("--store", other, "create", "a", "/bin/true")
        self.ok("create", "b", "/bin/true", "--store=" + other)
        self.assertEqual(["a", "b"], sorted(os.listdir(other)))
        self.assertFalse(os.path.exists(self.path("a")))
        self.ok("--store", other, "delete", "a")
        self.assertEqual(["b"], os.listdir(other))

    def test_store_is_not_taken_from_arguments_or_option_values(self):
        other = os.path.join(self.tmp.name, "other")
        self.ok("--store", other, "install", "web", CHILD, "--args", "--sleep 30000")
        # After "--" a word that looks like --store is a service name; the store stays.
        r = self.expect(["start", "--", "--store=" + other, "web"], 2, "", None)
        self.assertIn("too many arguments", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(other, "web", "pid")))
        self.assertEqual("1\n", open(os.path.join(other, "web", "status")).read())
        # The value of an option is that option's, however it begins.
        evil = os.path.join(self.tmp.name, "evil")
        for option, stored_in in [("--args", "app_args"), ("--display-name", "display_name"),
                                  ("--description", "description")]:
            with self.subTest(option=option):
                self.ok("install", "x", "/bin/true", option, "--store=" + evil)
                self.assertFalse(os.path.exists(evil))
                self.assertEqual("--store=" + evil, self.read("x", stored_in))
                self.ok("remove", "x")
        self.ok("--store", other, "config", "web", "--description", "--store", "--start-type",
                "auto")
        self.assertEqual("--store", open(os.path.join(other, "web", "description")).read())
        self.assertEqual("2\n", open(os.path.join(other, "web", "start_type")).read())

    def test_config_that_fails_changes_nothing(self):
        self.ok("install", "svc", "/bin/true", "--display-name", "Before")
        files = ["start_type", "delayed", "display_name", "description", "dependencies", "account"]

        def stored():
            return {f: self.read("svc", f) if os.path.exists(self.path("svc", f)) else None
                    for f in files}

        before = stored()
        settings = ["--start-type", "auto", "--delayed", "on", "--display-name", "After",
                    "--description", "new", "--depends", "a,b"]
        cases = [  # words, exit code, standard error
            (["config", "svc", *settings, "--account", "alice"], 1,
             "vemoctl: password required for alice\n"),
            (["config", "svc", *settings, "--account", "bob", "--password-stdin"], 1,
             "vemoctl: password required for bob\n"),
            (["config", "svc", *settings, "--delayed", "sometimes"], 2, None),
            (["config", "ghost", *settings], 1, "vemoctl: service not found: ghost\n"),
        ]
        for words, code, said in cases:
            with self.subTest(words=words):
                r = self.vemoctl(*words, stdin="")
                self.assertEqual((code, ""), (r.returncode, r.stdout), r.stderr)
                if said is not None:
                    self.assertEqual(said, r.stderr)
                self.assertEqual(before, stored())
        # The account the service has needs no password again, whatever the letter case.
        self.ok("config", "svc", "--account", "carol", "--password-stdin", stdin="pw\n")
        self.ok("config", "svc", *settings, "--account", "CAROL")
        self.assertEqual(("2\n", "After", "CAROL"), (self.read("svc", "start_type"),
                                                     self.read("svc", "display_name"),
                                                     self.read("svc", "account")))

    def test_a_parameter_value_is_taken_as_it_is_and_quotes_are_warned_of(self):
        other = os.path.join(self.tmp.name, "other")
        self.ok("install", "web", "/bin/true", "--log", self.tmp.name)
        warning = ("vemoctl: warning: the arguments are split at blanks, and quotes are passed on "
                   "as they are: the program gets {} (give an argument with blanks whole with "
                   "install --arg, or as a line of AppArgv)\n")
        cases = [  # words after "param set web", the value stored, standard error
            (["AppParameters", "-c file"], "-c file", ""),
            (["AppParameters", "--store=" + other], "--store=" + other, ""),
            (["AppParameters", "--store", other], None, None),  # a third word is one too many
            (["AppParameters", "-h"], "-h", ""),
            (["AppParameters", "--", "--x"], "--x", ""),
            (["AppParameters", "--", "--"], "--", ""),
            (["AppParameters", '-g "daemon off;"'], '-g "daemon off;"',
             warning.format('[-g] ["daemon] [off;"]')),
            (["AppParameters", "a\t'b c'"], "a\t'b c'", warning.format("[a] ['b] [c']")),
            (["AppDirectory", "/srv/'quoted'"], None, ""),
        ]
        for words, value, said in cases:
            with self.subTest(words=words):
                r = self.vemoctl("param", "set", "web", *words)
                if value is None and said is None:
                    self.assertEqual(2, r.returncode, r.stderr)
                    continue
                self.assertEqual((0, ""), (r.returncode, r.stdout), r.stderr)
                self.assertEqual(said, r.stderr)
                if value is not None:
                    self.assertEqual(value, self.read("web", "params", "AppParameters"))
        self.assertFalse(os.path.exists(other))
        r = self.vemoctl("install", "nginx", "/bin/true", "--args", '-g "daemon off;"',
                         "--log", self.tmp.name)
        self.assertEqual((0, warning.format('[-g] ["daemon] [off;"]')), (r.returncode, r.stderr))
        self.assertIn("no quoting", self.ok("help", "install"))
        self.assertIn('also when it begins with "-"', self.ok("help", "param"))

    def test_install_arg_stores_the_argument_vector_and_show_gives_its_arguments(self):
        other = os.path.join(self.tmp.name, "other")

        def args(*words):
            return [w for word in words for w in ("--arg", word)]

        cases = [  # the words after "install NAME /bin/true", exit code, AppArgv, stderr holds
            (args("-g", "daemon off;"), 0, "-g\ndaemon off;", ""),
            (args("--store=" + other, "-h", "--"), 0, f"--store={other}\n-h\n--", ""),
            (args("", "'q' \"x y\"", "a\tb", "cr\r "), 0, "\n'q' \"x y\"\na\tb\ncr\r ", ""),
            (["--arg=inline words"], 0, "inline words", ""),
            (args(*"x" * 62), 0, "\n".join("x" * 62), ""),
            (args("x" * 4095), 0, "x" * 4095, ""),
            (args("a") + ["--args", "b"], 2, None, "--arg and --args do not go together"),
            (args("a\nb"), 2, None, "an --arg cannot hold a line feed"),
            (args("a", ""), 2, None, "the last --arg cannot be empty or end with a carriage"),
            (args("a\r"), 2, None, "the last --arg cannot be empty or end with a carriage"),
            (args(*"x" * 63), 2, None, "at most 62 --arg: a launch takes no more"),
            (args("x" * 4094, "y"), 2, None, "the --arg values take 4096 bytes with their line "
                                             "feeds: a launch takes at most 4095"),
        ]
        for i, (words, code, stored, said) in enumerate(cases):
            with self.subTest(words=words[:6]):
                name = f"svc{i}"
                r = self.vemoctl("install", name, "/bin/true", *words)
                self.assertEqual((code, ""), (r.returncode, r.stdout), r.stderr)
                self.assertIn(said, r.stderr)
                if code != 0:
                    self.assertFalse(os.path.exists(self.path(name)), "nothing is installed")
                    continue
                with open(self.path(name, "params", "AppArgv"), "rb") as f:
                    self.assertEqual(stored.encode(), f.read())
                self.assertEqual("", self.read(name, "params", "AppParameters"))
                # The indented show gives the arguments one by one; --json the library's text.
                shown = json.loads(self.ok("show", name))["parameters"]["AppArgv"]
                self.assertEqual(stored.split("\n"), shown)
                compact = json.loads(self.ok("show", name, "--json"))
                self.assertEqual(stored, compact["parameters"]["AppArgv"])
        self.assertFalse(os.path.exists(other))
        self.assertIn("--arg -g --arg 'daemon off;'", self.ok("help", "install"))

    def test_password_is_never_stored_shown_or_passed_as_an_argument(self):
        self.ok("install", "svc", "/bin/true")
        secret = "Tr0ub4dor&3-unique"
        proc = subprocess.Popen([VEMOCTL, "config", "svc", "--account", "DOMAIN\\bob",
                                 "--password-stdin"], env=self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
            self.assertNotIn(secret.encode(), f.read())
        out, err = proc.communicate(secret + "\n", timeout=30)
        self.assertEqual(0, proc.returncode, err)
        self.assertNotIn(secret, out + err)
        for dirpath, _, files in os.walk(self.store):
            for name in files:
                with open(os.path.join(dirpath, name), "rb") as f:
                    self.assertNotIn(secret.encode(), f.read(), name)
        self.assertEqual("DOMAIN\\bob", self.read("svc", "account"))
        self.assertEqual("1", self.read("svc", "password_set"))
        self.assertEqual("DOMAIN\\bob", json.loads(self.ok("show", "svc"))["service_start_name"])

    def test_password_prompt_on_a_terminal_does_not_echo(self):
        import pty
        self.ok("install", "svc", "/bin/true")
        secret = "pty-secret-42"
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(VEMOCTL, [VEMOCTL, "config", "svc", "--account", "alice"], self.env)
        seen = b""
        while b"Password: " not in seen:
            seen += os.read(fd, 1024)
        os.write(fd, (secret + "\n").encode())
        try:
            while True:
                chunk = os.read(fd, 1024)
                if not chunk:
                    break
                seen += chunk
        except OSError:  # the terminal closes when vemoctl exits
            pass
        _, status = os.waitpid(pid, 0)
        self.assertEqual(0, os.waitstatus_to_exitcode(status), seen)
        self.assertNotIn(secret.encode(), seen)
        self.assertEqual("alice", self.read("svc", "account"))

    def test_list_sorts_and_passes_the_front_buffer(self):
        self.assertEqual("no services\n", self.ok("list"))
        self.ok("install", "zeta", "/bin/true", "--display-name", "Last one")
        self.ok("install", "alpha", "/bin/true", "--start-type", "auto")
        table = self.ok("list").splitlines()
        self.assertEqual(["NAME", "STATUS", "PID", "UPTIME", "START", "DISPLAY", "NAME"],
                         table[0].split())
        self.assertEqual(["alpha", "stopped", "-", "-", "auto", "alpha"], table[1].split())
        self.assertEqual(["zeta", "stopped", "-", "-", "manual", "Last", "one"], table[2].split())
        self.assertTrue(all(len(line) <= 80 for line in table))
        listed = self.ok("list", "--json")
        self.assertTrue(listed.endswith("]\n"))
        self.assertEqual(2, len(json.loads(listed)))

        # Directories made by hand are services with defaults; 600 of them pass 64 KiB.
        for i in range(600):
            os.mkdir(self.path(f"bulk{i:04d}"))
        listed = self.ok("list", "--json")
        self.assertGreater(len(listed), 65536)
        self.assertEqual(602, len(json.loads(listed)))
        self.assertEqual(603, len(self.ok("list").splitlines()))

    def test_configuration_past_the_front_buffer_and_a_missing_status_file(self):
        self.ok("install", "big", "/bin/true", "--display-name", "Big one")
        for i in range(20):
            self.ok("param", "set", "big", f"P{i:02d}", "v" * 4000)
        shown = self.ok("show", "big", "--json")
        self.assertGreater(len(shown), 65536)
        self.assertEqual("Big one", json.loads(shown)["display_name"])
        indented = json.loads(self.ok("show", "big"))
        self.assertEqual("process only", indented.pop("signals"))
        self.assertEqual(json.loads(shown), indented)
        params = [line for line in self.ok("params", "big").splitlines() if line.startswith("P")]
        self.assertEqual(20, len(params))
        # Only the description changes: the current display name comes from the large document.
        self.ok("config", "big", "--description", "kept")
        self.assertEqual("Big one", self.read("big", "display_name"))
        # A status file that cannot be read fails without a message of the library's.
        os.remove(self.path("big", "status"))
        self.expect(["status", "big"], 1, "", "vemoctl: big: status file unreadable\n")


class Limits(StoreCase):
    def test_install_and_param_set_refuse_a_limit_that_does_not_parse_and_keep_what_is_stored(self):
        cases = [  # the option, its value, the parameter, the reason
            ("--limit-nofile", "10:5", "AppLimitNOFILE",
             "is a number, SOFT:HARD (soft not above hard) or infinity, not '10:5'"),
            ("--limit-cpu", "lots", "AppLimitCPU",
             "is a number, SOFT:HARD (soft not above hard) or infinity, not 'lots'"),
            ("--nice", "20", "AppNice", "is a whole number from -20 to 19, not '20'"),
            ("--oom-score-adjust", "-1001", "AppOOMScoreAdjust",
             "is a whole number from -1000 to 1000, not '-1001'"),
            ("--umask", "8", "AppUMask", "is an octal mode from 0 to 0777, not '8'"),
        ]
        for option, value, param, reason in cases:
            with self.subTest(option=option):
                r = self.vemoctl("install", "svc", "/bin/true", option, value)
                self.assertEqual(2, r.returncode, r.stderr)
                self.assertIn(f"vemoctl: {option}: {param} {reason}\n", r.stderr)
                self.assertFalse(os.path.exists(self.path("svc")))
        self.ok("install", "svc", "/bin/true", "--limit-nofile", "512:infinity", "--nice", "-3",
                "--oom-score-adjust", "100", "--umask", "022", "--limit-core", "0")
        shown = json.loads(self.ok("show", "svc", "--json"))["parameters"]
        self.assertEqual({"AppLimitNOFILE": "512:infinity", "AppNice": "-3",
                          "AppOOMScoreAdjust": "100", "AppUMask": "022", "AppLimitCORE": "0"},
                         {k: v for k, v in shown.items() if k in (
                             "AppLimitNOFILE", "AppNice", "AppOOMScoreAdjust", "AppUMask",
                             "AppLimitCORE")})
        for option, value, param, reason in cases:
            with self.subTest(param=param):
                self.expect(["param", "set", "svc", param, value], 1, "",
                            f"vemoctl: {param} {reason}\n")
        self.assertEqual("-3", self.ok("param", "get", "svc", "AppNice").strip())
        # A value that the store holds but does not parse fails the start, launching nothing.
        with open(self.path("svc", "params", "AppNice"), "w") as f:
            f.write("lots")
        self.expect(["start", "svc"], 1, "",
                    "vemoctl: cannot start svc: AppNice is a whole number from -20 to 19, "
                    "not 'lots'\n")
        self.assertFalse(os.path.exists(self.path("svc", "pid")))


class Passwords(StoreCase):
    """The password config --account reads: its limit, and a terminal left as it was found."""

    LIMIT = 4095
    TOO_LONG = "vemoctl: password too long: at most 4095 bytes\n"

    def setUp(self):
        super().setUp()
        self.ok("install", "svc", "/bin/true")

    def assert_nowhere_in_the_store(self, secret):
        for dirpath, _, files in os.walk(self.store):
            for name in files:
                with open(os.path.join(dirpath, name), "rb") as f:
                    self.assertNotIn(secret.encode(), f.read(), name)

    def test_piped_passwords_up_to_the_limit_and_not_past_it(self):
        cases = [  # what is piped, and whether it is taken
            ("p" * 300 + "\n", True),
            ("q" * self.LIMIT + "\n", True),
            ("r" * self.LIMIT + "\r\n", True),
            ("s" * self.LIMIT, True),
            ("t" * (self.LIMIT + 1) + "\n", False),
            ("u" * 100000, False),
        ]
        for i, (piped, taken) in enumerate(cases):
            with self.subTest(piped=len(piped), taken=taken):
                before = os.path.exists(self.path("svc", "account")) and self.read("svc", "account")
                r = self.vemoctl("config", "svc", "--account", f"user{i}", "--password-stdin",
                                 stdin=piped)
                if taken:
                    self.assertEqual((0, "", ""), (r.returncode, r.stdout, r.stderr))
                    self.assertEqual(f"user{i}", self.read("svc", "account"))
                    self.assertEqual("1", self.read("svc", "password_set"))
                else:
                    self.assertEqual((1, "", self.TOO_LONG), (r.returncode, r.stdout, r.stderr))
                    self.assertEqual(before, self.read("svc", "account"))
                self.assert_nowhere_in_the_store(piped[:50])

    def on_a_terminal(self, *args, job=False):
        """vemoctl with a new terminal for its standard streams; the terminal stays open here, so
        its modes can be read after vemoctl has gone. As a job (a process group of its own
        whose parent is here, as a shell starts one) it can be stopped and continued."""
        main, terminal = os.openpty()
        self.addCleanup(os.close, main)
        self.addCleanup(os.close, terminal)
        proc = subprocess.Popen([VEMOCTL, *args], env=self.env, stdin=terminal, stdout=terminal,
                                stderr=terminal, process_group=0 if job else None)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc, main, terminal

    def read_until(self, main, text, timeout=30.0):
        seen = b""
        deadline = time.monotonic() + timeout
        while text not in seen:
            ready, _, _ = select.select([main], [], [], max(0.0, deadline - time.monotonic()))
            self.assertTrue(ready, f"waited for {text!r}, saw {seen!r}")
            seen += os.read(main, 4096)
        return seen

    def drain(self, main):
        seen = b""
        while select.select([main], [], [], 0.2)[0]:
            seen += os.read(main, 4096)
        return seen

    def type_in(self, main, text):
        data = text.encode()
        while data:
            data = data[os.write(main, data):]

    def type_in_and_wait_until_read(self, main, terminal, pid, text):
        """Types text at the prompt and waits until vemoctl has read every byte of it. The
        terminal hands typed bytes to its line discipline later, on a kernel worker: bytes not
        yet read when a signal restores the echo would be echoed then, not at the prompt.
        vemoctl's count of bytes read is in /proc/PID/io, which only root may read while
        vemoctl holds a password (it is no longer dumpable then); anyone else waits until the
        terminal has held nothing unread for a while."""
        def bytes_read():
            with open(f"/proc/{pid}/io") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))

        try:
            before = bytes_read()
        except PermissionError:
            before = None
        self.type_in(main, text)
        if before is not None:
            self.assertTrue(wait_for(lambda: bytes_read() >= before + len(text), timeout=30),
                            "vemoctl reads what was typed")
            return
        quiet_since = time.monotonic()
        deadline = quiet_since + 30
        while time.monotonic() - quiet_since < 0.5:
            self.assertLess(time.monotonic(), deadline, "vemoctl reads what was typed")
            unread = struct.unpack("i", fcntl.ioctl(terminal, termios.FIONREAD, b"\0" * 4))[0]
            if unread:
                quiet_since = time.monotonic()
            time.sleep(0.01)

    @staticmethod
    def echoes(terminal):
        return bool(termios.tcgetattr(terminal)[3] & termios.ECHO)

    def test_a_terminal_never_echoes_the_password_and_is_not_cut(self):
        cases = [  # typed, and whether it is taken; a terminal's own line ends at 4095 bytes
            ("stdin-secret-1", True),
            ("v" * self.LIMIT, True),
            ("w" * (self.LIMIT + 1), False),
            ("x" * 6000, False),
        ]
        for typed, taken in cases:
            with self.subTest(typed=len(typed), taken=taken):
                proc, main, terminal = self.on_a_terminal(
                    "config", "svc", "--account", f"u{len(typed)}", "--password-stdin")
                self.assertTrue(wait_for(lambda: not self.echoes(terminal), timeout=30),
                                "the terminal stops echoing")
                self.read_until(main, b"Password: ")
                self.type_in(main, typed + "\n")
                self.assertEqual(0 if taken else 1, proc.wait(timeout=30))
                seen = self.drain(main)
                self.assertNotIn(typed[:20].encode(), seen)
                said = b"" if taken else self.TOO_LONG.encode().replace(b"\n", b"\r\n")
                self.assertEqual(b"\r\n" + said, seen)
                self.assertTrue(self.echoes(terminal))
                if taken:
                    self.assertEqual(f"u{len(typed)}", self.read("svc", "account"))
        self.assert_nowhere_in_the_store("stdin-secret-1")

    def test_a_signal_at_the_prompt_puts_the_terminal_back(self):
        for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]:
            with self.subTest(signal=sig.name):
                proc, main, terminal = self.on_a_terminal("config", "svc", "--account", "alice")
                self.read_until(main, b"Password: ")
                self.assertFalse(self.echoes(terminal))
                with open(f"/proc/{proc.pid}/limits") as f:
                    core = [line.split()[4] for line in f if line.startswith("Max core file size")]
                self.assertEqual(["0"], core, "no core dump while the password is held")
                self.type_in_and_wait_until_read(main, terminal, proc.pid, "half-typed")
                proc.send_signal(sig)
                self.assertEqual(-sig, proc.wait(timeout=30))
                modes = termios.tcgetattr(terminal)
                self.assertTrue(modes[3] & termios.ECHO)
                self.assertTrue(modes[3] & termios.ICANON)
                self.assertNotIn(b"half-typed", self.drain(main))
                self.assertFalse(os.path.exists(self.path("svc", "account")))


    def test_a_stop_at_the_prompt_echoes_while_stopped_and_is_quiet_again_after(self):
        with open(VEMOCTL, "rb") as f:
            if b"__tsan_init" in f.read():
                # ThreadSanitizer runs a handler later, from its own wrapper, and a stop signal
                # raised there does not stop the process.
                self.skipTest("no job-control stops under ThreadSanitizer")
        proc, main, terminal = self.on_a_terminal("config", "svc", "--account", "alice", job=True)
        self.addCleanup(lambda: proc.poll() is None and os.kill(proc.pid, signal.SIGCONT))
        self.read_until(main, b"Password: ")
        self.assertFalse(self.echoes(terminal))
        self.type_in_and_wait_until_read(main, terminal, proc.pid, "half-")
        os.kill(proc.pid, signal.SIGTSTP)
        self.assertTrue(wait_for(lambda: process_state(proc.pid) == "T"), "vemoctl stops")
        self.assertTrue(self.echoes(terminal), "the terminal echoes while vemoctl is stopped")
        os.kill(proc.pid, signal.SIGCONT)
        self.read_until(main, b"Password: ")
        self.assertFalse(self.echoes(terminal))
        self.type_in(main, "typed\n")
        self.assertEqual(0, proc.wait(timeout=30))
        self.assertTrue(self.echoes(terminal))
        self.assertNotIn(b"typed", self.drain(main))
        self.assertEqual("alice", self.read("svc", "account"))


class Control(StoreCase):
    def install_sleeper(self, name="svc", extra=()):
        self.ok("install", name, CHILD, "--args", " ".join(["--sleep", "30000", *extra]))

    def test_start_status_pause_continue_stop(self):
        self.install_sleeper()
        self.ok("start", "svc")
        pid = self.pid_of("svc")
        self.assertRegex(self.expect(["status", "svc"], 0, None, "").stdout,
                         rf"^svc  SERVICE_RUNNING  pid {pid}, uptime \d+s\n$")
        self.ok("pause", "svc")
        self.assertRegex(self.expect(["status", "svc"], 0, None, "").stdout,
                         rf"^svc  SERVICE_PAUSED  pid {pid}, uptime \d+s\n$")
        self.expect(["pause", "svc"], 1, "", "vemoctl: service is not running\n")
        # A paused service is no running one: start does not pass it for started.
        self.expect(["start", "svc"], 1, "", "vemoctl: service already running\n")
        self.ok("continue", "svc")
        self.expect(["resume", "svc"], 1, "", "vemoctl: service is not paused\n")
        self.ok("wait", "svc", "--for", "running", "--timeout", "1000")
        self.expect(["wait", "svc", "--for", "stopped", "--timeout", "100"], 1, "", None)
        # A paused service is continued right after SIGTERM, so stop ends it at once rather
        # than after the whole grace period.
        self.ok("pause", "svc")
        started = time.monotonic()
        self.ok("stop", "svc")
        self.assertLess(time.monotonic() - started, 8.0)
        self.assertTrue(wait_for(lambda: not alive(pid)))
        self.ok("start", "svc")
        pid = self.pid_of("svc")
        self.ok("restart", "svc")
        self.assertNotEqual(pid, self.pid_of("svc"))
        pid = self.pid_of("svc")
        # Stopped from another process than the one that started it.
        self.ok("stop", "svc")
        self.ok("wait", "svc", "--for", "stopped")
        self.assertTrue(wait_for(lambda: not alive(pid)), "the service's process is gone")
        self.expect(["status", "svc"], 3, "svc  SERVICE_STOPPED\n", "")

    def test_start_of_a_running_service_and_stop_of_a_stopped_one_succeed_with_a_note(self):
        self.install_sleeper()
        self.expect(["stop", "svc"], 0, "", "vemoctl: svc is not running\n")
        self.ok("start", "svc")
        pid = self.pid_of("svc")
        self.expect(["start", "svc"], 0, "", "vemoctl: svc is already running\n")
        self.expect(["up", "svc", "--no-wait"], 0, "", "vemoctl: svc is already running\n")
        self.assertEqual(pid, self.pid_of("svc"))
        self.expect(["stop", "svc"], 0, "", "")
        self.expect(["stop", "svc"], 0, "", "vemoctl: svc is not running\n")
        # restart starts a stopped service, without a word.
        self.expect(["restart", "svc"], 0, "", "")
        self.assertTrue(running(self.pid_of("svc")))
        self.expect(["stop", "ghost"], 1, "", "vemoctl: service not found: ghost\n")
        self.expect(["start", "ghost"], 1, "", "vemoctl: service not found: ghost\n")

    def test_start_waits_by_default_and_fails_a_program_that_ends_at_once(self):
        # Scripts have no terminal: they are told of a program that could not be run all the
        # same, and one that ends at once with 0 is most likely a daemon that forked.
        self.ok("install", "bad", "/nonexistent/program")
        self.ok("install", "once", "/bin/true")
        self.ok("install", "code3", CHILD, "--args", "--exit 3")
        self.ok("install", "code127", CHILD, "--args", "--exit 127")
        self.install_sleeper()
        cannot_run = "vemoctl: cannot run /nonexistent/program: No such file or directory\n"
        cases = [  # words, exit code, what standard error says
            (["start", "bad"], 1, cannot_run),
            (["start", "bad", "--wait"], 1, cannot_run),
            (["start", "--wait", "bad"], 1, cannot_run),
            (["start", "bad", "--wait=2000"], 1, cannot_run),
            (["start", "bad", "--no-wait"], 1, cannot_run),
            (["restart", "bad"], 1, cannot_run),
            (["start", "once"], 1, "exit code 0; if it forked into the background, run it "
                                   "in the foreground"),
            (["restart", "once", "--wait", "2000"], 1, "exit code 0; if it forked"),
            (["start", "code3"], 1, "vemoctl: code3: the program ended at once with exit code 3\n"),
            (["restart", "code127", "--wait", "2000"], 1,
             "vemoctl: code127: the program ended at once with exit code 127\n"),
            (["start", "bad", "--wait", "--no-wait"], 2, "--wait and --no-wait"),
            (["start", "bad", "--wait", "-1"], 2, "unknown option '-1'"),
        ]
        for words, code, said in cases:
            with self.subTest(words=words):
                r = self.expect(words, code, "", None)
                self.assertIn(said, r.stderr)
                if code == 1:
                    self.assertEqual(1, len(r.stderr.splitlines()), "one line")
                for name in ("bad", "once", "code3", "code127"):
                    self.expect(["status", name], 3, f"{name}  SERVICE_STOPPED\n", "")
        # Without the wait nothing is watched; the program that ended is reconciled later.
        self.expect(["start", "once", "--no-wait"], 0, "", "")
        self.assertTrue(wait_for(lambda: self.vemoctl("status", "once").returncode == 3))
        # A program that lives past the wait has started.
        started = time.monotonic()
        self.expect(["start", "svc"], 0, "", "")
        self.assertGreater(time.monotonic() - started, 0.15)
        self.assertTrue(running(self.pid_of("svc")))

    def test_stop_of_a_process_group_service_ends_what_its_program_started(self):
        cases = [((), True), (("--process-group",), False)]  # install flags, child survives
        for flags, survives in cases:
            with self.subTest(flags=flags):
                name = "group" if flags else "alone"
                forked = os.path.join(self.tmp.name, name + ".forked")
                self.ok("install", name, CHILD, "--args",
                        f"--fork-sleep {forked} 30000 --sleep 30000", *flags)
                self.ok("start", name)
                pid = self.pid_of(name)
                self.assertTrue(wait_for(lambda: text_of(forked).endswith("\n")))
                child = int(text_of(forked))
                self.addCleanup(kill_if_there, child)
                self.assertTrue(running(child))
                self.ok("stop", name)
                self.assertTrue(wait_for(lambda: not running(pid)))
                if survives:
                    self.assertTrue(running(child), "only the program was signalled")
                else:
                    self.assertTrue(wait_for(lambda: not running(child)), "the group was")

    def test_a_program_that_cannot_be_run_fails_the_start_at_once_with_the_reason(self):
        plain = os.path.join(self.tmp.name, "plain")
        with open(plain, "w") as f:
            f.write("not a program\n")
        os.chmod(plain, 0o644)
        gone = os.path.join(self.tmp.name, "gone")
        cases = [  # service, program, AppDirectory, what standard error says
            ("missing", "/nonexistent/program", None,
             "vemoctl: cannot run /nonexistent/program: No such file or directory\n"),
            ("plain", plain, None, f"vemoctl: cannot run {plain}: Permission denied\n"),
            ("nodir", "/bin/sleep", gone,
             f"vemoctl: cannot enter directory {gone}: No such file or directory\n"),
        ]
        for name, exe, directory, said in cases:
            if exe == plain and os.access(plain, os.X_OK):
                continue  # a file system that lets root run anything
            self.ok("install", name, exe, "--args", "60")
            if directory is not None:
                self.ok("param", "set", name, "AppDirectory", directory)
            # A watch far longer than the test allows: the failure comes before it.
            for words in (["--direct", "start", name, "--wait", "10000"],
                          ["--direct", "restart", name, "--wait", "10000"],
                          ["up", name, "--no-wait"]):
                with self.subTest(words=words):
                    began = time.monotonic()
                    self.expect(words, 1, "", said)
                    self.assertLess(time.monotonic() - began, 5.0, "failed at once")
                    self.expect(["status", name], 3, f"{name}  SERVICE_STOPPED\n", "")
                    self.assertFalse(os.path.exists(self.path(name, "pid")), "no pid file")

    def test_a_manager_that_cannot_be_reached_is_warned_of_and_passed_by(self):
        # What a vemod leaves at the store's root, held or not: its lock, naming its pid, and its
        # socket. vemoctl reaches vemod only through a held lock and a socket that answers.
        self.install_sleeper()
        warning = ("vemoctl: warning: vemod (pid {}) manages this store but its socket cannot be "
                   "used ({}); acting directly\n")
        cases = [  # lock held, what the socket does, the reason warned of (None: no warning)
            (False, "none", None),
            (False, "deaf", None),  # left behind by a vemod that was killed
            (True, "none", "it is missing"),
            (True, "deaf", "nothing listens on it"),
            (True, "hang-up", "it closed the connection without an answer"),
            (True, "silent", "it did not answer in time"),
        ]
        lock_path, sock_path = self.path(".vemod.lock"), self.path(".vemod.sock")
        for held, sock, reason in cases:
            with self.subTest(held=held, sock=sock):
                with open(lock_path, "w") as lock:
                    lock.write(f"{os.getpid()}\n")
                    lock.flush()
                    if held:
                        fcntl.flock(lock, fcntl.LOCK_EX)
                    server = None
                    if sock != "none":
                        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                        server.bind(sock_path)
                        if sock != "deaf":
                            server.listen(8)
                    peers = []
                    def serve(srv=server, how=sock):
                        while True:
                            try:
                                conn, _ = srv.accept()
                            except OSError:
                                return
                            if how == "hang-up":
                                conn.close()
                            else:
                                peers.append(conn)
                    if sock in ("hang-up", "silent"):
                        threading.Thread(target=serve, daemon=True).start()
                    try:
                        said = "" if reason is None else warning.format(os.getpid(), reason)
                        started = time.monotonic()
                        self.expect(["start", "svc"], 0, "", said)
                        self.assertLess(time.monotonic() - started, 30, "never waits for ever")
                        self.assertTrue(running(self.pid_of("svc")))
                        self.expect(["status", "svc"], 0, None, said)
                    finally:
                        # Stopped whatever the case found, so that the next starts afresh.
                        self.vemoctl("--direct", "stop", "svc")
                        if server is not None:
                            if sock != "deaf":
                                server.shutdown(socket.SHUT_RDWR)  # ends its accept
                            server.close()
                            os.unlink(sock_path)
                        for conn in peers:
                            conn.close()

    def test_logs_and_prune(self):
        log = os.path.join(self.tmp.name, "logs", "out.log")
        self.ok("install", "svc", CHILD, "--args", "--out hello --err oops --sleep 30000")
        self.expect(["logs", "svc"], 1, "", None)
        self.ok("param", "set", "svc", "AppStdout", log)
        self.ok("param", "set", "svc", "AppStderr", log + ".err")
        self.ok("start", "svc")
        self.assertTrue(wait_for(lambda: os.path.exists(log + ".err") and
                                 "oops" in open(log + ".err").read()))
        self.assertEqual("hello\n", self.ok("logs", "svc"))
        self.assertEqual("oops\n", self.ok("logs", "svc", "--stderr"))
        self.ok("stop", "svc")

        stamps = ["20261201-000000", "20261202-000000", "20261203-120000"]
        for s in stamps:
            open(f"{log}-{s}", "w").close()
        open(f"{log}-notastamp", "w").close()
        out = self.ok("logs", "prune", "svc", "--keep", "1")
        self.assertEqual(f"removed {log}-20261202-000000\nremoved {log}-20261201-000000\n", out)
        self.assertEqual(sorted(["out.log", "out.log.err", "out.log-20261203-120000",
                                 "out.log-notastamp"]), sorted(os.listdir(os.path.dirname(log))))
        self.assertEqual("nothing to prune\n", self.ok("logs", "prune", "svc", "--keep", "1"))

    def test_prune_orders_the_rotations_of_one_second_by_their_counter(self):
        logs = os.path.join(self.tmp.name, "logs")
        os.mkdir(logs)
        log = os.path.join(logs, "out.log")
        self.ok("install", "svc", "/bin/true")
        self.ok("param", "set", "svc", "AppStdout", log)
        rotated = ["20261202-000000", "20261203-120000", "20261203-120000.1",
                   "20261203-120000.2", "20261203-120000.10"]
        others = ["20261203-120000.", "20261203-120000.01", "20261203-120000.x",
                  "20261203-120000.1.2", "20261203-120000-1"]
        for s in rotated + others:
            open(f"{log}-{s}", "w").close()
        out = self.ok("logs", "prune", "svc", "--keep", "2")
        self.assertEqual(f"removed {log}-20261203-120000.1\nremoved {log}-20261203-120000\n"
                         f"removed {log}-20261202-000000\n", out)
        self.assertEqual(sorted(f"out.log-{s}" for s in ["20261203-120000.2", "20261203-120000.10",
                                                          *others]),
                         sorted(os.listdir(logs)))

    def test_logs_follow_across_rotation(self):
        log = os.path.join(self.tmp.name, "f.log")
        with open(log, "w") as f:
            f.write("one\n")
        self.ok("install", "svc", "/bin/true")
        self.ok("param", "set", "svc", "AppStdout", log)
        printed = os.path.join(self.tmp.name, "printed")
        with open(printed, "w") as sink:
            follower = subprocess.Popen([VEMOCTL, "logs", "svc", "-f"], env=self.env, stdout=sink)
        try:
            # Each step waits for what the follower has printed, however slow its start.
            self.assertTrue(wait_for(lambda: text_of(printed) == "one\n", timeout=30))
            with open(log, "a") as f:
                f.write("two\n")
            self.assertTrue(wait_for(lambda: text_of(printed) == "one\ntwo\n", timeout=30))
            os.rename(log, log + "-20261222-000000")
            with open(log, "w") as f:
                f.write("three\n")
            self.assertTrue(wait_for(lambda: text_of(printed) == "one\ntwo\nthree\n",
                                     timeout=30), text_of(printed))
            time.sleep(0.6)  # and nothing after it
            self.assertEqual("one\ntwo\nthree\n", text_of(printed))
        finally:
            follower.terminate()
            follower.wait(timeout=10)


class Status(StoreCase):
    """status and list: what runs, since when, and what vemod keeps of its restarts."""

    FACTS = ["pid", "started", "uptime_seconds", "restarts", "failures", "last_exit",
             "core_dumped", "last_failure", "next_restart", "ready", "status_text",
             "start_limit_hit", "failed", "vemod"]

    def install_sleeper(self, name):
        self.ok("install", name, CHILD, "--args", "--sleep 30000")

    def record(self, name, text):
        """Writes the file that vemod keeps for a service, as vemod would."""
        with open(self.path(name, ".vemod-state"), "w") as f:
            f.write(text)

    def status_json(self, *names):
        return json.loads(self.expect(["status", "--json", *names], None, None, "").stdout)

    def expect(self, args, code, stdout=None, stderr=None):
        # code None: any exit code
        if code is not None:
            return super().expect(args, code, stdout, stderr)
        r = self.vemoctl(*args)
        if stderr is not None:
            self.assertEqual(stderr, r.stderr, args)
        return r

    def test_status_of_every_service_with_pid_and_uptime(self):
        self.expect(["status"], 0, "no services\n", "")
        self.assertEqual([], self.status_json())
        self.install_sleeper("web")
        self.ok("install", "db", "/bin/true")
        self.ok("start", "web")
        pid = self.pid_of("web")
        # The uptime runs from when the process was recorded: the pid file's time.
        recorded = time.time() - 3725
        os.utime(self.path("web", "pid"), (recorded, recorded))
        line = f"web  SERVICE_RUNNING  pid {pid}, uptime 1h02m\n"
        self.expect(["status", "web"], 0, line, "")
        # Every service, sorted by name; the first one that is not running decides.
        self.expect(["status"], 3, "db   SERVICE_STOPPED\n" + line, "")
        self.expect(["status", "web", "db"], 3, None, "")
        self.expect(["status", "web", "web"], 0, line + line, "")

        db, web = self.status_json()
        self.assertEqual(("db", 1, "SERVICE_STOPPED"), (db["name"], db["status"], db["status_string"]))
        self.assertEqual({k: None for k in self.FACTS if k != "vemod"} | {"vemod": False},
                         {k: db[k] for k in self.FACTS})
        self.assertEqual(("web", 4, pid, int(recorded), None, None, False),
                         (web["name"], web["status"], web["pid"], web["started"], web["restarts"],
                          web["last_exit"], web["vemod"]))
        self.assertTrue(3720 <= web["uptime_seconds"] < 3725 + 60, web)
        # The same facts for one name; the uptime may have moved on by a second meanwhile.
        (again,) = self.status_json("web")
        self.assertTrue(0 <= again.pop("uptime_seconds") - web.pop("uptime_seconds") <= 60)
        self.assertEqual(web, again)

        table = self.ok("list").splitlines()
        self.assertEqual(["NAME", "STATUS", "PID", "UPTIME", "START", "DISPLAY", "NAME"],
                         table[0].split())
        self.assertEqual(["db", "stopped", "-", "-", "manual", "db"], table[1].split())
        self.assertEqual(["web", "running", str(pid), "1h02m", "manual", "web"], table[2].split())

    def test_list_details_are_the_library_entries_sorted_with_the_facts_added(self):
        for name in ["m", "z", "a", "q"]:
            self.install_sleeper(name)
        self.ok("start", "q")
        plain = json.loads(self.ok("list", "--json"))
        detailed = json.loads(self.ok("list", "--json", "--details"))
        self.assertEqual(["a", "m", "q", "z"], [e["name"] for e in detailed])
        for entry in detailed:
            library = next(e for e in plain if e["name"] == entry["name"])
            self.assertEqual(list(library) + self.FACTS, list(entry))
            self.assertEqual(library, {k: v for k, v in entry.items() if k not in self.FACTS})
        self.assertEqual(self.pid_of("q"), detailed[2]["pid"])
        self.assertNotIn("pid", self.ok("list", "--json"))
        self.expect(["list", "--details"], 2, "", None)

    def test_what_vemod_keeps_is_shown_and_what_is_not_its_kind_is_left_out(self):
        self.ok("install", "svc", "/bin/true")
        later = int(time.time()) + 630
        cases = [  # the record, the details of the status line (a pattern), restarts and last
            # exit in JSON
            ("started 0\nlast_exit 1\nfailures 2\nrestarts 3\nlast_failure 1700000000\n"
             "next_restart 0\n", "restarts 3, last exit 1", 3, "1"),
            ("restarts 1\r\nlast_exit SIGKILL\r\n", "restarts 1, last exit SIGKILL", 1, "SIGKILL"),
            ("last_exit SIGSEGV\ncore_dumped 1\n", r"last exit SIGSEGV \(core dumped\)", None,
             "SIGSEGV"),
            ("restarts 0\nlast_exit none\n", "restarts 0", 0, None),
            ("last_exit unknown\nnew_key 7\n\njunk\n", "last exit unknown", None, "unknown"),
            (f"restarts 2\nnext_restart {later}\n", r"restarts 2, restart in 10m[0-3]\ds", 2, None),
            ("last_exit \x1b[2J\nrestarts -1\nrestarts 99999999999999999999\nrestarts 4x\n"
             "last_exit SIG\x07\nlast_exit 1 2\n", "", None, None),
            ("restarts 5\nrestarts 6\n", "restarts 6", 6, None),
        ]
        for record, details, restarts, last_exit in cases:
            with self.subTest(record=record):
                self.record("svc", record)
                r = self.expect(["status", "svc"], 3, None, "")
                self.assertRegex(r.stdout,
                                 "^svc  SERVICE_STOPPED" + (f"  {details}" if details else "") + "\n$")
                (facts,) = self.status_json("svc")
                self.assertEqual((restarts, last_exit, True),
                                 (facts["restarts"], facts["last_exit"], facts["vemod"]))
                table = self.ok("list").splitlines()
                self.assertEqual(["NAME", "STATUS", "PID", "UPTIME", "RESTARTS", "LAST", "EXIT",
                                  "START", "DISPLAY", "NAME"], table[0].split())
                self.assertEqual(["svc", "stopped", "-", "-", str(restarts) if restarts is not None
                                  else "-", last_exit or "-", "manual", "svc"], table[1].split())
        # A link in the record's place is not followed, and a FIFO does not block.
        elsewhere = os.path.join(self.tmp.name, "elsewhere")
        with open(elsewhere, "w") as f:
            f.write("restarts 9\n")
        os.remove(self.path("svc", ".vemod-state"))
        os.symlink(elsewhere, self.path("svc", ".vemod-state"))
        self.expect(["status", "svc"], 3, "svc  SERVICE_STOPPED\n", "")
        os.remove(self.path("svc", ".vemod-state"))
        os.mkfifo(self.path("svc", ".vemod-state"))
        self.expect(["status", "svc"], 3, "svc  SERVICE_STOPPED\n", "")
        self.assertFalse(self.status_json("svc")[0]["vemod"])

    def test_uptime_is_from_vemods_record_when_that_is_later_than_the_pid_file(self):
        self.install_sleeper("svc")
        self.ok("start", "svc")
        pid = self.pid_of("svc")
        now = time.time()
        os.utime(self.path("svc", "pid"), (now - 7230, now - 7230))
        cases = [  # vemod's started, the uptime shown
            (int(now) - 125, "2m0"),   # vemod runs the program under a process of its own
            (int(now) - 86400, "2h00m"),  # a stale record
            (0, "2h00m"),
        ]
        for started, uptime in cases:
            with self.subTest(started=started):
                self.record("svc", f"started {started}\nrestarts 4\nlast_exit 3\n")
                r = self.expect(["status", "svc"], 0, None, "")
                self.assertTrue(r.stdout.startswith(
                    f"svc  SERVICE_RUNNING  pid {pid}, uptime {uptime}"), r.stdout)
                self.assertTrue(r.stdout.endswith(", restarts 4, last exit 3\n"), r.stdout)
        # A pid file without a time of its own leaves the process's start as the system has it.
        os.remove(self.path("svc", ".vemod-state"))
        os.utime(self.path("svc", "pid"), (0, 0))
        self.assertLess(self.status_json("svc")[0]["uptime_seconds"], time.time() - now + 60)


class Logs(StoreCase):
    """logs: the last lines, the whole file, both files merged, and following without replay."""

    def setUp(self):
        super().setUp()
        self.logs = os.path.join(self.tmp.name, "logs")
        os.mkdir(self.logs)
        self.out = os.path.join(self.logs, "svc.out.log")
        self.err = os.path.join(self.logs, "svc.err.log")
        self.ok("install", "svc", "/bin/true", "--log", self.logs)

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)

    def follow(self, *args):
        """vemoctl logs svc -f ARGS, its output going to a file; returns the process and a
        callable that gives what it printed so far."""
        printed = os.path.join(self.tmp.name, "printed")
        sink = open(printed, "w")
        self.addCleanup(sink.close)
        proc = subprocess.Popen([VEMOCTL, "logs", "svc", "-f", *args], env=self.env, stdout=sink,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        return proc, lambda: text_of(printed)

    def test_the_last_lines_some_or_all(self):
        lines = "".join(f"line {i}\n" for i in range(1, 121))
        self.write(self.out, lines)
        last = lambda n: "".join(f"line {i}\n" for i in range(121 - n, 121))
        cases = [  # words after "logs svc", what is printed
            ([], last(50)),
            (["-n", "3"], last(3)),
            (["-n", "0"], ""),
            (["-n", "500"], lines),
            (["--all"], lines),
            (["--stderr", "-n", "1"], "oops\n"),
        ]
        self.write(self.err, "first\noops\n")
        for words, printed in cases:
            with self.subTest(words=words):
                self.expect(["logs", "svc", *words], 0, printed, "")
        ends = [  # the file, -n, what is printed
            ("a\nb", "1", "b"), ("a\nb\n", "1", "b\n"), ("a\n\n\n", "2", "\n\n"), ("", "5", ""),
            ("one line", "5", "one line"),
        ]
        for text, n, printed in ends:
            with self.subTest(text=text, n=n):
                self.write(self.out, text)
                self.expect(["logs", "svc", "-n", n], 0, printed, "")
        self.write(self.out, "x" * 200000 + "\n" + "y\n" * 70000)
        self.assertEqual("y\n" * 50, self.ok("logs", "svc"))
        for words in (["-n", "2", "--all"], ["--both", "--stderr"], ["-n", "x"]):
            with self.subTest(words=words):
                self.expect(["logs", "svc", *words], 2, "", None)

    def test_a_log_is_read_only_as_a_regular_file(self):
        # Another user's link or FIFO in the log's place: no bytes of the link's target, and no
        # wait for a writer that never comes.
        elsewhere = os.path.join(self.tmp.name, "elsewhere")
        self.write(elsewhere, "not a log\n")
        os.symlink(elsewhere, self.out)
        self.expect(["logs", "svc"], 1, "",
                    f"vemoctl: cannot open {self.out}: Too many levels of symbolic links\n")
        os.remove(self.out)
        os.mkfifo(self.out)
        self.expect(["logs", "svc"], 1, "", f"vemoctl: cannot open {self.out}: not a regular file\n")
        self.write(self.err, "oops\n")
        self.expect(["logs", "svc", "--both"], 0, "oops\n", "")

    def test_both_logs_merged_by_the_time_their_lines_begin_with(self):
        cases = [  # standard output, standard error, words, what is printed
            ("12:00:01 o1\n12:00:03 o2\nmore of o2\n", "12:00:02 e1\n12:00:04 e2\n", [],
             "12:00:01 o1\n12:00:02 e1\n12:00:03 o2\nmore of o2\n12:00:04 e2\n"),
            ("[2026-12-23 10:00:00.5] o1\n[2026-12-23 10:00:01] o2\n",
             "2026-12-23T10:00:00.25Z e1\n2026-12-23T10:00:00.75Z e2\n", [],
             "2026-12-23T10:00:00.25Z e1\n[2026-12-23 10:00:00.5] o1\n"
             "2026-12-23T10:00:00.75Z e2\n[2026-12-23 10:00:01] o2\n"),
            ("o1\no2\n", "e1\ne2\n", [], "o1\no2\ne1\ne2\n"),
            ("12:00:01 o1\n12:00:03 o2\n", "12:00:02 e1\n12:00:04 e2\n", ["-n", "2"],
             "12:00:03 o2\n12:00:04 e2\n"),
            ("12:00:05 o1", "12:00:02 e1", [], "12:00:02 e1\n12:00:05 o1\n"),
        ]
        for out, err, words, printed in cases:
            with self.subTest(out=out, err=err, words=words):
                self.write(self.out, out)
                self.write(self.err, err)
                self.expect(["logs", "svc", "--both", *words], 0, printed, "")
        # One file for both streams, or one stream only: that file as it is.
        self.ok("param", "set", "svc", "AppStderr", self.out)
        self.expect(["logs", "svc", "--both"], 0, "12:00:05 o1", "")
        self.ok("param", "reset", "svc", "AppStdout")
        self.expect(["logs", "svc", "--both"], 0, "12:00:05 o1", "")

    def test_follow_prints_every_line_once_while_the_log_grows_fast(self):
        self.write(self.out, "old 1\nold 2\nold 3\n")
        proc, printed = self.follow("-n", "2")
        self.assertTrue(wait_for(lambda: printed() == "old 2\nold 3\n"), printed())
        # The writer never pauses for a second (four looks of the follower), a line a write,
        # so that the log grows between any two steps of a look.
        written = []
        deadline = time.monotonic() + 1.0
        fd = os.open(self.out, os.O_WRONLY | os.O_APPEND)
        try:
            while time.monotonic() < deadline:
                for _ in range(20):
                    written.append(f"new {len(written):07d}\n")
                    os.write(fd, written[-1].encode())
        finally:
            os.close(fd)
        expected = "old 2\nold 3\n" + "".join(written)
        self.assertTrue(wait_for(lambda: len(printed()) >= len(expected), timeout=30),
                        f"{len(printed())} of {len(expected)} bytes")
        time.sleep(0.6)
        self.assertEqual(None, proc.poll())
        got = printed()
        self.assertEqual(len(expected.splitlines()), len(got.splitlines()), "no line twice")
        self.assertEqual(expected, got)

    def test_follow_of_both_logs_and_across_truncation(self):
        self.write(self.out, "12:00:01 o1\n")
        self.write(self.err, "12:00:02 e1\n")
        proc, printed = self.follow("--both")
        self.assertTrue(wait_for(lambda: printed() == "12:00:01 o1\n12:00:02 e1\n"), printed())
        with open(self.err, "a") as f:
            f.write("12:00:04 e2\n12:00:05 e")
        with open(self.out, "a") as f:
            f.write("12:00:03 o2\n")
        self.assertTrue(wait_for(lambda: printed().endswith("12:00:03 o2\n12:00:04 e2\n")),
                        printed())
        # A line is printed once it is whole.
        time.sleep(0.6)
        self.assertFalse(printed().endswith("e"))
        with open(self.err, "a") as f:
            f.write("3\n")
        self.assertTrue(wait_for(lambda: printed().endswith("12:00:05 e3\n")), printed())
        proc.kill()
        proc.wait()
        # A log cut in place is printed from its start again, once.
        self.write(self.out, "a\nb\nc\nd\n")
        proc, printed = self.follow("-n", "1")
        self.assertTrue(wait_for(lambda: printed() == "d\n"), printed())
        with open(self.out, "w") as f:
            f.write("e\n")
        self.assertTrue(wait_for(lambda: printed() == "d\ne\n"), printed())
        time.sleep(0.6)
        self.assertEqual("d\ne\n", printed())

    def test_install_log_sets_both_logs_and_a_service_without_one_is_told_of(self):
        self.assertEqual(self.out, self.ok("param", "get", "svc", "AppStdout").strip())
        self.assertEqual(self.err, self.ok("param", "get", "svc", "AppStderr").strip())
        # A relative directory is taken from where vemoctl runs, since the service runs in one
        # of its own.
        r = subprocess.run([VEMOCTL, "install", "rel", CHILD, "--args", "--out hi --sleep 30000",
                            "--log", "logs/"], env=self.env, cwd=self.tmp.name,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual((0, "", ""), (r.returncode, r.stdout, r.stderr))
        self.assertEqual(os.path.join(self.logs, "rel.out.log"),
                         self.ok("param", "get", "rel", "AppStdout").strip())
        self.ok("start", "rel")
        self.assertTrue(wait_for(lambda: text_of(os.path.join(self.logs, "rel.out.log")) == "hi\n"))
        self.assertEqual("hi\n", self.ok("logs", "rel"))
        self.ok("stop", "rel")

        note = ("vemoctl: bare has no AppStdout: its output goes nowhere once it is started "
                "(install --log DIR, or 'vemoctl param set bare AppStdout FILE', keeps it)\n")
        self.expect(["install", "bare", "/bin/true"], 0, "", note)
        self.expect(["install", "x", "/bin/true", "--log", ""], 2, "", None)
        self.ok("param", "set", "bare", "AppThrottle", "60000")
        run = subprocess.Popen([VEMOCTL, "run", "bare"], env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        self.assertIn("running bare", run.stderr.readline())
        self.assertEqual("vemoctl: bare has no AppStdout: its output is shown here and kept "
                         "nowhere (install --log DIR, or 'vemoctl param set bare AppStdout FILE', "
                         "keeps it)\n", run.stderr.readline())
        run.send_signal(signal.SIGINT)
        run.communicate(timeout=30)


def programs_with(token):
    """The live processes whose command line holds token; a zombie's is empty, so it has ended."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    if token.encode() in f.read():
                        found.append(int(entry))
            except OSError:  # gone meanwhile
                pass
    return found


class Run(StoreCase):
    def start_run(self, name="svc"):
        proc = subprocess.Popen([VEMOCTL, "run", name], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_for(lambda: os.path.exists(self.path(name, "pid"))))
        self.assertEqual(proc.pid, self.pid_of(name))
        return proc

    def kill_at_the_end(self, token):
        """Whatever a failed test leaves running with token in its command line is killed."""
        def kill():
            for pid in programs_with(token):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.addCleanup(kill)

    def assert_run_ends(self, proc, what, timeout=30):
        """Waits for vemoctl to end; one that does not is killed and the test fails."""
        try:
            proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            self.fail(f"vemoctl run still running {timeout} s after {what}")

    def child_pid(self, record):
        self.assertTrue(wait_for(lambda: os.path.exists(record) and "pid=" in open(record).read()))
        for line in open(record).read().splitlines():
            if line.startswith("pid="):
                return int(line[4:])
        self.fail("no pid recorded")

    def test_start_and_run_as_root_run_the_program_as_its_account_within_its_limits(self):
        if os.geteuid() != 0:
            self.skipTest("running a program as its account needs root")
        import pwd
        nobody = pwd.getpwnam("nobody")
        # A directory the account may write its record in.
        os.chmod(self.tmp.name, 0o711)
        drop = os.path.join(self.tmp.name, "drop")
        os.mkdir(drop)
        os.chmod(drop, 0o777)
        record = os.path.join(drop, "rec")
        self.ok("install", "svc", CHILD, "--arg", "--record", "--arg", record, "--arg", "--sleep",
                "--arg", "30000", "--account", "NT AUTHORITY\\LocalService",
                "--limit-nofile", "100:200", "--umask", "027", "--nice", "3")

        def seen(pid):
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.split(":", 1) for line in f.read().splitlines())
            with open(f"/proc/{pid}/limits") as f:
                nofile = [line.split()[3:5] for line in f if line.startswith("Max open files")]
            with open(f"/proc/{pid}/stat") as f:
                nice = f.read().rpartition(")")[2].split()[16]
            return (status["Uid"].split()[0], status["Umask"].strip(), nofile[0], nice)

        want = (str(nobody.pw_uid), "0027", ["100", "200"], "3")
        self.ok("start", "svc")
        self.assertEqual(want, seen(self.child_pid(record)))
        self.ok("stop", "svc")
        os.unlink(record)
        proc = self.start_run("svc")
        self.assertEqual(want, seen(self.child_pid(record)))
        self.assertEqual("0", seen(proc.pid)[0])  # the supervisor itself stays root
        proc.send_signal(signal.SIGINT)
        self.assert_run_ends(proc, "SIGINT")
        self.assertEqual(0, proc.returncode)

    def test_an_argument_with_blanks_reaches_the_program_whole_by_start_and_by_run(self):
        record = os.path.join(self.tmp.name, "rec")
        self.ok("install", "web", CHILD, "--arg", "--record", "--arg", record, "--arg", "-g",
                "--arg", "daemon off;", "--arg", "", "--arg", "--sleep", "--arg", "30000")
        want = [CHILD, "--record", record, "-g", "daemon off;", "", "--sleep", "30000"]

        def recorded():
            return [line[4:] for line in text_of(record).splitlines() if line.startswith("arg=")]

        self.ok("start", "web")
        self.assertTrue(wait_for(lambda: "pid=" in text_of(record)))
        self.assertEqual(want, recorded())
        self.ok("stop", "web")
        os.unlink(record)
        # The supervisor launches it from the same parameter.
        proc = self.start_run("web")
        self.child_pid(record)
        self.assertEqual(want, recorded())
        proc.send_signal(signal.SIGINT)
        self.assert_run_ends(proc, "SIGINT")
        self.assertEqual(0, proc.returncode)
        # One argument too many fails the start, and the program is not launched.
        self.ok("param", "set", "web", "AppArgv", "\n".join(["--record", record] + ["x"] * 61))
        os.unlink(record)
        self.expect(["start", "web"], 1, "",
                    "vemoctl: AppArgv holds 63 arguments, more than the 62 a launch takes\n")
        self.expect(["run", "web"], 1, "", None)
        self.expect(["status", "web"], 3, "web  SERVICE_STOPPED\n", "")
        self.assertFalse(os.path.exists(record))

    def test_run_ends_on_sigint_and_its_child_is_gone(self):
        record = os.path.join(self.tmp.name, "rec")
        self.ok("install", "svc", CHILD, "--args", f"--record {record} --sleep 30000")
        proc = self.start_run()
        child = self.child_pid(record)
        # The recorded process is vemoctl's own.
        r = self.expect(["status", "svc"], 0, None, "")
        self.assertRegex(r.stdout, rf"^svc  SERVICE_RUNNING  pid {proc.pid}, uptime \d+s\n$")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(0, proc.returncode, err)
        self.assertIn("stopping svc", err)
        self.assertFalse(alive(child))
        self.expect(["status", "svc"], 3, "svc  SERVICE_STOPPED\n", "")
        self.assertFalse(os.path.exists(self.path("svc", "pid")))

    def test_stop_from_another_process_stops_the_run_and_its_child(self):
        record = os.path.join(self.tmp.name, "rec")
        # The child ignores SIGTERM: the run needs its whole grace period, which stop allows.
        self.ok("install", "svc", CHILD, "--args", f"--ignore-term --record {record} --sleep 30000")
        proc = self.start_run()
        child = self.child_pid(record)
        self.ok("stop", "svc")
        proc.communicate(timeout=30)
        self.assertEqual(0, proc.returncode)
        self.assertFalse(alive(child))
        self.expect(["status", "svc"], 3, "svc  SERVICE_STOPPED\n", "")

    def signal_run(self, sig, when, record):
        """Starts vemoctl run, sends it sig at when (a callable that returns once it is time),
        and checks that vemoctl ends and leaves nothing of the service running nor recorded."""
        if os.path.exists(record):
            os.remove(record)
        proc = subprocess.Popen([VEMOCTL, "run", "svc"], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            when()
            proc.send_signal(sig)
            self.assert_run_ends(proc, f"{sig.name}")
            self.assertIn(proc.returncode, (0, -sig))
            self.assertEqual([], programs_with(record))
            self.assertFalse(os.path.exists(self.path("svc", "pid")))
        finally:
            self.clean_up_after(proc, record)

    def clean_up_after(self, proc, record):
        """What a failed round leaves behind is ended, so the next round starts clean."""
        proc.kill()
        proc.wait()
        for pid in programs_with(record):
            os.kill(pid, signal.SIGKILL)
        if os.path.exists(self.path("svc", "pid")):
            os.remove(self.path("svc", "pid"))

    def test_a_stop_signal_at_any_moment_ends_the_run_and_its_program(self):
        # A signal in vemoctl's first milliseconds may come before the run has begun, and one
        # before vemoctl takes its signals ends it as it would any program; either way nothing
        # of the service may be left running, nor shown as running.
        record = os.path.join(self.tmp.name, "rec")
        self.kill_at_the_end(record)
        self.ok("install", "svc", CHILD, "--args", f"--record {record} --sleep 30000")
        moments = [*(ms / 1000 for ms in range(6)), "once its program runs"]
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            for round_ in range(4):
                for moment in moments:
                    with self.subTest(signal=sig.name, round=round_, moment=moment):
                        if moment == "once its program runs":
                            self.signal_run(sig, lambda: self.assertTrue(
                                wait_for(lambda: os.path.exists(record))), record)
                        else:
                            self.signal_run(sig, lambda: time.sleep(moment), record)

    def test_a_stop_signal_before_the_run_begins_ends_it_once_it_has(self):
        # While another controller holds the service's lock, the run waits for it before it
        # begins; a stop asked for meanwhile still ends the run, before or after its launch.
        record = os.path.join(self.tmp.name, "rec")
        self.kill_at_the_end(record)
        self.ok("install", "svc", CHILD, "--args", f"--record {record} --sleep 30000")
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                lock = open(self.path("svc", ".lock"), "a")
                fcntl.flock(lock, fcntl.LOCK_EX)

                def let_it_wait_for_the_lock():
                    time.sleep(0.5)
                    threading.Timer(0.5, lock.close).start()

                self.signal_run(sig, let_it_wait_for_the_lock, record)

    def test_a_stop_signal_ends_the_run_when_its_messages_have_nowhere_to_go(self):
        # A hangup may take the pipe that vemoctl's messages go to (a pager, a tee) along with
        # the terminal: its "stopping" message must not end it by SIGPIPE.
        record = os.path.join(self.tmp.name, "rec")
        self.kill_at_the_end(record)
        self.ok("install", "svc", CHILD, "--args", f"--record {record} --sleep 30000")
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                if os.path.exists(record):
                    os.remove(record)
                proc = self.start_run()
                try:
                    child = self.child_pid(record)
                    self.assertIn("running svc", proc.stderr.readline())
                    proc.stderr.close()
                    proc.send_signal(sig)
                    self.assertEqual(0, proc.wait(timeout=30))
                    self.assertFalse(alive(child))
                    self.expect(["status", "svc"], 3, "svc  SERVICE_STOPPED\n", "")
                finally:
                    self.clean_up_after(proc, record)

    def test_a_run_without_its_signal_thread_fails_in_one_line_and_starts_nothing(self):
        record = os.path.join(self.tmp.name, "rec")
        self.kill_at_the_end(record)
        self.ok("install", "svc", CHILD, "--args", f"--record {record} --sleep 30000")
        env = dict(self.env, LD_PRELOAD=os.environ["VEMO_TEST_FAIL_THREAD"],
                   ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0")
        r = subprocess.run([VEMOCTL, "run", "svc"], env=env, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual((1, "", "vemoctl: cannot start the signal thread: Resource temporarily "
                          "unavailable\n"), (r.returncode, r.stdout, r.stderr))
        time.sleep(0.3)
        self.assertFalse(os.path.exists(record), "the program never ran")
        self.assertFalse(os.path.exists(self.path("svc", "pid")))
        self.expect(["status", "svc"], 3, "svc  SERVICE_STOPPED\n", "")

    def test_a_run_under_a_tight_address_space_limit(self):
        # The thread that takes the stop signals has a small stack of its own: one of the
        # default 8 MiB could not be had under this limit, and the run would not even begin.
        with open(VEMOCTL, "rb") as f:
            binary = f.read()
        if b"__asan_init" in binary or b"__tsan_init" in binary:
            self.skipTest("the sanitizers' shadow memory needs more address space")
        self.ok("install", "svc", "/bin/sleep", "--args", "30", "--log", self.tmp.name)

        def limit():
            resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, 8 << 20))
            resource.setrlimit(resource.RLIMIT_AS, (8 << 20, 8 << 20))

        proc = subprocess.Popen([VEMOCTL, "run", "svc"], env=self.env, preexec_fn=limit,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertTrue(wait_for(lambda: os.path.exists(self.path("svc", ".program-pid")) or
                                 proc.poll() is not None))
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(0, proc.returncode, err)
        self.assertIn("svc stopped", err)

    def test_repeated_ctrl_c_waits_for_a_program_that_ignores_sigterm(self):
        record = os.path.join(self.tmp.name, "rec")
        self.kill_at_the_end(record)
        self.ok("install", "svc", CHILD, "--args", f"--ignore-term --record {record} --sleep 30000")
        proc = self.start_run()
        child = self.child_pid(record)
        started = time.monotonic()
        for _ in range(3):
            proc.send_signal(signal.SIGINT)
            time.sleep(0.2)
        self.assert_run_ends(proc, "three SIGINTs")
        # The supervisor kills the program once its 5 s grace is over, and only then does
        # vemoctl end.
        self.assertEqual(0, proc.returncode)
        self.assertFalse(alive(child))
        self.assertGreater(time.monotonic() - started, 4.0)
        self.expect(["status", "svc"], 3, "svc  SERVICE_STOPPED\n", "")


class Shown(StoreCase):
    """Text from the store reaches people escaped, and programs byte for byte."""

    NAME = "evil\x1b[31mred\nforged  stopped  auto  x"
    NAME_SHOWN = "evil\\x1b[31mred\\nforged  stopped  auto  x"
    DISPLAY = "Disp\x1b]0;title\x07\x7f\u009b \u00e9\u202egnp.exe\u2028"
    # A bidi override (U+202E) and a line separator (U+2028) are no more shown raw than a C1.
    VALUE = b"v\x1b[2J\nw\tx\\y\rz\xc2\x9b\xc3\xa9\xe2\x80\xaeab\xe2\x80\xa8"
    VALUE_SHOWN = (b"v\\x1b[2J\\nw\\tx\\\\y\\rz\\xc2\\x9b\xc3\xa9\\xe2\\x80\\xaeab"
                   b"\\xe2\\x80\\xa8")
    NOT_UTF8 = b"bad\xff\x9bbyte"  # reports refuse it, but a parameter can hold it

    def raw(self, *args):
        """vemoctl's exit code, standard output and standard error, as bytes."""
        r = subprocess.run([VEMOCTL, *args], env=self.env, capture_output=True, timeout=60)
        return r.returncode, r.stdout, r.stderr

    def output_on_a_terminal(self, *args):
        """vemoctl's standard output when it is a terminal."""
        main, sub = os.openpty()
        proc = subprocess.Popen([VEMOCTL, *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=sub, stderr=subprocess.DEVNULL)
        os.close(sub)
        out = b""
        try:
            while chunk := os.read(main, 4096):
                out += chunk
        except OSError:  # the terminal closes when vemoctl exits
            pass
        os.close(main)
        self.assertEqual(0, proc.wait(timeout=30))
        return out

    def setUp(self):
        super().setUp()
        self.ok("install", self.NAME, "/bin/true", "--display-name", self.DISPLAY)
        self.ok("install", "a\\b", "/bin/true")
        self.assertEqual(0, self.raw("param", "set", "a\\b", "P", self.VALUE)[0])

    def test_people_are_shown_control_characters_escaped(self):
        cases = [
            (["list"], 0,
             b"NAME                      STATUS      PID  UPTIME  START     DISPLAY NAME\n"
             b"a\\\\b                      stopped     -    -       manual    a\\\\b\n"
             b"evil\\x1b[31mred\\nforg...  stopped     -    -       manual    "
             b"Disp\\x1b]0;title...\n",
             b""),
            (["status", self.NAME, "a\\b"], 3,
             self.NAME_SHOWN.encode() + b"  SERVICE_STOPPED\n" +
             b"a\\\\b".ljust(len(self.NAME_SHOWN)) + b"  SERVICE_STOPPED\n", b""),
            (["status", "gh\x1b[2Jost"], 4, b"",
             b"vemoctl: service not found: gh\\x1b[2Jost\n"),
            (["remove", "gh\nost"], 1, b"", b"vemoctl: service not found: gh\\nost\n"),
            (["fr\x1bob"], 2, b"", b"vemoctl: unknown command 'fr\\x1bob'; run 'vemoctl help'\n"),
            (["list", "--b\x1bd"], 2, b"",
             b"vemoctl: unknown option '--b\\x1bd'\nRun 'vemoctl help list' for its usage.\n"),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual((code, out, err), self.raw(*args))
        code, out, _ = self.raw("params", "a\\b")
        self.assertEqual(0, code)
        self.assertIn(b"P=" + self.VALUE_SHOWN + b"\n", out)
        self.assertEqual(self.VALUE_SHOWN + b"\r\n",
                         self.output_on_a_terminal("param", "get", "a\\b", "P"))
        # The indented configuration is still JSON, and of the same text.
        code, out, _ = self.raw("show", self.NAME)
        self.assertEqual(0, code)
        self.assertEqual([], [c for c in out if (c < 0x20 and c != 0x0a) or c == 0x7f])
        for invisible in ("\u009b", "\u202e", "\u2028"):
            self.assertNotIn(invisible, out.decode())
        shown = json.loads(out)
        self.assertEqual((self.NAME, self.DISPLAY), (shown["name"], shown["display_name"]))

    def test_a_value_that_is_not_utf8(self):
        self.assertEqual(0, self.raw("param", "set", "a\\b", "Q", self.NOT_UTF8)[0])
        self.assertEqual((0, self.NOT_UTF8 + b"\n", b""), self.raw("param", "get", "a\\b", "Q"))
        self.assertEqual(b"bad\\xff\\x9bbyte\r\n", self.output_on_a_terminal("param", "get", "a\\b", "Q"))

    def test_programs_are_given_the_bytes(self):
        self.assertEqual((0, self.VALUE + b"\n", b""), self.raw("param", "get", "a\\b", "P"))
        code, out, _ = self.raw("list", "--json")
        self.assertEqual(0, code)
        listed = {s["name"]: s["display_name"] for s in json.loads(out)}
        self.assertEqual({self.NAME: self.DISPLAY, "a\\b": "a\\b"}, listed)
        self.assertNotIn(b"\\\\x1b", out)
        code, out, _ = self.raw("show", self.NAME, "--json")
        self.assertEqual(0, code)
        self.assertEqual(self.DISPLAY, json.loads(out)["display_name"])
        self.assertIn("\u009b".encode(), out)
        self.assertIn(b"\x7f", out)


class Stores(StoreCase):
    """Which store a call uses, and the warning for a store that others can read."""

    WARNING = re.compile(r"vemoctl: warning: store (.+) can be read by other users, and its files "
                         r"may hold secrets; to fix: chmod 700 (.+)\n")

    def test_a_store_that_others_can_read_is_warned_of_once_on_standard_error(self):
        self.ok("install", "svc", "/bin/true", "--log", self.tmp.name)
        commands = [("list", "--json"), ("status", "svc", "--json"), ("params", "svc"),
                    ("param", "get", "svc", "AppThrottle")]
        private = {args: self.vemoctl(*args) for args in commands}
        warning = ("vemoctl: warning: store {0} can be read by other users, and its files may "
                   "hold secrets; to fix: chmod 700 {0}\n").format(self.store)
        for mode, warned in [(0o755, True), (0o750, True), (0o711, True), (0o704, True),
                             (0o701, True), (0o700, False)]:
            os.chmod(self.store, mode)
            for args in commands:
                with self.subTest(mode=oct(mode), args=args):
                    r = self.vemoctl(*args)
                    # Standard output stays what it is for a private store, byte for byte.
                    self.assertEqual((private[args].returncode, private[args].stdout),
                                     (r.returncode, r.stdout))
                    self.assertEqual(warning if warned else "", r.stderr)
        os.chmod(self.store, 0o755)
        self.assertEqual("", self.vemoctl("version").stderr)  # opens no store

    def test_the_warning_gives_a_command_that_the_shell_reads_back(self):
        cases = [  # the store's name in the scratch folder, how the warning writes its path
            ("plain", "{}"),
            ("my store", "'{}'"),
            ("it's", "'{}'"),  # with the quote written '\''
            ("a\nb\tc", "$'{}'"),
            ("a\u202eb", "$'{}'"),
            ("-dash", "{}"),  # relative: ./-dash
        ]
        for name, form in cases:
            with self.subTest(name=name):
                relative = name.startswith("-")
                store = name if relative else os.path.join(self.tmp.name, name)
                os.mkdir(os.path.join(self.tmp.name, name), 0o755)
                os.chmod(os.path.join(self.tmp.name, name), 0o755)
                run = dict(cwd=self.tmp.name, env=self.env, capture_output=True, text=True,
                           timeout=60)
                r = subprocess.run([VEMOCTL, "--store", store, "list"], **run)
                self.assertEqual((0, "no services\n"), (r.returncode, r.stdout), r.stderr)
                said = self.WARNING.fullmatch(r.stderr)
                self.assertIsNotNone(said, r.stderr)  # one line: nothing raw in it
                self.assertEqual(said.group(1), said.group(2))
                word = said.group(1)
                if form == "{}":
                    self.assertEqual("./" + name if relative else store, word)
                else:
                    self.assertTrue(word.startswith(form[:-3]) and word.endswith("'"), word)
                # The fix, pasted into a shell, is the fix.
                fixed = subprocess.run(["bash", "-c", r.stderr.split("to fix: ")[1]], **run)
                self.assertEqual(0, fixed.returncode, fixed.stderr)
                mode = os.stat(os.path.join(self.tmp.name, name)).st_mode & 0o777
                self.assertEqual(0o700, mode)
                r = subprocess.run([VEMOCTL, "--store", store, "list"], **run)
                self.assertEqual((0, ""), (r.returncode, r.stderr))

    PRIVATE_MOUNTS = ("mount -t tmpfs -o mode=755 tmpfs /var/lib && "
                      "mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 77\n")

    def in_private_namespace(self, script, *args, env=None):
        """A shell script run as root in a mount namespace of its own, with fresh file systems on
        /var/lib and /tmp: the machine's system store and default store are neither seen nor
        changed."""
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               self.PRIVATE_MOUNTS + script, "sh", *args], env=env,
                              capture_output=True, text=True, timeout=120)

    def require_private_namespace(self):
        if os.geteuid() != 0:
            self.skipTest("the system store is root's")
        if shutil.which("unshare") is None or shutil.which("setpriv") is None:
            self.skipTest("unshare or setpriv is not installed")
        probe = self.in_private_namespace("true")
        if probe.returncode != 0:
            self.skipTest(f"no mount namespace with a tmpfs of its own here: {probe.stderr}")

    def test_the_store_of_a_call_as_root_and_as_another_user(self):
        # Runs vemoctl ARGS (as nobody for "user"), then names each candidate store that holds
        # the service "a" now.
        script = """
            [ "$1" = there ] && mkdir -m 700 /var/lib/vemo
            [ "$2" = user ] && as="setpriv --reuid=65534 --regid=65534 --clear-groups" || as=""
            shift 2
            $as "$@" >/dev/null 2>/var/lib/err
            echo "exit $?"
            for d in /var/lib/vemo /tmp/valdorin_vemo_mock /tmp/mine /tmp/other; do
              [ -e "$d/a" ] && echo "$d"
            done
            cat /var/lib/err >&2
        """
        self.require_private_namespace()
        system, default, mine, other = ("/var/lib/vemo", "/tmp/valdorin_vemo_mock", "/tmp/mine",
                                        "/tmp/other")
        install = ["install", "a", "/bin/true"]
        cases = [  # /var/lib/vemo, who, VALDORIN_VEMO_MOCK_DIR, words, exit code, stores with a
            ("there", "root", None, install, 0, [system]),
            ("missing", "root", None, install, 0, [default]),
            ("there", "root", mine, install, 0, [mine]),
            ("there", "root", "", install, 0, [system]),
            ("there", "root", None, ["--store", other, *install], 0, [other]),
            ("there", "root", mine, ["-S", *install], 0, [system]),
            ("missing", "root", None, [*install, "--system"], 0, [system]),
            ("there", "user", None, install, 0, [default]),
            ("there", "user", None, ["-S", *install], 1, []),
            ("there", "root", None, ["-S", "--store", other, *install], 2, []),
            ("there", "root", None, [*install, "--store=" + other, "--system"], 2, []),
            ("there", "root", mine, [*install, "--display-name", "-S"], 0, [mine]),
            ("there", "root", mine, ["install", "--", "a", "-S"], 0, [mine]),
        ]
        for there, who, variable, words, code, holders in cases:
            with self.subTest(there=there, who=who, variable=variable, words=words):
                env = {k: v for k, v in os.environ.items() if k != "VALDORIN_VEMO_MOCK_DIR"}
                if variable is not None:
                    env["VALDORIN_VEMO_MOCK_DIR"] = variable
                r = self.in_private_namespace(script, there, who, VEMOCTL, *words, env=env)
                self.assertEqual([f"exit {code}", *holders], r.stdout.splitlines(), r.stderr)
                if code == 2:
                    self.assertIn("-S (--system) and --store cannot be used together", r.stderr)


class Completion(StoreCase):
    """The bash completion, called as bash calls it, in a shell whose home is a scratch folder."""

    HOSTILE = ["$(cd;id>PWNED)", "`cd;touch PWNED2`", "x;touch PWNED3"]

    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.tmp.name, "home")
        os.mkdir(self.home)
        self.ok("install", "web", "/bin/true")

    def complete(self, *words, env=None, system_store=None):
        """The words the completion offers for the last of words, each as the shell reads it;
        system_store, when given, stands in for /var/lib/vemo."""
        script = ('source "$1"; shift; '
                  '[[ -z ${TEST_SYSTEM_STORE-} ]] || _vemoctl_system_store=$TEST_SYSTEM_STORE; '
                  'COMP_WORDS=(vemoctl "$@"); COMP_CWORD=$#; _vemoctl; '
                  '((${#COMPREPLY[@]} == 0)) || printf "%s\\0" "${COMPREPLY[@]}"')
        env = dict(self.env if env is None else env, HOME=self.home)
        if system_store is not None:
            env["TEST_SYSTEM_STORE"] = system_store
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", COMPLETION,
                            *words], cwd=self.home, env=env, capture_output=True, timeout=30)
        self.assertEqual(b"", r.stderr)
        self.assertEqual(0, r.returncode)
        offered = []
        for quoted in r.stdout.decode().split("\0")[:-1]:
            parsed = shlex.split(quoted)
            self.assertEqual(1, len(parsed), f"{quoted!r} is one word on the command line")
            offered.append(parsed[0])
        return sorted(offered)

    def test_names_are_listed_as_they_are_and_never_run(self):
        for name in [*self.HOSTILE, "my svc"]:
            os.mkdir(self.path(name))
        offered = self.complete("status", "")
        self.assertEqual([], [f for f in os.listdir(self.home) if f.startswith("PWNED")])
        self.assertEqual(sorted([*self.HOSTILE, "my svc", "web"]), offered)
        cases = [
            (("status", "my"), ["my svc"]),
            (("status", "my\\ s"), ["my svc"]),
            (("status", "'my s"), ["my svc"]),
            (("status", "$("), ["$(cd;id>PWNED)"]),
            (("start", "w"), ["web"]),
            (("start", "--w"), ["--wait"]),
            (("install", "x", "/bin/true", "--p"), ["--password-stdin", "--process-group"]),
            (("install", "x", "/bin/true", "--limit-n"), ["--limit-nofile", "--limit-nproc"]),
            (("install", "x", "/bin/true", "--limit-cpu", "i"), ["infinity"]),
            (("install", "x", "/bin/true", "--umask", ""), []),
            (("start", "--", "--"), []),
            (("--st",), ["--store"]),
            (("config", "web", "--start-type", "m"), ["manual"]),
            (("config", "web", "--start-type", "=", "d"), ["disabled"]),
            (("param", "set", "--st"), ["--stdin"]),
            (("param", "set", "web", "K", "--st"), []),
            (("param", "get", "--st"), []),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(offered, self.complete(*words))
        self.assertEqual([], [f for f in os.listdir(self.home) if f.startswith("PWNED")])

    def test_parameter_names_programs_and_user_names(self):
        self.ok("param", "set", "web", "Custom.1", "x")
        os.makedirs(self.path("web", "params", "subdir"))
        open(self.path("web", "params", "bad name"), "w").close()
        for f in ("bin-tool", "bin-other"):
            open(os.path.join(self.home, f), "w").close()
        known = ["Application", "AppParameters", "AppArgv", "AppDirectory", "AppStdout", "AppStderr",
                 "AppEnvironmentExtra", "AppThrottle", "AppRotateFiles", "AppRotateBytes",
                 "AppProcessGroup", "AppLimitNOFILE", "AppLimitNPROC", "AppLimitCORE",
                 "AppLimitAS", "AppLimitCPU", "AppNice", "AppOOMScoreAdjust", "AppUMask",
                 "AppStartLimit"]
        cases = [  # the words, what is offered
            (("param", ""), ["get", "reset", "set"]),
            (("param", "get", ""), ["web"]),
            (("param", "get", "web", "AppS"), ["AppStartLimit", "AppStderr", "AppStdout"]),
            (("param", "set", "web", ""), sorted([*known, "Custom.1", "subdir"])),
            (("param", "reset", "web", "C"), ["Custom.1"]),
            (("param", "get", "ghost", "AppT"), ["AppThrottle"]),
            (("param", "set", "web", "AppThrottle", ""), []),
            (("install", "new", "bin-"), ["bin-other", "bin-tool"]),
            (("install", ""), []),
            (("install", "--args", "-x", "new", "bin-t"), ["bin-tool"]),
            (("logs", ""), ["prune", "web"]),
            (("logs", "prune", ""), ["web"]),
            (("logs", "web", ""), []),
            (("status", "web", ""), ["web"]),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(offered, self.complete(*words))
        self.assertIn("root", self.complete("config", "web", "--account", "ro"))
        self.assertEqual([], self.complete("config", "web", "--account", "no-such-user-x"))

    def test_aliases_are_not_offered_beside_their_verbs(self):
        cases = [  # the words, what is offered
            (("re",), ["recovery", "reload", "remove", "reset-failed", "restart"]),
            (("st",), ["start", "status", "stop"]),
            (("l",), ["list", "logs"]),
            (("d",), ["delete", "down"]),
            (("qu",), ["query"]),
            (("help", "res"), ["reset-failed", "restart"]),
            (("help", "cr"), ["create"]),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(offered, self.complete(*words))
        every = self.complete("")
        for alias in ["create", "delete", "up", "down", "resume", "ls", "query"]:
            self.assertNotIn(alias, every)
        self.assertIn("install", every)

    def test_the_store_is_the_one_the_command_would_use(self):
        other = os.path.join(self.tmp.name, "other")
        self.ok("--store", other, "install", "elsewhere", "/bin/true")
        cases = [
            ("--store", other, "status", ""),
            ("--store", "=", other, "status", ""),
            ("--store=" + other, "status", ""),
            ("status", "--store", other, ""),
        ]
        for words in cases:
            with self.subTest(words=words):
                self.assertEqual(["elsewhere"], self.complete(*words))
        # Neither a value of another option nor a word after "--" names the store.
        self.assertEqual(["web"], self.complete("config", "--description", "--store=" + other, ""))
        self.assertEqual(["web"], self.complete("status", "--", "--store=" + other, ""))

    def test_the_system_store_is_the_one_of_s_and_of_root(self):
        system = os.path.join(self.tmp.name, "system")
        os.mkdir(system, 0o700)
        os.mkdir(os.path.join(system, "sys-svc"))
        cases = [  # the words, what is offered
            (("-S", "status", ""), ["sys-svc"]),
            (("--system", "status", ""), ["sys-svc"]),
            (("status", "-S", ""), ["sys-svc"]),
            (("param", "-S", "get", ""), ["sys-svc"]),
            (("config", "--description", "-S", ""), ["web"]),
            (("status", "--", "-S", ""), ["web"]),
            (("--sy",), ["--system"]),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(offered, self.complete(*words, system_store=system))
        # Without -S or --store, root's line uses the system store when the environment names
        # none; everyone's uses the environment's.
        self.assertEqual(["web"], self.complete("status", "", system_store=system))
        if os.geteuid() == 0:
            bare = {k: v for k, v in self.env.items() if k != "VALDORIN_VEMO_MOCK_DIR"}
            for variable in (None, ""):
                with self.subTest(variable=variable):
                    env = bare if variable is None else dict(bare, VALDORIN_VEMO_MOCK_DIR="")
                    self.assertEqual(["sys-svc"],
                                     self.complete("status", "", env=env, system_store=system))

    def test_a_store_that_others_can_change_gives_no_names(self):
        self.assertEqual(["web"], self.complete("status", ""))
        cases = [
            ("owned by another user", lambda: os.chown(self.store, 65534, 65534)),
            ("writable by others", lambda: os.chmod(self.store, 0o777)),
            ("sticky and writable by others", lambda: os.chmod(self.store, 0o1777)),
        ]
        for what, spoil in cases:
            with self.subTest(what):
                if what == "owned by another user" and os.geteuid() != 0:
                    self.skipTest("only root can give a directory to another user")
                spoil()
                self.assertEqual([], self.complete("status", ""))
                self.assertEqual([], self.complete("--store", self.store, "status", ""))
                os.chown(self.store, os.getuid(), os.getgid())
                os.chmod(self.store, 0o700)
                self.assertEqual(["web"], self.complete("status", ""))


if __name__ == "__main__":
    VEMOCTL, CHILD = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
