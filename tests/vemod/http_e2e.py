"""End-to-end tests of vemod's status page (--http), against a temporary store.

usage: http_e2e.py VEMOD VEMOCTL HELPER_CHILD [TestClass ...]
Run under the subreaper harness, as e2e.py. The Browser suite needs node with the packages of
tests/browser (scripts/setup installs them) and Debian's chromium; it keeps its screenshots in
$VEMOD_HTTP_ARTEFACTS (the build directory under ctest).
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import VemodCase, free_port  # noqa: E402
from e2e_support import wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.join(HERE, "..", "browser")
HOSTILE = "<img src=x onerror=window.pwned=1>"
SECRET = "hunter2-secret-value"


def raw_request(port, data, timeout=5, read=65536):
    """What the server answers to bytes sent as they are; b"" when it closed at once."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(data)
        out = b""
        try:
            while len(out) < read:
                chunk = c.recv(65536)
                if not chunk:
                    break
                out += chunk
        except (ConnectionResetError, socket.timeout):
            pass
        return out


def status_code(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else None


class HttpCase(VemodCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path, timeout=10):
        """(code, headers, body) of a GET."""
        try:
            with urllib.request.urlopen(self.url(path), timeout=timeout) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()
        except OSError:  # not listening (yet), or the connection was closed
            return None, {}, b""

    def restarted(self, name, count):
        """The state file comes to count that many restarts: the log tells a crash loop's
        restarts after the first in one line a minute."""
        return wait_for(lambda: int(self.state(name).get("restarts", "0")) >= count)

    def start_with_page(self, *args):
        p = self.start_vemod("--http", str(self.port), *args)
        self.assertTrue(wait_for(lambda: self.get("/")[0] == 200), self.log())
        return p

    def install_set(self):
        """A running service with a secret, a crashing one it depends on, a hostile name."""
        self.install("crash", "--sleep", "200", "--exit", "3", start="auto", first="restart",
                     second="restart", subsequent="restart", throttle=1500)
        self.install("web", "--sleep", "600000", start="auto", depends=["crash"],
                     params={"Secret": SECRET})
        self.install(HOSTILE, "--sleep", "600000", start="auto")


class Pages(HttpCase):
    def test_pages_escape_every_name_and_show_no_parameter_value(self):
        self.install_set()
        self.start_with_page()
        self.assertTrue(self.wait_log(r"crash: restarted"), self.log())
        code, headers, body = self.get("/")
        self.assertEqual(200, code)
        text = body.decode()
        self.assertNotIn(HOSTILE, text)
        self.assertIn("&lt;img src=x onerror=window.pwned=1&gt;", text)
        self.assertEqual(1, text.count("<script"))  # the page's own
        self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
        # Rows sorted by name, each linking to its page by the escaped name.
        rows = [line for line in text.splitlines() if line.startswith("<tr data-name=")]
        self.assertEqual(3, len(rows), text)
        self.assertIn('href="/service/%3Cimg%20src%3Dx%20onerror%3Dwindow.pwned%3D1%3E"', rows[0])
        self.assertIn('"crash"', rows[1])
        self.assertIn('"web"', rows[2])
        for path in ("/service/web", "/api/services/web", "/api/services", "/metrics"):
            code, _, body = self.get(path)
            self.assertEqual(200, code, path)
            self.assertNotIn(SECRET.encode(), body, path)
        code, _, body = self.get("/service/web")
        self.assertIn(b"<code>Secret</code>", body)
        self.assertIn(b'<a href="/service/crash">crash</a>', body)
        code, _, body = self.get("/service/%3Cimg%20src%3Dx%20onerror%3Dwindow.pwned%3D1%3E")
        self.assertEqual(200, code)
        self.assertNotIn(HOSTILE.encode(), body)

    def test_paths_that_name_no_page_and_requests_that_are_refused(self):
        self.install("web", "--sleep", "600000", start="auto")
        self.start_with_page()
        for path, code in (("/nope", 404), ("/service/", 404), ("/service/nope", 404),
                           ("/api/services/nope", 404), ("/service/web/x", 404),
                           ("/metrics/", 404), ("/service/%2e%2e", 400),
                           ("/service/web%ff", 400), ("/service/a%00b", 400),
                           ("/api/services/..", 400)):
            self.assertEqual(code, self.get(path)[0], path)
        # Sent as they are, past what a client library would clean up.
        for data, code in ((b"GET /../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 400),
                           (b"GET /service/\xff HTTP/1.1\r\nHost: x\r\n\r\n", 400),
                           (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405),
                           (b"DELETE /service/web HTTP/1.1\r\nHost: x\r\n\r\n", 405)):
            self.assertEqual(code, status_code(raw_request(self.port, data)), data)
        self.assertEqual("SERVICE_RUNNING", self.status_of("web"))

    def test_the_documents_are_vemoctls_and_the_metrics_pass_promtool(self):
        self.install_set()
        self.start_with_page()
        self.assertTrue(self.restarted("crash", 2), self.log())
        _, _, body = self.get("/api/services")
        api = json.loads(body)
        ctl = json.loads(self.ok("status", "--json"))
        volatile = ("uptime_seconds", "restarts", "failures", "last_failure", "next_restart",
                    "status", "status_string", "pid", "started", "last_exit", "ready", "status_text")
        strip = lambda docs: [{k: v for k, v in d.items() if k not in volatile} for d in docs]
        self.assertEqual(strip(ctl), strip(api))
        self.assertEqual([d["name"] for d in ctl], [d["name"] for d in api])
        web = json.loads(self.get("/api/services/web")[2])
        self.assertEqual(["crash"], web["dependencies"])
        self.assertIn("Secret", web["parameters"])
        crash = json.loads(self.get("/api/services/crash")[2])
        kinds = {e["event"] for e in crash["recent"]}
        self.assertLessEqual({"failure", "restart"}, kinds, crash)

        _, headers, body = self.get("/metrics")
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        text = body.decode()
        self.assertIn('vemod_service_up{service="web"} 1', text)
        self.assertIn('vemod_service_up{service="crash"} ', text)
        self.assertRegex(text, r'vemod_service_failures_total\{service="crash"\} [1-9]')
        self.assertRegex(text, r'vemod_service_restarts_total\{service="crash"\} [1-9]')
        self.assertIn('vemod_services 3', text)
        self.assertRegex(text, r'vemod_http_requests_total\{handler="api",code="200"\} [1-9]')
        promtool = shutil.which("promtool")
        if promtool is None:
            self.skipTest("promtool is not installed (Debian's prometheus package; scripts/setup)")
        r = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True,
                           timeout=60)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)

    def test_readiness_and_the_status_text_as_the_service_tells_them(self):
        # It says what it does at once, and that it is ready six seconds later.
        self.install("slow", "--notify", "STATUS=<b>warming</b>", "--sleep", "6000", "--notify",
                     "STATUS=serving;READY=1", "--sleep", "600000",
                     params={"AppReadiness": "notify", "AppReadyTimeout": "600000"})
        self.start_with_page()
        starter = subprocess.Popen([e2e.VEMOCTL, "start", "slow"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(starter.wait)
        row = lambda: next((line for line in self.get("/")[2].decode().splitlines()
                            if line.startswith('<tr data-name="slow"')), "")
        self.assertTrue(wait_for(lambda: "running, not ready" in row()), row())
        self.assertIn('class="st starting"', row())
        self.assertTrue(wait_for(lambda: b"&lt;b&gt;warming&lt;/b&gt;" in self.get("/service/slow")[2]))
        self.assertIn(b'vemod_service_ready{service="slow"} 0', self.get("/metrics")[2])
        self.assertTrue(wait_for(lambda: 'class="st ok"' in row()), row())
        self.assertIn(b'vemod_service_ready{service="slow"} 1', self.get("/metrics")[2])
        doc = json.loads(self.get("/api/services/slow")[2])
        self.assertEqual((True, "serving"), (doc["ready"], doc["status_text"]))

    def test_the_recent_history_outlives_vemod_and_the_page_is_off_by_default(self):
        self.install("crash", "--sleep", "200", "--exit", "3", start="auto", first="restart",
                     second="restart", subsequent="restart", throttle=500)
        p = self.start_vemod()
        self.assertTrue(self.restarted("crash", 2), self.log())
        self.assertNotIn("status page", self.log())
        self.assertFalse(self.listening())
        self.assertEqual(0, self.stop_vemod(p))
        with open(self.svc("crash", ".vemod-state")) as f:
            events = [line for line in f.read().splitlines() if line.startswith("event ")]
        self.assertGreaterEqual(len(events), 3, events)
        self.start_with_page()
        crash = json.loads(self.get("/api/services/crash")[2])
        self.assertGreaterEqual(len(crash["recent"]), len(events))
        self.assertRegex(self.log(), rf"status page on http://127\.0\.0\.1:{self.port}/")

    def listening(self):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0


class Abuse(HttpCase):
    """Clients that misbehave get an error or a closed connection, and vemod goes on."""

    def assert_vemod_serves(self):
        t0 = time.monotonic()
        self.assertEqual("SERVICE_RUNNING", self.status_of("web"))
        self.assertLess(time.monotonic() - t0, 5)
        self.assertEqual(200, self.get("/api/services/web")[0])

    def test_a_huge_header_a_slow_client_and_a_thousand_connections(self):
        self.install("web", "--sleep", "600000", start="auto")
        self.install("crash", "--sleep", "100", "--exit", "3", start="auto", first="restart",
                     second="restart", subsequent="restart", throttle=300,
                     params={"AppStartLimit": "none"})  # it loops all through the test
        self.start_with_page()
        # A header beyond the connection's memory.
        answer = raw_request(self.port, b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " +
                             b"a" * 200000 + b"\r\n\r\n")
        self.assertIn(status_code(answer), (None, 413, 414, 431), answer[:200])
        # A client that sends half a request and stalls holds nobody up, and is closed.
        slow = socket.create_connection(("127.0.0.1", self.port))
        slow.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        self.assert_vemod_serves()
        slow.settimeout(30)
        t0 = time.monotonic()
        try:
            self.assertEqual(b"", slow.recv(100))
        except ConnectionResetError:
            pass
        self.assertLess(time.monotonic() - t0, 25)
        slow.close()
        # A thousand connections at once: those past the limit are closed, the rest time out,
        # and the loop restarts the crashing service meanwhile.
        restarts = int(self.state("crash").get("restarts", "0"))
        conns = []
        for _ in range(1000):
            try:
                conns.append(socket.create_connection(("127.0.0.1", self.port), timeout=5))
            except OSError:
                break
        self.assertGreater(len(conns), 100)
        self.assertTrue(self.restarted("crash", restarts + 2), self.log())
        self.assertEqual("SERVICE_RUNNING", self.status_of("web"))
        for c in conns:
            c.close()
        self.assertTrue(wait_for(lambda: self.get("/")[0] == 200), self.log())
        self.assert_vemod_serves()

    def test_many_clients_at_once_are_all_answered(self):
        self.install("web", "--sleep", "600000", start="auto")
        self.start_with_page()
        codes = []

        def client():
            for path in ("/", "/metrics", "/api/services", "/service/web"):
                codes.append(self.get(path, timeout=30)[0])

        threads = [threading.Thread(target=client) for _ in range(32)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([200] * 128, codes)


@unittest.skipUnless(shutil.which("node") and shutil.which("chromium") and
                     os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "puppeteer-core")),
                     "needs node, chromium and tests/browser's packages: run scripts/setup")
class Browser(HttpCase):
    def test_the_page_in_chromium(self):
        self.install_set()
        self.start_with_page()
        artefacts = os.environ.get("VEMOD_HTTP_ARTEFACTS") or self.dir
        shot = os.path.join(artefacts, "status-page.png")
        expected = {"names": sorted([HOSTILE, "crash", "web"]), "running": "web",
                    "crashing": "crash", "hostile": HOSTILE, "secretValue": SECRET}
        r = subprocess.run(["node", os.path.join(BROWSER_DIR, "status_page.mjs"),
                            self.url(""), shutil.which("chromium"), shot, json.dumps(expected)],
                           capture_output=True, text=True, timeout=240,
                           env=dict(os.environ, HOME=self.dir))
        self.assertEqual(0, r.returncode, r.stdout + r.stderr + self.log())
        self.assertTrue(os.path.getsize(shot) > 0)


if __name__ == "__main__":
    e2e.VEMOD, e2e.VEMOCTL, e2e.CHILD = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
