#!/usr/bin/env python3
"""The page of brova-hapi in headless Chromium (Selenium and chromedriver),
against tmserver: the dataset list, three panels of the magnetometer's first
hour whose point counts, minima and maxima equal read_table of the same
half-open range, no console error, keyboard use, a narrow window, and the
failure states (no data; the telemetry server stopped mid-session). Keeps a
screenshot of the page.

    with-tmserver -- hapi_page_test.py BROVA_HAPI TMSERVER DATA_DIR SCREENSHOT.png
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

import brova
import hapi_endpoints_test as endpoints
from headless_chromium import browser

TMSERVER = DATA = SCREENSHOT = None
MAG = "demo/sc1/mag/survey"


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.profile = tempfile.TemporaryDirectory(prefix="brova-page-chromium.")
        cls.gw = endpoints.Gateway()
        cls.driver = browser(cls.profile.name)
        cls.driver.set_page_load_timeout(60)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.gw.close()
        cls.profile.cleanup()

    def open(self, port):
        self.driver.get(f"http://127.0.0.1:{port}/")
        self.wait_state(("ready", "error"))

    def view(self):
        return self.driver.execute_script("return window.brovaPlot")

    def wait_state(self, states, timeout=60):
        WebDriverWait(self.driver, timeout).until(lambda d: self.view()["state"] in states)
        return self.view()

    def choose(self, dataset, items, start=None, stop=None):
        d = self.driver
        Select(d.find_element(By.ID, "datasets")).select_by_value(dataset)
        for item in items:
            d.find_element(By.CSS_SELECTOR, f"label[for='item-{item}']").click()
        if start:
            for field, value in (("start", start), ("stop", stop)):
                box = d.find_element(By.ID, field)
                box.clear()
                box.send_keys(value)
        d.find_element(By.ID, "plot").click()
        return self.wait_state(("drawn", "nodata", "error"))

    def console_errors(self):
        return [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]

    def test_1_dataset_list_matches_the_catalog(self):
        self.open(self.gw.port)
        catalog = [d["id"] for d in self.gw_json("/hapi/catalog")["catalog"]]
        options = [o.get_attribute("value") for o in self.driver.find_elements(By.CSS_SELECTOR, "#datasets option")]
        self.assertEqual(options, catalog)
        self.assertEqual(self.view()["datasets"], catalog)

    def test_2_three_items_of_the_first_hour_equal_read_table(self):
        self.open(self.gw.port)
        Select(self.driver.find_element(By.ID, "datasets")).select_by_value(MAG)
        self.driver.find_element(By.ID, "first-hour").click()
        self.assertEqual(self.driver.find_element(By.ID, "start").get_attribute("value"), "2024-03-01T00:00:00.000Z")
        self.assertEqual(self.driver.find_element(By.ID, "stop").get_attribute("value"), "2024-03-01T01:00:00.000Z")
        view = self.choose(MAG, ["Bx", "By", "Bz"])
        self.assertEqual(view["state"], "drawn", view["message"])
        panels = view["panels"]
        self.assertEqual([p["item"] for p in panels], ["Bx", "By", "Bz"])
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#panels .uplot")), 3)
        with brova.connect(("demo", "sc1", "mag", "survey"), server="127.0.0.1",
                           port=int(os.environ["BROVA_TEST_PORT"])) as c:
            table = c.read_table(["Bx:R8", "By:R8", "Bz:R8"], start=15400.0, end=15400.0 + 1 / 24)
        keep = table.time < np.datetime64("2024-03-01T01:00:00")
        for p in panels:
            values = table.values[p["item"]][keep]
            self.assertEqual(p["points"], len(values), p)
            self.assertEqual(p["events"], 3600, p)
            self.assertEqual(p["min"], values.min(), p)
            self.assertEqual(p["max"], values.max(), p)
            # An hour of 1 s data is drawn reduced, two points a pixel column at most.
            self.assertLessEqual(p["drawn"], 2 * 1280)
        self.driver.save_screenshot(SCREENSHOT)
        self.assertEqual(self.console_errors(), [])
        self.assertFalse(self.overflows())
        # A drag across the first plot zooms all three to the same span.
        over = self.driver.find_elements(By.CSS_SELECTOR, "#panels .u-over")[0]
        ActionChains(self.driver).move_to_element_with_offset(over, -200, 0).click_and_hold() \
            .move_by_offset(100, 0).release().perform()
        zoom = self.driver.execute_script("return window.brovaPlot.zoom")
        self.assertEqual(len(zoom), 3)
        self.assertTrue(all(z == zoom[0] for z in zoom), zoom)
        start, stop = 1709251200, 1709254800  # the hour, in seconds of the Unix epoch
        self.assertTrue(start < zoom[0][0] < zoom[0][1] < stop and zoom[0][1] - zoom[0][0] < 900, zoom)
        # Zoomed in, the plots draw every event of the span again.
        drawn = self.driver.execute_script("return window.brovaPlot.drawn")
        self.assertTrue(all(n == drawn[0] and 0 < n < 900 for n in drawn), drawn)
        self.assertTrue(self.driver.find_element(By.ID, "reset-zoom").is_enabled())

    def test_3_keyboard_reaches_the_lists_and_a_narrow_window_fits(self):
        self.open(self.gw.port)
        d = self.driver
        d.find_element(By.ID, "datasets").send_keys(Keys.HOME)
        d.find_element(By.ID, "datasets").send_keys(Keys.ARROW_DOWN)
        self.assertEqual(Select(d.find_element(By.ID, "datasets")).first_selected_option.get_attribute("value"),
                         self.view()["datasets"][1])
        self.assertGreater(len(d.find_elements(By.CSS_SELECTOR, "#item-list input")), 0)
        for control in d.find_elements(By.CSS_SELECTOR, "input, select"):
            cid = control.get_attribute("id")
            self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, f"label[for='{cid}']")), 1, cid)
        d.set_window_size(420, 800)
        try:
            self.assertFalse(self.overflows())
        finally:
            d.set_window_size(1280, 800)

    def test_4_a_range_without_data_says_so(self):
        self.open(self.gw.port)
        view = self.choose("demo/sc1/wave/survey", ["TEMP"], "2024-03-01T00:00:01Z", "2024-03-01T00:00:59Z")
        self.assertEqual(view["state"], "nodata", view["message"])
        self.assertIn("1201", view["message"])
        self.assertEqual(view["panels"], [])
        self.assertEqual(self.console_errors(), [])

    def test_5_telemetry_server_stopped_mid_session_shows_the_failure(self):
        with tempfile.TemporaryDirectory() as scratch:
            port_file = os.path.join(scratch, "port")
            tm = subprocess.Popen([TMSERVER, "--host", "127.0.0.1", "--port", "0", "--port-file", port_file,
                                   "--data", DATA, "--quiet", "--die-with-parent"], stdout=subprocess.DEVNULL)
            try:
                for _ in range(200):
                    if os.path.exists(port_file):
                        break
                    time.sleep(0.05)
                with open(port_file) as f:
                    tm_port = int(f.read().split()[0])
                gw = endpoints.Gateway("--timeout", "5", tm_port=tm_port)
                try:
                    self.open(gw.port)
                    self.assertEqual(self.view()["state"], "ready")
                    tm.terminate()
                    tm.wait(20)
                    view = self.choose(MAG, ["Bx"])
                    self.assertEqual(view["state"], "error")
                    self.assertIn("HAPI 1501", view["message"])
                    self.assertEqual(view["panels"], [])
                    self.assertTrue(self.driver.find_element(By.ID, "status").is_displayed())
                finally:
                    gw.close()
            finally:
                if tm.poll() is None:
                    tm.kill()
                    tm.wait()
        # The failed request itself is an expected console entry; nothing else.
        self.assertEqual([e for e in self.console_errors() if "/hapi/data" not in e["message"]], [])

    def gw_json(self, path):
        import json
        return json.loads(self.gw.request(path)[2])

    def overflows(self):
        return self.driver.execute_script(
            "return document.documentElement.scrollWidth > document.documentElement.clientWidth")


if __name__ == "__main__":
    endpoints.HAPI_BIN, TMSERVER, DATA, SCREENSHOT = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
