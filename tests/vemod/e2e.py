"""End-to-end tests of vemod against a temporary store, with real processes.

usage: e2e.py VEMOD VEMOCTL HELPER_CHILD [TestClass ...]
Run under the subreaper harness, which reaps services that outlive the vemoctl that started
them. Every test has a store of its own and a vemod of its own.
"""
import fcntl
import json
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import WAIT, kill_if_there, process_state, running, text_of, wait_for  # noqa


VEMOD = ""
VEMOCTL = ""
CHILD = ""

def monotonic_ms():
    return int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1000)


def stamps(path):
    """The monotonic milliseconds that the helper appended to path, in order."""
    try:
        with open(path) as f:
            return [int(line) for line in f.read().split()]
    except FileNotFoundError:
        return []


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rpartition(")")[2].split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def environ_of(pid):
    """The environment a process began with, as a dict."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().split(b"\0")
    return dict(e.decode(errors="replace").split("=", 1) for e in entries if b"=" in e)


def free_port():
    """A loopback port that nothing listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_answers(port):
    """Whether an HTTP server on the loopback port answers a GET."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            c.sendall(b"GET / HTTP/1.0\r\n\r\n")
            return c.recv(64).startswith(b"HTTP/")
    except OSError:
        return False


class VemodCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vemod-")
        self.dir = self.tmp.name
        self.store = os.path.join(self.dir, "store")
        self.env = dict(os.environ, VALDORIN_VEMO_MOCK_DIR=self.store)
        self.env.pop("NOTIFY_SOCKET", None)
        self.log_path = os.path.join(self.dir, "vemod.log")
        self.daemons = []
        self.foreign_pids = False  # the store holds another PID namespace's pids
        self.ok("list")  # creates the store

    def tearDown(self):
        for p in self.daemons:
            if p.poll() is None:
                p.kill()
                p.wait()
        # A sanitized build reports into vemod's log, and vemod its own faults.
        self.assertNotRegex(self.log(), r"Sanitizer|runtime error:| internal: ")
        if os.path.isdir(self.store) and not self.foreign_pids:
            for name in os.listdir(self.store):
                if name.startswith(".") or not os.path.isdir(self.svc(name)):
                    continue
                pid = self.pid_of(name)
                if pid:
                    kill_if_there(pid)
        self.tmp.cleanup()

    # The store, through vemoctl.

    def vemoctl(self, *args):
        return subprocess.run([VEMOCTL, *args], env=self.env, capture_output=True, text=True,
                              timeout=60)

    def ok(self, *args):
        r = self.vemoctl(*args)
        self.assertEqual(0, r.returncode, f"vemoctl {args}: {r.stderr}")
        return r.stdout

    def install(self, name, *child_args, start="manual", depends=None, first=None, second=None,
                subsequent=None, reset=None, throttle=None, delayed=False, params=None):
        self.ok("install", name, CHILD, "--args", " ".join(child_args), "--start-type", start)
        if depends is not None:
            self.ok("config", name, "--depends", ",".join(depends))
        if delayed:
            self.ok("config", name, "--delayed", "on")
        failure = []
        for flag, value in (("--first", first), ("--second", second),
                            ("--subsequent", subsequent), ("--reset-seconds", reset)):
            if value is not None:
                failure += [flag, str(value)]
        if failure:
            self.ok("failure", name, *failure)
        if throttle is not None:
            self.ok("param", "set", name, "AppThrottle", str(throttle))
        for key, value in (params or {}).items():
            self.ok("param", "set", name, key, value)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def set_param_file(self, name, param, value):
        """Writes a parameter's file as any writer of the store could, past vemoctl's checks."""
        with open(self.svc(name, "params", param), "w") as f:
            f.write(value)

    def install_signal_counter(self, name):
        """A service that counts the signals it gets; the file it counts in."""
        script = self.path("counter.py")
        with open(script, "w") as f:
            f.write(SIGNAL_COUNTER)
        out = self.path("signals")
        self.ok("install", name, sys.executable, "--args", f"{script} {out}")
        return out

    def svc(self, name, *parts):
        return os.path.join(self.store, name, *parts)

    def pid_of(self, name):
        try:
            with open(self.svc(name, "pid")) as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            return None

    def status_of(self, name):
        r = self.vemoctl("status", name, "--json")
        try:
            return json.loads(r.stdout)[0]["status_string"]
        except (ValueError, IndexError, KeyError, TypeError):
            return r.stderr

    def assert_state(self, name, key, value):
        """The state file comes to hold key=value: vemod writes it after the line it logs."""
        self.assertTrue(wait_for(lambda: self.state(name).get(key) == value),
                        f"{name}: {key} is {self.state(name).get(key)!r}, not {value!r}")

    def state(self, name):
        """The state file that vemod keeps for the service, as a dict."""
        try:
            with open(self.svc(name, ".vemod-state")) as f:
                text = f.read()
        except FileNotFoundError:
            return {}
        return dict(line.split(" ", 1) for line in text.splitlines())

    # vemod itself.

    def start_vemod(self, *args, ready=True, env=None, **popen):
        log = open(self.log_path, "a")
        p = subprocess.Popen([VEMOD, "--store", self.store, *args], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=log, env=env or self.env, **popen)
        log.close()
        self.daemons.append(p)
        if ready:
            self.assertTrue(self.wait_log(r"vemod: ready"), self.log())
        return p

    def stop_vemod(self, p, sig=signal.SIGTERM, timeout=60):
        p.send_signal(sig)
        return p.wait(timeout=timeout)

    def log(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, timeout=WAIT, count=1):
        rx = re.compile(pattern, re.M)
        return wait_for(lambda: len(rx.findall(self.log())) >= count, timeout)

    def assert_log(self, pattern):
        self.assertRegex(self.log(), re.compile(pattern, re.M))

    def assert_no_log(self, pattern):
        self.assertNotRegex(self.log(), re.compile(pattern, re.M))


class Boot(VemodCase):
    def test_dependencies_start_first_and_independent_services_start(self):
        # c needs b, b needs a; d needs nothing. Each stamps its launch.
        for name, deps in (("a", []), ("b", ["a"]), ("c", ["b"]), ("d", [])):
            self.install(name, "--stamp", self.path(name), "--sleep", "60000", start="auto",
                         depends=deps)
        self.start_vemod()
        self.assertTrue(all(wait_for(lambda n=n: stamps(self.path(n))) for n in "abcd"),
                        self.log())
        # When each launch was recorded (a program's own first stamp would tell its readiness,
        # which is no part of the order). File times go by the clock tick: equal is possible.
        launched = {n: os.stat(self.svc(n, "pid")).st_mtime_ns for n in "abcd"}
        self.assertLessEqual(launched["a"], launched["b"])
        self.assertLessEqual(launched["b"], launched["c"])
        log = self.log()
        self.assertLess(log.index("a: started"), log.index("b: started"))
        self.assertLess(log.index("b: started"), log.index("c: started"))
        for name in "abcd":
            self.assertEqual("SERVICE_RUNNING", self.status_of(name))
            # Written a moment after the start.
            self.assertTrue(wait_for(lambda n=name: self.state(n).get("started", "0") != "0"))

    def test_dependencies_are_started_whatever_their_start_type_but_disabled(self):
        self.install("manual_dep", "--stamp", self.path("manual_dep"), "--sleep", "60000")
        self.install("delayed_dep", "--stamp", self.path("delayed_dep"), "--sleep", "60000",
                     start="auto", delayed=True)
        self.install("top", "--stamp", self.path("top"), "--sleep", "60000", start="auto",
                     depends=["manual_dep", "delayed_dep"])
        self.install("alone_manual", "--stamp", self.path("alone_manual"))
        self.install("alone_disabled", "--stamp", self.path("alone_disabled"), start="disabled")
        self.start_vemod("--delayed-start-after", "600")
        for name in ("manual_dep", "delayed_dep", "top"):
            self.assertTrue(wait_for(lambda n=name: stamps(self.path(n))), name)
        time.sleep(0.5)
        for name in ("alone_manual", "alone_disabled"):
            self.assertEqual([], stamps(self.path(name)), name)
            self.assertEqual("SERVICE_STOPPED", self.status_of(name))

    def test_refused_dependencies_keep_dependents_from_starting(self):
        self.install("ok", "--stamp", self.path("ok"), "--sleep", "60000", start="auto")
        self.install("off", "--stamp", self.path("off"), start="disabled")
        self.install("unreadable", "--stamp", self.path("unreadable"), start="auto")
        os.mkdir(self.svc("unreadable", "dependencies"))  # a list that cannot be read
        cases = [
            # (service, dependencies, start type, the reason its line names)
            ("cyc1", ["cyc2"], "auto", r"dependency cycle: cyc1 -> cyc2 -> cyc1"),
            ("cyc2", ["cyc1"], "manual", r"dependency cycle: cyc2 -> cyc1 -> cyc2"),
            ("self", ["self"], "auto", r"dependency cycle: self -> self"),
            ("on_cycle", ["cyc1"], "auto", r"dependency cyc1 cannot start"),
            ("on_missing", ["ok", "ghost"], "auto", r"dependency ghost is missing"),
            ("on_disabled", ["off"], "auto", r"dependency off is disabled"),
            ("on_unreadable", ["unreadable"], "auto", r"dependency unreadable cannot start"),
            ("chain", ["on_missing"], "auto", r"dependency on_missing cannot start"),
        ]
        for name, deps, start, _ in cases:
            self.install(name, "--stamp", self.path(name), start=start, depends=deps)
        self.start_vemod()
        self.assertTrue(wait_for(lambda: stamps(self.path("ok"))))
        time.sleep(0.5)
        for name, _, _, reason in cases:
            with self.subTest(name):
                self.assertEqual([], stamps(self.path(name)))
                self.assertEqual(1, len(re.findall(rf"^\S+ {name}: not started: ", self.log(),
                                                   re.M)), self.log())
                self.assert_log(rf"^\S+ {name}: not started: {reason}$")
        self.assert_log(r"unreadable: not started: its dependency list cannot be read")
        self.assertEqual([], stamps(self.path("unreadable")))
        self.assertEqual([], stamps(self.path("off")))
        self.assert_log(r"vemod: ready \(1 started, 9 not started\)")

    def test_a_dependency_that_fails_to_start_keeps_its_dependents_stopped(self):
        self.install("broken", "--sleep", "60000")
        os.unlink(self.svc("broken", "exe_path"))  # start fails: "cannot read exe_path"
        self.install("top", "--stamp", self.path("top"), start="auto", depends=["broken"])
        self.start_vemod()
        self.assert_log(r"broken: start failed: cannot read exe_path")
        self.assert_log(r"top: not started: dependency broken did not start")
        self.assertEqual([], stamps(self.path("top")))

    def hold_lock(self, name):
        """Holds the service's control lock, as a stop waiting out its grace would."""
        f = open(self.svc(name, ".lock"), "r")
        fcntl.flock(f, fcntl.LOCK_EX)
        self.addCleanup(f.close)
        return f

    def test_a_start_that_waits_holds_back_only_its_dependents(self):
        for name, deps in (("slow", []), ("indep", []), ("after_slow", ["slow"])):
            self.install(name, "--stamp", self.path(name), "--sleep", "60000", start="auto",
                         depends=deps)
        lock = self.hold_lock("slow")
        self.start_vemod(ready=False)
        self.assertTrue(wait_for(lambda: stamps(self.path("indep"))), self.log())
        time.sleep(1)
        self.assertEqual([], stamps(self.path("slow")))
        self.assertEqual([], stamps(self.path("after_slow")))
        self.assert_no_log(r"vemod: ready")
        lock.close()
        self.assertTrue(self.wait_log(r"vemod: ready \(3 started, 0 not started\)"), self.log())
        self.assertTrue(wait_for(lambda: stamps(self.path("after_slow"))))
        log = self.log()
        self.assertLess(log.index("indep: started"), log.index("slow: started"))
        self.assertLess(log.index("slow: started"), log.index("after_slow: started"))

    def test_a_stop_signal_during_the_boot_waits_for_the_start_under_way(self):
        for name, deps in (("slow", []), ("after_slow", ["slow"])):
            self.install(name, "--stamp", self.path(name), "--sleep", "60000", start="auto",
                         depends=deps)
        lock = self.hold_lock("slow")
        p = self.start_vemod(ready=False)
        self.assertTrue(self.wait_log(r"vemod: managing"))
        time.sleep(0.5)
        p.send_signal(signal.SIGTERM)
        self.assertTrue(self.wait_log(r"vemod: SIGTERM: shutting down"))
        time.sleep(0.5)
        self.assertIsNone(p.poll())  # its start is still under way
        lock.close()
        self.assertEqual(0, p.wait(timeout=60))
        self.assert_log(r"slow: started")
        self.assert_log(r"slow: stopped after")
        self.assertEqual([], stamps(self.path("after_slow")))
        self.assertEqual("SERVICE_STOPPED", self.status_of("slow"))
        self.assert_no_log(r"vemod: ready")

    def test_delayed_services_start_after_the_delay(self):
        self.install("now", "--stamp", self.path("now"), "--sleep", "60000", start="auto")
        self.install("later", "--stamp", self.path("later"), "--sleep", "60000", start="auto",
                     delayed=True)
        self.start_vemod("--delayed-start-after", "2")
        now = wait_for(lambda: stamps(self.path("now")))
        self.assertTrue(now)
        self.assertEqual([], stamps(self.path("later")))
        later = wait_for(lambda: stamps(self.path("later")), timeout=30)
        self.assertTrue(later, self.log())
        self.assertGreaterEqual(later[0] - now[0], 2000 - 50)

    def test_a_running_service_is_watched_not_started_again_nor_stopped(self):
        self.install("early", "--stamp", self.path("early"), "--sleep", "60000", start="auto")
        self.ok("start", "early")
        pid = self.pid_of("early")
        p = self.start_vemod()
        self.assert_log(rf"early: running \(pid {pid}\): watched")
        self.assertEqual(1, len(stamps(self.path("early"))))
        self.assertEqual(0, self.stop_vemod(p))
        self.assertTrue(running(pid))
        self.assertEqual("SERVICE_RUNNING", self.status_of("early"))


class Failures(VemodCase):
    def test_a_crash_is_restarted_after_its_throttle(self):
        # Runs 300 ms, exits 3; the restart comes 700 ms after the end.
        self.install("crash", "--stamp", self.path("up"), "--sleep", "300", "--stamp",
                     self.path("down"), "--exit", "3", start="auto", first="restart",
                     second="restart", subsequent="restart", reset=600, throttle=700)
        self.start_vemod()
        self.assertTrue(wait_for(lambda: len(stamps(self.path("up"))) >= 3), self.log())
        up, down = stamps(self.path("up")), stamps(self.path("down"))
        for i in range(2):
            self.assertGreaterEqual(up[i + 1] - down[i], 700)
        self.assert_log(r"crash: exited with code 3 \(failure 1\): restart in 700 ms")
        self.assert_log(r"crash: restarted \(pid \d+\)")
        # The third run can stamp before vemod has written the restart that launched it.
        def two_restarts_recorded():
            st = self.state("crash")
            return st if st.get("last_exit") == "3" and int(st.get("restarts", "0")) >= 2 else None

        st = wait_for(two_restarts_recorded)
        self.assertTrue(st, self.state("crash"))
        self.assertGreaterEqual(int(st["failures"]), 2)
        self.assertNotEqual("0", st["last_failure"])
        # The like ends after the first are told in one line, at the latest when a stop comes.
        self.ok("stop", "crash")
        self.assert_log(r"crash: ended \d+ more times? in the last [\d.]+ s \(last: exited with "
                        r"code 3, failure \d+\); restarted[^\n]*\n.*crash: stop requested")
        self.assertEqual(1, len(re.findall(r"crash: restarted \(pid", self.log())), self.log())

    def test_a_restart_refuses_a_dependency_that_is_gone(self):
        self.install("base", "--sleep", "60000", start="auto")
        self.install("top", "--stamp", self.path("top"), "--sleep", "400", "--exit", "3",
                     start="auto", depends=["base"], first="restart", second="restart",
                     subsequent="restart", throttle=200)
        self.start_vemod()
        self.assertTrue(wait_for(lambda: stamps(self.path("top"))), self.log())
        self.ok("stop", "base")
        self.ok("remove", "base")
        self.assertTrue(self.wait_log(r"^\S+ top: restart cancelled: dependency base is missing$"),
                        self.log())
        launched = len(stamps(self.path("top")))
        time.sleep(1.0)  # past two more throttles: no restart comes
        self.assertEqual(launched, len(stamps(self.path("top"))))

    def test_a_kill_is_a_failure_and_exit_0_too(self):
        self.install("killed", "--stamp", self.path("killed"), "--sleep", "60000", start="auto",
                     first="restart", throttle=1)
        self.install("clean", "--stamp", self.path("clean"), "--sleep", "200", "--exit", "0",
                     start="auto", first="restart", second="none", throttle=1, reset=600)
        self.start_vemod()
        self.assertTrue(wait_for(lambda: stamps(self.path("killed"))))
        os.kill(self.pid_of("killed"), signal.SIGKILL)
        self.assertTrue(wait_for(lambda: len(stamps(self.path("killed"))) == 2), self.log())
        self.assert_log(r"killed: was killed by SIGKILL \(failure 1\): restart in 1 ms")
        self.assertTrue(wait_for(lambda: len(stamps(self.path("clean"))) == 2))
        self.assert_log(r"clean: exited with code 0 \(failure 1\): restart in 1 ms")
        self.assertTrue(self.wait_log(r"clean: exited with code 0 \(failure 2\): no recovery"))
        self.assert_state("killed", "last_exit", "SIGKILL")

    def test_what_a_killed_process_left_in_its_session_goes_before_the_restart(self):
        # The main process leaves a child that would hold what the next one needs (a port); it
        # is ended first, unless AppKeepSession keeps it.
        p = self.start_vemod()
        for name, keep in (("ended", None), ("kept", "1")):
            with self.subTest(name):
                kid = self.path(name + ".kid")
                params = {"AppKeepSession": keep} if keep else None
                self.install(name, "--fork-sleep", kid, "60000", "--stamp", self.path(name),
                             "--sleep", "60000", start="manual", first="restart", throttle=1,
                             params=params)
                self.ok("start", name)
                self.assertTrue(wait_for(lambda: stamps(self.path(name))), self.log())
                child = int(text_of(kid))
                os.kill(self.pid_of(name), signal.SIGKILL)
                self.assertTrue(wait_for(lambda: len(stamps(self.path(name))) == 2), self.log())
                if keep:
                    self.assertTrue(running(child))
                    os.kill(child, signal.SIGKILL)
                else:
                    self.assert_log(rf"{name}: its process \d+ left 1 processes in its session: "
                                    r"sent SIGTERM")
                    self.assertFalse(running(child))
                    # The restart came after the end of what was left.
                    self.assertLess(self.log().index("left 1 processes"),
                                    self.log().index(f"{name}: restarted"))
        self.assertEqual(0, self.stop_vemod(p))

    def test_ends_of_what_vemod_stops_are_exact(self):
        self.install("plain", "--sleep", "60000", start="auto")
        self.install("stubborn", "--ignore-term", "--stamp", self.path("stubborn"), "--sleep",
                     "60000", start="auto")
        p = self.start_vemod()
        self.assertTrue(wait_for(lambda: stamps(self.path("stubborn")) and self.pid_of("plain")))
        self.ok("stop", "plain")
        self.assert_log(r"plain: stopped after \d+ ms \(was killed by SIGTERM\)")
        self.assert_state("plain", "last_exit", "SIGTERM")
        self.assertEqual(0, self.stop_vemod(p))
        self.assert_state("stubborn", "last_exit", "SIGKILL")
        self.assertNotIn("unknown", self.log())

    def test_first_second_and_subsequent_actions_and_the_reset_period(self):
        cases = [
            # (name, runs for ms, reset seconds, actions, launches expected, restarts wanted)
            # Fails at once three times: restart, restart, then none.
            ("counted", 0, 600, ("restart", "restart", "none"), 3),
            # With a reset period of 0 every failure is the first.
            ("zero", 0, 0, ("restart", "none", "none"), 4),
            # Runs longer than its reset period: the count is back to 0 each time.
            ("reset", 1500, 1, ("restart", "none", "none"), 3),
            # Fails within its reset period: its second failure gets the second action.
            ("within", 300, 600, ("restart", "none", "none"), 2),
        ]
        for name, runs, reset, (first, second, subsequent), _ in cases:
            self.install(name, "--stamp", self.path(name), "--sleep", str(runs), "--exit", "1",
                         start="auto", first=first, second=second, subsequent=subsequent,
                         reset=reset, throttle=100)
        self.start_vemod()
        for name, _, _, _, launches in cases:
            with self.subTest(name):
                self.assertTrue(wait_for(lambda n=name, k=launches: len(stamps(self.path(n))) >= k,
                                         timeout=30), self.log())
        time.sleep(2.5)
        self.assertEqual(3, len(stamps(self.path("counted"))))
        self.assert_state("counted", "failures", "3")
        self.assert_state("counted", "restarts", "2")
        self.assertEqual(2, len(stamps(self.path("within"))))
        self.assert_state("within", "failures", "2")
        self.assertGreaterEqual(len(stamps(self.path("zero"))), 4)
        self.assert_state("zero", "failures", "1")
        self.assertGreaterEqual(len(stamps(self.path("reset"))), 3)

    def test_the_failure_count_returns_to_zero_after_the_reset_period(self):
        self.install("once", "--sleep", "100", "--exit", "1", start="auto", first="none",
                     reset=1)
        self.start_vemod()
        self.assertTrue(self.wait_log(r"once: exited with code 1 \(failure 1\)"))
        self.assertTrue(self.wait_log(r"once: no failure for its reset period"))
        self.assert_state("once", "failures", "0")
        self.assertNotEqual("0", self.state("once")["last_failure"])

    def test_the_run_command_action_with_its_environment(self):
        work = self.path("work")
        os.mkdir(work)
        err = self.path("err.log")
        record = self.path("record")
        self.install("cmd", "--stamp", self.path("cmd"), "--sleep", "100", "--exit", "7",
                     start="auto", first="command", params={
                         "FailureCommand": f"{CHILD} --record {record} --out hello-from-command",
                         "AppDirectory": work, "AppStderr": err})
        self.start_vemod()
        self.assertTrue(wait_for(lambda: os.path.exists(record)), self.log())
        with open(record) as f:
            rec = f.read().splitlines()
        self.assertIn("env=VEMO_SERVICE=cmd", rec)
        self.assertIn("env=VEMO_FAILURE_COUNT=1", rec)
        self.assertIn("env=VEMO_EXIT_STATUS=7", rec)
        self.assertIn(f"cwd={work}", rec)
        self.assertEqual([], [r for r in rec if r.startswith("fd=")])  # nothing of vemod's
        self.assertTrue(wait_for(lambda: "hello-from-command" in text_of(err)))
        self.assertTrue(self.wait_log(r"cmd: failure command \(pid \d+\) exited with code 0"))
        time.sleep(1)
        self.assertEqual(1, len(stamps(self.path("cmd"))))  # the action does not restart
        self.assertEqual("SERVICE_STOPPED", self.status_of("cmd"))

    def test_a_failure_commands_log_is_opened_by_the_rules_of_every_log(self):
        # A directory that others may write could hold another user's link in the log's place:
        # the command runs, its output goes to vemod's standard error, and nothing lands there.
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        log = os.path.join(shared, "err.log")
        record = self.path("record")
        self.install("cmd", "--stamp", self.path("cmd"), "--sleep", "3000", "--exit", "7",
                     start="auto", first="command",
                     params={"FailureCommand": f"{CHILD} --record {record}"})
        self.start_vemod()
        self.assertTrue(wait_for(lambda: stamps(self.path("cmd"))), self.log())
        # Set once the service runs: its own start would refuse the log.
        self.ok("param", "set", "cmd", "AppStderr", log)
        self.assertTrue(self.wait_log(
            rf"cmd: cannot open AppStderr {re.escape(log)} \(directory {re.escape(shared)} is "
            r"writable by others\): the failure command writes to vemod's standard error"),
            self.log())
        self.assertTrue(wait_for(lambda: os.path.exists(record)))
        self.assertEqual([], os.listdir(shared))

    def test_a_failure_command_that_cannot_run_is_logged_and_vemod_goes_on(self):
        self.install("nocmd", "--sleep", "100", "--exit", "1", start="auto", first="command",
                     params={"FailureCommand": "/nonexistent/program --flag"})
        self.install("unset", "--sleep", "100", "--exit", "1", start="auto", first="command")
        self.install("other", "--stamp", self.path("other"), "--sleep", "500", "--exit", "1",
                     start="auto", first="restart", throttle=1)
        self.start_vemod()
        self.assertTrue(self.wait_log(
            r"nocmd: its failure command /nonexistent/program cannot run: No such file"))
        self.assertTrue(self.wait_log(r"unset: its parameter FailureCommand names no command"))
        self.assertTrue(wait_for(lambda: len(stamps(self.path("other"))) >= 2))

    def test_reboot_is_never_carried_out(self):
        self.install("rb", "--stamp", self.path("rb"), "--sleep", "100", "--exit", "2",
                     start="auto", first="reboot")
        p = self.start_vemod()
        self.assertTrue(self.wait_log(r"rb: exited with code 2 \(failure 1\): the recovery "
                                      r"action is a reboot, which vemod never carries out"))
        time.sleep(1)
        self.assertIsNone(p.poll())
        self.assertEqual(1, len(stamps(self.path("rb"))))
        self.assert_state("rb", "failures", "1")

    def test_a_stop_by_vemoctl_is_no_failure(self):
        self.install("svc", "--stamp", self.path("svc"), "--sleep", "60000", start="auto",
                     first="restart", throttle=1)
        self.start_vemod()
        self.assertTrue(wait_for(lambda: stamps(self.path("svc"))))
        self.ok("--direct", "stop", "svc")
        self.assertTrue(self.wait_log(r"svc: stopped: process \d+ was killed by SIGTERM"))
        self.ok("--direct", "start", "svc")
        self.assertTrue(wait_for(lambda: len(stamps(self.path("svc"))) == 2))
        self.ok("--direct", "restart", "svc")
        self.assertTrue(wait_for(lambda: len(stamps(self.path("svc"))) == 3))
        time.sleep(1)
        self.assertEqual(3, len(stamps(self.path("svc"))))
        self.assert_no_log(r"failure \d")
        self.assert_state("svc", "failures", "0")
        self.assert_state("svc", "restarts", "0")

    def test_a_service_started_by_vemoctl_after_vemod_is_picked_up(self):
        self.start_vemod()
        self.install("late", "--stamp", self.path("late"), "--sleep", "60000", first="restart",
                     throttle=1)
        self.assertTrue(self.wait_log(r"late: new in the store"))
        self.ok("--direct", "start", "late")
        pid = self.pid_of("late")
        self.assertTrue(self.wait_log(rf"late: started by another process \(pid {pid}\): watched",
                                      timeout=5))
        self.assertTrue(wait_for(lambda: stamps(self.path("late"))))
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: len(stamps(self.path("late"))) == 2), self.log())
        # Not vemod's child: how it ended is not known to vemod.
        self.assert_log(r"late: ended \(its exit status is unknown")
        self.assertTrue(wait_for(lambda: self.state("late").get("restarts") == "1"))

    def test_a_real_daemon_killed_is_restarted_and_serves_again(self):
        port = free_port()
        self.ok("install", "web", sys.executable, "--args",
                f"-m http.server {port} --bind 127.0.0.1", "--start-type", "auto")
        self.ok("param", "set", "web", "AppDirectory", self.dir)
        self.ok("param", "set", "web", "AppStderr", self.path("web.log"))
        self.ok("failure", "web", "--first", "restart", "--second", "restart")
        self.ok("param", "set", "web", "AppThrottle", "100")
        self.start_vemod()
        self.assertTrue(wait_for(lambda: http_answers(port)), self.log())
        first = self.pid_of("web")
        os.kill(first, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.pid_of("web") not in (None, first)), self.log())
        self.assertTrue(wait_for(lambda: http_answers(port)), self.log())
        self.assert_log(r"web: was killed by SIGKILL \(failure 1\): restart in 100 ms")

    def test_a_restart_owed_by_a_killed_vemod_is_carried_out_by_the_next(self):
        self.install("svc", "--stamp", self.path("svc"), "--sleep", "60000", first="restart",
                     throttle=3000)
        p = self.start_vemod()
        self.ok("--direct", "start", "svc")
        self.assertTrue(wait_for(lambda: stamps(self.path("svc"))))
        self.assertTrue(self.wait_log(r"svc: started by another process"))
        os.kill(self.pid_of("svc"), signal.SIGKILL)
        self.assertTrue(self.wait_log(r"svc: .* \(failure 1\): restart in 3000 ms"))
        self.assertTrue(wait_for(lambda: self.state("svc").get("next_restart", "0") != "0"))
        p.kill()
        p.wait()
        self.start_vemod()
        self.assertTrue(self.wait_log(r"svc: a restart that an earlier vemod scheduled is "
                                      r"carried out in \d s"))
        self.assertTrue(wait_for(lambda: len(stamps(self.path("svc"))) == 2), self.log())
        self.assertTrue(wait_for(lambda: self.state("svc").get("next_restart") == "0"))

    def test_the_count_goes_on_in_a_restarted_vemod(self):
        self.install("svc", "--stamp", self.path("svc"), "--sleep", "200", "--exit", "1",
                     start="auto", first="restart", second="none", reset=600, throttle=100)
        p = self.start_vemod()
        self.assertTrue(self.wait_log(r"svc: exited with code 1 \(failure 1\): restart"))
        self.assertTrue(self.wait_log(r"svc: exited with code 1 \(failure 2\): no recovery"))
        self.assertEqual(0, self.stop_vemod(p))
        self.ok("failure", "svc", "--second", "restart", "--subsequent", "none")
        self.start_vemod()
        self.assertTrue(self.wait_log(r"svc: exited with code 1 \(failure 3\): no recovery"))
        self.assert_state("svc", "failures", "3")

    def test_a_restart_refused_for_its_log_is_tried_again_until_it_succeeds(self):
        if os.geteuid() != 0:
            self.skipTest("giving a file to another user needs root")
        shared = self.path("shared")  # as /tmp is: anyone may make a file there
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        log = os.path.join(shared, "svc.log")
        self.install("svc", "--stamp", self.path("svc"), "--sleep", "60000", start="auto",
                     first="restart", second="restart", subsequent="restart", reset=600,
                     throttle=200, params={"AppStdout": log})
        self.start_vemod()
        self.assertTrue(wait_for(lambda: stamps(self.path("svc"))), self.log())
        # Between two runs, a file of another user's takes the log's name.
        os.unlink(log)
        fd = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.fchown(fd, 54321, 54321)
        os.close(fd)
        os.kill(self.pid_of("svc"), signal.SIGKILL)
        refused = (rf"^\S+ svc: restart failed: cannot open log {re.escape(log)}: the file is "
                   r"owned by another user \(tried again in (\d+) ms\)$")
        self.assertTrue(self.wait_log(refused, count=2), self.log())
        os.unlink(log)
        self.assertTrue(wait_for(lambda: len(stamps(self.path("svc"))) == 2), self.log())
        self.assertTrue(self.wait_log(r"svc: restarted \(pid \d+\)"), self.log())
        self.assertEqual("SERVICE_RUNNING", self.status_of("svc"))
        self.assert_state("svc", "restarts", "1")
        # One line for each attempt, each waiting twice as long as the one before.
        waits = [int(w) for w in re.findall(refused, self.log(), re.M)]
        self.assertEqual([400 * 2 ** i for i in range(len(waits))], waits)
        self.assert_log(r"svc: was killed by SIGKILL \(failure 1\): restart in 200 ms")
        self.assertEqual(1, len(re.findall(r"\(failure \d+\)", self.log())))


class StartLimit(VemodCase):
    RESTART = dict(first="restart", second="restart", subsequent="restart")

    def status_json(self, name, *args):
        r = self.vemoctl(*args, "status", name, "--json")
        return json.loads(r.stdout)[0]

    def assert_failed(self, name, *args):
        """Shown failed, in words and in JSON, through vemod or from its file (args)."""
        r = self.vemoctl(*args, "status", name)
        self.assertEqual(3, r.returncode, r.stderr)
        self.assertRegex(r.stdout, rf"^{name}\s+failed\s+start limit hit \d+s ago, ")
        st = self.status_json(name, *args)
        self.assertEqual((True, "SERVICE_STOPPED"), (st["failed"], st["status_string"]))
        self.assertLessEqual(abs(st["start_limit_hit"] - time.time()), 120)

    def test_a_service_that_fails_at_once_stays_failed_until_a_start_or_a_reset(self):
        self.install("bad", "--stamp", self.path("bad"), "--exit", "127", start="auto",
                     throttle=100, params={"AppStartLimit": "3/5"}, **self.RESTART)
        p = self.start_vemod()
        hit = r"^\S+ bad: start limit hit: 3 starts within 5 s \(AppStartLimit 3/5\): not started"
        self.assertTrue(self.wait_log(hit), self.log())
        # The boot's start and two restarts; the ends after the first in one line, before the hit.
        self.assertEqual(3, len(stamps(self.path("bad"))), self.log())
        self.assert_log(r"bad: exited with code 127 \(failure 1\): restart in 100 ms\n"
                        r".* bad: restarted \(pid \d+\)\n"
                        r".* bad: ended 2 more times in the last [\d.]+ s \(last: exited with code "
                        r"127, failure 1\); restarted after 1 of them\n.* bad: start limit hit")
        self.assert_state("bad", "next_restart", "0")
        self.assertNotEqual("0", self.state("bad").get("start_limit_hit", "0"))
        self.assert_failed("bad")
        time.sleep(1.5)
        self.assertEqual(3, len(stamps(self.path("bad"))), self.log())
        # A vemod after it shows it failed as well, and neither boots nor restarts it.
        self.assertEqual(0, self.stop_vemod(p))
        self.assert_failed("bad")
        p = self.start_vemod()
        self.assertTrue(self.wait_log(r"bad: not started: it hit its start limit at "), self.log())
        time.sleep(1.0)
        self.assertEqual(3, len(stamps(self.path("bad"))), self.log())
        self.assert_failed("bad")
        # A start is the user's: it runs, and the count starts again.
        self.ok("start", "bad", "--no-wait")
        self.assertTrue(self.wait_log(hit, count=2), self.log())
        self.assertEqual(7, len(stamps(self.path("bad"))), self.log())
        self.assert_failed("bad")
        # reset-failed clears the state and the failure count, and starts nothing.
        self.ok("reset-failed", "bad")
        self.assertEqual(False, self.status_json("bad")["failed"])
        self.assertIsNone(self.status_json("bad")["start_limit_hit"])
        self.assertEqual("SERVICE_STOPPED", self.status_of("bad"))
        self.assert_state("bad", "start_limit_hit", "0")
        self.assert_state("bad", "failures", "0")
        self.assertEqual(0, self.stop_vemod(p))
        self.assertEqual(7, len(stamps(self.path("bad"))), self.log())
        self.assertNotRegex(self.vemoctl("status", "bad").stdout, "failed")
        # Two runs of the loop cost the log two whole ends and restarts, and a line for the rest.
        self.assertEqual(2, len(re.findall(r"bad: restarted \(pid", self.log())), self.log())
        self.assertLess(len(self.log()), 8000, self.log())

    def test_a_slowly_paced_failure_never_trips_it_and_its_ends_are_counted(self):
        # Runs 600 ms, then 100 ms until the restart: one start in any second, of 3 allowed.
        self.install("slow", "--stamp", self.path("slow"), "--sleep", "600", "--exit", "1",
                     start="auto", throttle=100, params={"AppStartLimit": "3/1"}, **self.RESTART)
        self.start_vemod()
        self.assertTrue(wait_for(lambda: len(stamps(self.path("slow"))) >= 7, timeout=60),
                        self.log())
        self.ok("stop", "slow")
        self.assert_no_log(r"start limit hit")
        self.assertEqual(1, len(re.findall(r"slow: restarted \(pid", self.log())), self.log())
        ended = re.findall(r"slow: ended (\d+) more times in the last [\d.]+ s \(last: exited "
                           r"with code 1, failure 1\); restarted", self.log())
        self.assertEqual(1, len(ended), self.log())
        self.assertGreaterEqual(int(ended[0]), 5)
        self.assertLess(self.log().index("slow: ended"), self.log().index("slow: stop requested"))

    def test_a_different_end_breaks_the_run_and_no_limit_restarts_for_ever(self):
        # "loop" has no limit; "odd" a limit that vemoctl would have refused, stored by hand:
        # the default of 10 starts in 10 s holds for it.
        self.install("loop", "--stamp", self.path("loop"), "--exit", "1", start="auto",
                     throttle=20, params={"AppStartLimit": "none"}, **self.RESTART)
        self.install("odd", "--stamp", self.path("odd"), "--exit", "2", start="auto",
                     throttle=20, **self.RESTART)
        with open(self.svc("odd", "params", "AppStartLimit"), "w") as f:
            f.write("5 per minute")
        self.start_vemod()
        self.assertTrue(wait_for(lambda: len(stamps(self.path("loop"))) >= 60, timeout=60),
                        self.log())
        self.assertTrue(self.wait_log(r"odd: start limit hit: 10 starts within 10 s"), self.log())
        self.assertEqual(10, len(stamps(self.path("odd"))))
        self.assertEqual(1, len(re.findall(r"odd: its parameter AppStartLimit is no start limit "
                                           r"\(5 per minute\): the default 10/10 holds",
                                           self.log())), self.log())
        # Another exit breaks the run: what was counted is told, and the new end logged whole.
        for name, value in (("AppParameters", f"--stamp {self.path('loop')} --exit 5"),):
            self.ok("param", "set", "loop", name, value)
        self.assertTrue(self.wait_log(r"loop: exited with code 5 \(failure 1\): restart"),
                        self.log())
        self.assert_log(r"loop: ended \d+ more times in the last [\d.]+ s \(last: exited with "
                        r"code 1, failure 1\); restarted each time\n.* loop: exited with code 5")
        self.assert_no_log(r"loop: start limit hit")
        self.assertLess(len(self.log()), 8000, self.log())
        self.assertEqual("SERVICE_STOPPED", self.status_of("odd"))

    def test_values_are_checked_before_they_are_stored(self):
        self.install("svc", "--exit", "1")
        for value in ("5", "0/10", "5/0", "1001/10", "a/b", "5/10s"):
            r = self.vemoctl("param", "set", "svc", "AppStartLimit", value)
            self.assertEqual(1, r.returncode, value)
            self.assertIn("AppStartLimit must be N/S (", r.stderr)
            self.assertIn(f", not '{value}'", r.stderr)
            r = self.vemoctl("install", "other", CHILD, "--start-limit", value)
            self.assertEqual(2, r.returncode, value)
            self.assertIn("--start-limit is N/S", r.stderr)
        self.assertNotEqual(0, self.vemoctl("status", "other").returncode)
        self.assertEqual("", self.vemoctl("param", "get", "svc", "AppStartLimit").stdout.strip())
        for value in ("5/10", "0", "0/0", "none"):
            self.ok("param", "set", "svc", "AppStartLimit", value)
        self.ok("install", "other", CHILD, "--start-limit", "3/5")
        self.assertEqual("3/5\n", self.ok("param", "get", "other", "AppStartLimit"))
        # Without vemod there is no failed state to clear.
        r = self.vemoctl("reset-failed", "svc")
        self.assertEqual(1, r.returncode)
        self.assertIn("no vemod manages the store", r.stderr)


class Managers(VemodCase):
    def test_a_second_manager_of_the_store_is_refused(self):
        first = self.start_vemod()
        r = subprocess.run([VEMOD, "--store", self.store], capture_output=True, text=True,
                           timeout=30, env=self.env)
        self.assertEqual(1, r.returncode)
        self.assertIn(f"is managed already, by vemod pid {first.pid}", r.stderr)
        with open(os.path.join(self.store, ".vemod.lock")) as f:
            self.assertEqual(f"{first.pid}\n", f.read())
        self.assertEqual(0, self.stop_vemod(first))

    def test_a_manager_lock_that_another_user_holds_is_named(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as a second user")
        lock = os.path.join(self.store, ".vemod.lock")
        with open(lock, "w"):
            pass
        os.chmod(lock, 0o644)  # as older versions made it: anyone could open and hold it
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, os, sys, time\n"
             "f = open(sys.argv[1])\n"
             "fcntl.flock(f, fcntl.LOCK_EX)\n"
             "os.setgid(54321)\n"
             "os.setuid(54321)\n"
             "print('held', flush=True)\n"
             "time.sleep(60)\n", lock], stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual("held\n", holder.stdout.readline())
        r = subprocess.run([VEMOD, "--store", self.store], capture_output=True, text=True,
                           timeout=30, env=self.env)
        self.assertEqual(1, r.returncode)
        self.assertIn(f"its lock .vemod.lock is held by process {holder.pid} of uid 54321, "
                      "not by a vemod of the store's", r.stderr)

    def test_a_store_root_that_cannot_be_used(self):
        a_file = self.path("file")
        open(a_file, "w").close()
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        cases = [
            ([VEMOD, "--store", a_file], 1, "cannot use the store root"),
            ([VEMOD, "--store", shared], 1, "must be a directory owned by the current user"),
            ([VEMOD, "--store"], 2, "--store needs a value"),
            ([VEMOD, "--delayed-start-after", "-1"], 2, "whole number of seconds"),
            ([VEMOD, "--frobnicate"], 2, "unknown argument"),
        ]
        for argv, code, text in cases:
            with self.subTest(argv=argv[1:]):
                r = subprocess.run(argv, capture_output=True, text=True, timeout=30, env=self.env)
                self.assertEqual(code, r.returncode, r.stderr)
                self.assertIn(text, r.stderr)

    def test_a_store_that_others_can_read_is_warned_of_once_at_start(self):
        spaced = self.path("my store")
        os.mkdir(spaced)
        line = (r"^\S+ vemod: warning: store {0} can be read by other users, and its files may "
                r"hold secrets; to fix: chmod 700 {0}$")
        cases = [  # the store, its mode, the path as the warning gives it (None: no warning)
            (self.store, 0o755, self.store),
            (self.store, 0o750, self.store),
            (self.store, 0o701, self.store),
            (spaced, 0o755, f"'{spaced}'"),
            (self.store, 0o700, None),
        ]
        self.install("svc", "--sleep", "60000", start="auto")
        for store, mode, shown in cases:
            with self.subTest(store=store, mode=oct(mode)):
                os.chmod(store, mode)
                open(self.log_path, "w").close()
                p = self.start_vemod("--store", store)
                p.send_signal(signal.SIGHUP)  # reads the store again, and says nothing of this
                self.assertTrue(self.wait_log(r"vemod: SIGHUP: the store is read again"))
                self.assertEqual(0, self.stop_vemod(p))
                warnings = re.findall(r"^.*warning.*$", self.log(), re.M)
                if shown is None:
                    self.assertEqual([], warnings)
                else:
                    self.assertEqual(1, len(warnings), self.log())
                    self.assertRegex(warnings[0], line.format(re.escape(shown)))

    def test_shutdown_stops_dependents_first_and_independents_side_by_side(self):
        # base <- mid <- top, and two leaves. Each takes 1 s to end after SIGTERM.
        delay = 1000
        for name, deps in (("base", []), ("mid", ["base"]), ("top", ["mid"]),
                           ("leaf1", []), ("leaf2", [])):
            self.install(name, "--stamp", self.path(name + ".up"), "--term-stamp",
                         self.path(name + ".term"), str(delay), "--sleep", "60000",
                         start="auto", depends=deps)
        self.install("outsider", "--sleep", "60000")
        p = self.start_vemod()
        for name in ("base", "mid", "top", "leaf1", "leaf2"):
            self.assertTrue(wait_for(lambda n=name: stamps(self.path(n + ".up"))))
        self.ok("--direct", "start", "outsider")
        outsider = self.pid_of("outsider")
        self.assertEqual(0, self.stop_vemod(p))
        term = {n: stamps(self.path(n + ".term"))[0] for n in ("base", "mid", "top", "leaf1",
                                                                "leaf2")}
        self.assertGreaterEqual(term["mid"] - term["top"], delay - 20)
        self.assertGreaterEqual(term["base"] - term["mid"], delay - 20)
        # The leaves do not wait for each other (each would otherwise add a whole second).
        self.assertLess(abs(term["leaf1"] - term["leaf2"]), delay)
        for name in ("base", "mid", "top", "leaf1", "leaf2"):
            self.assertEqual("SERVICE_STOPPED", self.status_of(name))
        self.assertTrue(running(outsider))  # vemod did not start it
        self.assertEqual("SERVICE_RUNNING", self.status_of("outsider"))
        self.assert_log(r"vemod: 5 services stopped")

    def test_leave_running_keeps_the_services(self):
        self.install("kept", "--sleep", "60000", start="auto")
        p = self.start_vemod("--leave-running")
        pid = wait_for(lambda: self.pid_of("kept"))
        self.assertEqual(0, self.stop_vemod(p))
        self.assertTrue(running(pid))
        self.assertEqual("SERVICE_RUNNING", self.status_of("kept"))
        self.assert_log(r"vemod: 1 services that vemod started are left running")
        # The next vemod takes it up as one that vemod started: its shutdown stops it, and as
        # the process is no child of this vemod, how it ended is not known.
        p = self.start_vemod()
        self.assertTrue(self.wait_log(rf"kept: running \(pid {pid}, started by an earlier vemod\): watched"), self.log())
        self.assertEqual(0, self.stop_vemod(p))
        self.assert_log(r"vemod: 1 services stopped")
        self.assertFalse(running(pid))
        self.assertIn("last_exit unknown\n", text_of(self.svc("kept", ".vemod-state")))

    def test_a_service_that_ignores_sigterm_is_killed_and_a_second_signal_hurries(self):
        # The stamp tells that SIGTERM is ignored already.
        self.install("stubborn", "--ignore-term", "--stamp", self.path("s1"), "--sleep", "60000",
                     start="auto")
        p = self.start_vemod()
        self.assertTrue(wait_for(lambda: stamps(self.path("s1"))))
        pid = self.pid_of("stubborn")
        t0 = time.monotonic()
        self.assertEqual(0, self.stop_vemod(p))
        self.assertGreaterEqual(time.monotonic() - t0, 4.5)
        self.assertFalse(running(pid))
        self.assert_log(r"stubborn: stopped after \d+ ms: it did not end within its grace and "
                        r"was killed with SIGKILL")

        self.install("stubborn2", "--ignore-term", "--stamp", self.path("s2"), "--sleep",
                     "60000", start="auto")
        p = self.start_vemod()
        self.assertTrue(wait_for(lambda: stamps(self.path("s2"))))
        pid = self.pid_of("stubborn2")
        p.send_signal(signal.SIGTERM)
        self.assertTrue(self.wait_log(r"stubborn2: stopping"))
        t0 = time.monotonic()
        self.assertEqual(0, self.stop_vemod(p, signal.SIGINT))
        self.assertLess(time.monotonic() - t0, 4.0)
        self.assertFalse(running(pid))
        self.assert_log(r"SIGINT again: the remaining graces are skipped")

    def test_notify_socket_gets_ready_and_stopping_and_services_do_not_inherit_it(self):
        sock_path = self.path("notify.sock")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
            sock.bind(sock_path)
            sock.settimeout(WAIT)
            record = self.path("record")
            self.install("svc", "--record", record, "--sleep", "60000", start="auto")
            p = self.start_vemod(env=dict(self.env, NOTIFY_SOCKET=sock_path))
            self.assertIn("READY=1", sock.recv(4096).decode())
            self.assertTrue(wait_for(lambda: os.path.exists(record)))
            with open(record) as f:
                self.assertNotIn("NOTIFY_SOCKET", f.read())
            p.send_signal(signal.SIGTERM)
            self.assertIn("STOPPING=1", sock.recv(4096).decode())
            self.assertEqual(0, p.wait(timeout=60))


class Fallback(VemodCase):
    def test_without_inotify_the_store_is_looked_at_once_a_second(self):
        shim = os.environ.get("VEMOD_NO_INOTIFY")
        if not shim:
            self.skipTest("VEMOD_NO_INOTIFY names no preload library")
        env = dict(self.env, LD_PRELOAD=shim)
        # A sanitizer's runtime wants to be loaded first; the shim has nothing to instrument.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        self.install("early", "--stamp", self.path("early"), "--sleep", "60000", start="auto")
        p = self.start_vemod(env=env)
        self.assert_log(r"vemod: cannot watch the store for changes \(Function not implemented\): "
                        r"it is looked at once a second")
        self.assertTrue(wait_for(lambda: stamps(self.path("early"))))
        self.install("late", "--stamp", self.path("late"), "--sleep", "60000", first="restart",
                     throttle=1)
        self.assertTrue(self.wait_log(r"late: new in the store", timeout=10))
        self.ok("--direct", "start", "late")
        pid = self.pid_of("late")
        self.assertTrue(self.wait_log(rf"late: started by another process \(pid {pid}\)",
                                      timeout=10))
        self.assertTrue(wait_for(lambda: stamps(self.path("late"))))
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: len(stamps(self.path("late"))) == 2), self.log())
        # Once vemod has written what it keeps of the restart, nothing writes in the directory.
        self.assertTrue(wait_for(lambda: self.state("late").get("restarts") == "1"
                                 and self.state("late").get("started") != "0"))
        shutil.rmtree(self.svc("late"))
        self.assertTrue(self.wait_log(r"late: its directory was removed from the store",
                                      timeout=10))
        self.assertEqual(0, self.stop_vemod(p))


class SlowCommand(VemodCase):
    def test_a_failure_command_is_killed_after_a_minute(self):
        started = self.path("started")
        self.install("svc", "--sleep", "100", "--exit", "1", start="auto", first="command",
                     params={"FailureCommand": f"{CHILD} --stamp {started} --sleep 600000"})
        self.start_vemod()
        self.assertTrue(self.wait_log(r"svc: failure command started \(pid (\d+)\)"))
        pid = int(re.search(r"svc: failure command started \(pid (\d+)\)", self.log()).group(1))
        self.assertTrue(wait_for(lambda: stamps(started)))
        t0 = stamps(started)[0]
        self.assertTrue(self.wait_log(rf"svc: failure command \(pid {pid}\) still runs after 60 s: "
                                      r"killed", timeout=120))
        self.assertGreaterEqual(monotonic_ms() - t0, 60000 - 100)
        self.assertTrue(self.wait_log(rf"svc: failure command \(pid {pid}\) was killed by SIGKILL"))
        self.assertIsNone(process_state(pid))


class BadInput(VemodCase):
    def test_a_service_directory_removed_while_watched_is_let_go(self):
        self.install("gone", "--sleep", "60000", start="auto")
        self.install("other", "--stamp", self.path("other"), "--sleep", "300", "--exit", "1",
                     start="auto", first="restart", second="restart", subsequent="restart",
                     throttle=1)
        self.start_vemod()
        pid = wait_for(lambda: self.pid_of("gone"))
        shutil.rmtree(self.svc("gone"))
        self.assertTrue(self.wait_log(rf"gone: its directory was removed from the store: its "
                                      rf"process {pid} is left running and no longer watched"))
        self.assertTrue(running(pid))
        n = len(stamps(self.path("other")))
        self.assertTrue(wait_for(lambda: len(stamps(self.path("other"))) >= n + 2))
        os.kill(pid, signal.SIGKILL)

    def test_a_directory_that_others_may_change_is_never_run_and_logged_once(self):
        self.install("theirs", "--stamp", self.path("theirs"), "--sleep", "60000", start="auto")
        os.chmod(self.svc("theirs"), 0o775)  # a group member could swap its program
        self.install("ours", "--stamp", self.path("ours"), "--sleep", "60000", start="auto")
        p = self.start_vemod("--delayed-start-after", "1")
        self.assertTrue(wait_for(lambda: stamps(self.path("ours"))), self.log())
        self.install("later", "--sleep", "60000")  # a change of the store: it is looked at again
        time.sleep(1.5)  # past the delayed wave, and a rescan or two
        line = (rf"^\S+ theirs: service directory {re.escape(self.svc('theirs'))} \(owner .*\) "
                rf"may be written by others \(mode 0775\): not used$")
        self.assertEqual(1, len(re.findall(line, self.log(), re.M)), self.log())
        self.assertEqual([], stamps(self.path("theirs")))
        self.assertEqual(0, self.stop_vemod(p))
        with open(os.path.join(self.store, ".vemod.lock")) as f:
            self.assertEqual(0o600, os.fstat(f.fileno()).st_mode & 0o777)

    def test_a_store_root_that_goes_away(self):
        self.install("svc", "--sleep", "60000", start="auto")
        p = self.start_vemod()
        pid = wait_for(lambda: self.pid_of("svc"))
        moved = self.path("moved")
        os.rename(self.store, moved)
        # vemod exits with a failure, for its unit to start it again on what stands there then;
        # what it ran runs on.
        self.assertEqual(1, p.wait(timeout=WAIT), self.log())
        self.assert_log(r"vemod: the store root .* was removed or moved away: vemod exits")
        self.assertTrue(running(pid))
        # The store back in its place, the next vemod takes the service up as its own: its
        # shutdown stops it.
        os.rename(moved, self.store)
        p = self.start_vemod()
        self.assertTrue(self.wait_log(rf"svc: running \(pid {pid}, started by an earlier vemod\): watched"), self.log())
        self.assertEqual(0, self.stop_vemod(p))
        self.assert_log(r"vemod: 1 services stopped")
        self.assertTrue(wait_for(lambda: not running(pid)), self.log())

    def test_settings_are_never_rewritten(self):
        self.install("svc", "--sleep", "100", "--exit", "1", start="auto", first="restart",
                     second="command", reset=600, throttle=50,
                     params={"FailureCommand": "/bin/true"})
        before = {}
        for root, _, files in os.walk(self.svc("svc")):
            for f in files:
                p = os.path.join(root, f)
                if f not in ("status", "pid", ".pid-identity", ".lock", ".vemod-state"):
                    before[p] = read_bytes(p)
        p = self.start_vemod()
        self.assertTrue(self.wait_log(r"svc: failure command \(pid \d+\) exited with code 0"))
        self.assertEqual(0, self.stop_vemod(p))
        for path, content in before.items():
            with self.subTest(path):
                self.assertEqual(content, read_bytes(path))

    def test_names_and_messages_are_shown_escaped_in_the_log(self):
        # A right-to-left override, the C1 control CSI and a byte that begins no character: raw,
        # they would reorder the line, drive a terminal or spoil the journal's UTF-8.
        odd = os.fsdecode(b"a\xe2\x80\xaeb\xc2\x9bc\xffd")
        shown = rb"a\\xe2\\x80\\xaeb\\xc2\\x9bc\\xffd"
        self.install(odd, "--sleep", "60000", start="auto")
        # In a message too. The report that vemod reads dependencies from is UTF-8 throughout.
        self.install("top", "--sleep", "60000", start="auto", depends=["\u202e\x9b-gone"])
        p = self.start_vemod(ready=False)
        lines = [rb"^\S+ " + shown + rb": ",
                 rb"top: not started: dependency \\xe2\\x80\\xae\\xc2\\x9b-gone is missing$"]
        self.assertTrue(wait_for(lambda: all(re.search(rx, self.log_bytes(), re.M)
                                             for rx in lines)), self.log_bytes())
        log = self.log_bytes()
        for raw in (b"\xe2\x80\xae", b"\xc2\x9b", b"\xff"):
            self.assertNotIn(raw, log)
        self.assertEqual(0, self.stop_vemod(p))

    def log_bytes(self):
        try:
            return read_bytes(self.log_path)
        except FileNotFoundError:
            return b""


class Namespace(VemodCase):
    def start_vemod_as_pid_1(self):
        """vemod as PID 1 of a PID namespace of its own, ready; unshare and the namespace's
        init (the child of unshare, as seen from here). Skips where there are none."""
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("PID namespaces are not available here")
        self.foreign_pids = True
        log = open(self.log_path, "a")
        p = subprocess.Popen(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                              VEMOD, "--store", self.store], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=log, env=self.env)
        log.close()
        self.daemons.append(p)
        self.assertTrue(self.wait_log(r"vemod: ready"), self.log())
        init = wait_for(lambda: next((int(x) for x in os.listdir("/proc") if x.isdigit()
                                      and parent_of(int(x)) == p.pid), None))
        self.assertTrue(init)
        return p, init

    def test_as_pid_1_of_a_pid_namespace_orphans_are_reaped(self):
        orphan_file = self.path("orphan")
        self.install("parent", "--orphan", orphan_file, "1500", "--sleep", "60000",
                     start="auto")
        p, init = self.start_vemod_as_pid_1()
        self.assert_log(r"vemod: managing the store .* \(pid 1\)")
        def orphan_pid():
            try:
                with open(orphan_file) as f:
                    return f.read().strip()
            except FileNotFoundError:
                return None
        inner = wait_for(orphan_pid)
        self.assertTrue(inner)

        def orphan_here():
            for x in os.listdir("/proc"):
                if not x.isdigit():
                    continue
                try:
                    with open(f"/proc/{x}/status") as f:
                        ns = [line for line in f if line.startswith("NSpid:")]
                except (FileNotFoundError, ProcessLookupError):
                    continue
                if ns and ns[0].split()[-1] == inner and parent_of(int(x)) == init:
                    return int(x)
            return None
        orphan = wait_for(orphan_here)
        self.assertTrue(orphan, "the orphan was never adopted by vemod")
        # It ends 1.5 s after it began, and is reaped: no zombie stays behind.
        self.assertTrue(wait_for(lambda: process_state(orphan) is None, timeout=30),
                        f"state {process_state(orphan)}")
        # vemoctl is not used from out here: the store holds the namespace's pids. unshare
        # passes no signal on, so vemod is signalled itself.
        os.kill(init, signal.SIGTERM)
        self.assertEqual(0, p.wait(timeout=60))
        self.assert_log(r"parent: stopped after")

    def test_a_caller_outside_the_namespace_rewrites_and_signals_nothing(self):
        for name in ("a", "b"):
            self.install(name, "--stamp", self.path(name), "--sleep", "60000", start="auto")
        p, init = self.start_vemod_as_pid_1()
        self.assertTrue(all(wait_for(lambda n=n: stamps(self.path(n))) for n in "ab"))
        recorded = {n: text_of(self.svc(n, "pid")) for n in "ab"}
        # From out here the namespace's pids name other processes, or none.
        for name in "ab":
            self.assertEqual("SERVICE_RUNNING", self.status_of(name))
        self.ok("list")
        r = self.vemoctl("--direct", "stop", "a")
        self.assertEqual(1, r.returncode)
        self.assertIn("it was recorded in another PID namespace", r.stderr)
        for name in "ab":
            self.assertEqual(recorded[name], text_of(self.svc(name, "pid")))
            self.assertEqual("4\n", text_of(self.svc(name, "status")))
        os.kill(init, signal.SIGTERM)
        self.assertEqual(0, p.wait(timeout=60))
        for name in "ab":
            self.assert_log(rf"{name}: stopped after")


class Client:
    """A connection to vemod's control socket: one JSON line each way."""

    def __init__(self, path, timeout=WAIT):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if len(os.fsencode(path)) < 100:
            self.sock.connect(path)
        else:  # longer than sun_path holds: through a descriptor of its directory
            d = os.open(os.path.dirname(path), os.O_PATH | os.O_CLOEXEC)
            try:
                self.sock.connect(f"/proc/self/fd/{d}/{os.path.basename(path)}")
            finally:
                os.close(d)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, **request):
        self.send_raw(json.dumps({"version": 1, **request}).encode() + b"\n")

    def line(self):
        """The next reply line, or None once vemod has closed the connection."""
        while b"\n" not in self.buf:
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                return None
            self.buf += data
        line, _, self.buf = self.buf.partition(b"\n")
        return json.loads(line)

    def request(self, **request):
        self.send(**request)
        reply = self.line()
        assert reply is not None and reply["version"] == 1, reply
        return reply

    def closed(self, timeout=WAIT):
        """Whether vemod closes the connection within timeout seconds (replies are skipped)."""
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(65536):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False


# A service that counts the signals a reload may send, one name a line in its file.
SIGNAL_COUNTER = """\
import signal, sys, time
out = sys.argv[1]
def note(sig, frame):
    with open(out, "a") as f:
        f.write(signal.Signals(sig).name + "\\n")
for s in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
    signal.signal(s, note)
open(out + ".ready", "w").close()
while True:
    time.sleep(1)
"""


class Control(VemodCase):
    def sock_path(self, store=None):
        return os.path.join(store or self.store, ".vemod.sock")

    def client(self, store=None):
        c = Client(self.sock_path(store))
        self.addCleanup(c.close)
        return c

    def status(self, c, name):
        reply = c.request(op="status", name=name)
        self.assertTrue(reply["ok"], reply)
        return reply["services"][0]

    def vemoctl_status(self, *names):
        return json.loads(self.vemoctl("status", *names, "--json").stdout)

    def test_every_op_on_a_real_service(self):
        self.install("svc", "--sleep", "60000", first="restart", second="restart",
                     subsequent="restart", throttle=100)
        p = self.start_vemod()
        c = self.client()
        reply = c.request(op="start", name="svc")
        self.assertTrue(reply["ok"], reply)
        pid = reply["pid"]
        self.assertEqual(pid, self.pid_of("svc"))
        self.assertEqual(p.pid, parent_of(pid))  # vemod's own child
        self.wait_log(r"svc: started \(pid \d+\)")
        mine = self.status(c, "svc")
        theirs = self.vemoctl_status("svc")[0]
        self.assertEqual(sorted(theirs), sorted(mine))
        for key in ("name", "status", "status_string", "pid", "started", "last_exit"):
            self.assertEqual(theirs[key], mine[key], key)
        self.assertEqual("SERVICE_RUNNING", mine["status_string"])

        for op, stopped, status in (("pause", True, "SERVICE_PAUSED"),
                                    ("continue", False, "SERVICE_RUNNING")):
            with self.subTest(op=op):
                self.assertTrue(c.request(op=op, name="svc")["ok"])
                self.assertTrue(wait_for(lambda: (process_state(pid) == "T") == stopped),
                                process_state(pid))
                self.assertEqual(status, self.status(c, "svc")["status_string"])

        reply = c.request(op="restart", name="svc", grace_ms=2000)
        self.assertTrue(reply["ok"], reply)
        self.assertNotEqual(pid, reply["pid"])
        self.assertFalse(running(pid))
        pid = reply["pid"]
        self.assertEqual(p.pid, parent_of(pid))

        # vemod's own stop: no failure, and no restart follows.
        self.assertTrue(c.request(op="stop", name="svc", grace_ms=3000)["ok"])
        self.assertFalse(running(pid))
        self.assertEqual("SERVICE_STOPPED", self.status(c, "svc")["status_string"])
        time.sleep(1.5)  # fifteen throttles
        self.assertEqual(None, self.pid_of("svc"))
        self.assert_no_log(r"svc: .*failure")
        self.assertEqual(0, self.status(c, "svc")["failures"])
        self.assertEqual({"ok": False, "code": 7}, {k: v for k, v in c.request(
            op="pause", name="svc").items() if k in ("ok", "code")})

        # A later start is supervised as ever: a crash is restarted.
        pid = c.request(op="start", name="svc")["pid"]
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(self.wait_log(r"svc: was killed by SIGKILL \(failure 1\): restart"),
                        self.log())
        self.assertTrue(wait_for(lambda: self.pid_of("svc") not in (None, pid)))
        # Counted once vemod has the start's result, a moment after the pid file is written.
        self.assertTrue(wait_for(lambda: self.status(c, "svc")["restarts"] == 1),
                        self.status(c, "svc"))
        self.assertEqual(0, self.stop_vemod(p))
        self.assert_log(r"svc: stopped after")  # stopped as vemod's own at its end

    def test_reload_sends_the_services_signal(self):
        out = self.install_signal_counter("sig")
        self.start_vemod()
        c = self.client()
        reply = c.request(op="reload", name="sig")
        self.assertEqual((False, 7), (reply["ok"], reply["code"]), reply)  # not running
        self.assertTrue(c.request(op="start", name="sig")["ok"])
        self.assertTrue(wait_for(lambda: os.path.exists(out + ".ready")))
        cases = [  # AppReloadSignal (None: unset), the signal that comes, or the error's code
            (None, "SIGHUP", None),
            ("USR1", "SIGUSR1", None),
            ("SIGUSR2", "SIGUSR2", None),
            (str(int(signal.SIGUSR1)), "SIGUSR1", None),
            ("hup", "SIGHUP", None),
            ("BOGUS", None, 9),
            ("0", None, 9),
        ]
        for value, expected, code in cases:
            with self.subTest(value=value):
                if value is not None:
                    # As any writer of the store may leave it: vemoctl refuses what names none.
                    self.set_param_file("sig", "AppReloadSignal", value)
                before = text_of(out).split()
                reply = c.request(op="reload", name="sig")
                if code is not None:
                    self.assertEqual((False, code), (reply["ok"], reply["code"]), reply)
                    self.assertIn("AppReloadSignal", reply["error"])
                    continue
                self.assertTrue(reply["ok"], reply)
                self.assertTrue(wait_for(lambda: len(text_of(out).split()) == len(before) + 1))
                self.assertEqual(expected, text_of(out).split()[-1])
        self.assertEqual("SERVICE_RUNNING", self.status(c, "sig")["status_string"])

    def test_status_of_all_is_what_vemoctl_reports(self):
        for name in ("b", "a", "c"):
            self.install(name, "--sleep", "60000", start="auto" if name != "c" else "manual")
        self.start_vemod()
        self.assertTrue(wait_for(lambda: self.pid_of("a") and self.pid_of("b")))
        reply = self.client().request(op="status")
        self.assertTrue(reply["ok"], reply)
        theirs = self.vemoctl_status()
        self.assertEqual(["a", "b", "c"], [s["name"] for s in reply["services"]])
        for mine, their in zip(reply["services"], theirs):
            self.assertEqual(sorted(their), sorted(mine))
            for key in ("name", "status", "status_string", "pid", "started", "last_exit"):
                self.assertEqual(their[key], mine[key], (mine["name"], key))
            self.assertTrue(mine["vemod"])
        reply = self.client().request(op="status", name="missing")
        self.assertEqual((False, 3), (reply["ok"], reply["code"]))
        self.assertEqual("service not found: missing", reply["error"])

    def test_bad_input_never_stops_vemod_serving(self):
        self.install("svc", "--sleep", "60000", start="auto")
        p = self.start_vemod()
        pid = wait_for(lambda: self.pid_of("svc"))
        cases = [  # what is sent, the code of the reply
            (b"not json\n", 100),
            (b"[1, 2]\n", 100),
            (b'"status"\n', 100),
            (b'{"version":1,"op":"status"\n', 100),
            (b'{"version":1,"op":"st\xffus"}\n', 100),
            (b'{"op":"status"}\n', 101),
            (b'{"version":2,"op":"status"}\n', 101),
            (b'{"version":"1","op":"status"}\n', 101),
            (b'{"version":1,"op":"nuke","name":"svc"}\n', 102),
            (b'{"version":1}\n', 100),
            (b'{"version":1,"op":"start","name":7}\n', 100),
            (b'{"version":1,"op":"stop"}\n', 100),
            (b'{"version":1,"op":"stop","name":"svc","grace_ms":-5}\n', 100),
            (b'{"version":1,"op":"stop","name":"svc","grace_ms":"soon"}\n', 100),
            (b'{"version":1,"op":"start","name":"svc\\u0000x"}\n', 100),
            (b'{"version":1,"op":"start","name":"svc"}\n', 7),  # it runs already
            (b'{"version":1,"op":"start","name":"nope"}\n', 3),
            (b'{"version":1,"op":"start","name":"../etc"}\n', 1),
        ]
        for data, code in cases:
            with self.subTest(data=data):
                c = self.client()
                c.send_raw(data)
                reply = c.line()
                self.assertEqual((False, code), (reply["ok"], reply["code"]), reply)
                self.assertTrue(reply["error"])
                # The connection goes on serving.
                self.assertTrue(c.request(op="status", name="svc")["ok"])

        # A line over 64 KiB: answered, then closed.
        c = self.client()
        c.send_raw(b'{"version":1,"op":"status","name":"' + b"x" * 70000)
        reply = c.line()
        self.assertEqual((False, 103), (reply["ok"], reply["code"]), reply)
        self.assertTrue(c.closed())

        # Many requests at once on one connection: answered in order.
        c = self.client()
        batch = []
        for i in range(300):
            batch.append({"version": 1, "op": "status", "name": "svc"} if i % 3 == 0 else
                         {"version": 1, "op": "stop", "name": f"none{i}"} if i % 3 == 1 else
                         "garbage")
        c.send_raw(b"".join((json.dumps(r) if isinstance(r, dict) else r).encode() + b"\n"
                            for r in batch))
        for i in range(300):
            reply = c.line()
            expected = (True, None) if i % 3 == 0 else (False, 3) if i % 3 == 1 else (False, 100)
            self.assertEqual(expected, (reply["ok"], reply.get("code")), (i, reply))
            if i % 3 == 1:
                self.assertEqual(f"service not found: none{i}", reply["error"])

        # Half a line, then nothing: closed after the 10 s limit, and others are served meanwhile.
        stalled = self.client()
        stalled.send_raw(b'{"version":1,"op":')
        t0 = time.monotonic()
        self.assertTrue(self.client().request(op="status")["ok"])
        self.assertTrue(stalled.closed(timeout=40))
        self.assertGreater(time.monotonic() - t0, 8)
        self.assert_log(r"vemod: a control connection of uid \d+, pid \d+ sent half a request")

        # A client that never reads what it asked for: its output is bounded, then it is closed.
        greedy = self.client()
        greedy.sock.setblocking(False)
        request = json.dumps({"version": 1, "op": "status"}).encode() + b"\n"
        sent = 0
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                sent += greedy.sock.send(request * 256)
            except BlockingIOError:
                if self.wait_log(r"does not read its replies: closed", timeout=0.2):
                    break
            except (BrokenPipeError, ConnectionResetError):
                break
        self.assertTrue(self.wait_log(r"does not read its replies: closed", timeout=40), sent)
        with open(f"/proc/{p.pid}/status") as f:
            rss_kib = int(next(l for l in f if l.startswith("VmRSS:")).split()[1])
        self.assertLess(rss_kib, 200 * 1024)

        # A thousand clients at once: beyond the limit each is closed at once.
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        crowd = []
        for _ in range(1000):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(self.sock_path())
            crowd.append(s)
        self.assertTrue(self.wait_log(r"vemod: 64 control connections are open: new ones are "
                                      r"closed at once"))
        def refused(s):
            s.settimeout(0.01)
            try:
                return s.recv(1) == b""
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
        self.assertTrue(wait_for(lambda: sum(refused(s) for s in crowd) >= 1000 - 64), 
                        sum(refused(s) for s in crowd))
        for s in crowd:
            s.close()
        self.assertEqual(1, len(re.findall(r"control connections are open", self.log())))

        # vemod serves a good client afterwards, and the service ran on throughout.
        self.assertTrue(wait_for(lambda: self.client_ok()))
        self.assertEqual(pid, self.pid_of("svc"))
        self.assertTrue(running(pid))
        self.assertEqual(0, self.stop_vemod(p))

    def client_ok(self):
        try:
            c = Client(self.sock_path())
        except OSError:
            return False
        try:
            return c.request(op="status", name="svc")["services"][0]["status"] == 4
        finally:
            c.close()

    def test_a_plain_users_peer_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as a second user")
        self.install("svc", "--sleep", "60000")
        self.start_vemod()
        # Only for the test: the way in is opened, so that the check of the peer is what refuses.
        for d in (self.dir, self.store):
            os.chmod(d, 0o711)
        os.chmod(self.sock_path(), 0o666)
        probe = subprocess.run(
            [sys.executable, "-c",
             "import json, os, socket, sys\n"
             "os.setgid(54321)\n"
             "os.setuid(54321)\n"
             "s = socket.socket(socket.AF_UNIX)\n"
             "s.settimeout(20)\n"
             "s.connect(sys.argv[1])\n"
             "try:\n"
             "    s.sendall(b'{\"version\":1,\"op\":\"start\",\"name\":\"svc\"}\\n')\n"
             "    print(repr(s.recv(100)))\n"
             "except (BrokenPipeError, ConnectionResetError):\n"
             "    print(repr(b''))\n",
             self.sock_path()], capture_output=True, text=True, timeout=60)
        self.assertEqual("b''\n", probe.stdout, probe.stderr)
        self.assertTrue(self.wait_log(r"vemod: refused a control connection of uid 54321, pid "
                                      r"\d+: only root, the store's owner and vemod's own user"))
        self.assertEqual(1, len(re.findall(r"refused a control connection", self.log())))
        self.assertEqual(None, self.pid_of("svc"))
        self.assertTrue(self.client().request(op="status")["ok"])  # root is served

    def test_the_socket_is_private_and_only_a_stale_socket_is_replaced(self):
        deep = os.path.join(self.dir, *["d" * 50] * 3, "store")  # beyond sun_path's 108 bytes
        os.makedirs(os.path.dirname(deep))
        cases = [  # the store, what is in the socket's place beforehand, a socket expected
            (self.store, None, True),
            (self.store, "socket", True),
            (self.store, "link", False),
            (deep, None, True),
        ]
        for store, before, expected in cases:
            with self.subTest(store=len(store), before=before):
                os.makedirs(store, mode=0o700, exist_ok=True)
                path = self.sock_path(store)
                target = self.path("target")
                if before == "socket":
                    old = socket.socket(socket.AF_UNIX)
                    old.bind(path)
                    old.close()
                elif before == "link":
                    open(target, "w").close()
                    os.symlink(target, path)
                open(self.log_path, "w").close()
                p = self.start_vemod("--store", store)
                st = os.lstat(path)
                if expected:
                    self.assertTrue(stat.S_ISSOCK(st.st_mode))
                    self.assertEqual(0o600, stat.S_IMODE(st.st_mode))
                    self.assertEqual(os.geteuid(), st.st_uid)
                    self.assertTrue(self.client(store).request(op="status")["ok"])
                else:
                    self.assertTrue(stat.S_ISLNK(st.st_mode))
                    self.assertTrue(os.path.isfile(target))
                    self.assert_log(r"vemod: no control socket: .*\.vemod\.sock is no socket")
                self.assertEqual(0, self.stop_vemod(p))
                # Removed at the end only when it is the one vemod made.
                self.assertEqual(not expected, os.path.lexists(path))
                if os.path.lexists(path):
                    os.unlink(path)


class ThroughVemod(VemodCase):
    """vemoctl's control verbs while a vemod manages the store: they go to vemod's socket."""

    def hold_lock(self, name):
        f = open(self.svc(name, ".lock"), "r")
        fcntl.flock(f, fcntl.LOCK_EX)
        self.addCleanup(f.close)
        return f

    def started_here(self, name):
        """The pid that the service records once it runs and has stamped its start."""
        self.assertTrue(wait_for(lambda: stamps(self.path(name))), self.log())
        return self.pid_of(name)

    def test_the_verbs_are_vemods_own_and_a_stop_is_no_failure(self):
        self.install("svc", "--stamp", self.path("svc"), "--sleep", "60000", first="restart",
                     throttle=100)
        p = self.start_vemod()
        r = self.vemoctl("start", "svc")
        self.assertEqual((0, ""), (r.returncode, r.stderr))
        pid = self.started_here("svc")
        self.assertEqual(p.pid, parent_of(pid))  # vemod's own child
        self.assert_log(r"svc: start requested \(uid \d+, pid \d+\)")
        # The status through vemod is the status read from the store.
        theirs = json.loads(self.ok("status", "svc", "--json"))
        direct = json.loads(self.ok("--direct", "status", "svc", "--json"))
        # Two reports a moment apart: the uptime may have moved on by a second between them.
        def same_report(a, b):
            self.assertEqual(sorted(a), sorted(b))
            for key in a:
                if key in ("ready", "status_text"):
                    continue  # what only vemod knows of the process
                if key == "uptime_seconds":
                    self.assertLessEqual(abs(a[key] - b[key]), 1)
                else:
                    self.assertEqual(a[key], b[key], key)

        same_report(direct[0], theirs[0])
        every = json.loads(self.ok("status", "--json"))
        self.assertEqual(1, len(every))
        same_report(every[0], theirs[0])
        self.assertRegex(self.ok("status"), rf"^svc  SERVICE_RUNNING  pid {pid}, uptime \d+s")
        for verb, state in (("pause", "T"), ("continue", "S")):
            with self.subTest(verb=verb):
                self.assertEqual("", self.vemoctl(verb, "svc").stderr)
                self.assertTrue(wait_for(lambda: process_state(pid) == state), process_state(pid))
                self.assert_log(rf"svc: {verb} requested")
        r = self.vemoctl("start", "svc")
        self.assertEqual((0, "vemoctl: svc is already running\n"), (r.returncode, r.stderr))
        r = self.vemoctl("stop", "svc", "--timeout", "5000")
        self.assertEqual((0, ""), (r.returncode, r.stderr))
        self.assertFalse(running(pid))
        self.assert_log(r"svc: stop requested")
        time.sleep(1)  # ten throttles: a restart would have come
        self.assertEqual(1, len(stamps(self.path("svc"))))
        self.assertEqual("SERVICE_STOPPED", self.status_of("svc"))
        self.assert_no_log(r"failure \d")
        r = self.vemoctl("stop", "svc")
        self.assertEqual((0, "vemoctl: svc is not running\n"), (r.returncode, r.stderr))
        # restart is vemod's too, and starts a stopped service.
        self.ok("restart", "svc")
        self.assertTrue(wait_for(lambda: len(stamps(self.path("svc"))) == 2))
        self.assertEqual(p.pid, parent_of(self.pid_of("svc")))

    def test_a_stop_during_a_restart_delay_is_honoured(self):
        self.install("crash", "--stamp", self.path("crash"), "--sleep", "600", "--exit", "3",
                     first="restart", throttle=3000)
        self.start_vemod()
        self.ok("start", "crash")
        self.assertTrue(self.wait_log(r"crash: exited with code 3 \(failure 1\): "
                                      r"restart in 3000 ms"))
        r = self.vemoctl("stop", "crash")
        self.assertEqual((0, "vemoctl: crash is not running\n"), (r.returncode, r.stderr))
        self.assert_log(r"crash: restart cancelled")
        time.sleep(4)
        self.assertEqual(1, len(stamps(self.path("crash"))), self.log())
        self.assertEqual("SERVICE_STOPPED", self.status_of("crash"))

    def test_a_start_that_fails_says_and_exits_as_it_does_without_vemod(self):
        self.install("code3", "--sleep", "50", "--exit", "3")
        self.ok("install", "bad", "/nonexistent/program")
        self.ok("install", "once", "/bin/true")
        self.start_vemod()
        cases = [  # words, exit code, what standard error says
            (["start", "bad"], 1,
             "vemoctl: cannot run /nonexistent/program: No such file or directory\n"),
            (["restart", "bad", "--wait", "2000"], 1,
             "vemoctl: cannot run /nonexistent/program: No such file or directory\n"),
            (["start", "once"], 1, "ended at once with exit code 0; if it forked"),
            (["start", "code3", "--wait", "3000"], 1,
             "vemoctl: code3: the program ended at once with exit code 3\n"),
            (["start", "ghost"], 1, "vemoctl: service not found: ghost\n"),
            (["stop", "ghost"], 1, "vemoctl: service not found: ghost\n"),
            (["reload", "ghost"], 1, "vemoctl: service not found: ghost\n"),
            (["pause", "once"], 1, "vemoctl: service is not running\n"),
            (["status", "ghost"], 4, "vemoctl: service not found: ghost\n"),
        ]
        for words, code, said in cases:
            with self.subTest(words=words):
                through = self.vemoctl(*words)
                self.assertEqual(code, through.returncode, through.stderr)
                self.assertIn(said, through.stderr)
                self.assertEqual(1, len(through.stderr.splitlines()), through.stderr)
                direct = self.vemoctl("--direct", *words)
                self.assertEqual((code, through.stderr), (direct.returncode, direct.stderr))
        self.assertRegex(self.log(), r"bad: start requested")

    def test_direct_and_a_socket_that_cannot_be_used_act_from_vemoctl(self):
        self.install("a", "--stamp", self.path("a"), "--sleep", "60000")
        self.install("b", "--stamp", self.path("b"), "--sleep", "60000")
        p = self.start_vemod()
        warning = (f"vemoctl: warning: vemod (pid {p.pid}) manages this store but its socket "
                   f"cannot be used (it is missing); acting directly\n")
        cases = [  # service, words before the command, remove the socket first, the warning
            ("a", ["--direct"], False, ""),
            ("b", [], True, warning),
        ]
        for name, before, remove, said in cases:
            with self.subTest(name=name):
                if remove:
                    os.unlink(os.path.join(self.store, ".vemod.sock"))
                r = self.vemoctl(*before, "start", name)
                self.assertEqual((0, said), (r.returncode, r.stderr))
                pid = self.started_here(name)
                self.assertNotEqual(p.pid, parent_of(pid))
                self.assertTrue(self.wait_log(rf"{name}: started by another process"))
                r = self.vemoctl(*before, "status", name)
                self.assertEqual((0, said), (r.returncode, r.stderr))
                r = self.vemoctl(*before, "stop", name)
                self.assertEqual((0, said), (r.returncode, r.stderr))
                self.assertFalse(running(pid))
        self.assert_no_log(r"requested \(uid")

    def test_a_vemoctl_killed_after_sending_a_start_leaves_one_process(self):
        self.install("svc", "--stamp", self.path("svc"), "--sleep", "60000")
        p = self.start_vemod()
        lock = self.hold_lock("svc")  # vemod's start waits for it
        ctl = subprocess.Popen([VEMOCTL, "start", "svc"], env=self.env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(self.wait_log(r"svc: start requested"), self.log())
        ctl.kill()
        ctl.wait()
        lock.close()
        pid = self.started_here("svc")
        self.assertEqual(p.pid, parent_of(pid))
        r = self.vemoctl("start", "svc")
        self.assertEqual((0, "vemoctl: svc is already running\n"), (r.returncode, r.stderr))
        time.sleep(1)
        self.assertEqual(1, len(stamps(self.path("svc"))))
        self.assertEqual(pid, self.pid_of("svc"))
        self.assertTrue(running(pid))

    def test_reload_through_vemod_and_without_it(self):
        out = self.install_signal_counter("sig")
        r = self.vemoctl("reload", "sig")
        self.assertEqual((1, "vemoctl: service is not running\n"), (r.returncode, r.stderr))
        self.ok("start", "sig")
        self.assertTrue(wait_for(lambda: os.path.exists(out + ".ready")))
        p = None
        cases = [  # AppReloadSignal (None: unset), through vemod, the signal that comes
            (None, False, "SIGHUP"),
            ("usr1", False, "SIGUSR1"),
            ("SIGUSR2", True, "SIGUSR2"),
            (None, True, "SIGHUP"),
        ]
        for value, vemod, sig in cases:
            with self.subTest(value=value, vemod=vemod):
                if vemod and p is None:
                    p = self.start_vemod()
                if value is None:
                    self.ok("param", "reset", "sig", "AppReloadSignal")
                else:
                    self.ok("param", "set", "sig", "AppReloadSignal", value)
                before = text_of(out).count("\n")
                r = self.vemoctl("reload", "sig")
                self.assertEqual((0, ""), (r.returncode, r.stderr))
                self.assertTrue(wait_for(lambda: text_of(out).count("\n") == before + 1))
                self.assertEqual(sig, text_of(out).splitlines()[-1])
        self.assertEqual(2, len(re.findall(r"sig: reload requested", self.log())))
        self.set_param_file("sig", "AppReloadSignal", "NOPE")
        for words in (["reload", "sig"], ["--direct", "reload", "sig"]):
            with self.subTest(words=words):
                r = self.vemoctl(*words)
                self.assertEqual(
                    (1, "vemoctl: its parameter AppReloadSignal names no signal: NOPE\n"),
                    (r.returncode, r.stderr))


def live_argvs():
    """The argument vectors of the live processes, by pid; a zombie's is empty, so it has ended."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")[:-1]
            except OSError:  # gone meanwhile
                continue
            if argv:
                found[int(entry)] = [a.decode(errors="replace") for a in argv]
    return found


def copies_of(markers):
    """The live processes that have each marker as an argument of their own, by marker."""
    copies = {m: [] for m in markers}
    for pid, argv in live_argvs().items():
        for arg in argv[1:]:
            if arg in copies:
                copies[arg].append(pid)
    return {m: sorted(pids) for m, pids in copies.items()}


def open_files_limit(pid):
    """The soft and hard limits of open files that /proc/PID/limits shows."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    return None


def child_pids(pid):
    return sorted(p for p in live_argvs() if parent_of(p) == pid)


def read_record(path):
    """test_child's --record: its environment as a dict, and its working directory."""
    env, cwd = {}, None
    for line in text_of(path).splitlines():
        key, _, value = line.partition("=")
        if key == "env":
            name, _, val = value.partition("=")
            env[name] = val
        elif key == "cwd":
            cwd = value
    return env, cwd


class Faults(VemodCase):
    """vemod where the world around it goes wrong: few descriptors, a program that is not there
    yet, vemod itself killed in the middle of its work, a daemon whose workers outlive it."""

    def boot(self, *args, **popen):
        """A new vemod, once it has logged a ready line of its own (the log holds those of the
        vemods before it); or the vemod that exited instead."""
        ready = self.log().count("vemod: ready")
        p = self.start_vemod(*args, ready=False, **popen)
        rx = re.compile(r"vemod: ready")
        wait_for(lambda: len(rx.findall(self.log())) > ready or p.poll() is not None, timeout=60)
        if p.poll() is None:
            self.assertGreater(len(rx.findall(self.log())), ready, self.log()[-2000:])
        return p

    def lines_of(self, pattern):
        """The lines of the log in which pattern is found."""
        return [line for line in self.log().splitlines() if re.search(pattern, line)]

    def test_few_open_files_start_every_service_with_the_limit_vemod_was_given(self):
        soft, hard = 64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard < 4096:
            self.skipTest(f"the hard limit of open files is {hard}, below 4096")
        names = [f"s{i:03d}" for i in range(200)]
        for name in names:
            self.install(name, "--sleep", "60000", start="auto")
        p = self.boot(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                            (soft, hard)))
        self.assertIsNone(p.poll(), self.log()[-2000:])
        # A descriptor per watched process: vemod took its soft limit up to the hard one.
        self.assertEqual((hard, hard), open_files_limit(p.pid))
        self.assertTrue("vemod: ready (200 started, 0 not started)" in self.log(),
                        self.lines_of(r"vemod: ready|failed")[:4])
        pids = [self.pid_of(name) for name in names]
        self.assertEqual(200, len(set(pids)), pids)
        self.assertEqual([], [pid for pid in pids if pid is None or not running(pid)])
        # Each service has the limit that vemod was started with, not vemod's own.
        limits = {pid: open_files_limit(pid) for pid in pids}
        self.assertEqual({(soft, hard)}, set(limits.values()))
        self.assertEqual(0, self.stop_vemod(p))
        self.assert_log(r"vemod: 200 services stopped")
        self.assertEqual([], [pid for pid in pids if running(pid)])

    def test_a_start_that_fails_is_tried_again_until_it_is_stopped(self):
        # "later" gets its program while the retries go on; "held" is stopped before it does;
        # "top", which depends on "later", the boot leaves down until "later" runs.
        progs = {name: self.path(f"{name}-prog") for name in ("later", "held")}
        for name, prog in progs.items():
            self.ok("install", name, prog, "--args",
                    f"--stamp {self.path(name)} --sleep 60000", "--start-type", "auto")
            self.ok("param", "set", name, "AppThrottle", "50")
        self.install("top", "--stamp", self.path("top"), "--sleep", "60000", start="auto",
                     depends=["later"])

        def failed(name):
            return (rf"^\S+ {name}: start failed: cannot run {re.escape(progs[name])}: "
                    r"No such file or directory \(tried again in (\d+) ms\)$")

        p = self.boot()
        for name in progs:
            # The first wait is twice the throttle, as after a failed restart.
            self.assertTrue(self.wait_log(failed(name)), self.log())
            self.assertEqual("100", re.findall(failed(name), self.log(), re.M)[0])
        r = self.vemoctl("stop", "held")
        self.assertEqual(0, r.returncode, r.stderr)
        stopped_at = time.monotonic()
        waits = [int(w) for w in re.findall(failed("held"), self.log(), re.M)]
        # Both programs come into their place now, whole (a rename), the way an install does.
        for prog in progs.values():
            shutil.copy(CHILD, prog + ".part")
            os.chmod(prog + ".part", 0o755)
            os.rename(prog + ".part", prog)
        self.assertTrue(wait_for(lambda: stamps(self.path("later"))), self.log())
        pid = self.pid_of("later")
        # A start tried again, not a restart: no restart is counted.
        self.assertTrue(self.wait_log(rf"^\S+ later: started \(pid {pid}\)$"), self.log())
        self.assert_state("later", "restarts", "0")
        self.assertEqual("SERVICE_RUNNING", self.status_of("later"))
        self.assertEqual(p.pid, parent_of(pid))
        self.assert_log(r"^\S+ top: not started: dependency later did not start$")
        self.assertTrue(wait_for(lambda: stamps(self.path("top"))), self.log())
        self.assertLess(self.log().index("later: started"),
                        self.log().index("top: its dependencies run now: started"))
        # Past two more waits of the back-off of "held", it is not started again.
        time.sleep(max(0.0, stopped_at + 3 * waits[-1] / 1000 + 0.5 - time.monotonic()))
        self.assertEqual([], stamps(self.path("held")), self.log())
        self.assertEqual(waits, [int(w) for w in re.findall(failed("held"), self.log(), re.M)])
        self.assertEqual("SERVICE_STOPPED", self.status_of("held"))
        r = self.vemoctl("start", "held")
        self.assertEqual((0, ""), (r.returncode, r.stderr))
        self.assertTrue(wait_for(lambda: stamps(self.path("held"))), self.log())
        self.assertEqual(p.pid, parent_of(self.pid_of("held")))
        # A program that cannot be run is no failure of a process.
        self.assert_no_log(r"\(failure \d+\)")

    def test_every_start_gets_the_same_environment_and_directory(self):
        work, vemod_cwd, shell_cwd = self.path("work"), self.path("vemod-cwd"), self.path("sh")
        for d in (work, vemod_cwd, shell_cwd):
            os.mkdir(d)
        extra = {"VEMO_EXTRA": "a b=c", "HOME": work}
        cases = [  # service, its parameters, its directory, what the environment gains
            ("plain", {}, "/", {}),
            ("set", {"AppDirectory": work,
                     "AppEnvironmentExtra": "\n".join(f"{k}={v}" for k, v in extra.items())},
             work, extra),
        ]
        # vemod's own environment, less what its service manager meant for it alone.
        vemod_env = dict(self.env, VEMO_TEST_FROM_VEMOD="1", NOTIFY_SOCKET="/nonexistent",
                         LISTEN_FDS="1")
        clean = {k: v for k, v in vemod_env.items() if k not in ("NOTIFY_SOCKET", "LISTEN_FDS")}
        clean.setdefault("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        for name, params, _, _ in cases:
            self.install(name, "--record", self.path(name), "--sleep", "60000", start="auto",
                         params=params)
        p = self.boot(env=vemod_env, cwd=vemod_cwd)
        clean["VEMOD_PID"] = str(p.pid)  # the vemod that launched it
        for name, _, cwd, gains in cases:
            with self.subTest(name):
                self.assertTrue(wait_for(lambda n=name: os.path.exists(self.path(n))), self.log())
                at_boot = read_record(self.path(name))
                self.ok("stop", name)
                os.unlink(self.path(name))
                r = subprocess.run([VEMOCTL, "start", name], capture_output=True, text=True,
                                   env=dict(self.env, VEMO_TEST_FROM_SHELL="1"), cwd=shell_cwd,
                                   timeout=60)
                self.assertEqual((0, ""), (r.returncode, r.stderr))
                self.assertTrue(wait_for(lambda n=name: os.path.exists(self.path(n))), self.log())
                requested = read_record(self.path(name))
                self.assertEqual(({**clean, **gains}, cwd), at_boot)
                self.assertEqual(at_boot, requested)
        self.assertEqual(len(cases), len(re.findall(r": start requested \(uid", self.log())))

    def test_a_vemod_killed_during_its_boot_leaves_no_second_copy(self):
        token = os.path.basename(self.dir)  # the temporary directory's name: no other test's
        markers = {f"k{i:02d}": f"{token}-k{i:02d}" for i in range(40)}
        for name, marker in markers.items():
            self.install(name, "--sleep", "60000", marker, start="auto")
        rounds = 8
        refused = []  # rounds whose next vemod found the store's lock still held
        for n in range(rounds):
            delay = 0.030 * n / (rounds - 1)
            with self.subTest(round=n, delay_ms=round(delay * 1000)):
                victim = self.start_vemod(ready=False)
                time.sleep(delay)
                victim.kill()
                victim.wait()
                p = self.boot()
                if p.poll() is not None:
                    # As its unit would, after a moment: the rest of the round still counts.
                    refused.append((n, victim.pid, self.log().splitlines()[-1]))
                    time.sleep(0.5)
                    p = self.boot()
                copies = copies_of(markers.values())
                recorded = {m: [self.pid_of(name)] for name, m in markers.items()}
                report = json.loads(self.ok("status", "--json"))
                # What the killed vemod started, the next one stops as its own.
                self.assertEqual(0, self.stop_vemod(p))
                after = copies_of(markers.values())
                left = [name for name, m in markers.items() if after[m]]
                # The next round begins with every service stopped and no copy of any.
                for name in left:
                    self.ok("stop", name)
                for pid in sum(copies_of(markers.values()).values(), []):
                    kill_if_there(pid)
                self.assertEqual(recorded, copies)
                self.assertEqual({"SERVICE_RUNNING"}, {s["status_string"] for s in report})
                self.assertEqual([], left, self.lines_of(rf" {left[0]}: ") if left else "")
        # A vemod killed is gone once it is reaped: the next one takes the store at once.
        self.assertEqual([], refused)

    def test_a_vemod_killed_while_it_starts_a_service_leaves_at_most_one_copy(self):
        marker = os.path.basename(self.dir) + "-one"
        self.install("one", "--sleep", "60000", marker)
        rounds = 30
        for n in range(rounds):
            delay = 0.010 * n / (rounds - 1)
            with self.subTest(round=n, delay_ms=round(delay * 1000, 1)):
                p = self.boot()
                ctl = subprocess.Popen([VEMOCTL, "start", "one"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(delay)
                p.kill()
                p.wait()
                ctl.wait(timeout=60)

                def settled():
                    live = copies_of([marker])[marker]
                    return live == [self.pid_of("one")] or (
                        live == [] and self.status_of("one") == "SERVICE_STOPPED")

                wait_for(settled, timeout=5)
                live = copies_of([marker])[marker]
                self.assertLessEqual(len(live), 1, self.log())
                if live:
                    self.assertEqual(live, [self.pid_of("one")])
                    self.assertEqual("SERVICE_RUNNING", self.status_of("one"))
                else:
                    self.assertEqual("SERVICE_STOPPED", self.status_of("one"))
                    # vemoctl may say that it cannot tell, never that it started what is not.
                    self.assertNotEqual(0, ctl.returncode)
                self.ok("--direct", "stop", "one")
                self.assertTrue(wait_for(lambda: copies_of([marker])[marker] == []))

    def test_a_killed_nginx_masters_workers_are_ended_before_it_starts_again(self):
        nginx = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin")
        if nginx is None:
            self.skipTest("nginx is not installed")
        port = free_port()
        prefix = self.path("nginx")
        os.mkdir(prefix)
        conf, err = os.path.join(prefix, "nginx.conf"), os.path.join(prefix, "error.log")
        # Every path nginx writes is in the temporary directory, for a plain user to run it too.
        temp = "\n".join(f"  {kind}_temp_path {prefix}/{kind};"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as f:
            f.write(f"worker_processes 2;\nlock_file {prefix}/nginx.lock;\n"
                    "events { worker_connections 64; }\n"
                    f"http {{\n  access_log {prefix}/access.log;\n{temp}\n"
                    f"  server {{ listen 127.0.0.1:{port}; location / {{ return 200 ok; }} }}\n}}\n")
        argv = ["-p", prefix + "/", "-c", conf, "-e", err, "-g",
                f"daemon off; master_process on; pid {prefix}/nginx.pid; error_log {err} info;"]
        self.ok("install", "web", nginx, *[w for a in argv for w in ("--arg", a)],
                "--start-type", "auto")
        self.ok("failure", "web", "--first", "restart", "--second", "restart")
        self.ok("param", "set", "web", "AppThrottle", "1")
        self.boot()
        self.assertTrue(wait_for(lambda: http_answers(port)), self.log() + text_of(err))
        master = self.pid_of("web")
        workers = wait_for(lambda: len(child_pids(master)) == 2 and child_pids(master))
        self.assertTrue(workers, text_of(err))
        os.kill(master, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: self.pid_of("web") not in (None, master)), self.log())
        again = self.pid_of("web")
        self.assertTrue(wait_for(lambda: http_answers(port)), self.log() + text_of(err))
        self.assertEqual([], [w for w in workers if running(w)])
        self.assertTrue(wait_for(lambda: len(child_pids(again)) == 2), text_of(err))
        log = self.log()
        left = f"web: its process {master} left 2 processes in its session: sent SIGTERM"
        self.assertIn(left, log)
        self.assertLess(log.index(left), log.index(f"web: restarted (pid {again})"))
        self.assertNotIn("Address already in use", text_of(err))


class Readiness(VemodCase):
    """Services that say when they are ready: notify, a line on a descriptor, and real redis."""

    def status_json(self, name):
        return json.loads(self.ok("status", name, "--json"))[0]

    def test_a_dependent_starts_once_its_dependency_says_it_is_ready(self):
        # db says READY=1 a second after it begins, by notify; app stamps its own launch.
        db_ready = self.path("db-ready")
        app = self.path("app")
        self.install("db", "--sleep", "1000", "--stamp", db_ready, "--notify",
                     "STATUS=warming+up;READY=1", "--notify", "STATUS=serving", "--sleep",
                     "60000", start="auto", params={"AppReadiness": "notify"})
        self.install("app", "--stamp", app, "--sleep", "60000", start="auto", depends=["db"])
        self.start_vemod()
        self.assertTrue(wait_for(lambda: stamps(app)), self.log())
        self.assertLessEqual(stamps(db_ready)[0], stamps(app)[0])
        self.assert_log(r"db: started \(pid \d+\): waiting for it to be ready")
        self.assert_log(r"db: ready \(pid \d+, after \d+ ms\)")
        self.assertTrue(wait_for(lambda: self.status_json("db")["status_text"] == "serving"))
        facts = self.status_json("db")
        self.assertIs(True, facts["ready"])
        self.assertIn('"serving"', self.ok("status", "db"))

    def test_vemoctl_start_waits_for_a_line_on_the_descriptor(self):
        self.install("svc", "--sleep", "800", "--ready-fd", "5", "--sleep", "60000",
                     params={"AppReadiness": "fd:5"})
        self.start_vemod()
        begun = time.monotonic()
        self.ok("start", "svc", "--no-wait")
        self.assertGreater(time.monotonic() - begun, 0.7)  # it answered once the line came
        self.assertIs(True, self.status_json("svc")["ready"])
        self.assert_log(r"svc: ready")

    def test_a_service_that_is_not_ready_in_time_fails_is_stopped_and_counts(self):
        # Its line would come after a minute; it has 600 ms.
        self.install("svc", "--sleep", "60000", "--ready-fd", "3",
                     params={"AppReadiness": "fd:3", "AppReadyTimeout": "600"})
        self.start_vemod()
        r = self.vemoctl("start", "svc", "--no-wait")
        self.assertNotEqual(0, r.returncode, r.stderr + self.log())
        self.assertIn("was not ready within 600 ms", r.stderr)
        self.assertTrue(wait_for(lambda: self.status_of("svc") == "SERVICE_STOPPED"))
        self.assertTrue(self.wait_log(r"svc: was not ready within 600 ms \(failure 1\)"),
                        self.log())
        self.assert_state("svc", "failures", "1")

    def test_an_end_before_readiness_fails_the_start_with_how_it_ended(self):
        self.install("svc", "--sleep", "300", "--exit", "3", params={"AppReadiness": "notify"})
        self.start_vemod()
        r = self.vemoctl("start", "svc", "--no-wait")
        self.assertNotEqual(0, r.returncode)
        self.assertIn("exited with code 3 before it was ready", r.stderr)

    def test_notifications_from_other_processes_are_ignored(self):
        self.install("svc", "--sleep", "60000", params={"AppReadiness": "notify",
                                                         "AppReadyTimeout": "60000"})
        p = self.start_vemod()
        starter = subprocess.Popen([VEMOCTL, "start", "svc", "--no-wait"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: starter.poll() is None and starter.kill())
        self.assertTrue(self.wait_log(r"svc: started"))
        address = environ_of(self.pid_of("svc")).get("NOTIFY_SOCKET", "")
        self.assertTrue(address.startswith("@"), address)
        # A process outside the service's session says READY=1 for it: not taken.
        sent = subprocess.run([CHILD, "--notify", "READY=1"],
                              env=dict(self.env, NOTIFY_SOCKET=address))
        self.assertEqual(0, sent.returncode)
        self.assertTrue(self.wait_log(r"a notification from pid \d+, which is no process"))
        self.assertIsNone(starter.poll())
        self.assertIs(False, self.status_json("svc")["ready"])
        self.assertIn("not ready yet", self.ok("status", "svc"))
        self.stop_vemod(p)
        starter.wait(timeout=30)
        self.assertNotEqual(0, starter.returncode)

    def test_a_timeout_during_the_shutdown_leaves_the_stop_to_the_shutdown(self):
        # db is never ready; app depends on it and ignores SIGTERM, so the shutdown waits out
        # app's grace before db's turn comes, and db's timeout falls in that wait.
        self.install("db", "--sleep", "60000",
                     params={"AppReadiness": "notify", "AppReadyTimeout": "1500"})
        ignoring = self.path("ignoring")
        self.install("app", "--ignore-term", "--stamp", ignoring, "--sleep", "60000",
                     depends=["db"])
        p = self.start_vemod()
        starter = subprocess.Popen([VEMOCTL, "start", "db", "--no-wait"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: starter.poll() is None and starter.kill())
        self.assertTrue(self.wait_log(r"db: started \(pid \d+\): waiting"))
        self.ok("start", "app", "--no-wait")
        self.assertTrue(wait_for(lambda: stamps(ignoring)))
        pids = [self.pid_of("db"), self.pid_of("app")]
        self.assertEqual(0, self.stop_vemod(p))
        _, err = starter.communicate(timeout=30)
        self.assertNotEqual(0, starter.returncode)
        self.assertIn("it was not ready within 1500 ms", err, self.log())
        log = self.log()
        self.assertLess(log.index("app: stopped after"), log.index("db: stopped after"))
        self.assertEqual([], [pid for pid in pids if running(pid)])

    def test_reload_of_a_notify_service_waits_for_ready_again(self):
        self.install("svc", "--notify-reload", "700", "--notify", "READY=1", "--sleep", "60000",
                     params={"AppReadiness": "notify"})
        self.start_vemod()
        self.ok("start", "svc", "--no-wait")
        begun = time.monotonic()
        self.ok("reload", "svc")
        self.assertGreater(time.monotonic() - begun, 0.6)
        self.assertTrue(self.wait_log(r"svc: reloaded: it is ready again"))
        # One that is ready again before vemod has seen its signal sent.
        self.install("quick", "--notify-reload", "0", "--notify", "READY=1", "--sleep", "60000",
                     params={"AppReadiness": "notify", "AppReadyTimeout": "20000"})
        self.ok("start", "quick", "--no-wait")
        for _ in range(5):
            begun = time.monotonic()
            self.ok("reload", "quick")
            self.assertLess(time.monotonic() - begun, 10)

    def test_values_are_checked_when_they_are_set(self):
        self.install("svc", "--sleep", "1")
        for param, value in (("AppReadiness", "fd:2"), ("AppReadiness", "sd_notify"),
                             ("AppReadyTimeout", "0"), ("AppReadyTimeout", "5s"),
                             ("AppReloadSignal", "SIGNOPE")):
            with self.subTest(param=param, value=value):
                r = self.vemoctl("param", "set", "svc", param, value)
                self.assertEqual(1, r.returncode)
                self.assertIn(f"{param} must", r.stderr)
        self.assertNotIn("AppReadiness", self.ok("params", "svc"))

    def test_redis_with_supervised_systemd_and_a_dependent(self):
        redis = shutil.which("redis-server")
        if redis is None:
            self.skipTest("redis-server is not installed")
        port = free_port()
        data = self.path("redis")
        os.mkdir(data)
        argv = ["--save", "", "--port", str(port), "--bind", "127.0.0.1", "--dir", data,
                "--supervised", "systemd"]
        self.ok("install", "redis", redis, *[w for a in argv for w in ("--arg", a)],
                "--start-type", "auto")
        self.ok("param", "set", "redis", "AppReadiness", "notify")
        seen = self.path("seen")
        # The dependent asks redis at once: it must answer PONG the first time.
        script = self.path("client.py")
        with open(script, "w") as f:
            f.write("import socket, sys, time\n"
                    f"s = socket.create_connection(('127.0.0.1', {port}), timeout=5)\n"
                    "s.sendall(b'PING\\r\\n')\n"
                    f"open({seen!r}, 'w').write(s.recv(64).decode())\n"
                    "time.sleep(60)\n")
        self.ok("install", "app", sys.executable, "--args", script, "--start-type", "auto")
        self.ok("config", "app", "--depends", "redis")
        self.start_vemod()
        self.assertTrue(wait_for(lambda: text_of(seen).startswith("+PONG")), self.log())
        self.assert_log(r"redis: ready \(pid \d+")
        self.assertTrue(wait_for(lambda: self.status_json("redis")["status_text"]))


PG_BIN = "/usr/lib/postgresql/15/bin"


class Accounts(VemodCase):
    """Services that run as their accounts under root's vemod: a real daemon that refuses to
    run as root, as its own user, and a dependent after it as the unprivileged account."""

    def test_postgres_runs_as_its_account_and_a_dependent_after_it(self):
        if os.geteuid() != 0:
            self.skipTest("running services as their accounts needs root")
        if not os.access(os.path.join(PG_BIN, "postgres"), os.X_OK):
            self.skipTest(f"PostgreSQL is not installed ({PG_BIN}/postgres)")
        import pwd
        try:
            pg = pwd.getpwnam("postgres")
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no postgres or nobody user")
        # The postgres user must traverse to its data; the directory itself stays root's, so
        # that only the logs vemod opens reach it.
        os.chmod(self.dir, 0o711)
        data, sock = self.path("pgdata"), self.path("pgsock")
        for d in (data, sock):
            os.mkdir(d, 0o700 if d == data else 0o755)
            os.chown(d, pg.pw_uid, pg.pw_gid)
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": data}
        r = subprocess.run([f"{PG_BIN}/initdb", "-D", data, "-A", "trust", "-U", "postgres",
                            "--no-sync"], user=pg.pw_uid, group=pg.pw_gid, extra_groups=[],
                           env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        port = free_port()
        db_log = self.path("db.log")
        argv = ["-D", data, "-k", sock, "-p", str(port), "-c", "listen_addresses=127.0.0.1",
                "-c", "fsync=off"]
        account = subprocess.run([VEMOCTL, "install", "db", f"{PG_BIN}/postgres",
                                  *[w for a in argv for w in ("--arg", a)],
                                  "--start-type", "auto", "--account", "postgres",
                                  "--password-stdin", "--limit-nofile", "1000:2000",
                                  "--umask", "077"],
                                 env=self.env, input="unused\n", capture_output=True, text=True)
        self.assertEqual(0, account.returncode, account.stderr)
        self.ok("param", "set", "db", "AppStderr", db_log)
        client_log = self.path("client.log")
        script = (f"until {PG_BIN}/pg_isready -q -h {sock} -p {port}; do sleep 0.1; done; "
                  f"psql -h {sock} -p {port} -U postgres -d postgres -Atc "
                  "'select current_user, 1 + 1'; echo uid=$(id -u); exec sleep 60")
        self.ok("install", "client", "/bin/sh", "--arg", "-c", "--arg", script,
                "--start-type", "auto", "--account", "NT AUTHORITY\\LocalService")
        self.ok("param", "set", "client", "AppStdout", client_log)
        self.ok("param", "set", "client", "AppStderr", client_log)
        self.ok("config", "client", "--depends", "db")

        p = self.start_vemod()
        self.assertTrue(wait_for(lambda: "uid=" in text_of(client_log), timeout=60),
                        self.log() + text_of(db_log) + text_of(client_log))
        self.assertEqual(f"postgres|2\nuid={nobody.pw_uid}\n", text_of(client_log))
        db = self.pid_of("db")
        with open(f"/proc/{db}/status") as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines())
        self.assertEqual([pg.pw_uid] * 4, [int(x) for x in status["Uid"].split()])
        self.assertEqual([pg.pw_gid] * 4, [int(x) for x in status["Gid"].split()])
        self.assertEqual(sorted(os.getgrouplist("postgres", pg.pw_gid)),
                         sorted(int(x) for x in status["Groups"].split()))
        self.assertEqual("0077", status["Umask"].strip())
        self.assertEqual((1000, 2000), open_files_limit(db))
        # Its log is in a directory that postgres cannot write: vemod opened it before the switch.
        self.assertIn("database system is ready to accept connections", text_of(db_log))
        self.assertEqual(0, os.stat(db_log).st_uid)
        self.assertEqual(0, self.stop_vemod(p))
        self.assertFalse(running(db))
        self.assertIn("database system is shut down", text_of(db_log))

    def test_an_account_that_names_no_user_is_a_failed_start(self):
        if os.geteuid() != 0:
            self.skipTest("running services as their accounts needs root")
        r = subprocess.run([VEMOCTL, "install", "svc", CHILD, "--args", "--sleep 60000",
                            "--account", ".\\vemo-nobody-here", "--password-stdin",
                            "--start-type", "auto"],
                           env=self.env, input="unused\n", capture_output=True, text=True)
        self.assertEqual(0, r.returncode, r.stderr)
        failed = r"svc: start failed: cannot run as \S+: no user named vemo-nobody-here"
        # Directly, and through vemod, which tries it again on its back-off.
        r = self.vemoctl("start", "svc")
        self.assertEqual(1, r.returncode)
        self.assertRegex(r.stderr, r"cannot run as \S+: no user named vemo-nobody-here")
        p = self.start_vemod()
        self.assertTrue(self.wait_log(failed), self.log())
        self.assertIsNone(self.pid_of("svc"))
        self.assertEqual(0, self.stop_vemod(p))


ROTATED = re.compile(r"-(\d{8}-\d{6})(?:\.(\d+))?$")


def log_files(path):
    """The rotated copies of the log, oldest first, then the log itself."""
    d, base = os.path.split(path)
    rotated = []
    for name in os.listdir(d):
        m = ROTATED.search(name)
        if name.startswith(base + "-") and m and name[:m.start()] == base:
            rotated.append((m.group(1), int(m.group(2) or 0), os.path.join(d, name)))
    return [p for *_, p in sorted(rotated)] + ([path] if os.path.exists(path) else [])


class Logs(VemodCase):
    """A service's output reaches its logs through a writer of its own, which rotates them as
    they grow and outlives vemod."""

    WIDTH = 100

    def check_lines(self, count, files):
        r = subprocess.run([CHILD, "--check-lines", str(count), str(self.WIDTH), *files],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(0, r.returncode, r.stderr)

    def written(self, path):
        return sum(os.path.getsize(f) for f in log_files(path) if os.path.exists(f))

    def test_output_is_kept_whole_and_in_order_across_a_vemod_killed_and_started_again(self):
        total = int(os.environ.get("VEMOD_LOG_BYTES", str(1 << 30)))
        count = total // self.WIDTH
        limit = max(1 << 20, total // 8)
        out = self.path("logs", "chat.out.log")
        # Half, a pause in which vemod is killed at the latest, and the other half.
        half = count // 2
        self.install("chat", "--lines", str(half), str(self.WIDTH), "--sleep", "1000",
                     "--lines", str(count - half), str(self.WIDTH), "--sleep", "600000",
                     start="auto", params={"AppStdout": out, "AppRotateFiles": "1",
                                           "AppRotateBytes": str(limit)})
        first = self.start_vemod()
        pid = self.pid_of("chat")
        self.assertTrue(wait_for(lambda: self.written(out) > 0, timeout=60), self.log())
        first.kill()
        first.wait()
        at_kill = self.written(out)
        self.start_vemod(ready=False)
        self.assertTrue(self.wait_log(r"vemod: ready", count=2), self.log())
        self.assert_log(rf"chat: running \(pid {pid}")
        self.assertTrue(wait_for(lambda: self.written(out) >= count * self.WIDTH, timeout=120),
                        f"{self.written(out)} of {count * self.WIDTH} bytes")
        # The same process runs on: no SIGPIPE when vemod went.
        self.assertEqual(pid, self.pid_of("chat"))
        self.assertTrue(running(pid))
        files = log_files(out)
        self.assertGreaterEqual(len(files), 2, files)
        for f in files[:-1]:  # each rotated at the end of the line that reached the size
            size = os.path.getsize(f)
            self.assertTrue(limit <= size < limit + self.WIDTH, (f, size))
        self.check_lines(count, files)
        self.assertLess(at_kill, count * self.WIDTH, "all was written before vemod was killed")

    def test_logs_rotate_while_the_service_runs_and_a_shared_log_keeps_the_order(self):
        out = self.path("logs", "small.out.log")
        self.install("small", "--lines", "400", "50", "--sleep", "600000", start="auto",
                     params={"AppStdout": out, "AppRotateFiles": "1", "AppRotateBytes": "1000"})
        both = self.path("logs", "mixed.log")
        self.install("mixed", "--mixed", "5000", "--sleep", "600000", start="auto",
                     params={"AppStdout": both, "AppStderr": both})
        self.start_vemod()
        pid = self.pid_of("small")
        self.assertTrue(wait_for(lambda: self.written(out) >= 400 * 50), self.log())
        files = log_files(out)
        self.assertGreaterEqual(len(files), 19, files)
        for f in files[:-1]:
            data = read_bytes(f)
            self.assertTrue(data.endswith(b"\n") and 1000 <= len(data) < 1050, (f, len(data)))
        saved, self.WIDTH = self.WIDTH, 50
        try:
            self.check_lines(400, files)
        finally:
            self.WIDTH = saved
        self.assertEqual(pid, self.pid_of("small"))  # rotated without a relaunch
        self.assertTrue(wait_for(lambda: len(read_bytes(both).split()) >= 5000))
        self.assertEqual([str(n).encode() for n in range(5000)], read_bytes(both).split())
        # The rotated copies are the supervisor's, which prune knows.
        self.ok("logs", "prune", "small", "--keep", "2")
        self.assertEqual(3, len(log_files(out)))

    def test_a_shutdown_leaves_the_writer_to_drain_what_the_service_wrote(self):
        out = self.path("logs", "last.out.log")
        self.install("last", "--lines", "200000", str(self.WIDTH), "--sleep", "600000",
                     start="auto", params={"AppStdout": out})
        p = self.start_vemod()
        self.assertTrue(wait_for(lambda: self.written(out) >= 200000 * self.WIDTH), self.log())
        self.assertEqual(0, self.stop_vemod(p))
        self.check_lines(200000, [out])


if __name__ == "__main__":
    VEMOD, VEMOCTL, CHILD = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
