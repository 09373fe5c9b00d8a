#!/usr/bin/env python3
"""brova-hapi's page in headless Chromium: the time from choosing a day of
three items (Bx, By, Bz of the magnetometer survey, 86,400 events) to the
drawn plot, as the page measures it (performance.now), against the time curl
takes to fetch the same data, taking turns, ROUNDS times (default 5, or
BROVA_BENCH_PAGE_ROUNDS). Run under scripts/with-tmserver:

    with-tmserver -- hapi_page_bench.py BUILD/gateway/brova-hapi
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "gateway"))
from headless_chromium import browser  # noqa: E402


def main():
    hapi, rounds = sys.argv[1], int(os.environ.get("BROVA_BENCH_PAGE_ROUNDS", "5"))
    gw = subprocess.Popen([hapi, "--listen", "127.0.0.1:0", "--server", "127.0.0.1", "--port",
                           os.environ["BROVA_TEST_PORT"], "--die-with-parent"], stdout=subprocess.PIPE, text=True)
    base = re.search(r"(http://\S+)/hapi", gw.stdout.readline()).group(1)
    profile = tempfile.TemporaryDirectory(prefix="brova-page-bench.")
    driver = browser(profile.name)
    try:
        driver.get(base + "/")
        state = lambda: driver.execute_script("return window.brovaPlot.state")
        WebDriverWait(driver, 60).until(lambda d: state() == "ready")
        Select(driver.find_element(By.ID, "datasets")).select_by_value("demo/sc1/mag/survey")
        for item in ("Bx", "By", "Bz"):
            driver.find_element(By.CSS_SELECTOR, f"label[for='item-{item}']").click()
        driver.find_element(By.ID, "first-day").click()
        url = (base + "/hapi/data?dataset=demo/sc1/mag/survey&parameters=Bx,By,Bz&start=2024-03-01T00:00:00.000Z"
               "&stop=2024-03-02T00:00:00.000Z&format=binary&include=header")
        pages, fetches, ratios = [], [], []
        for r in range(1, rounds + 1):
            out = subprocess.run(["curl", "-sSf", "-o", "/dev/null", "-w", "%{time_total}", url],
                                 capture_output=True, text=True, check=True).stdout
            fetch = float(out) * 1000
            driver.find_element(By.ID, "plot").click()
            WebDriverWait(driver, 120).until(lambda d: state() in ("drawn", "error", "nodata"))
            view = driver.execute_script("return window.brovaPlot")
            if view["state"] != "drawn" or view["panels"][0]["events"] != 86400:
                raise SystemExit(f"the page did not draw the day: {view['state']}: {view['message']}")
            pages.append(view["totalMs"])
            fetches.append(fetch)
            ratios.append(view["totalMs"] / fetch)
            print(f"round {r}: page {view['totalMs']:7.0f} ms (its fetch {view['fetchMs']:6.0f} ms)   curl {fetch:6.0f} ms")
        ratios.sort()
        print(f"a day of 3 items (86400 events), {rounds} rounds: page median {statistics.median(pages):.0f} ms, "
              f"curl median {statistics.median(fetches):.0f} ms")
        print(f"  page time / curl time min / median / max: {ratios[0]:.2f} / {statistics.median(ratios):.2f} / "
              f"{ratios[-1]:.2f}")
    finally:
        driver.quit()
        gw.terminate()
        gw.wait()
        profile.cleanup()


if __name__ == "__main__":
    main()
