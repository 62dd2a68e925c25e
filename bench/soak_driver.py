#!/usr/bin/env python3
"""Load for bench/soak, run in the pc namespace next to the helper.

  soak_driver.py SECONDS SCRIPT_URL

For SECONDS keeps up a mix of pings, hand-offs, scans and configures against the helper on
127.0.0.1:19792, while 10,000 idle connections and a few clients that send one byte a second
are opened (the helper closes them: the longest-idle when it holds 512, the others once their
request is 10 s late). Every reply is checked against what its case expects and timed against the time
limits that apply to it. Prints one line per case and exits 1 when any reply was wrong or late."""
import http.client
import json
import random
import socket
import sys
import threading
import time
from urllib.parse import quote

HOST, PORT = "127.0.0.1", 19792
PING = {"app": "velmora-helper", "version": "v0.5.5"}
SLACK = 3.0  # scheduling on a loaded machine

seconds = float(sys.argv[1])
script_url = sys.argv[2]
command = f'/tool fetch url="{script_url}" dst-path=velmora.rsc'
missing = command.replace("Soak", "Gone")  # a link of the same form to no script

results = {}  # case -> [count, wrong, slowest seconds, bound, first wrong reply]
results_lock = threading.Lock()


def record(case, ok, took, bound, detail):
    with results_lock:
        r = results.setdefault(case, [0, 0, 0.0, bound, ""])
        r[0] += 1
        r[2] = max(r[2], took)
        if not ok or took > bound:
            r[1] += 1
            if not r[4]:
                r[4] = f"{detail} after {took:.1f}s"


def request(method, path, body=None, headers=None, timeout=120):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8", "replace"), resp.getheader("Location")
    finally:
        conn.close()


busy = [0]
BUSY = {"error": "The helper is busy with other requests. Try again in a moment."}


def timed(case, bound, check, method, path, body=None, headers=None):
    start = time.monotonic()
    try:
        status, text, location = request(method, path, body, headers)
        # Eight workers and the scanner can ask for more scans and configures at once than the
        # helper runs; the one too many is turned away at once. Counted, not a wrong reply.
        if status == 503 and text == json.dumps(BUSY, separators=(",", ":")) + "\n":
            with results_lock:
                busy[0] += 1
            ok, detail = True, "busy"
        else:
            ok, detail = check(status, text, location)
    except Exception as e:  # a dropped or timed-out connection is a wrong reply
        ok, detail = False, repr(e)
    record(case, ok, time.monotonic() - start, bound, detail)
    if detail == "busy":
        time.sleep(0.5)  # as a person would before trying again, so the next is real work


def json_is(want_status, want):
    def check(s, text, _):
        try:
            got = json.loads(text)
        except ValueError:
            return False, f"{s} {text!r}"
        return s == want_status and all(got.get(k) == v for k, v in want.items()), f"{s} {text!r}"
    return check


collisions = [0]
COLLISION = "failure: item with such name already exists"


def configure(case, host, bound, want_status, want, cmd=command, password="secret",
              error_holds=None):
    body = json.dumps({"host": host, "username": "", "password": password, "command": cmd})
    plain = json_is(want_status, want)

    def check(s, text, loc):
        # Two configures of one router at the same moment both store the script under the
        # same name; the router refuses the second. Counted, not a wrong reply.
        if COLLISION in text:
            with results_lock:
                collisions[0] += 1
            return s == 400, text
        ok, detail = plain(s, text, loc)
        if ok and error_holds is not None:
            ok = error_holds in json.loads(text).get("error", "")
        return ok, detail

    timed(case, bound, check, "POST", "/api/configure", body,
          {"Content-Type": "application/json"})


# Limits that bound each configure case: download (20 s), API connect (8 s), login (15 s), the
# script exchanges (10 + 20 + 60 + 10 + 10 s) and SSH (12 s connect, 45 s shell). A find that
# times out is no failure of its own: the store then waits out its own 20 s on the stalled API.
CASES = [
    ("ping", 9, lambda: timed("ping", 2 + SLACK, json_is(200, PING), "GET", "/api/ping")),
    ("handoff", 3, lambda: handoff()),
    ("configure api", 2, lambda: configure("configure api", "192.0.2.10", 10 + SLACK, 200,
                                           {"ok": True, "via": "api"})),
    ("configure ssh after refused API", 2,
     lambda: configure("configure ssh after refused API", "192.0.2.11", 15 + SLACK, 200,
                       {"ok": True, "via": "ssh"})),
    ("configure API reset, SSH off", 1,
     lambda: configure("configure API reset, SSH off", "192.0.2.12", 15 + SLACK, 400, {})),
    ("configure wrong password", 1,
     lambda: configure("configure wrong password", "192.0.2.13", 15 + SLACK, 400,
                       {"kind": "auth"})),
    ("configure script fails", 1,
     lambda: configure("configure script fails", "192.0.2.14", 15 + SLACK, 400,
                       {"kind": "command"})),
    ("configure API stalls at find", 1,
     lambda: configure("configure API stalls at find", "192.0.2.15", 10 + 20 + SLACK, 400,
                       {"kind": "timeout"})),
    ("configure download fails", 1,
     lambda: configure("configure download fails", "192.0.2.10", 20 + SLACK, 400,
                       {"kind": "error"}, cmd=missing)),
    ("configure not a command", 1,
     lambda: configure("configure not a command", "192.0.2.10", 1 + SLACK, 400, {},
                       cmd="/system reboot")),
    ("configure endless SSH output", 1,
     lambda: configure("configure endless SSH output", "192.0.2.16", 8 + 12 + 45 + SLACK, 400,
                       {"kind": "refused"}, error_holds="stopped responding")),
    ("configure endless API words", 1,
     lambda: configure("configure endless API words", "192.0.2.61", 8 + 15 + SLACK, 400,
                       {"kind": "protocol"})),
    ("configure 4 GiB API word", 1,
     lambda: configure("configure 4 GiB API word", "192.0.2.62", 8 + 15 + SLACK, 400,
                       {"kind": "protocol"})),
]
WEIGHTS = [c[1] for c in CASES]


def handoff():
    start = time.monotonic()
    ok, detail = False, ""
    try:
        s, _, loc = request("GET", "/setup?cmd=" + quote(command, safe=""))
        if s == 303 and loc == "/":
            s, text, _ = request("GET", "/api/handoff")
            got = json.loads(text).get("command")
            # Another worker may have collected it first.
            ok, detail = s == 200 and got in (command, ""), f"{s} {text!r}"
        else:
            detail = f"/setup gave {s} {loc}"
    except Exception as e:
        detail = repr(e)
    record("handoff", ok, time.monotonic() - start, 2 + SLACK, detail)


scan_stats = {"missed": 0, "flood": 0}


def scan_check(s, text, _):
    # A flood fills the scan socket's receive queue, so an honest router's answer can be lost
    # among it: counted, not a wrong reply. Every router reported must be well formed.
    try:
        routers = json.loads(text)["routers"]
        ips = {r["ipv4"] for r in routers}
        ok = s == 200 and all(isinstance(r[k], str) for r in routers for k in
                              ("mac", "identity", "version", "platform", "board", "ipv4",
                               "interfaceName"))
    except (ValueError, KeyError, TypeError):
        return False, f"{s} {text[:200]!r}"
    want = {f"192.0.2.{i}" for i in (10, 11, 12, 13, 14, 15)}
    with results_lock:
        scan_stats["missed"] += len(want - ips)
        scan_stats["flood"] = max(scan_stats["flood"],
                                  sum(1 for r in routers if r["ipv4"] == "192.0.2.60"))
    return ok, f"{s} {len(routers)} routers"


def worker(stop_at):
    while time.monotonic() < stop_at:
        random.choices(CASES, WEIGHTS)[0][2]()


def scanner(stop_at):
    # 4 s of listening, then 1.2 s per probe port.
    while time.monotonic() < stop_at:
        timed("scan", 4 + 2.4 + SLACK, scan_check, "POST", "/api/discover")


def idle_connections(count, opened, release):
    socks = []
    for _ in range(count):
        try:
            socks.append(socket.create_connection((HOST, PORT), timeout=10))
        except OSError as e:
            opened.append(f"failed after {len(socks)}: {e}")
            break
    opened.append(len(socks))
    release.wait()
    # Still a working connection at the end? The first one answers a ping.
    alive = 0
    for s in socks[:50]:
        try:
            s.settimeout(10)
            s.sendall(b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            if s.recv(64).startswith(b"HTTP/1.1 200"):
                alive += 1
        except OSError:
            pass
    opened.append(alive)
    for s in socks:
        s.close()


def slow_client(stop_at, outcomes):
    req = b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    s = socket.create_connection((HOST, PORT), timeout=10)
    start, sent = time.monotonic(), 0
    try:
        while sent < len(req) and time.monotonic() < stop_at:
            s.sendall(req[sent:sent + 1])
            sent += 1
            time.sleep(1)
        if sent < len(req):
            outcomes.append(f"still open after {sent} bytes in {time.monotonic() - start:.0f}s")
            return
        s.settimeout(10)
        reply = s.recv(4096)
        outcomes.append(f"{'answered' if reply.startswith(b'HTTP/1.1 200') else 'closed'} "
                        f"after {sent} bytes, {time.monotonic() - start:.0f}s")
    except OSError as e:
        outcomes.append(f"cut off after {sent} bytes, {time.monotonic() - start:.0f}s ({e})")
    finally:
        s.close()


def main():
    stop_at = time.monotonic() + seconds
    opened, release = [], threading.Event()
    idle = threading.Thread(target=idle_connections, args=(10000, opened, release))
    idle.start()
    slow_outcomes = []
    threads = [threading.Thread(target=slow_client, args=(stop_at, slow_outcomes))
               for _ in range(3)]
    threads += [threading.Thread(target=worker, args=(stop_at,)) for _ in range(8)]
    threads.append(threading.Thread(target=scanner, args=(stop_at,)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    release.set()
    idle.join()

    wrong = 0
    print(f"{'case':34} {'requests':>8} {'wrong':>6} {'slowest':>8} {'limit':>6}")
    for case, (n, bad, slowest, bound, first) in sorted(results.items()):
        wrong += bad
        print(f"{case:34} {n:8} {bad:6} {slowest:7.1f}s {bound:5.0f}s {first[:160]}")
    print(f"idle connections: {opened[0]} opened, {opened[-1]} of the first 50 still answered "
          f"a ping at the end")
    print(f"hostile flood: up to {scan_stats['flood']} of its routers in one scan reply; "
          f"{scan_stats['missed']} answers of the six fake routers lost among it in all scans")
    print(f"configures of one router at the same moment refused by it: {collisions[0]}")
    print(f"scans and configures turned away while the helper was busy: {busy[0]}")
    for o in slow_outcomes:
        print(f"slow client: {o}")
    if not isinstance(opened[0], int) or opened[0] < 10000:
        wrong += 1
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
