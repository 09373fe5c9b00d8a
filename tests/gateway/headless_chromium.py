"""Headless Chromium from Debian under chromedriver, for the page's test and
benchmark: no network of its own, a fresh profile, a 1280x800 window, and the
console kept for get_log("browser")."""
from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def browser(user_data):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,800", f"--user-data-dir={user_data}"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
