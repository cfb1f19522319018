#!/usr/bin/python3
"""The HTML report in a real browser: headless Chromium driven through
chromedriver opens the pinned round's page, and one click on the score heading
must put the round's best candidate on top, in score order. Both pictures must
be drawn with their marks, and the console must stay free of errors.

    report_browser_test.py TILVAR WORKER SOURCE_DIR
"""
import json
import pathlib
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"FAIL: {' '.join(command)}: {done.stderr}")
    return done.stdout


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    tilvar, worker, source = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        slices = [str(source / "fixtures" / f"slice-{i}.json") for i in range(3)]
        run(tilvar, "round", "run", "--worker", worker, "--out", str(scratch / "round"), *slices)
        responses = [str(scratch / "round" / f"response-{i}.json") for i in range(3)]
        page = scratch / "round.html"
        summary = json.loads(run(tilvar, "report", "--html", "--out", str(page), *responses))

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--no-first-run",
                         f"--user-data-dir={scratch / 'profile'}"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.set_page_load_timeout(30)
            driver.get(page.as_uri())

            headings = [th.text for th in driver.find_elements(By.CSS_SELECTOR, "#candidates th")]
            score = headings.index("quality score")
            driver.find_elements(By.CSS_SELECTOR, "#candidates th")[score].click()
            rows = driver.find_elements(By.CSS_SELECTOR, "#candidates tbody tr")
            check(len(rows) == 100, f"{len(rows)} rows")
            first = rows[0].find_elements(By.TAG_NAME, "td")
            check(first[0].text == str(summary["bestGlobalIndex"]),
                  f"first row is #{first[0].text}, the best is #{summary['bestGlobalIndex']}")
            check("best" in rows[0].get_attribute("class").split(), "the first row is not marked best")
            scores = [float(row.find_elements(By.TAG_NAME, "td")[score].get_attribute("data-value"))
                      for row in rows]
            check(scores == sorted(scores, reverse=True), "the rows are not in score order")
            marked = driver.find_elements(By.CSS_SELECTOR, "#candidates tr.slice-best")
            check(len(marked) == 3, f"{len(marked)} slice bests marked in the table")

            for selector in ("svg #heatmap", "svg #scores-by-index", "#best-cell", "#best-point"):
                element = driver.find_element(By.CSS_SELECTOR, selector)
                size = element.size
                check(element.is_displayed() and size["width"] > 0 and size["height"] > 0,
                      f"{selector} is not drawn")
            rings = driver.find_elements(By.CSS_SELECTOR, "svg circle.slice-best")
            check(len(rings) == 3 and all(ring.is_displayed() for ring in rings),
                  "the slices' bests are not all ringed")

            errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
            check(not errors, f"console errors: {errors}")
        finally:
            driver.quit()
    print("the report sorts, draws and logs no error in headless Chromium")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as failure:
        sys.exit(f"FAIL: {failure}")
