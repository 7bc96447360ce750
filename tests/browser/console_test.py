"""The editor's console in a real browser, against the real build/wren and the test stack."""
import base64
import hashlib
import hmac
import json
import os
import struct
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import zlib

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select

from support import JWT_KEY, ConsoleCase, Wren


def png(width=4, height=3):
    """A small valid RGB PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\xd0\x40\x20" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def signed(claims, key=JWT_KEY):
    """An HS256 token over `claims` (for the cases build/wren-token does not make)."""
    enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    head = enc(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." + enc(json.dumps(claims).encode())
    return head + "." + enc(hmac.new(key.encode(), head.encode(), hashlib.sha256).digest())


class SignIn(ConsoleCase):
    # A token of the service's key signs in, is kept in sessionStorage only, and sign-out clears it.
    def test_sign_in_and_out(self):
        token = self.wren.token()
        self.sign_in(token)
        self.heading_is("Content")
        self.status_is("Signed in")
        self.assertEqual(self.browser.execute_script("return sessionStorage.getItem('wren.console.token')"), token)
        self.assertEqual(self.browser.execute_script("return localStorage.length + document.cookie.length"), 0)
        self.click_text("Sign out", "button")
        self.heading_is("Sign in")
        self.assertIsNone(self.browser.execute_script("return sessionStorage.getItem('wren.console.token')"))

    # A refused token, at sign-in or later (expired while working), returns to sign-in with the service's message.
    def test_refused_token_returns_to_sign_in(self):
        expired = signed({"id": "browser", "state": 1, "exp": int(time.time()) - 60})
        for name, token, message in [
            ("another key", signed({"id": "browser", "state": 1, "exp": int(time.time()) + 600}, "not-the-key"),
             "This token is not signed with this service's key (signature is invalid)."),
            ("expired", expired, "This token has expired: make a new one (Token is expired)."),
        ]:
            with self.subTest(name):
                self.sign_in(token)
                self.wait.until(EC.text_to_be_present_in_element((By.ID, "signin-message"), message))
                self.heading_is("Sign in")
                # Said once, on the page, not again on the status line.
                self.assertEqual(self.find("#status").text, "")
        # Signed in, then the token goes stale: the next write is refused and sign-in comes back.
        self.sign_in(self.wren.token())
        self.heading_is("Content")
        self.browser.execute_script("sessionStorage.setItem('wren.console.token', arguments[0])", expired)
        self.open("#/category/new")
        self.by_label("Name").send_keys("x")
        self.click_text("Create category", "button")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "signin-message"), "Token is expired"))
        self.assertIsNone(self.browser.execute_script("return sessionStorage.getItem('wren.console.token')"))


class Content(ConsoleCase):
    # A category, then an article in it with an uploaded cover, edited, found by search, deleted.
    def test_category_then_article_lifecycle(self):
        self.sign_in(self.wren.token())
        self.heading_is("Content")

        self.click_text("Categories", "a")
        self.click_text("New category")
        self.by_label("Name").send_keys("活动")
        self.by_label("Subtitle").send_keys("Events")
        self.by_label("Order").send_keys("4")
        self.click_text("Create category", "button")
        self.status_is("Created the category")
        self.heading_is("活动")
        self.assertEqual(self.find("dd[data-field=subName]").text, "Events")

        self.click_text("Articles", "a")
        self.click_text("New article")
        self.by_label("Title").send_keys("Spring fair 春季")
        Select(self.by_label("Category")).select_by_visible_text("活动 (Events)")
        with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as f:
            f.write(png())
        self.addCleanup(os.unlink, f.name)
        self.by_label("Upload cover image").send_keys(f.name)
        self.status_is("Uploaded the image")
        self.assertRegex(self.by_label("Cover image").get_attribute("value"), r"/images/\w+_\d+\.png$")
        content = self.by_label("Content")
        content.send_keys("<p>Hello <b>世界</b></p>")
        # The preview is a sandboxed frame: no scripts, no access to the console.
        frame = self.find("iframe.preview")
        self.assertEqual(frame.get_attribute("sandbox"), "")
        self.browser.switch_to.frame(frame)
        self.wait.until(EC.text_to_be_present_in_element((By.TAG_NAME, "b"), "世界"))
        self.browser.switch_to.default_content()
        self.click_text("Create article", "button")
        self.status_is("Created the article")
        self.heading_is("Spring fair 春季")
        self.assertEqual(self.find("dd[data-field=cid]").text, "活动")
        # The stored cover is shown, loaded from the service's images.
        cover = self.find("dd[data-field=cover] img")
        self.wait.until(lambda d: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", cover) == 4)

        self.click_text("Edit")
        title = self.by_label("Title")
        title.clear()
        title.send_keys("Autumn fair 秋季")
        self.click_text("Save", "button")
        self.status_is("Saved the article")
        self.heading_is("Autumn fair 秋季")
        article_url = self.browser.current_url

        self.click_text("Articles", "a")
        self.by_label("Search").send_keys("秋季")
        self.by_label("Title only").click()
        self.click_text("Search", "button")
        self.wait.until(lambda d: "title=1" in d.current_url)
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "1 in all"))
        self.assertEqual(self.find("tbody tr td a").text, "Autumn fair 秋季")
        # The category filter with the same key still finds it; another category would not.
        Select(self.by_label("Category")).select_by_visible_text("活动")
        self.click_text("Search", "button")
        self.wait.until(lambda d: "cid=" in d.current_url)
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "1 in all"))

        self.browser.get(article_url)
        self.click_text("Delete", "button")
        dialog = self.find("dialog[open]")
        self.assertIn("Delete this article?", dialog.text)
        dialog.find_element(By.XPATH, ".//button[normalize-space()='Delete']").click()
        self.heading_is("Articles")
        self.status_is("Deleted the article")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "Articles: 0 in all"))

    # The search box finds a word anywhere in an article and shows the text around it, the
    # word marked; "Title only" keeps the title match, which does not find it.
    def test_full_text_search_shows_the_match(self):
        token = self.wren.token()
        self.wren.api("/article/create",
                      {"title": "Night shift", "content": "<p>The robots sorted <b>parcels</b> overnight.</p>"}, token)
        self.wait.until(lambda d: self.found("parcels") == 1)  # the index has it: the console's one load will too
        self.sign_in(token)
        self.heading_is("Content")
        self.click_text("Articles", "a")
        self.by_label("Search").send_keys("parcels")
        self.click_text("Search", "button")
        self.wait.until(lambda d: "key=parcels" in d.current_url)
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "1 in all"))
        self.assertEqual(self.find("tbody tr td a").text, "Night shift")
        self.assertEqual(self.find("tr.match mark").text, "parcels")
        self.assertIn("robots sorted parcels overnight", self.find("tr.match").text)
        self.by_label("Title only").click()
        self.click_text("Search", "button")
        self.wait.until(lambda d: "title=1" in d.current_url)
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "0 in all"))

    def found(self, q):
        try:
            return self.wren.api(f"/search?q={q}")["total"]
        except urllib.error.HTTPError:  # 503 while the index is first built
            return -1

    # An action's message stays for the screen it leads to, then goes; fields have labels in
    # words, the times the service keeps are read-only; the service's Chinese texts have English beside them.
    def test_messages_and_labels(self):
        self.sign_in(self.wren.token())
        self.heading_is("Content")
        self.open("#/category/new")
        self.heading_is("New category")
        labels = self.browser.execute_script("return [...document.querySelectorAll('main label')].map(l => l.textContent)")
        self.assertEqual(labels, ["Parent category", "Name", "Subtitle", "Cover image", "Upload cover image", "Order",
                                  "Type", "On the home page"])
        self.by_label("Name").send_keys("新闻")
        self.click_text("Create category", "button")
        self.heading_is("新闻")
        self.status_is("Created the category")
        self.assertIn("Subtitle", [dt.text for dt in self.browser.find_elements(By.CSS_SELECTOR, "dl.record dt")])
        self.click_text("Edit")
        self.heading_is("Edit 新闻")
        self.assertEqual(self.find("#status").text, "", "the message went with the screen after the action's")
        for label in ("Created", "Updated"):
            with self.subTest(label):
                shown = self.by_label(label)
                self.assertIsNotNone(shown.get_attribute("readonly"))
        self.assertRegex(self.by_label("Created").get_attribute("value"), r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.open("#/category")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "1 in all"))
        self.assertEqual([th.text for th in self.browser.find_elements(By.CSS_SELECTOR, "thead th")],
                         ["Name", "Parent category", "Subtitle", "Order", "Type"])
        self.open("#/category/ffffffffffffffffffffffff")
        self.heading_is("Something failed")
        self.status_is("Failed: 未找到该数据 (no such record)")
        self.open("#/category")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "1 in all"))
        self.assertEqual(self.find("#status").text, "")

    # A failed write shows the envelope's errorDesc as the service wrote it, and the form stays.
    def test_failure_shows_service_message(self):
        self.sign_in(self.wren.token())
        self.heading_is("Content")
        missing = "/article/detail/ffffffffffffffffffffffff"
        with self.assertRaises(RuntimeError) as e:
            self.wren.api(missing)
        self.open("#/article/ffffffffffffffffffffffff/edit")
        self.status_is(f"Failed: {e.exception}")
        self.heading_is("Something failed")

    # A list of 25 pages by the chosen size.
    def test_paging_through_25(self):
        token = self.wren.token()
        for i in range(25):
            self.wren.api("/report/create", {"projectName": f"Project {i:02d}", "companyName": "Acme 公司"}, token)
        self.sign_in(token)
        self.heading_is("Content")
        self.click_text("Reports", "a")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "page-of"), "Page 1 of 3"))
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "tbody tr")), 10)
        self.click_text("Next", "button")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "page-of"), "Page 2 of 3"))
        self.click_text("Next", "button")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "page-of"), "Page 3 of 3"))
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "tbody tr")), 5)
        self.assertFalse(self.browser.find_element(By.XPATH, "//button[.='Next']").is_enabled())
        Select(self.by_label("Page size")).select_by_visible_text("25")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "page-of"), "Page 1 of 1"))
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "tbody tr")), 25)


# Holds every answer of /article/list until the test calls releaseHeld(); heldSettled turns true
# in the task after the held answer's body was read, once the code that awaited it has run.
HOLD_ARTICLE_LIST = """
(() => {
  const real = window.fetch;
  let release;
  const gate = new Promise((r) => { release = r; });
  Object.assign(window, { heldRequests: 0, heldSettled: false, releaseHeld: () => release() });
  window.fetch = async (input, init) => {
    const res = await real(input, init);
    if (new URL(String(input), location.href).pathname !== '/article/list') return res;
    window.heldRequests += 1;
    await gate;
    const body = await res.text();
    const copy = new Response(body, { status: res.status, headers: res.headers });
    copy.json = async () => {
      setTimeout(() => { window.heldSettled = true; }, 0);
      return JSON.parse(body);
    };
    return copy;
  };
})();"""


class Navigation(ConsoleCase):
    # A list that answers after the editor has moved on is not drawn over the page they moved to.
    def test_late_answer_does_not_replace_the_next_page(self):
        script = self.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": HOLD_ARTICLE_LIST})
        self.addCleanup(self.browser.execute_cdp_cmd, "Page.removeScriptToEvaluateOnNewDocument", script)
        self.sign_in(self.wren.token())
        self.heading_is("Content")
        self.click_text("Articles", "a")
        self.wait.until(lambda d: d.execute_script("return window.heldRequests") == 1)
        self.click_text("Categories", "a")
        self.heading_is("Categories")
        self.browser.execute_script("window.releaseHeld()")
        self.wait.until(lambda d: d.execute_script("return window.heldSettled"))
        self.assertEqual(self.find("main h1").text, "Categories")
        self.assertTrue(self.browser.current_url.endswith("#/category"))
        self.assertNotIn("Loading", self.find("#status").text)

    # A search key belongs to the articles: on another list it is not a search of articles.
    def test_key_on_another_list_lists_that_list(self):
        token = self.wren.token()
        cid = self.wren.api("/category/create", {"name": "活动", "subName": "Events"}, token)
        self.wren.api("/article/create", {"title": "zzz fair", "cid": cid}, token)
        self.sign_in(token)
        self.heading_is("Content")
        self.open("#/category?key=zzz")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "Categories: 1 in all"))
        link = self.find("tbody tr td a")
        self.assertEqual(link.text, "活动")
        self.assertTrue(link.get_attribute("href").endswith(f"#/category/{cid}"))
        asked = self.browser.execute_script(
            "return performance.getEntriesByType('resource').map(e => new URL(e.name).pathname)")
        self.assertNotIn("/article/search", asked)


class ForPeople(ConsoleCase):
    # By keyboard alone, on a phone's width: every control labelled, nothing wider than the screen.
    def test_keyboard_and_phone_width(self):
        token = self.wren.token()
        self.wren.api("/category/create", {"name": "产品与服务", "subName": "Products and services"}, token)
        self.browser.set_window_size(390, 844)
        self.addCleanup(self.browser.set_window_size, 1280, 900)
        self.open()
        # The token field has the focus: type, then Enter.
        self.heading_is("Sign in")
        self.browser.switch_to.active_element.send_keys(token + Keys.ENTER)
        self.heading_is("Content")
        for fragment, heading in [("#/category", "Categories"), ("#/article/new", "New article"),
                                  ("#/report/new", "New report"), ("#/explorer", "API explorer")]:
            with self.subTest(fragment):
                self.open(fragment)
                self.heading_is(heading)
                unlabelled = self.browser.execute_script("""
                    return [...document.querySelectorAll('main input, main select, main textarea')]
                      .filter(e => e.labels.length === 0).map(e => e.name)""")
                self.assertEqual(unlabelled, [])
                self.assertLessEqual(self.browser.execute_script(
                    "return document.documentElement.scrollWidth - document.documentElement.clientWidth"), 0)
        # Chinese and English as written, in the category list.
        self.open("#/category")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "tbody"), "产品与服务"))
        self.assertIn("Products and services", self.find("tbody").text)


class Explorer(ConsoleCase):
    # The explorer lists every route of /openapi.json and runs a GET with its parameters.
    def test_explorer_runs_a_get(self):
        token = self.wren.token()
        self.wren.api("/category/create", {"name": "新闻", "subName": "News", "type": "news"}, token)
        with urllib.request.urlopen(self.wren.url + "/openapi.json", timeout=10) as r:
            doc = json.load(r)
        routes = sum(len(ops) for ops in doc["paths"].values())
        self.sign_in(token)
        self.heading_is("Content")
        self.click_text("API explorer", "a")
        self.heading_is("API explorer")
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "details.route")), routes)
        route = self.find("details[data-route='GET /category/list']")
        route.find_element(By.TAG_NAME, "summary").click()
        size = route.find_element(By.NAME, "size")
        size.clear()
        size.send_keys("5")
        route.find_element(By.XPATH, ".//button[.='Send GET']").click()
        answer = route.find_element(By.CSS_SELECTOR, "pre.answer")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "details[open] pre.answer"), "HTTP 200"))
        self.assertIn('"size": 5', answer.text)
        self.assertIn("新闻", answer.text)


class Serving(ConsoleCase):
    # The page's content policy holds: an inline script never runs, and the browser reports the refusal.
    def test_content_policy_blocks_inline_script(self):
        self.open()
        self.heading_is("Sign in")
        self.browser.execute_script("""
            window.violations = [];
            document.addEventListener('securitypolicyviolation', e => window.violations.push(e.violatedDirective));
            const s = document.createElement('script');
            s.textContent = 'window.inlineRan = true';
            document.body.append(s);
            const d = document.createElement('div');
            d.innerHTML = '<img src="x:" onerror="window.handlerRan = true">';
            document.body.append(d);""")
        self.wait.until(lambda d: len(d.execute_script("return window.violations")) >= 2)
        self.assertIsNone(self.browser.execute_script("return window.inlineRan"))
        self.assertIsNone(self.browser.execute_script("return window.handlerRan"))

    # The console's files: their headers, the redirect of /admin, HEAD, and no CORS.
    def test_headers_and_redirect(self):
        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args):
                return None
        opener = urllib.request.build_opener(NoRedirect)

        def get(path, method="GET", headers=None):
            req = urllib.request.Request(self.wren.url + path, method=method, headers=headers or {})
            try:
                with opener.open(req, timeout=10) as r:
                    return r.status, r.headers, r.read()
            except urllib.error.HTTPError as e:
                return e.code, e.headers, e.read()

        status, headers, body = get("/admin/", headers={"Origin": "http://elsewhere.example"})
        self.assertEqual(status, 200)
        self.assertIn(b'<script type="module" src="js/main.js">', body)
        self.assertEqual(headers["Content-Security-Policy"], "default-src 'self'; frame-ancestors 'none'")
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(headers["Cache-Control"], "no-cache")
        self.assertIsNotNone(headers["Last-Modified"])
        self.assertIsNone(headers["Access-Control-Allow-Origin"])
        for path, method, want_status, want in [
            ("/admin", "GET", 301, "/admin/"),                            # the folder's own address
            ("/admin/js/main.js", "HEAD", 200, "text/javascript"),       # HEAD of a module, typed for the browser
            ("/admin/style.css", "GET", 200, "text/css"),                # the one style sheet
            ("/admin/missing.js", "GET", 404, None),                     # nothing else
        ]:
            with self.subTest(path=path, method=method):
                status, headers, _ = get(path, method)
                self.assertEqual(status, want_status)
                if want_status == 301:
                    self.assertEqual(headers["Location"], want)
                elif want:
                    self.assertTrue(headers["Content-Type"].startswith(want))
        # A revalidation of an unchanged file is a 304.
        _, headers, _ = get("/admin/style.css")
        status, _, _ = get("/admin/style.css", headers={"If-Modified-Since": headers["Last-Modified"]})
        self.assertEqual(status, 304)

    # admin.enabled false: no console.
    def test_turned_off(self):
        off = Wren(admin_enabled=False)
        self.addCleanup(off.stop)
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(off.url + "/admin/", timeout=10)
        self.assertEqual(e.exception.code, 404)


if __name__ == "__main__":
    unittest.main()
