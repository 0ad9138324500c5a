#!/usr/bin/env python3
# Copyright (C) 2026 The HVAuthentication developers
# SPDX-License-Identifier: BSD-3-Clause

"""The phone of a sign-in on another device: Debian's Chromium through WebDriver.

  phone.py URL USER PASSWORD ACTION [CODE...]

Opens URL (the device's verification address), and, for each CODE given,
enters it in place of the one filled in and submits, as a person who
mistyped does; then enters the right code (the one URL carries) where
those were given, signs in as USER and presses ACTION ("approve" or
"deny"). Prints a JSON object with the text of each page it saw after a
submission. Never prints a password. With $HV_PHONE_SCREENSHOTS, it saves
the page as opened (phone-page.png) and the last one (phone-done.png) there.
"""

import json
import os
import sys
import urllib.parse

# The checkout stays as it is: no byte code beside the browser's script.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "systembrowser"))
from signinbrowser import start_chromium, wait_for_next_page  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def screenshot(driver, name):
    directory = os.environ.get("HV_PHONE_SCREENSHOTS")
    if directory:
        driver.save_screenshot(os.path.join(directory, name))


def submit(driver, code, user, password, action):
    form = driver.find_element(By.TAG_NAME, "form")
    field = driver.find_element(By.ID, "user_code")
    field.clear()
    field.send_keys(code)
    name = driver.find_element(By.ID, "username")
    name.clear()
    name.send_keys(user)
    driver.find_element(By.ID, "password").send_keys(password)
    driver.find_element(By.ID, action).click()
    wait_for_next_page(driver, form)
    return driver.find_element(By.TAG_NAME, "main").text


def main():
    url, user, password, action, *wrong_codes = sys.argv[1:]
    right_code = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query)).get("user_code", "")
    pages = []
    driver = start_chromium()
    try:
        driver.get(url)
        screenshot(driver, "phone-page.png")
        for code in wrong_codes:
            pages.append(submit(driver, code, user, password, action))
        pages.append(submit(driver, right_code, user, password, action))
        screenshot(driver, "phone-done.png")
    finally:
        driver.quit()
    print(json.dumps({"pages": pages}))


if __name__ == "__main__":
    main()
