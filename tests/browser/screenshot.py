#!/usr/bin/python3
"""The README's picture of the console, and the page weight of its first view.

Starts wren on the test stack (as the browser tests do), loads scripts/seed's sample
content, signs in and saves the list of articles as docs/console.png; prints the bytes
transferred for the first view (the sign-in page, from an empty cache) and for the first
list after sign-in.
    tests/browser/screenshot.py [OUT.png]     (needs the stack's env)
"""
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

from support import REPO, Wren, new_browser

WEIGHT = """
return performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
  .reduce((n, e) => n + e.transferSize, 0);"""


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "docs", "console.png")
    wren = Wren()
    browser = new_browser(1100, 760)
    try:
        subprocess.run([os.path.join(REPO, "scripts", "seed"), "-conf", wren.conf, wren.url], check=True,
                       stdout=subprocess.DEVNULL, env={k: v for k, v in os.environ.items() if k != "CONFIGER_JWT"})
        wait = WebDriverWait(browser, 10)
        browser.get(wren.url + "/admin/")
        field = wait.until(EC.visibility_of_element_located((By.CSS_SELECTOR, "input[type=password]")))
        first = browser.execute_script(WEIGHT)
        field.send_keys(wren.token())
        browser.find_element(By.XPATH, "//button[.='Sign in']").click()
        wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "main h1"), "Content"))
        browser.execute_script("performance.clearResourceTimings()")
        browser.find_element(By.LINK_TEXT, "Articles").click()
        wait.until(EC.text_to_be_present_in_element((By.CSS_SELECTOR, "table caption"), "in all"))
        listed = browser.execute_script(
            "return performance.getEntriesByType('resource').reduce((n, e) => n + e.transferSize, 0)")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        browser.save_screenshot(out)
        print(f"first view (sign-in, empty cache): {first} bytes transferred")
        print(f"then the first list of articles: {listed} bytes transferred")
        print(f"screenshot: {out}")
    finally:
        browser.quit()
        wren.stop()


if __name__ == "__main__":
    main()
