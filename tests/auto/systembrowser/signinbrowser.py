#!/usr/bin/env python3
# Copyright (C) 2026 The HVAuthentication developers
# SPDX-License-Identifier: BSD-3-Clause

"""A system browser for the tests: Debian's Chromium driven through WebDriver.

As $BROWSER, it is started with the URL an application opens. It takes the
next sign-in of the plan in $HV_BROWSER_PLAN (a JSON list, one item per
opened URL, each a list of attempts on the page), does what a person does on
the page, and writes what it saw to report-N.json in $HV_BROWSER_REPORTS.
An attempt is {"user": ..., "password": ...}, {"cancel": true}, or either
with "enter": true to press Enter in the password field instead of clicking.
On a standard OpenID provider's development pages, {"login": NAME} signs
in and {"consent": true} consents.

With --implicit URL REDIRECT, it signs in once on an implicit-grant page,
goes back and submits the page again, and prints what each submission got.

Reports carry parameter names and page texts, never a code or a token.
"""

import json
import os
import sys
import tempfile
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import TimeoutException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

TIMEOUT = 30


def start_chromium():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                 "--disable-background-networking", "--no-first-run",
                 "--window-size=800,700"):
        options.add_argument(flag)
    # Chromium's sandbox does not run as root.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The driver's port is picked free before the driver binds it, and on a
    # loaded machine the driver may not start at once: a failed start is
    # tried again, and each failure says why, with the driver's own output.
    attempts = 3
    for attempt in range(1, attempts + 1):
        with tempfile.TemporaryFile() as log:
            try:
                return webdriver.Chrome(service=Service("/usr/bin/chromedriver", log_output=log),
                                        options=options)
            except WebDriverException as error:
                log.seek(0)
                print(f"signinbrowser: chromedriver did not start ({attempt} of {attempts}): "
                      f"{error.msg}; its output: {log.read().decode(errors='replace').strip()}",
                      file=sys.stderr)
                if attempt == attempts:
                    raise


def page_text(driver):
    return driver.find_element(By.TAG_NAME, "body").text


def query_names(url):
    parsed = urllib.parse.urlsplit(url)
    return sorted({name for name, _ in urllib.parse.parse_qsl(parsed.query + "&" + parsed.fragment,
                                                              keep_blank_values=True)})


def submit(driver, attempt):
    """Fills in the sign-in page and submits it; returns the old form element."""
    form = driver.find_element(By.TAG_NAME, "form")
    if attempt.get("login") is not None:
        driver.find_element(By.NAME, "login").send_keys(attempt["login"])
        driver.find_element(By.NAME, "password").send_keys("any password")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        return form
    if attempt.get("consent"):
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        return form
    if attempt.get("user") is not None:
        field = driver.find_element(By.ID, "username")
        field.clear()
        field.send_keys(attempt["user"])
    if attempt.get("password") is not None:
        driver.find_element(By.ID, "password").send_keys(attempt["password"])
    if attempt.get("enter"):
        driver.find_element(By.ID, "password").send_keys(Keys.ENTER)
    else:
        driver.find_element(By.ID, "cancel" if attempt.get("cancel") else "signin").click()
    return form


def form_gone(old_form):
    try:
        old_form.is_enabled()
        return False
    except Exception:
        return True


def wait_for_next_page(driver, old_form):
    WebDriverWait(driver, TIMEOUT).until(
        lambda d: form_gone(old_form)
        and d.execute_script("return document.readyState") == "complete")


def run_plan(url):
    reports = os.environ["HV_BROWSER_REPORTS"]
    with open(os.environ["HV_BROWSER_PLAN"]) as plan_file:
        plan = json.load(plan_file)
    # Claim the next sign-in of the plan.
    index = 0
    while True:
        try:
            os.close(os.open(os.path.join(reports, f"claim-{index}"), os.O_CREAT | os.O_EXCL))
            break
        except FileExistsError:
            index += 1
    attempts = plan[index] if index < len(plan) else []
    report = {"opened": url, "pages": []}
    driver = start_chromium()
    try:
        driver.get(url)
        screenshots = os.environ.get("HV_BROWSER_SCREENSHOTS")
        if screenshots:
            driver.save_screenshot(os.path.join(screenshots, f"browser-{index + 1}.png"))
        for attempt in attempts:
            report["pages"].append(page_text(driver))
            wait_for_next_page(driver, submit(driver, attempt))
        split = urllib.parse.urlsplit(driver.current_url)
        report["landed"] = urllib.parse.urlunsplit((split.scheme, split.netloc, split.path, "", ""))
        report["landedWith"] = query_names(driver.current_url)
        report["text"] = page_text(driver)
    except TimeoutException as error:
        report["error"] = f"timeout: {error.msg}"
    finally:
        driver.quit()
    with open(os.path.join(reports, f"report-{index}.json.part"), "w") as out:
        json.dump(report, out)
    os.rename(os.path.join(reports, f"report-{index}.json.part"),
              os.path.join(reports, f"report-{index}.json"))


def check_implicit(url, redirect, user, password):
    """Signs in with Enter, goes back, submits again."""
    result = {"submissions": []}
    driver = start_chromium()
    try:
        driver.get(url)
        for _ in range(2):
            wait_for_next_page(
                driver, submit(driver, {"user": user, "password": password, "enter": True}))
            landed = driver.current_url
            result["submissions"].append({
                "redirected": landed.startswith(redirect),
                "with": query_names(landed) if landed.startswith(redirect) else [],
                "text": "" if landed.startswith(redirect) else page_text(driver),
            })
            if len(result["submissions"]) == 2:
                break
            driver.back()
            WebDriverWait(driver, TIMEOUT).until(
                lambda d: d.find_elements(By.ID, "password"))
    finally:
        driver.quit()
    print(json.dumps(result))


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--implicit":
        check_implicit(*sys.argv[2:])
    elif len(sys.argv) == 2:
        run_plan(sys.argv[1])
    else:
        sys.exit(f"usage: {sys.argv[0]} URL | --implicit URL REDIRECT USER PASSWORD")
