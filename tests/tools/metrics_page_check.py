#!/usr/bin/python3
"""Loads the live lock-metrics page in headless Chromium, through the
browser's DevTools protocol, and checks what it renders against the JSON
the same server gives: one section per lock taken, bars whose counts are the
JSON's buckets, the JSON's percentiles and trend rates, the locks not taken,
the links, and the window's width used.  Then waits for the page to reload
itself, and saves a screenshot.

usage: metrics_page_check.py BASE_URL SCREENSHOT_PNG
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket


def fail(text):
    print("metrics page check: " + text)
    sys.exit(1)


class Page:
    def __init__(self, ws_url):
        self.ws = websocket.create_connection(ws_url, timeout=30)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    fail(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result["result"].get("value")

    def wait_for(self, expression, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.1)
        fail("timed out waiting for " + expression)


# What the page shows: per lock, its label, holds, the bars of its two
# histograms, its percentiles and its trend lines; the locks not taken, the
# links, and the widths of the window and of the locks' grid.
RENDERED = """JSON.stringify({
  render: Number(document.body ? document.body.dataset.render : 0),
  locks: Array.from(document.querySelectorAll('section.lock')).map(s => ({
    label: s.dataset.lock,
    holds: Number(s.dataset.holds),
    wait: Array.from(s.querySelectorAll('figure[data-kind=wait] rect.bar')).map(r => Number(r.dataset.count)),
    hold: Array.from(s.querySelectorAll('figure[data-kind=hold] rect.bar')).map(r => Number(r.dataset.count)),
    height: s.querySelector('figure[data-kind=hold] svg').getBoundingClientRect().height,
    percentiles: Object.fromEntries(Array.from(s.querySelectorAll('table.percentiles tr[data-kind]')).map(
      row => [row.dataset.kind, Object.fromEntries(Array.from(row.querySelectorAll('td[data-q]')).map(
        cell => [cell.dataset.q, cell.dataset.us === undefined ? null : Number(cell.dataset.us)]))])),
    trends: Object.fromEntries(Array.from(s.querySelectorAll('figure.trend')).map(f => {
      const line = f.querySelector('polyline.line');
      const split = t => t ? t.split(' ').map(Number) : [];
      return [f.dataset.kind, {at: split(line.dataset.at), values: split(line.dataset.values),
                               drawn: line.getTotalLength()}];
    })),
    micro: s.textContent.includes('\u00b5s') && !/\d us\b/.test(s.textContent),
    collector: s.querySelector('p.collector') ? Number(s.querySelector('p.collector').dataset.holds) : null,
    // Every axis label, and whether it lies inside its drawing.
    axes: Array.from(s.querySelectorAll('svg text.axis')).map(t => {
      const box = t.getBBox(), view = t.ownerSVGElement.viewBox.baseVal;
      return {text: t.textContent, inside: box.x >= view.x && box.x + box.width <= view.x + view.width};
    })
  })),
  idle: Array.from(document.querySelectorAll('.idle li')).map(li => li.textContent),
  links: Array.from(document.querySelectorAll('nav a')).map(a => a.getAttribute('href')),
  window: window.innerWidth,
  grid: document.querySelector('main') ? document.querySelector('main').getBoundingClientRect().width : 0
})"""


def close(a, b):
    if a is None or b is None:
        return a is None and b is None
    return abs(a - b) <= 1e-6 * max(1.0, abs(a), abs(b))


def check_trends(label, shown, lock):
    """The page's trend points are the JSON's at the same moments."""
    rates = {r["at"]: r for r in lock.get("trend", [])}
    for kind, key in (("wait_rate", "waits_per_second"), ("hold_rate", "hold_seconds_per_second")):
        line = shown["trends"].get(kind)
        if line is None:
            fail("%s: no %s trend" % (label, kind))
        if len(line["at"]) < 2 or line["drawn"] <= 0:
            fail("%s: the %s trend has %d points" % (label, kind, len(line["at"])))
        matched = 0
        for at, value in zip(line["at"], line["values"]):
            same = [r for t, r in rates.items() if close(t, at)]
            if same:
                matched += 1
                if not close(same[0][key], value):
                    fail("%s: %s at %s is %s on the page, %s in the JSON" % (label, kind, at, value, same[0][key]))
        if matched < len(line["at"]) - 1:
            fail("%s: %d of %d %s points are in the JSON" % (label, matched, len(line["at"]), kind))


def main():
    base, screenshot = sys.argv[1], sys.argv[2]
    profile = tempfile.mkdtemp(prefix="xol-chromium-")
    browser = subprocess.Popen(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--remote-debugging-port=0", "--user-data-dir=" + profile, "--window-size=1280,1000",
         "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(300):
            if os.path.exists(port_file) and open(port_file).read().count("\n") >= 1:
                break
            time.sleep(0.1)
        else:
            fail("chromium did not start")
        port = open(port_file).read().split("\n")[0]
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json/list" % port))
        page_target = next(t for t in targets if t["type"] == "page")
        page = Page(page_target["webSocketDebuggerUrl"])
        page.call("Page.enable")
        page.call("Page.navigate", url=base + "/")
        page.wait_for("document.readyState === 'complete' && document.body.dataset.render > 0", 30)
        shown = json.loads(page.evaluate(RENDERED))
        data = json.load(urllib.request.urlopen(base + "/api/metrics.json"))
        # The archives locks change only with the utilities' work (which has
        # stopped); the event queue also counts this very server's reads.
        expected = {l["label"]: l for l in data["locks"] if l["lock"] == "archives"}
        got = {l["label"]: l for l in shown["locks"]}
        if not expected:
            fail("the JSON shows no archives lock taken")
        if len(shown["locks"]) != len(data["locks"]):
            fail("%d sections for %d locks taken" % (len(shown["locks"]), len(data["locks"])))
        for label, lock in expected.items():
            if label not in got:
                fail("no section for " + label)
            if got[label]["wait"] != lock["wait_buckets"] or got[label]["hold"] != lock["hold_buckets"]:
                fail("%s: bars %s %s, JSON %s %s" % (label, got[label]["wait"], got[label]["hold"],
                                                     lock["wait_buckets"], lock["hold_buckets"]))
            if got[label]["holds"] != lock["holds"] or got[label]["height"] <= 0:
                fail(label + ": holds or drawing differ")
            for kind in ("wait", "hold"):
                page_p = got[label]["percentiles"].get(kind, {})
                json_p = lock[kind + "_percentiles_us"]
                if set(page_p) != set(json_p) or not all(close(page_p[q], json_p[q]) for q in json_p):
                    fail("%s: %s percentiles %s on the page, %s in the JSON" % (label, kind, page_p, json_p))
        for lock in data["locks"]:
            label = lock["label"]
            for axis in got[label]["axes"]:
                if not axis["inside"] or re.search(r"\de[+-]?\d", axis["text"]):
                    fail("%s: the axis label %r is %s" % (label, axis["text"],
                         "cut" if not axis["inside"] else "not a plain number"))
            # The collector's own holds of the event-queue lock are shown apart.
            own = lock.get("collector")
            if (own is None) != (got[label]["collector"] is None):
                fail("%s: the collector's holds: %s in the JSON, %s on the page" % (label, own, got[label]["collector"]))
            if own is not None and not (0 < own["holds"] <= lock["holds"] and got[label]["collector"] > 0):
                fail("%s: the collector's holds %s of %s" % (label, own, lock["holds"]))
        queue = [l for l in data["locks"] if l["lock"] == "event_queue"]
        if not queue or "collector" not in queue[0]:
            fail("the event queue's section does not show the collector's own holds apart")
        for lock in data["locks"]:
            check_trends(lock["label"], got[lock["label"]], lock)
            if not got[lock["label"]]["micro"]:
                fail(lock["label"] + ": microseconds are not written as µs")
        if shown["idle"] != data["not_taken"]:
            fail("locks not taken: %s on the page, %s in the JSON" % (shown["idle"], data["not_taken"]))
        if "/metrics" not in shown["links"] or "/api/metrics.json" not in shown["links"]:
            fail("links: %s" % shown["links"])
        if shown["grid"] < 0.9 * shown["window"] - 60:
            fail("the locks use %d of the window's %d pixels" % (shown["grid"], shown["window"]))
        # The page reloads itself: a later render number without any action.
        first = shown["render"]
        page.wait_for("Number(document.body ? document.body.dataset.render : 0) > %d" % first, 20)
        page.wait_for("document.readyState === 'complete'", 20)
        image = page.call("Page.captureScreenshot", format="png")
        with open(screenshot, "wb") as out:
            out.write(base64.b64decode(image["data"]))
        print("metrics page check: %d locks drawn, bars, percentiles and trends match the JSON, "
              "page reloaded (render %d -> %d)"
              % (len(shown["locks"]), first, page.evaluate("Number(document.body.dataset.render)")))
    finally:
        browser.terminate()
        try:
            browser.wait(timeout=10)
        except subprocess.TimeoutExpired:
            browser.kill()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
