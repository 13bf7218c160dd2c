#!/usr/bin/python3
"""The web view in a real browser: headless Chromium driven through chromedriver.

Started by the end-to-end test once a headless collector is filling its call database
from pbxsim. This script starts `dravik web` itself (from the collector's directory, on a
loopback port the system picks), checks what a user sees, saves screenshots, then sets a
password and checks the login. Exit status 0 when every check held; the first failed
check ends it with its reason.
"""
import argparse
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import (NoAlertPresentException, StaleElementReferenceException,
                                        TimeoutException)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

XSS = "<img/src=x/onerror=alert(1)>"  # a token the SMDR account field carries as it is


class CheckFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)


class Web:
    """dravik web as a child process; its first output line names the address."""

    def __init__(self, program, cwd, db):
        self.proc = subprocess.Popen(
            [program, "web", "--db", db, "--listen", "127.0.0.1:0"], cwd=cwd,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"(https?://127\.0\.0\.1:\d+/)", line)
        if not m:
            self.proc.kill()
            raise CheckFailed("dravik web announced no address: %r %s" % (line, self.proc.stderr.read()))
        self.url = m.group(1)

    def stop(self):
        self.proc.terminate()
        try:
            status = self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise CheckFailed("dravik web did not end on SIGTERM")
        check(status == 0, "dravik web ended with %d on SIGTERM" % status)


def browser(download_dir):
    o = webdriver.ChromeOptions()
    o.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--no-first-run", "--user-data-dir=" + tempfile.mkdtemp(prefix="dravik_chromium.")):
        o.add_argument(a)
    o.add_experimental_option("prefs", {"download.default_directory": download_dir})
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    d = webdriver.Chrome(service=service, options=o)
    d.set_page_load_timeout(30)
    return d


def wait(driver, what, condition, timeout=10):
    try:
        # The page rebuilds its tables as data arrives: an element gone stale is asked again.
        return WebDriverWait(driver, timeout, poll_frequency=0.05,
                             ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: condition())
    except TimeoutException:
        raise CheckFailed("timed out: " + what)


# The live view rebuilds the table whenever a call arrives, so the table is read in one
# script: a consistent snapshot instead of element handles that go stale.
SNAPSHOT = """
const heads = [...document.querySelectorAll('#calls thead th')].map(h => h.className);
const rows = [...document.querySelectorAll('#calls tbody tr.call')].map(r => ({
  cls: r.className, cells: [...r.cells].map(c => c.textContent),
  imgs: r.querySelectorAll('img').length}));
return {heads, rows};
"""


def snapshot(driver):
    return driver.execute_script(SNAPSHOT)


def rows(driver):
    return snapshot(driver)["rows"]


def value(snap, row, name):
    for i, h in enumerate(snap["heads"]):
        if ("col-" + name) in h.split():
            return snap["rows"][row]["cells"][i]
    raise CheckFailed("no column " + name)


def column_values(snap, name):
    return [value(snap, i, name) for i in range(len(snap["rows"]))]


def click_first_link(driver, name):
    """Clicks the link in the first row's column `name` (again if the row was rebuilt)."""
    for _ in range(20):
        try:
            link = driver.find_element(By.CSS_SELECTOR, "#calls tbody tr.call td.col-%s a" % name)
            text = link.text
            link.click()
            return text
        except StaleElementReferenceException:
            time.sleep(0.05)
    raise CheckFailed("the %s link stayed stale" % name)


def no_alert(driver):
    try:
        text = driver.switch_to.alert.text
    except NoAlertPresentException:
        return
    raise CheckFailed("a dialog opened: %r" % text)


def screenshot(driver, out, name, size):
    driver.set_window_size(*size)
    # Loaded again at this size, as a phone would load it (the filters fold away there).
    driver.refresh()
    wait(driver, "the page after reload", lambda: driver.execute_script(
        "return document.querySelectorAll('#calls tbody tr, #report tbody tr, #password').length") > 0)
    time.sleep(0.3)
    # The window's size includes no browser frame in headless mode.
    path = os.path.join(out, "%s-%dx%d.png" % (name, size[0], size[1]))
    driver.save_screenshot(path)


def screenshots(driver, out, name):
    for size in ((1280, 800), (390, 844)):
        screenshot(driver, out, name, size)
    driver.set_window_size(1280, 800)
    driver.refresh()
    wait(driver, "the page at full size", lambda: driver.execute_script(
        "return document.querySelectorAll('#calls tbody tr, #report tbody tr').length") > 0)


def csv_in_browser(driver, href):
    # The download as the page's own request makes it, with its cookies.
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0], {credentials: 'same-origin'}).then(r => r.text()).then(done, e => done('ERROR ' + e));",
        href)


def cli_csv(program, cwd, db, args):
    r = subprocess.run([program, "calls", "list", "--format", "csv", "--db", db] + args, cwd=cwd,
                       capture_output=True, timeout=60)
    check(r.returncode == 0, "dravik calls list failed: %s" % r.stderr)
    return r.stdout.decode("utf-8")


def newest_id(db):
    c = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=10)
    try:
        return c.execute("SELECT coalesce(max(id), 0) FROM calls").fetchone()[0]
    finally:
        c.close()


def open_view(args, driver, web):
    program, cwd, db = args.dravik, args.dir, args.db
    driver.set_window_size(1280, 800)
    driver.get(web.url)
    wait(driver, "calls shown", lambda: len(rows(driver)) > 0)
    wait(driver, "live view connected", lambda: "on" in driver.find_element(By.ID, "live").get_attribute("class"))
    check(driver.title, "the page has a title")

    # Filtering by an extension: the address and the rows follow.
    snap = snapshot(driver)
    named = [v for v in column_values(snap, "ext") if int(v.split()[0]) in range(101, 200)]
    check(named and len(named[0].split()) == 3, "a name beside the extension: %r" % named[:3])
    ext = value(snap, 0, "ext").split()[0]
    box = driver.find_element(By.NAME, "ext")
    box.clear()
    box.send_keys(ext)
    driver.find_element(By.ID, "apply").click()
    wait(driver, "the address names the extension", lambda: "ext=" + ext in driver.current_url)
    def only_ext():
        snap = snapshot(driver)
        return snap["rows"] and all(v.split()[0] == ext for v in column_values(snap, "ext"))
    wait(driver, "only that extension's calls", only_ext)
    # The CSV download is the command line's CSV for the same filter.
    href = driver.find_element(By.ID, "csv").get_attribute("href")
    check("ext=" + ext in href, "the CSV link carries the filter: " + href)
    got = csv_in_browser(driver, href)
    want = cli_csv(program, cwd, db, ["--ext", ext])
    check(got == want, "CSV download differs from dravik calls list --format csv --ext %s:\n%r\n%r"
          % (ext, got[:300], want[:300]))
    # The back button returns to every call.
    driver.back()
    wait(driver, "back: no filter", lambda: "ext=" not in driver.current_url)
    wait(driver, "back: every extension again",
         lambda: len({v.split()[0] for v in column_values(snapshot(driver), "ext")}) > 1)

    # Clicking a number filters by it.
    number = click_first_link(driver, "number")
    wait(driver, "the address names the number",
         lambda: "number=" + urllib.parse.quote(number) in driver.current_url)
    def only_number():
        snap = snapshot(driver)
        return snap["rows"] and all(number in n + " " + c for n, c in zip(
            column_values(snap, "number"), column_values(snap, "caller_id")))
    wait(driver, "rows of that number", only_number)
    got = csv_in_browser(driver, driver.find_element(By.ID, "csv").get_attribute("href"))
    check(got == cli_csv(program, cwd, db, ["--number", number]), "CSV of the number filter differs")
    driver.get(web.url)
    wait(driver, "calls shown again", lambda: len(rows(driver)) > 0)
    wait(driver, "live again", lambda: "on" in driver.find_element(By.ID, "live").get_attribute("class"))
    screenshots(driver, args.screenshots, "calls")

    # A call stored now shows at the top within 2 s, its outside text as text.
    journal = os.path.join(tempfile.mkdtemp(prefix="dravik_extra."), "extra.txt")
    with open(journal, "w", newline="") as f:
        f.write("31/12/29 23:59     105 0001 0123456789                                       00:01'05 EUR00000.42 %s TR\r\n" % XSS)
    before = newest_id(db)
    r = subprocess.run([program, "calls", "import", journal, "--db", db], cwd=cwd, capture_output=True, timeout=60)
    check(r.returncode == 0, "import failed: %s" % r.stderr)
    stored = time.monotonic()
    check(newest_id(db) > before, "the import stored nothing: %s" % r.stderr)
    wait(driver, "the new call at the top within 2 s",
         lambda: rows(driver) and value(snapshot(driver), 0, "date") == "2029-12-31", timeout=2.0)
    took = time.monotonic() - stored
    print("live: the new call showed %.2f s after it was stored" % took)
    snap = snapshot(driver)
    check(value(snap, 0, "account") == XSS, "the account shows as text: %r" % snap["rows"][0])
    check(snap["rows"][0]["imgs"] == 0, "an element was made from the record")
    check(not driver.find_elements(By.CSS_SELECTOR, "#calls img"), "an element was made from the record")
    no_alert(driver)
    live_text = driver.find_element(By.ID, "live-text").text
    check(live_text.startswith("Last call stored"), "the page says when the last call was stored: " + live_text)
    screenshots(driver, args.screenshots, "live")

    # A report with its chart.
    driver.find_element(By.ID, "tab-report").click()
    wait(driver, "report rows", lambda: driver.find_elements(By.CSS_SELECTOR, "#report tbody tr"))
    check("view=report" in driver.current_url, "the report is in the address")
    by = driver.find_element(By.NAME, "by")
    Select(by).select_by_value("day")
    wait(driver, "report by day", lambda: "by=day" in driver.current_url and driver.find_elements(
        By.CSS_SELECTOR, "#report tbody tr") and re.match(r"\d{4}-\d\d-\d\d",
                                                         driver.find_element(By.CSS_SELECTOR, "#report tbody td").text))
    bars = driver.find_elements(By.CSS_SELECTOR, "#chart .bar.calls")
    check(len(bars) == len(driver.find_elements(By.CSS_SELECTOR, "#report tbody tr")), "a bar per row")
    check(driver.find_element(By.CSS_SELECTOR, "#report tfoot td").text.startswith("Total"), "a total row")
    screenshots(driver, args.screenshots, "report")
    no_alert(driver)


def login_view(args, driver, web):
    driver.set_window_size(1280, 800)
    driver.delete_all_cookies()
    driver.get(web.url)
    wait(driver, "the login form", lambda: driver.find_elements(By.ID, "password"))
    check(not rows(driver), "no calls before login")
    screenshot(driver, args.screenshots, "login", (390, 844))
    driver.set_window_size(1280, 800)
    driver.find_element(By.ID, "password").send_keys("not it")
    driver.find_element(By.ID, "login-button").click()
    wait(driver, "wrong password refused", lambda: "Wrong password." in driver.page_source)
    check(driver.find_elements(By.ID, "password"), "still the login form")
    driver.find_element(By.ID, "password").send_keys(args.password)
    driver.find_element(By.ID, "login-button").click()
    wait(driver, "calls after login", lambda: len(rows(driver)) > 0)
    wait(driver, "live after login", lambda: "on" in driver.find_element(By.ID, "live").get_attribute("class"))
    logout = driver.find_element(By.CSS_SELECTOR, "#logout button")
    check(logout.is_displayed(), "a logout button")
    logout.click()
    wait(driver, "the login form after logout", lambda: driver.find_elements(By.ID, "password"))
    driver.get(web.url)
    wait(driver, "still logged out", lambda: driver.find_elements(By.ID, "password"))
    status = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch('/api/calls').then(r => done(r.status), e => done(String(e)));")
    check(status == 401, "the calls need a login after logout: %r" % status)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dravik", required=True, help="the program, in the collector's directory")
    p.add_argument("--dir", required=True, help="the collector's directory")
    p.add_argument("--db", required=True)
    p.add_argument("--screenshots", required=True)
    p.add_argument("--password", default="Pa55 word!")
    args = p.parse_args()
    os.makedirs(args.screenshots, exist_ok=True)
    # The extension directory beside the database: names shown beside extensions, and in
    # the CSV's last columns (UTF-8 beyond ASCII too).
    first = ["Anna", "Zoë", "Bruno", "Chen", "Dana", "Émile", "Farah", "Gus", "Hana", "Ivo"]
    last = ["Kowalska", "Müller", "Rossi", "Wei", "Novak", "Dubois", "Haddad", "Berg", "Sato", "Horvat"]
    departments = ["Sales", "Support", "Accounts", "Reception"]
    with open(os.path.join(os.path.dirname(args.db), "extensions.csv"), "w", encoding="utf-8") as f:
        f.write("ext,name,department\r\n")
        for ext in range(101, 200):
            f.write("%d,%s %s,%s\r\n" % (ext, first[ext % 10], last[ext // 10 % 10], departments[ext % 4]))
    downloads = tempfile.mkdtemp(prefix="dravik_downloads.")
    driver = browser(downloads)
    try:
        web = Web(args.dravik, args.dir, args.db)
        try:
            open_view(args, driver, web)
        finally:
            web.stop()
        r = subprocess.run([args.dravik, "web", "--set-password"], cwd=args.dir, input=args.password + "\n",
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "--set-password failed: " + r.stderr)
        web = Web(args.dravik, args.dir, args.db)
        try:
            login_view(args, driver, web)
        finally:
            web.stop()
    except CheckFailed as e:
        print("FAILED: %s" % e, file=sys.stderr)
        try:
            driver.save_screenshot(os.path.join(args.screenshots, "failure.png"))
        except Exception:
            pass
        return 1
    finally:
        driver.quit()
    print("all browser checks held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
