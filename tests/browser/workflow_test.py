"""The editorial workflow in the console, in a real browser, against the real build/wren and the test stack."""
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC

from support import ConsoleCase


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
