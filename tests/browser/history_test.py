"""A record's history, the audit trail and the token's rights in the console, against the real
build/wren and the test stack."""
import json
import time
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select

from console_test import signed
from support import ConsoleCase


class History(ConsoleCase):
    def rename(self, name):
        self.click_text("Edit")
        field = self.by_label("Name")
        field.clear()
        field.send_keys(name)
        self.click_text("Save", "button")
        self.status_is("Saved the category")
        self.heading_is(name)

    def changes(self):
        """The history's changes as shown: [(heading, {field label: (before, after)})]."""
        out = []
        for section in self.browser.find_elements(By.CSS_SELECTOR, "section.revision"):
            rows = {}
            for tr in section.find_elements(By.CSS_SELECTOR, "table.changes tbody tr"):
                th = tr.find_element(By.TAG_NAME, "th").text
                before, after = (td.text for td in tr.find_elements(By.TAG_NAME, "td"))
                rows[th] = (before, after)
            out.append((section.find_element(By.TAG_NAME, "h2").text, rows))
        return out

    # Edited twice, the first version restored from the history: the record is back, and the
    # restore is the newest change, recorded in the audit trail with the others.
    def test_edit_twice_then_restore_the_first_version(self):
        token = self.wren.token()
        cid = self.wren.api("/category/create", {"name": "Version one", "subName": "Events", "sort": 1}, token)
        self.sign_in(token)
        self.heading_is("Content")
        self.open(f"#/category/{cid}")
        self.heading_is("Version one")
        self.rename("Version two")
        self.rename("Version three")

        self.click_text("History", "a")
        self.heading_is("History of Version three")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "history-count"), "3 changes in all"))
        changes = self.changes()
        self.assertEqual([c[0].split(" · ")[0] for c in changes], ["Updated", "Updated", "Created"])
        self.assertEqual(changes[0][1]["Name"], ("Version two", "Version three"))
        self.assertEqual(changes[1][1]["Name"], ("Version one", "Version two"))
        # Only what changed: the subtitle was never edited.
        self.assertNotIn("Subtitle", changes[0][1])
        self.assertEqual(changes[2][1]["Subtitle"], ("", "Events"))
        # The creation has no earlier version to go back to.
        created = self.browser.find_elements(By.CSS_SELECTOR, "section.revision")[2]
        self.assertEqual(created.find_elements(By.TAG_NAME, "button"), [])

        second = self.browser.find_elements(By.CSS_SELECTOR, "section.revision")[1]
        second.find_element(By.XPATH, ".//button[normalize-space()='Restore as before this change']").click()
        dialog = self.find("dialog[open]")
        self.assertIn("back as it was before the change", dialog.text)
        # Cancel changes nothing.
        dialog.find_element(By.XPATH, ".//button[normalize-space()='Cancel']").click()
        self.wait.until(EC.invisibility_of_element_located((By.CSS_SELECTOR, "dialog[open]")))
        second.find_element(By.XPATH, ".//button[normalize-space()='Restore as before this change']").click()
        self.find("dialog[open]").find_element(By.XPATH, ".//button[normalize-space()='Restore']").click()
        self.status_is("Restored the category")
        self.heading_is("Version one")
        self.assertEqual(self.find("dd[data-field=name]").text, "Version one")
        self.assertEqual(self.find("dd[data-field=subName]").text, "Events")
        self.assertEqual(self.wren.api(f"/category/detail/{cid}")["name"], "Version one")

        self.click_text("History", "a")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "history-count"), "4 changes in all"))
        newest = self.changes()[0]
        self.assertTrue(newest[0].startswith("Restored"), newest[0])
        self.assertEqual(newest[1]["Name"], ("Version three", "Version one"))

        self.click_text("Its audit trail", "a")
        self.heading_is("Audit trail")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table.audit caption"), "4 in all"))
        self.assertEqual(self.by_label("Record id").get_attribute("value"), cid)
        ops = [td.text for td in self.browser.find_elements(By.CSS_SELECTOR, "table.audit tbody td:nth-child(6)")]
        self.assertEqual(ops, ["restore", "update", "update", "create"])

    # A deleted record is found through the audit trail, and its restore brings it back under
    # its old id, with the fields it had.
    def test_restore_a_deleted_record(self):
        token = self.wren.token()
        bid = self.wren.api("/banner/create", {"name": "Gone for now", "url": "https://example.com/a"}, token)
        self.sign_in(token)
        self.heading_is("Content")
        self.open(f"#/banner/{bid}")
        self.heading_is("Gone for now")
        self.click_text("Delete", "button")
        self.find("dialog[open]").find_element(By.XPATH, ".//button[normalize-space()='Delete']").click()
        self.status_is("Deleted the banner")

        self.click_text("Audit", "a")
        self.heading_is("Audit trail")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table.audit caption"), "2 in all"))
        self.click_text(bid, "a")
        self.heading_is("History of Gone for now")
        deleted = self.changes()[0]
        self.assertTrue(deleted[0].startswith("Deleted"), deleted[0])
        self.assertEqual(deleted[1]["Name"], ("Gone for now", "(deleted)"))
        self.find("section.revision").find_element(
            By.XPATH, ".//button[normalize-space()='Restore as before this change']").click()
        self.find("dialog[open]").find_element(By.XPATH, ".//button[normalize-space()='Restore']").click()
        self.status_is("Restored the banner")
        self.heading_is("Gone for now")
        self.assertEqual(self.find("dd[data-field=url]").text, "https://example.com/a")
        self.assertEqual(self.wren.api(f"/banner/detail/{bid}")["_id"], bid)

    # Twelve changes: ten a page, the oldest two on the second, named as the record is now.
    def test_history_pages(self):
        token = self.wren.token()
        cid = self.wren.api("/category/create", {"name": "v0"}, token)
        for i in range(1, 12):
            self.wren.api("/category/update", {"_id": cid, "name": f"v{i}"}, token)
        self.sign_in(token)
        self.heading_is("Content")
        self.open(f"#/category/{cid}/history")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "page-of"), "Page 1 of 2"))
        self.assertEqual(len(self.changes()), 10)
        self.assertEqual(self.changes()[0][1]["Name"], ("v10", "v11"))
        self.click_text("Next", "button")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "page-of"), "Page 2 of 2"))
        self.heading_is("History of v11")
        self.assertEqual([c[1]["Name"] for c in self.changes()], [("v0", "v1"), ("", "v0")])

    # The filters narrow the list and page through it; a refused token on a write route is
    # there with its outcome; an answer the service refuses is shown, not swallowed.
    def test_audit_filters_and_paging(self):
        token = self.wren.token()
        for i in range(10):
            self.wren.api("/banner/create", {"name": f"Banner {i}"}, token)
        self.wren.api("/category/create", {"name": "Only one"}, token)
        stranger = signed({"id": "stranger", "state": 1, "exp": int(time.time()) + 600}, "not-the-key")
        req = urllib.request.Request(self.wren.url + "/article/create", method="POST", data=b'{"title": "x"}')
        req.add_header("Authorization", "Bearer " + stranger)
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(json.load(r)["errorNo"], 401)

        self.sign_in(token)
        self.heading_is("Content")
        self.click_text("Audit", "a")
        self.heading_is("Audit trail")
        caption = (By.CSS_SELECTOR, "table.audit caption")
        rows = (By.CSS_SELECTOR, "table.audit tbody tr")
        self.wait.until(EC.text_to_be_present_in_element(caption, "12 in all"))

        # Ten a page: the second holds the two oldest, the first writes.
        Select(self.by_label("Page size")).select_by_visible_text("10")
        self.click_text("Filter", "button")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "page-of"), "Page 1 of 2"))
        self.assertEqual(len(self.browser.find_elements(*rows)), 10)
        self.click_text("Next", "button")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "page-of"), "Page 2 of 2"))
        self.assertEqual(len(self.browser.find_elements(*rows)), 2)
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "table.audit tbody td:nth-child(4)")[-1].text,
                         "banner")

        for label, choice, count in [("Resource", "Categories", "1 in all"), ("Resource", "Banners", "10 in all")]:
            with self.subTest(choice):
                Select(self.by_label(label)).select_by_visible_text(choice)
                self.click_text("Filter", "button")
                self.wait.until(EC.text_to_be_present_in_element(caption, count))
                self.assertIn("page=1", self.browser.current_url)

        Select(self.by_label("Resource")).select_by_visible_text("Any")
        Select(self.by_label("Outcome")).select_by_visible_text("refused")
        self.click_text("Filter", "button")
        self.wait.until(EC.text_to_be_present_in_element(caption, "1 in all"))
        row = [td.text for td in self.browser.find_elements(By.CSS_SELECTOR, "table.audit tbody td")]
        self.assertIn("/article/create", row)
        self.assertIn("refused", row)

        # A time range that ends before anything was written finds nothing.
        Select(self.by_label("Outcome")).select_by_visible_text("Any")
        self.browser.execute_script("arguments[0].value = '2020-01-01T00:00:00'", self.by_label("To"))
        self.click_text("Filter", "button")
        self.find("#audit-empty")
        self.assertIn("to=2020-01-01T", self.browser.current_url)

        # The service's refusal of a filter is shown on the status line.
        self.open("#/audit?from=not-a-time")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "status"), "Failed:"))


class Rights(ConsoleCase):
    # The scope hint as a table: a claim per row, over a small description of the routes.
    def test_can_by_scope(self):
        self.open()
        doc = {"paths": {
            "/article/update": {"post": {"security": [{"bearer": ["content:write"]}]}},
            "/article/publish/{id}": {"post": {"security": [{"bearer": ["content:publish"]}]}},
            "/article/list": {"get": {}},
            "/media/detail/{id}": {"get": {"security": [{"bearer": []}]}},
            "/audit/list": {"get": {"security": [{"bearer": ["audit:read"]}, {"bearer": ["maintenance"]}]}},
            "/asset/files/{filepath}": {"get": {"security": [{"bearer": ["uploads"]}]}},
            "/media/{id}": {"get": {"security": [{"bearer": ["uploads"]}]}},
            "/media/srcset": {"get": {}},
        }}
        cases = [
            # scope claim, method, path, expected verdict (True or the reason)
            (None, "POST", "/article/publish/abc", True),  # no claim: everything, as before scopes
            ("content:write", "POST", "/article/update", True),
            ("content:write", "POST", "/article/publish/abc", "needs content:publish"),
            ("content:write", "POST", "/article/publish/{id}", "needs content:publish"),  # a template as named
            ("content:write", "POST", "/article/publish/", True),  # no id: not that route, not held back
            ("content:write", "GET", "/article/list?page=2", True),  # an open route
            ("", "GET", "/media/detail/1", True),  # a token route that names no scope
            ("a  content:publish", "POST", "/article/publish/1", True),  # parted by blanks
            ("content:publish\tb", "POST", "/article/publish/1", "needs content:publish"),  # a tab parts nothing
            (["content:publish"], "POST", "/article/publish/1", "needs content:publish"),  # not a text: no scope
            ("content:write", "GET", "/audit/list", "needs audit:read or maintenance"),
            ("maintenance", "GET", "/audit/list", True),  # one alternative is enough
            ("content:write", "GET", "/asset/files/a/b.txt", "needs uploads"),  # the rest of the address
            ("content:write", "POST", "/not/described", True),  # the service decides
            ("content:write", "GET", "/article/update", True),  # another method is another route
            ("content:write", "GET", "/media/srcset", True),  # the path itself before a template
            ("content:write", "GET", "/media/1", "needs uploads"),
        ]
        for scope, method, path, expected in cases:
            with self.subTest(scope=scope, method=method, path=path):
                claims = {"id": "x", "state": 1, "exp": 1}
                if scope is not None:
                    claims["scope"] = scope
                got = self.browser.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "import('./js/rights.js').then((m) => done(m.verdict(arguments[0], m.scopesOf(arguments[1]),"
                    " arguments[2], arguments[3])), (e) => done({error: String(e)}));",
                    doc, signed(claims), method, path)
                self.assertEqual(got, {"allowed": True, "reason": ""} if expected is True
                                 else {"allowed": False, "reason": expected})
        # What cannot be read as a token's payload is no scope claim either.
        for token in ["", "not a token", "a.%%%.c", "a.bnVsbA.c"]:
            with self.subTest(token=token):
                got = self.browser.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "import('./js/rights.js').then((m) => done(m.scopesOf(arguments[0])));", token)
                self.assertIsNone(got)

    # A token that may write but not restore or read the audit trail: the restore is shown
    # disabled with what it needs, the audit list says so, and editing still works.
    def test_actions_outside_the_scope_are_disabled_with_the_reason(self):
        full = self.wren.token()
        cid = self.wren.api("/category/create", {"name": "Scoped"}, full)
        self.wren.api("/category/update", {"_id": cid, "name": "Scoped again"}, full)
        self.sign_in(signed({"id": "writer", "state": 1, "exp": int(time.time()) + 600, "scope": "content:write"}))
        self.heading_is("Content")
        # Signing in tried the token on no route outside its scope: the trail has no refusal.
        self.assertEqual(self.wren.api("/audit/list?outcome=refused", token=full)["total"], 0)
        self.open(f"#/category/{cid}/history")
        self.heading_is("History of Scoped again")
        restore = self.find("section.revision button[disabled]")
        self.assertEqual(restore.text, "Restore as before this change")
        reason = self.browser.find_element(By.ID, restore.get_attribute("aria-describedby"))
        self.assertEqual(reason.text, "(needs revisions:restore)")

        self.click_text("Audit", "a")
        self.heading_is("Audit trail")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "main"), "needs audit:read"))
        self.assertFalse(self.browser.find_element(
            By.XPATH, "//button[normalize-space()='Filter']").is_enabled())

        # What the scope allows stays allowed.
        self.open(f"#/category/{cid}")
        self.heading_is("Scoped again")
        self.click_text("Edit")
        self.assertTrue(self.find("form.edit button[type=submit]").is_enabled())
        # An article's cover upload needs uploads: the file input is disabled, and says why.
        self.open("#/article/new")
        upload = self.by_label("Upload cover image")
        self.assertFalse(upload.is_enabled())
        self.assertEqual(self.browser.find_element(By.ID, upload.get_attribute("aria-describedby")).text,
                         "(needs uploads)")
        # The explorer names each token route's scope.
        self.open("#/explorer")
        summary = self.find("details[data-route='POST /revision/restore/{id}'] summary")
        self.assertIn("(token: revisions:restore)", summary.text)

        # The workflow's publishing needs content:publish: a draft's "Publish now" and its
        # schedule are shown disabled with the reason; editing the draft stays allowed.
        did = self.wren.api("/category/draft/save", {"name": "Drafted"}, full)
        self.open(f"#/category/{did}/draft")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "wf-state"), "Draft"))
        for name in ("Publish now", "Save schedule"):
            with self.subTest(action=name):
                button = self.browser.find_element(By.XPATH, f"//button[normalize-space()='{name}']")
                self.assertFalse(button.is_enabled())
                why = self.browser.find_element(By.ID, button.get_attribute("aria-describedby"))
                self.assertEqual(why.text, "(needs content:publish)")
        self.assertTrue(self.browser.find_element(By.XPATH, "//button[normalize-space()='Copy preview link']")
                        .is_enabled())
