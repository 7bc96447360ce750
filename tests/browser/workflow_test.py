"""The editorial workflow in the console, in a real browser, against the real build/wren and the test stack."""
import json

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import Select

from support import ConsoleCase


# Holds the answers of /article/publish/... until the test calls releasePublish(), counting the calls.
HOLD_PUBLISH = """
(() => {
  const real = window.fetch;
  let release;
  const gate = new Promise((r) => { release = r; });
  Object.assign(window, { publishes: 0, releasePublish: () => release() });
  window.fetch = async (input, init) => {
    if (!new URL(String(input), location.href).pathname.startsWith('/article/publish/')) return real(input, init);
    window.publishes += 1;
    await gate;
    return real(input, init);
  };
})();"""


class RequiredFields(ConsoleCase):
    # Each record's naming field is asked for before a save: an empty or blank one keeps the
    # form, is told beside the field and takes the focus, and nothing reaches the service.
    def test_save_blocked_until_the_naming_field_is_filled(self):
        token = self.wren.token()
        self.sign_in(token)
        self.heading_is("Content")
        for resource, heading, label, create in [
            ("category", "New category", "Name", "Create category"),
            ("article", "New article", "Title", "Create article"),
            ("banner", "New banner", "Name", "Create banner"),
            ("report", "New report", "Project", "Create report"),
        ]:
            with self.subTest(resource):
                self.open(f"#/{resource}/new")
                self.heading_is(heading)
                control = self.by_label(label)
                for typed in ("", "   "):  # nothing, then blanks only
                    control.clear()
                    control.send_keys(typed)
                    self.click_text(create, "button")
                    self.status_is(f"Failed: {label} is required.")
                    message = self.find(f"[id='{control.get_attribute('id')}-error']")
                    self.assertEqual(message.text, f"{label} is required.")
                    self.assertIn(message.get_attribute("id"), control.get_attribute("aria-describedby").split())
                    self.assertEqual(control.get_attribute("aria-invalid"), "true")
                    self.assertEqual(self.browser.switch_to.active_element, control)
                    self.heading_is(heading)
                self.assertEqual(self.wren.api(f"/{resource}/list")["total"], 0)
                # Filled in, the message goes at once and the save goes through.
                control.send_keys("Named")
                self.wait.until(EC.invisibility_of_element_located((By.CSS_SELECTOR, ".field-error")))
                self.assertIsNone(control.get_attribute("aria-invalid"))
                self.click_text(create, "button")
                self.status_is(f"Created the {resource}")
                self.assertEqual(self.wren.api(f"/{resource}/list")["total"], 1)


class Workflow(ConsoleCase):
    def state_is(self, text):
        """The state line says exactly `text` ('Published' also begins longer states)."""
        self.wait.until(lambda d: d.execute_script(
            "const e = document.getElementById('wf-state'); return e && e.textContent") == text)

    def confirm(self, button):
        self.find("dialog[open]").find_element(By.XPATH, f".//button[normalize-space()={json.dumps(button)}]").click()

    def preview_link(self):
        """The preview link the page made: copied to the clipboard, and shown in its field."""
        self.click_text("Copy preview link", "button")
        self.status_is("Copied the preview link")
        shown = self.by_label("Preview link").get_attribute("value")
        copied = self.browser.execute_async_script(
            "navigator.clipboard.readText().then(arguments[0], (e) => arguments[0]('refused: ' + e))")
        self.assertEqual(copied, shown)
        return shown

    def read_preview(self, address):
        """What someone without a token sees at the address, opened in the browser."""
        self.browser.switch_to.new_window("tab")
        try:
            self.browser.get(address)
            return json.loads(self.find("body").text)
        finally:
            self.browser.close()
            self.browser.switch_to.window(self.browser.window_handles[0])

    # An article drafted, previewed by link, scheduled in the editor's zone (stored in UTC) and
    # the schedule cleared, edited as a draft and published from its form, its take-back
    # scheduled and cleared, changed in a working copy while the public version stays,
    # published now, taken back to a draft and discarded.
    def test_draft_preview_schedule_publish(self):
        self.browser.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": "Asia/Shanghai"})
        self.addCleanup(self.browser.execute_cdp_cmd, "Emulation.setTimezoneOverride", {"timezoneId": ""})
        token = self.wren.token()
        self.browser.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": self.wren.url, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        self.sign_in(token)
        self.heading_is("Content")
        self.click_text("Articles", "a")
        self.click_text("New article")
        self.by_label("Title").send_keys("Spring sale 春季")
        self.by_label("Content").send_keys("<p>Soon</p>")
        self.click_text("Save as draft", "button")
        self.status_is("Saved the draft")
        self.heading_is("Draft: Spring sale 春季")
        self.state_is("Draft, not public")
        self.assertRegex(self.find("#wf-saved").text,
                         r"^Last saved \d{4}-\d\d-\d\d \d\d:\d\d \(Asia/Shanghai, UTC\+08:00\) by browser\.$")
        aid = self.browser.current_url.split("#/article/")[1].split("/")[0]
        self.assertEqual(self.wren.api("/article/list")["total"], 0, "a draft is not public")

        # The drafts tab lists it, with its state.
        self.click_text("Articles", "a")
        self.click_text("Drafts", "a")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "1 in all"))
        self.assertIn("Draft, not public", self.find("tbody tr").text)
        self.find("tbody tr td a").click()
        self.heading_is("Draft: Spring sale 春季")

        # The preview link shows the draft to someone without a token.
        address = self.preview_link()
        self.assertIn("token=", address)
        seen = self.read_preview(address)
        self.assertEqual((seen["errorNo"], seen["result"]["title"], seen["result"]["content"]),
                         (200, "Spring sale 春季", "<p>Soon</p>"))

        # A schedule entered at 09:30 in Shanghai is 01:30 UTC; the zone is shown; cleared again.
        self.assertIn("Asia/Shanghai (UTC+08:00)", self.find("form.wf-schedule").text)
        self.browser.execute_script("arguments[0].value = '2030-01-02T09:30'", self.by_label("Publish at"))
        self.click_text("Save schedule", "button")
        self.status_is("Saved the schedule")
        self.state_is("Scheduled; publishes 2030-01-02 09:30 (Asia/Shanghai, UTC+08:00)")
        self.assertEqual(self.wren.api(f"/article/workflow/{aid}", token=token)["publishAt"], "2030-01-02T01:30:00Z")
        self.assertEqual(self.by_label("Publish at").get_attribute("value"), "2030-01-02T09:30")
        self.click_text("Clear schedule", "button")
        self.status_is("Cleared the schedule")
        self.state_is("Draft, not public")
        self.assertIsNone(self.wren.api(f"/article/workflow/{aid}", token=token).get("publishAt"))

        # The draft's own form saves it again, then saves and publishes it.
        self.click_text("Edit draft")
        self.heading_is("Edit draft: Spring sale 春季")
        content = self.by_label("Content")
        content.clear()
        content.send_keys("<p>Now on</p>")
        self.click_text("Save draft", "button")
        self.status_is("Saved the draft")
        self.heading_is("Draft: Spring sale 春季")
        self.assertEqual(self.wren.api(f"/article/draft/detail/{aid}", token=token)["content"], "<p>Now on</p>")
        self.click_text("Edit draft")
        self.click_text("Save and publish", "button")
        self.status_is("Published the article")
        self.heading_is("Spring sale 春季")
        self.state_is("Published")
        self.assertEqual(self.wren.api(f"/article/detail/{aid}")["content"], "<p>Now on</p>")

        # A published article's page schedules only its take-back.
        self.assertEqual(len(self.browser.find_elements(By.XPATH, "//label[normalize-space()='Publish at']")), 0)
        self.browser.execute_script("arguments[0].value = '2030-03-04T18:00'", self.by_label("Unpublish at"))
        self.click_text("Save schedule", "button")
        self.status_is("Saved the schedule")
        self.state_is("Published; unpublishes 2030-03-04 18:00 (Asia/Shanghai, UTC+08:00)")
        self.assertEqual(self.wren.api(f"/article/workflow/{aid}", token=token)["unpublishAt"], "2030-03-04T10:00:00Z")
        self.click_text("Clear schedule", "button")
        self.status_is("Cleared the schedule")
        self.state_is("Published")

        # A working copy: the public article stays as it was until the copy is published.
        self.click_text("Edit")
        title = self.by_label("Title")
        title.clear()
        title.send_keys("Spring sale 春季 (extended)")
        self.click_text("Save as draft", "button")
        self.status_is("Saved the draft")
        self.state_is("Published, with a pending draft")
        self.assertEqual(self.wren.api(f"/article/detail/{aid}")["title"], "Spring sale 春季")
        # The published article's form now warns, and offers no second working copy over the first.
        self.click_text("Open the published version")
        self.click_text("Edit")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "p.note"), "has a pending draft"))
        self.assertEqual(self.browser.find_elements(By.XPATH, "//button[normalize-space()='Save as draft']"), [])
        self.click_text("Edit the draft instead")
        self.heading_is("Edit draft: Spring sale 春季 (extended)")
        self.find("form.edit .actions a").click()  # Cancel (the media picker has a Cancel of its own)
        self.heading_is("Draft: Spring sale 春季 (extended)")
        self.assertEqual(self.read_preview(self.preview_link())["result"]["title"], "Spring sale 春季 (extended)")
        # Scheduled over the published article; publishing now spends the schedule.
        self.browser.execute_script("arguments[0].value = '2030-01-02T09:30'", self.by_label("Publish at"))
        self.click_text("Save schedule", "button")
        self.status_is("Saved the schedule")
        self.state_is("Published, with a scheduled draft; publishes 2030-01-02 09:30 (Asia/Shanghai, UTC+08:00)")
        self.click_text("Publish now", "button")
        self.status_is("Published the article")
        self.state_is("Published")
        self.assertEqual(self.wren.api(f"/article/detail/{aid}")["title"], "Spring sale 春季 (extended)")

        # Taken back to a draft, then discarded: nothing is left of it.
        self.click_text("Unpublish", "button")
        self.confirm("Unpublish")
        self.status_is("Unpublished the article")
        self.state_is("Draft, not public")
        self.assertEqual(self.wren.api("/article/list")["total"], 0)
        # The public page's address, kept from before, now shows the draft.
        shown = self.find("main h1")
        self.browser.back()
        self.wait.until(EC.staleness_of(shown))
        self.wait.until(lambda d: d.current_url.endswith(f"#/article/{aid}/draft"))
        self.heading_is("Draft: Spring sale 春季 (extended)")
        self.click_text("Discard draft", "button")
        self.confirm("Discard draft")
        self.status_is("Discarded the draft")
        self.heading_is("Articles: drafts")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "0 in all"))

    # Every kind of record goes the same way: a new one saved as a draft, listed among its
    # drafts, then published from its page.
    def test_each_resource_drafts_and_publishes(self):
        token = self.wren.token()
        self.sign_in(token)
        self.heading_is("Content")
        for resource, label, key, drafts in [("category", "Name", "name", "Categories: drafts"),
                                             ("banner", "Name", "name", "Banners: drafts"),
                                             ("report", "Project", "projectName", "Reports: drafts")]:
            with self.subTest(resource):
                self.open(f"#/{resource}/new")
                self.by_label(label).send_keys(f"Drafted {resource}")
                self.click_text("Save as draft", "button")
                self.status_is("Saved the draft")
                self.heading_is(f"Draft: Drafted {resource}")
                rid = self.browser.current_url.split(f"#/{resource}/")[1].split("/")[0]
                self.click_text("Back to the drafts of " + drafts.split(":")[0].lower())
                self.heading_is(drafts)
                self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "1 in all"))
                self.assertEqual(self.wren.api(f"/{resource}/list")["total"], 0)
                self.find("tbody tr td a").click()
                self.click_text("Publish now", "button")
                self.status_is(f"Published the {resource}")
                self.state_is("Published")
                self.assertEqual(self.wren.api(f"/{resource}/list")["total"], 1)
                self.assertEqual(self.wren.api(f"/{resource}/detail/{rid}")[key], f"Drafted {resource}")
                # The draft's address, kept from before, now shows the published record.
                shown = self.find("main h1")
                self.browser.back()
                self.wait.until(EC.staleness_of(shown))
                self.wait.until(lambda d: d.current_url.endswith(f"#/{resource}/{rid}"))
                self.heading_is(f"Drafted {resource}")

    # An article's drafts are filtered by category, as its list is.
    def test_article_drafts_by_category(self):
        token = self.wren.token()
        news = self.wren.api("/category/create", {"name": "News"}, token)
        events = self.wren.api("/category/create", {"name": "Events"}, token)
        self.wren.api("/article/draft/save", {"title": "A news draft", "cid": news}, token)
        self.wren.api("/article/draft/save", {"title": "An events draft", "cid": events}, token)
        self.sign_in(token)
        self.heading_is("Content")
        self.open("#/article/drafts")
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "2 in all"))
        Select(self.by_label("Category")).select_by_visible_text("Events")
        self.wait.until(lambda d: f"cid={events}" in d.current_url)
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "1 in all"))
        self.assertEqual(self.find("tbody tr td a").text, "An events draft")
        self.assertEqual(Select(self.by_label("Category")).first_selected_option.text, "Events")

    # While a publish is out its button is disabled: a second click sends nothing more.
    def test_publish_is_sent_once_while_out(self):
        token = self.wren.token()
        aid = self.wren.api("/article/draft/save", {"title": "Clicked twice"}, token)
        self.sign_in(token)
        self.heading_is("Content")
        self.open(f"#/article/{aid}/draft")
        self.heading_is("Draft: Clicked twice")
        self.browser.execute_script(HOLD_PUBLISH)
        button = self.browser.find_element(By.XPATH, "//button[normalize-space()='Publish now']")
        button.click()
        self.wait.until(lambda d: d.execute_script("return window.publishes") == 1)
        self.assertFalse(button.is_enabled())
        self.browser.execute_script("arguments[0].click()", button)  # a click on the disabled button
        self.browser.execute_script("window.releasePublish()")
        self.status_is("Published the article")
        self.state_is("Published")
        self.assertEqual(self.browser.execute_script("return window.publishes"), 1)

    # Where the page may not write the clipboard, the link is shown in its field, focused and
    # selected to copy by hand, and the status line says so.
    def test_preview_link_without_the_clipboard(self):
        token = self.wren.token()
        aid = self.wren.api("/article/draft/save", {"title": "Quiet draft"}, token)
        self.sign_in(token)
        self.heading_is("Content")
        self.open(f"#/article/{aid}/draft")
        self.heading_is("Draft: Quiet draft")
        self.browser.execute_script(
            "navigator.clipboard.writeText = () => Promise.reject(new Error('Write permission denied.'))")
        self.click_text("Copy preview link", "button")
        self.status_is("Made a preview link: copy it from the field below (the clipboard refused: Write permission denied.)")
        field = self.by_label("Preview link")
        self.assertEqual(self.browser.switch_to.active_element, field)
        value = field.get_attribute("value")
        self.assertEqual(self.browser.execute_script(
            "const e = arguments[0]; return e.value.slice(e.selectionStart, e.selectionEnd)", field), value)
        self.assertEqual(self.read_preview(value)["result"]["title"], "Quiet draft")

    # A schedule that cannot be meant is not sent: said beside the field, the focus there.
    def test_schedule_slips_are_told_beside_the_field(self):
        token = self.wren.token()
        aid = self.wren.api("/article/draft/save", {"title": "Timed draft"}, token)
        self.sign_in(token)
        self.heading_is("Content")
        self.open(f"#/article/{aid}/draft")
        self.heading_is("Draft: Timed draft")
        for claim, publish, unpublish, label, message in [
            ("a publishing in the past", "2001-01-01T10:00", "", "Publish at",
             "Publish at is in the past: choose a later time."),
            ("a take-back in the past", "", "2001-01-01T10:00", "Unpublish at",
             "Unpublish at is in the past: choose a later time."),
            ("a take-back before the publishing", "2031-05-01T10:00", "2031-04-30T10:00", "Unpublish at",
             "Unpublish at must come after Publish at."),
        ]:
            with self.subTest(claim):
                for name, value in (("Publish at", publish), ("Unpublish at", unpublish)):
                    self.browser.execute_script("arguments[0].value = arguments[1]", self.by_label(name), value)
                self.click_text("Save schedule", "button")
                self.status_is(f"Failed: {message}")
                control = self.by_label(label)
                self.assertEqual(self.find(f"[id='{control.get_attribute('id')}-error']").text, message)
                self.assertEqual(self.browser.switch_to.active_element, control)
        state = self.wren.api(f"/article/workflow/{aid}", token=token)
        self.assertEqual((state["state"], state.get("publishAt"), state.get("unpublishAt")), ("draft", None, None))

    # What the service refuses is told on the status line, in its words: here the draft was
    # discarded by someone else while its page was open.
    def test_refusals_of_the_service_are_shown(self):
        token = self.wren.token()
        aid = self.wren.api("/article/draft/save", {"title": "Contested draft"}, token)
        self.sign_in(token)
        self.heading_is("Content")
        self.open(f"#/article/{aid}/draft")
        self.heading_is("Draft: Contested draft")
        self.wren.api(f"/article/draft/delete/{aid}", {}, token)
        self.click_text("Copy preview link", "button")
        self.status_is("Failed: 未找到该草稿 (no such draft)")
        self.browser.execute_script("arguments[0].value = '2031-05-01T10:00'", self.by_label("Publish at"))
        self.click_text("Save schedule", "button")
        self.status_is("Failed: 没有草稿，不能定时发布 (there is no draft to publish at a time)")
        # A flip that finds nothing to do is no success.
        self.click_text("Publish now", "button")
        self.status_is("Failed: nothing was published: this draft was published or discarded meanwhile")
        self.assertEqual(self.wren.api("/article/list")["total"], 0)
        # A take-back set on the public page before the pending draft's publishing time.
        pid = self.wren.api("/article/create", {"title": "Contested article"}, token)
        self.wren.api("/article/draft/save", {"_id": pid, "title": "Contested article (new)"}, token)
        self.wren.api("/article/schedule", {"_id": pid, "publishAt": "2031-05-01T10:00:00Z"}, token)
        self.open(f"#/article/{pid}")
        self.heading_is("Contested article")
        self.browser.execute_script("arguments[0].value = '2031-04-30T10:00'", self.by_label("Unpublish at"))
        self.click_text("Save schedule", "button")
        self.status_is("Failed: 下线时间须晚于发布时间 (the unpublish time must come after the publish time)")

    # The link can point at the site's own preview page: an address with {token} in it, kept
    # in this browser; one that cannot be an address is told beside its field.
    def test_preview_link_to_the_site(self):
        token = self.wren.token()
        aid = self.wren.api("/article/draft/save", {"title": "Site draft"}, token)
        self.sign_in(token)
        self.heading_is("Content")
        self.open(f"#/article/{aid}/draft")
        self.heading_is("Draft: Site draft")
        self.find("details.wf-site summary").click()
        site = self.by_label("Site's preview address")
        for claim, pattern, message in [
            ("no place for the token", "https://www.example.com/preview",
             "The site's preview address needs {token} where the token goes."),
            ("not an address", "/preview?t={token}",
             "The site's preview address is not an address: write it whole, from https://."),
            ("not the web", "javascript:alert({token})",
             "The site's preview address must begin with https:// or http://."),
        ]:
            with self.subTest(claim):
                site.clear()
                site.send_keys(pattern)
                self.click_text("Copy preview link", "button")
                self.status_is(f"Failed: {message}")
                self.assertEqual(self.find(f"[id='{site.get_attribute('id')}-error']").text, message)
                self.assertEqual(self.browser.switch_to.active_element, site)
        pattern = self.wren.url + "/{resource}/preview?from=site&token={token}"
        site.clear()
        site.send_keys(pattern)
        self.browser.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": self.wren.url, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        address = self.preview_link()
        self.assertTrue(address.startswith(self.wren.url + "/article/preview?from=site&token="), address)
        self.assertEqual(self.read_preview(address)["result"]["title"], "Site draft")
        self.browser.refresh()
        self.heading_is("Draft: Site draft")
        self.assertEqual(self.browser.execute_script("return localStorage.getItem('wren.console.previewAddress')"), pattern)
        self.browser.execute_script("localStorage.clear()")


class WorkflowForPeople(ConsoleCase):
    # The workflow's pages on a phone's width: every control labelled, every button named,
    # nothing wider than the screen.
    def test_phone_width_and_labels(self):
        token = self.wren.token()
        aid = self.wren.api("/article/create", {"title": "有草稿的文章 with a pending draft"}, token)
        self.wren.api("/article/draft/save", {"_id": aid, "title": "有草稿的文章 (new)"}, token)
        self.browser.set_window_size(390, 844)
        self.addCleanup(self.browser.set_window_size, 1280, 900)
        self.sign_in(token)
        self.heading_is("Content")
        for fragment, heading in [("#/article/drafts", "Articles: drafts"), (f"#/article/{aid}", "有草稿的文章"),
                                  (f"#/article/{aid}/draft", "Draft: 有草稿的文章 (new)"),
                                  (f"#/article/{aid}/draft/edit", "Edit draft: 有草稿的文章 (new)")]:
            with self.subTest(fragment):
                self.open(fragment)
                self.heading_is(heading)
                for details in self.browser.find_elements(By.CSS_SELECTOR, "main details"):
                    details.find_element(By.TAG_NAME, "summary").click()
                unnamed = self.browser.execute_script("""
                    return [...document.querySelectorAll('main input, main select, main textarea')]
                      .filter(e => e.labels.length === 0).map(e => e.name)
                      .concat([...document.querySelectorAll('main button')]
                        .filter(b => !b.textContent.trim()).map(b => b.outerHTML))""")
                self.assertEqual(unnamed, [])
                self.assertLessEqual(self.browser.execute_script(
                    "return document.documentElement.scrollWidth - document.documentElement.clientWidth"), 0)
