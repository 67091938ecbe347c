#!/usr/bin/python3
"""Checks `xolmetrics serve` from outside, as a scraper and as a bad client.

  metrics_endpoint_check.py grow BASE SECONDS
      scrapes /metrics five times a second for SECONDS and fails when any
      _bucket, _sum, _count or _total series goes down between two scrapes;
      prints the number of scrapes and series.
  metrics_endpoint_check.py slow BASE
      opens more connections than the server keeps open, each sending a
      request a byte every two seconds, scrapes beside them (every scrape
      must be answered at once), and expects the server to have closed every
      slow connection within its request deadline.
"""
import socket
import sys
import threading
import time
import urllib.request

from prometheus_client.openmetrics.parser import text_string_to_metric_families

OPENMETRICS = "application/openmetrics-text; version=1.0.0"


def fail(text):
    print("metrics endpoint check: " + text)
    sys.exit(1)


def scrape(base, timeout=2):
    request = urllib.request.Request(base + "/metrics", headers={"Accept": OPENMETRICS})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        text = answer.read().decode("utf-8")
    values = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            if s.name.endswith(("_bucket", "_sum", "_count", "_total")):
                values[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return values


def grow(base, seconds):
    previous = scrape(base)
    scrapes = 1
    deadline = time.time() + seconds
    while time.time() < deadline:
        time.sleep(0.2)
        current = scrape(base)
        scrapes += 1
        for key, value in previous.items():
            if key not in current:
                fail("series %s went away" % (key,))
            if current[key] < value:
                fail("series %s went down: %s, then %s" % (key, value, current[key]))
        previous = current
    print("metrics endpoint check: %d scrapes, %d series, none went down" % (scrapes, len(previous)))


def slow(base):
    host, port = base.split("//")[1].split(":")
    request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
    clients = [socket.create_connection((host, int(port))) for _ in range(40)]
    stop = threading.Event()

    def drip():
        for i in range(len(request)):
            for c in clients:
                try:
                    c.send(request[i:i + 1])
                except OSError:
                    pass
            if stop.wait(2):
                return

    dripper = threading.Thread(target=drip)
    dripper.start()
    started = time.time()
    try:
        for _ in range(5):
            began = time.time()
            try:
                scrape(base, timeout=1)
            except OSError as e:
                fail("a scrape beside slow clients failed: %s" % e)
            if time.time() - began > 1:
                fail("a scrape beside slow clients took %.1f s" % (time.time() - began))
            time.sleep(0.5)
        # The deadline for a whole request is 5 s: by 7 s every slow client
        # has been cut off, though none ever stopped sending.
        time.sleep(max(0.0, 7 - (time.time() - started)))
        cut = 0
        for c in clients:
            c.settimeout(0.5)
            try:
                data = c.recv(4096)
                cut += data == b"" or data.startswith(b"HTTP/1.1 503")
            except socket.timeout:
                pass
            except OSError:
                cut += 1
        if cut != len(clients):
            fail("%d of %d slow clients still connected after 7 s" % (len(clients) - cut, len(clients)))
    finally:
        stop.set()
        dripper.join()
        for c in clients:
            c.close()
    print("metrics endpoint check: 5 scrapes answered beside 40 slow clients, all of them cut off")


def main():
    if sys.argv[1] == "grow":
        grow(sys.argv[2], float(sys.argv[3]))
    elif sys.argv[1] == "slow":
        slow(sys.argv[2])
    else:
        fail("unknown check " + sys.argv[1])


if __name__ == "__main__":
    main()
