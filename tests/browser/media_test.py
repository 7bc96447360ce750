"""The console's media library in a real browser, against the real build/wren and the test stack."""
import os
import tempfile

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC

from console_test import png
from support import ConsoleCase


class MediaLibrary(ConsoleCase):
    # An image uploaded into the library, described there, picked as an article's cover,
    # and then kept from deletion while the article names it.
    def test_upload_describe_and_choose_as_cover(self):
        self.sign_in(self.wren.token())
        self.heading_is("Content")
        self.click_text("Media", "a")
        self.heading_is("Media library")
        with tempfile.NamedTemporaryFile(suffix=".png", delete=False) as f:
            f.write(png(40, 30))
        self.addCleanup(os.unlink, f.name)
        self.by_label("Upload to the library").send_keys(f.name)
        self.status_is("Uploaded")
        self.wait.until(EC.text_to_be_present_in_element((By.ID, "media-count"), "1 in all"))
        tile = self.find(".media-grid img")
        # The thumbnail is a derivative the service made, and it loads.
        self.assertRegex(tile.get_attribute("src"), r"/asset/images/\w+_\d+_40w_[0-9a-f]{10}\.webp$")
        self.wait.until(lambda d: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", tile) == 40)

        self.find(".media-tile").click()
        self.wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "dl.record"), "40 × 30"))
        self.by_label("Alternative text").send_keys("橙色方块")
        self.by_label("Focal point x").clear()
        self.by_label("Focal point x").send_keys("0.25")
        self.click_text("Save", "button")
        self.status_is("Saved the description")
        self.browser.refresh()
        self.wait.until(lambda d: self.by_label("Alternative text").get_attribute("value") == "橙色方块")
        self.assertEqual(self.by_label("Focal point x").get_attribute("value"), "0.25")

        self.click_text("Articles", "a")
        self.click_text("New article")
        self.by_label("Title").send_keys("With a library cover")
        self.click_text("Choose from library", "button")
        picker = self.find("dialog.media-picker[open]")
        picker.find_element(By.CSS_SELECTOR, ".media-tile").click()
        self.wait.until(EC.invisibility_of_element_located((By.CSS_SELECTOR, "dialog.media-picker[open]")))
        self.assertRegex(self.by_label("Cover image").get_attribute("value"), r"/images/\w+_\d+\.png$")
        self.click_text("Create article", "button")
        self.status_is("Created the article")
        cover = self.find("dd[data-field=cover] img")
        self.wait.until(lambda d: d.execute_script("return arguments[0].complete && arguments[0].naturalWidth", cover) == 40)

        # The article names it: the library refuses to delete it and says who does.
        self.click_text("Media", "a")
        self.find(".media-tile").click()
        self.click_text("Delete", "button")
        self.find("dialog[open]").find_element(By.XPATH, ".//button[normalize-space()='Delete']").click()
        self.status_is("仍被引用，不能删除: article《With a library cover》")
        self.heading_is(".png")
