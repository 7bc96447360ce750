"""The real build/wren for one browser test, and a headless Chromium to drive it.

wren runs against the test stack (scripts/stack env) with a database of its own, on a port
the system chooses, serving the console from the repository's web/admin; tokens come from
build/wren-token with the test's own key.
"""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
import uuid

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("WREN_BUILD_DIR", os.path.join(REPO, "build"))
JWT_KEY = "browser-test-key"
WAIT_SECONDS = 10


def _bson_cstring(s):
    return s.encode() + b"\0"


def _bson_doc(pairs):
    """A BSON document of int32 and text values, in the order given."""
    body = b""
    for k, v in pairs:
        if isinstance(v, int):
            body += b"\x10" + _bson_cstring(k) + struct.pack("<i", v)
        else:
            raw = v.encode()
            body += b"\x02" + _bson_cstring(k) + struct.pack("<i", len(raw) + 1) + raw + b"\0"
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def drop_database(mongo_url, name):
    """dropDatabase in one OP_MSG: the stack's server needs no driver for that."""
    hostport = urllib.parse.urlparse(mongo_url).netloc.split("@")[-1]
    host, port = hostport.rsplit(":", 1)
    doc = _bson_doc([("dropDatabase", 1), ("$db", name)])
    msg = struct.pack("<i", 0) + b"\0" + doc
    head = struct.pack("<iiii", 16 + len(msg), 1, 0, 2013)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(head + msg)
        s.recv(65536)


class Wren:
    """build/wren serving the console, stopped and its database dropped by stop()."""

    def __init__(self, admin_enabled=True):
        self.mongo = os.environ["WREN_STACK_MONGO"]
        nats = os.environ["WREN_STACK_NATS"]
        self.db = "browser_" + uuid.uuid4().hex[:12]
        self.dir = tempfile.mkdtemp(prefix="wren-browser-")
        self.conf = os.path.join(self.dir, "app.yaml")
        with open(self.conf, "w") as f:
            f.write(
                "name: wren\nport: 0\nhttp: {host: 127.0.0.1, sessionKey: wren-test-14by}\n"
                "configer: {mongo: wren.mongo, redis: wren.redis}\n"
                f"jwt: {{realm: wren, key: {JWT_KEY}, timeoutHour: 1}}\n"
                f"nats: {{url: '{nats}', maxReconnect: -1, reconnDelaySecond: 1}}\n"
                f"log: {{fileName: {self.dir}/log/wren.log, level: 0, serviceName: wren}}\n"
                f"admin: {{enabled: {str(admin_enabled).lower()}, dir: {REPO}/web/admin}}\n")
        env = {k: v for k, v in os.environ.items()
               if k not in ("IGNORE_USER_TYPE", "CONFIGER_MONGO", "CONFIGER_REDIS", "CONFIGER_JWT", "NATS",
                            "ISRELEASE", "PUBLIC_BASE_URL", "REDIS", "MONGO_MIGRATIONS")}
        env["MONGO"] = f"{self.mongo}/{self.db}?"
        self.out = open(os.path.join(self.dir, "stdout"), "w+")
        self.proc = subprocess.Popen([os.path.join(BUILD, "wren"), "-conf", self.conf], cwd=self.dir, env=env,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.port = self._await_port()
        self.url = f"http://127.0.0.1:{self.port}"

    def _await_port(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(self.out.name) as f:
                m = re.search(r"serving HTTP on http://127\.0\.0\.1:(\d+)", f.read())
            if m:
                return int(m.group(1))
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)  # polling the child's output for its port: there is nothing to wait on
        with open(self.out.name) as f:
            output = f.read()
        self.stop()
        raise RuntimeError("wren did not listen:\n" + output)

    def token(self, *args):
        env = {k: v for k, v in os.environ.items() if k != "CONFIGER_JWT"}
        return subprocess.run([os.path.join(BUILD, "wren-token"), "-conf", self.conf, "--id", "browser", *args],
                              check=True, capture_output=True, text=True, env=env).stdout.strip()

    def api(self, path, body=None, token=None):
        """A call with the envelope unwrapped; its errorDesc raised."""
        req = urllib.request.Request(self.url + path, method="POST" if body is not None else "GET",
                                     data=None if body is None else json.dumps(body).encode())
        if token:
            req.add_header("Authorization", "Bearer " + token)
        with urllib.request.urlopen(req, timeout=10) as r:
            env = json.load(r)
        if env["errorNo"] != 200:
            raise RuntimeError(env["errorDesc"])
        return env["result"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        try:
            drop_database(self.mongo, self.db)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


def new_browser(width=1280, height=900):
    opts = webdriver.ChromeOptions()
    # Debian's own Chromium; nothing downloads a browser.
    opts.binary_location = "/usr/lib/chromium/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
              f"--window-size={width},{height}", "--lang=en-US", "--no-first-run", "--disable-extensions"):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


class ConsoleCase(unittest.TestCase):
    """One wren per test, one browser per class; a screenshot under build/ when a test fails."""

    @classmethod
    def setUpClass(cls):
        cls.browser = new_browser()
        cls.wait = WebDriverWait(cls.browser, WAIT_SECONDS)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    def setUp(self):
        self.wren = Wren()
        self.addCleanup(self.wren.stop)
        self.addCleanup(self._screenshot_if_failed)

    def _screenshot_if_failed(self):
        result = self._outcome.result
        if any(t is self for t, _ in result.errors + result.failures):
            folder = os.path.join(BUILD, "browser-failures")
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, self.id().split(".", 1)[-1] + ".png")
            self.browser.save_screenshot(path)
            print(f"\nscreenshot: {path}")
        # Each test starts signed out, on a page of its own wren.
        self.browser.get("about:blank")

    # What the tests do as an editor would.
    def open(self, fragment=""):
        self.browser.get(f"{self.wren.url}/admin/{fragment}")

    def find(self, css):
        return self.wait.until(EC.visibility_of_element_located((By.CSS_SELECTOR, css)))

    def by_label(self, label):
        """The control a visible <label> names (exact text)."""
        lab = self.wait.until(EC.visibility_of_element_located(
            (By.XPATH, f"//label[normalize-space()={json.dumps(label)}]")))
        return self.browser.find_element(By.ID, lab.get_attribute("for"))

    def click_text(self, text, tag="*"):
        el = self.wait.until(EC.element_to_be_clickable(
            (By.XPATH, f"//{tag}[(self::a or self::button) and normalize-space()={json.dumps(text)}]")))
        el.click()

    def status_is(self, text):
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "status"), text))

    def heading_is(self, text):
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "main h1"), text))

    def sign_in(self, token):
        self.open()
        self.browser.execute_script("sessionStorage.clear()")
        self.browser.refresh()
        self.by_label("Token").send_keys(token)
        self.click_text("Sign in", "button")
