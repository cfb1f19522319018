#!/usr/bin/python3
"""The report pages in a real browser: headless Chromium driven through
chromedriver opens each page the tool draws and checks it through the page's
own geometry.

- The pinned round's page: one click on the score heading puts the round's best
  candidate on top, in score order; both pictures are drawn with their marks
  and no two of its labels overlap.
- Walk-forward pages of 2, 8, 26 and 60 folds (walk-forward over the pinned
  bars with different --train, --test and --step), the backtest chart of a
  contract that trades more than a hundred times, and the picture of a sweep
  of the pinned contract's whole grid of 19,635 candidates: no two text labels
  overlap (getBoundingClientRect); every trade has its entry and its exit mark;
  sorting the sweep's table by score puts the best first.
- No page logs an error on the console.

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

# A contract that trades at most bars of the pinned market: entries on a
# loose RSI level, exits within a few bars by take profit, stop or timeout.
BUSY_CONTRACT = """strategy "Busy"
asset: BTC/USDT
timeframe: 10m
capital: 10000

entry:
  condition: rsi(14) < 60
  size: 50%

exit:
  take_profit: 0.6%
  stop_loss: 0.4%
  trailing_stop: 0.3%
  timeout: 6 bars
"""

# (train, test, step) over the pinned 1000 bars, and the folds they make.
WALK_FORWARDS = [((600, 200, 200), 2), ((200, 100, 100), 8), ((220, 30, 30), 26),
                 ((100, 15, 15), 60)]

# The text labels of the page's pictures whose boxes overlap (a hair's
# breadth of anti-aliasing aside), with the texts, at most ten of them.
OVERLAPS = """
const boxes = Array.from(document.querySelectorAll('svg text'))
  .filter(t => t.textContent.trim() !== '')
  .map(t => { const r = t.getBoundingClientRect();
              return {l: r.left, t: r.top, r: r.right, b: r.bottom, s: t.textContent}; });
const found = [];
for (let i = 0; i < boxes.length; ++i) {
  for (let j = i + 1; j < boxes.length; ++j) {
    const a = boxes[i], b = boxes[j];
    if (a.l < b.r - 0.5 && b.l < a.r - 0.5 && a.t < b.b - 0.5 && b.t < a.b - 0.5) {
      found.push(a.s + ' / ' + b.s);
    }
  }
}
return {labels: boxes.length, overlaps: found.slice(0, 10), count: found.length};
"""

# For each trade number, how many entry and exit marks are drawn inside the
# picture with a size.
TRADE_MARKS = """
const picture = document.querySelector('svg').getBoundingClientRect();
const marks = {};
for (const [selector, kind] of [['path.entry', 'entry'], ['circle.exit', 'exit']]) {
  document.querySelectorAll(selector).forEach(mark => {
    const r = mark.getBoundingClientRect();
    const inside = r.width > 0 && r.height > 0 && r.left >= picture.left &&
                   r.right <= picture.right && r.top >= picture.top && r.bottom <= picture.bottom;
    const number = /^trade (\\d+) /.exec(mark.querySelector('title').textContent)[1];
    marks[number] = marks[number] || {entry: 0, exit: 0};
    if (inside) marks[number][kind] += 1;
  });
}
return marks;
"""

# The first row's global index and whether the score column falls row by row.
SCORE_ORDER = """
const table = document.getElementById('candidates');
const column = Array.from(table.tHead.rows[0].cells).findIndex(c => c.textContent === 'quality score');
const rows = table.tBodies[0].rows;
const scores = Array.from(rows, row => row.cells[column].dataset.value)
  .map(v => v === '' ? NaN : parseFloat(v));
let falling = true, seenNaN = false;
for (let i = 0; i < scores.length; ++i) {
  if (isNaN(scores[i])) { seenNaN = true; continue; }
  if (seenNaN || (i > 0 && scores[i] > scores[i - 1])) falling = false;
}
return {rows: rows.length, first: rows[0].cells[0].textContent,
        best: rows[0].classList.contains('best'), falling: falling};
"""


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"FAIL: {' '.join(command)}: {done.stderr}")
    return done.stdout


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_console(driver, page):
    errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    check(not errors, f"{page.name}: console errors: {errors}")


def check_no_overlap(driver, page):
    found = driver.execute_script(OVERLAPS)
    check(found["labels"] > 0, f"{page.name}: no text labels")
    check(found["count"] == 0,
          f"{page.name}: {found['count']} overlapping labels, e.g. {found['overlaps']}")
    return found["labels"]


def check_round(driver, scratch, tilvar, worker, source):
    slices = [str(source / "fixtures" / f"slice-{i}.json") for i in range(3)]
    run(tilvar, "round", "run", "--worker", worker, "--out", str(scratch / "round"), *slices)
    responses = [str(scratch / "round" / f"response-{i}.json") for i in range(3)]
    page = scratch / "round.html"
    summary = json.loads(run(tilvar, "report", "--html", "--out", str(page), *responses))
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
    check_no_overlap(driver, page)
    check_console(driver, page)


def check_walk_forwards(driver, scratch, tilvar, source):
    bars = str(source / "fixtures" / "market_bars.json")
    contract = str(source / "fixtures" / "contract.tilvar")
    for (train, test, step), folds in WALK_FORWARDS:
        document = scratch / f"walk-forward-{folds}.json"
        document.write_text(run(tilvar, "walk-forward", contract, "--bars", bars, "--universe",
                                "100", "--train", str(train), "--test", str(test), "--step",
                                str(step)))
        page = scratch / f"walk-forward-{folds}.html"
        summary = json.loads(run(tilvar, "report", "--walk-forward", str(document), "--html",
                                 "--out", str(page)))
        check(summary["folds"] == folds, f"{page.name}: {summary['folds']} folds")
        driver.get(page.as_uri())
        labels = check_no_overlap(driver, page)
        bars_drawn = driver.find_elements(By.CSS_SELECTOR, "svg rect.bar, svg rect.no-trade-window")
        check(len(bars_drawn) == 2 * folds, f"{page.name}: {len(bars_drawn)} windows drawn")
        rows = driver.find_elements(By.CSS_SELECTOR, "#folds tbody tr")
        check(len(rows) == folds, f"{page.name}: {len(rows)} table rows")
        check_console(driver, page)
        print(f"{page.name}: {labels} labels, none overlapping")


def check_backtest(driver, scratch, tilvar, source):
    contract = scratch / "busy.tilvar"
    contract.write_text(BUSY_CONTRACT)
    page = scratch / "backtest.html"
    summary = json.loads(run(tilvar, "report", "--backtest", str(contract), "--bars",
                             str(source / "fixtures" / "market_bars.json"), "--html", "--out",
                             str(page)))
    trades = summary["trades"]
    check(trades >= 100, f"the busy contract made only {trades} trades")
    driver.get(page.as_uri())
    labels = check_no_overlap(driver, page)
    marks = driver.execute_script(TRADE_MARKS)
    missing = [k for k in range(1, trades + 1)
               if marks.get(str(k)) != {"entry": 1, "exit": 1}]
    check(not missing and len(marks) == trades,
          f"{page.name}: trades without exactly one entry and one exit mark: {missing[:10]}")
    rows = driver.find_elements(By.CSS_SELECTOR, "#trades tbody tr")
    check(len(rows) == trades, f"{page.name}: {len(rows)} table rows for {trades} trades")
    check_console(driver, page)
    print(f"{page.name}: {trades} trades with both marks, {labels} labels, none overlapping")


def check_sweep(driver, scratch, tilvar, source):
    answer = scratch / "sweep.json"
    answer.write_text(run(tilvar, "sweep", str(source / "fixtures" / "contract.tilvar"),
                          "--universe", "19635", "--bars",
                          str(source / "fixtures" / "market_bars.json"), "--fee-bps", "10"))
    page = scratch / "sweep.html"
    summary = json.loads(run(tilvar, "report", "--sweep", str(answer), "--html", "--out",
                             str(page)))
    check(summary["candidatesEvaluated"] == 19635, f"{summary}")
    driver.get(page.as_uri())
    labels = check_no_overlap(driver, page)
    for selector in ("svg #heatmap", "svg #score-distribution", "#best-cell", "#best-score"):
        height = driver.execute_script(
            "return document.querySelector(arguments[0]).getBoundingClientRect().height", selector)
        check(height > 0, f"{selector} is not drawn")
    headings = driver.find_elements(By.CSS_SELECTOR, "#candidates th")
    next(th for th in headings if th.text == "quality score").click()
    order = driver.execute_script(SCORE_ORDER)
    check(order["rows"] == 19635, f"{page.name}: {order['rows']} rows")
    check(order["first"] == str(summary["bestGlobalIndex"]) and order["best"],
          f"{page.name}: first row #{order['first']}, the best is #{summary['bestGlobalIndex']}")
    check(order["falling"], f"{page.name}: the rows are not in score order")
    check_console(driver, page)
    print(f"{page.name}: 19,635 rows sorted best first, {labels} labels, none overlapping")

    # A --top answer is a picture of its own, titled with what was listed.
    top = scratch / "sweep-top.json"
    top.write_text(run(tilvar, "sweep", str(source / "fixtures" / "contract.tilvar"),
                       "--universe", "19635", "--bars",
                       str(source / "fixtures" / "market_bars.json"), "--fee-bps", "10",
                       "--top", "10"))
    page = scratch / "sweep-top.html"
    run(tilvar, "report", "--sweep", str(top), "--html", "--out", str(page))
    driver.get(page.as_uri())
    check_no_overlap(driver, page)
    titles = [t.text for t in driver.find_elements(By.CSS_SELECTOR, "#score-distribution text")]
    check("Quality scores of the 10 best of 19,635" in titles, f"{page.name}: titles {titles}")
    check_console(driver, page)


def main():
    tilvar, worker, source = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", "--no-first-run",
                         "--window-size=1400,1000",
                         f"--user-data-dir={scratch / 'profile'}"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.set_page_load_timeout(60)
            driver.set_script_timeout(60)
            check_round(driver, scratch, tilvar, worker, source)
            check_walk_forwards(driver, scratch, tilvar, source)
            check_backtest(driver, scratch, tilvar, source)
            check_sweep(driver, scratch, tilvar, source)
        finally:
            driver.quit()
    print("the reports sort, draw every mark, keep their labels apart and log no error in "
          "headless Chromium")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as failure:
        sys.exit(f"FAIL: {failure}")
