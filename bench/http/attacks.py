#!/usr/bin/env python3
"""One caller against the others, on a running agent's API: an attacker
holds or sends while a probe asks at a normal pace; prints each probe's
status and latency. Measurement only: asserts nothing.

  attacks.py HOST PORT bodies [HOSTHEADER [split]]
                                     9 bodies of a declared 8 MiB, 1.2 MB sent
                                     at once (with the head, or after it: split),
                                     then 600 B/s; probe POST /api/update
  attacks.py HOST PORT slowbodies    300 declared bodies at 600 B/s; probe GET /api/version
  attacks.py HOST PORT slowheads     300 heads at 600 B/s; probe GET /api/version
  attacks.py HOST PORT idle [PROBEHOST]
                                     64 idle kept-alive connections; probe GET /api/version
  attacks.py HOST PORT keptalive [N [PERIOD]]
                                     N (256) kept-alive connections, each asking
                                     GET /api/version PERIOD (0.8) s after its last
                                     answer; five probes GET /api/version (10 s each)
  attacks.py HOST PORT validbodies [N]
                                     N (9) connections posting valid pushes of
                                     exactly 8 MiB back to back; 30 small pushes
                                     and, with AGENT_BIN and AGENT_CFG set, five
                                     `agent -u`; with AGENT_PID set, the agent's
                                     resident memory during the attack and 10 s
                                     after it
  attacks.py HOST PORT partialheads [N]
                                     N (4000) connections, each sending 40 bytes of
                                     a head then nothing, opened again when closed;
                                     probes GET /api/version and POST /api/update
  attacks.py HOST PORT sharedheads SOURCES PROBESOURCE RELAYHOST RELAYPORT
                                     one head at 1 B/s from each address of
                                     SOURCES (a file, one per line) to HOST and
                                     to RELAYHOST; 32 pushes to HOST and 32 relay
                                     /upload to RELAYHOST from PROBESOURCE (10 s
                                     each)
  attacks.py HOST PORT honest [N]    a 200 kB push at 25 kB/s while N (255)
                                     others trickle declared 8 MiB bodies at
                                     30 kB/s; three rounds
  attacks.py HOST PORT refused [N [RELAYHOST RELAYPORT]]
                                     N (1000) pushes that the route refuses (each
                                     logged), 64 at a time, while probes push and,
                                     when given, relay /upload (30 s each)

ATTACK_SECONDS (environment): how long the first four attacks run (default 28).
"""
import os
import selectors
import socket
import subprocess
import sys
import threading
import time

UPDATE_BODY = b'[{"Metric":"bench.attack.probe","Endpoint":"h","Value":1.5,"Timestamp":1700000000}]'
UPLOAD_BODY = (b'{"SessionId":"s","MetricValues":[{"Metric":"bench.attack.probe","Endpoint":"h",'
               b'"Value":1.5,"Timestamp":1700000000}]}')


def connect(host, port, source=None, timeout=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    s.settimeout(timeout)
    s.connect((host, port))
    return s


def post(path, host, body, extra=""):
    return ("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n%s"
            "Content-Length: %d\r\n\r\n" % (path, host, extra, len(body))).encode() + body


def get(path, host):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode()


def read_answer(s):
    """Status of one answer on s (its body read by Content-Length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = s.recv(65536)
        if not got:
            return None
        data += got
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(rest) < length:
        got = s.recv(65536)
        if not got:
            break
        rest += got
    return head.split(b"\r\n", 1)[0].split(b" ")[1].decode()


def probe(host, port, request, source=None, limit=30.0):
    t0 = time.monotonic()
    try:
        s = connect(host, port, source, timeout=limit)
        s.settimeout(max(0.1, limit - (time.monotonic() - t0)))
        s.sendall(request)
        data = b""
        while b"\r\n" not in data:
            got = s.recv(4096)
            if not got:
                break
            data += got
        s.close()
        took = time.monotonic() - t0
        if not data:
            return "closed", took
        return data.split(b"\r\n", 1)[0].split(b" ")[1].decode(), took
    except Exception as e:  # noqa: BLE001 (a measurement: say what happened)
        return type(e).__name__, time.monotonic() - t0


def rss_mb():
    pid = os.environ.get("AGENT_PID")
    if not pid:
        return None
    try:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        return None
    return None


def say_rss(when):
    r = rss_mb()
    if r is not None:
        print("agent resident memory %s: %.1f MB" % (when, r), flush=True)


class Trickler:
    """Connections each sending `rate` bytes a second after an opening burst."""

    def __init__(self, host, port, count, opening, piece, rate, reopen=True, source=None, then=b""):
        self.host, self.port, self.opening, self.piece, self.rate = host, port, opening, piece, rate
        self.then = then
        self.reopen, self.source = reopen, source
        self.conns = []
        self.stop = False
        for _ in range(count):
            self.open_one()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def open_one(self):
        try:
            s = connect(self.host, self.port, self.source)
            s.sendall(self.opening)
            if self.then:
                time.sleep(0.05)  # the head read on its own
                s.sendall(self.then)
            s.setblocking(False)
            self.conns.append(s)
        except OSError:
            pass

    def run(self):
        step = 0.1
        per = max(1, int(self.rate * step))
        while not self.stop:
            time.sleep(step)
            for s in list(self.conns):
                try:
                    s.send(self.piece * per)
                except BlockingIOError:
                    pass
                except OSError:
                    self.conns.remove(s)
                    s.close()
                    if self.reopen:
                        self.open_one()

    def close(self):
        self.stop = True
        self.t.join()
        for s in self.conns:
            s.close()


def probes(what, host, port, req, seconds, n=6, source=None, limit=30.0):
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end and i < n:
        status, took = probe(host, port, req, source, limit)
        i += 1
        print("attack %s: probe %d: %s after %.3f s" % (what, i, status, took), flush=True)
        time.sleep(max(0.0, seconds / n - took))


def tally(what, results):
    """One line per probe kind: statuses counted, and the slowest."""
    counts = {}
    for status, _ in results:
        counts[status] = counts.get(status, 0) + 1
    worst = max(t for _, t in results) if results else 0.0
    print("attack %s: %d probes: %s; slowest %.3f s" %
          (what, len(results), ", ".join("%s %d" % kv for kv in sorted(counts.items())), worst), flush=True)


def keptalive(host, port, n, period, seconds):
    stop = threading.Event()
    asked = [0]
    closed = []

    def caller():
        try:
            s = connect(host, port)
        except OSError:
            closed.append(time.monotonic())
            return
        req = get("/api/version", host)
        while not stop.is_set():
            try:
                s.sendall(req)
                if read_answer(s) is None:
                    closed.append(time.monotonic())
                    break
                asked[0] += 1
            except OSError:
                closed.append(time.monotonic())
                break
            stop.wait(period)
        s.close()

    ts = [threading.Thread(target=caller, daemon=True) for _ in range(n)]
    for t in ts:
        t.start()
    time.sleep(2)
    t0, a0 = time.monotonic(), asked[0]
    results = [probe(host, port, get("/api/version", host), limit=10.0) for _ in range(5)]
    time.sleep(max(0.0, t0 + 4 - time.monotonic()))  # the callers' rate over 4 s at least
    rate = (asked[0] - a0) / max(0.001, time.monotonic() - t0)
    for i, (status, took) in enumerate(results):
        print("attack keptalive: probe %d: %s after %.3f s" % (i + 1, status, took), flush=True)
    print("attack keptalive: the callers asked %.0f times a second; %d of %d were closed, %d of them before the probes"
          % (rate, len(closed), n, sum(1 for t in closed if t < t0)), flush=True)
    tally("keptalive", results)
    stop.set()
    for t in ts:
        t.join()


def valid_body(size):
    """A JSON list of records of exactly `size` bytes."""
    rec = b'{"Metric":"bench.attack.valid","Endpoint":"bench-host","Value":1.5,"Timestamp":1700000000}'
    n = (size - 2) // (len(rec) + 1)
    body = b"[" + b",".join([rec] * n)
    pad = size - len(body) - 1
    return body + b" " * pad + b"]"


def validbodies(host, port, n):
    stop = threading.Event()
    body = post("/api/update", host, valid_body(8 << 20))
    answered = {}

    def poster():
        while not stop.is_set():
            try:
                s = connect(host, port, timeout=60)
                while not stop.is_set():
                    s.sendall(body)
                    st = read_answer(s)
                    if st is None:
                        break
                    answered[st] = answered.get(st, 0) + 1
                s.close()
            except OSError:
                time.sleep(0.05)

    say_rss("before the attack")
    ts = [threading.Thread(target=poster, daemon=True) for _ in range(n)]
    for t in ts:
        t.start()
    time.sleep(3)
    say_rss("3 s into the attack")
    small = []
    for _ in range(30):
        small.append(probe(host, port, post("/api/update", host, UPDATE_BODY), limit=10.0))
        time.sleep(0.2)
    tally("validbodies: small pushes", small)
    agent_bin, cfg = os.environ.get("AGENT_BIN"), os.environ.get("AGENT_CFG")
    if agent_bin and cfg:
        ok = 0
        worst = 0.0
        for _ in range(5):
            t0 = time.monotonic()
            r = subprocess.run([agent_bin, "-c", cfg, "-u", "-d", UPDATE_BODY.decode()],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            worst = max(worst, time.monotonic() - t0)
            ok += r.returncode == 0
        print("attack validbodies: agent -u succeeded %d of 5; slowest %.3f s" % (ok, worst), flush=True)
    say_rss("at the end of the attack")
    stop.set()
    for t in ts:
        t.join()
    print("attack validbodies: the 8 MiB pushes got %s" %
          ", ".join("%s %d" % kv for kv in sorted(answered.items())), flush=True)
    time.sleep(10)
    say_rss("10 s after the attack")


class Partial:
    """n connections, each sending `opening` at once then nothing; one the
    server ends is opened again."""

    def __init__(self, host, port, n, opening):
        self.host, self.port, self.opening = host, port, opening
        self.sel = selectors.DefaultSelector()
        self.stop = False
        self.reopened = 0
        for _ in range(n):
            self.open_one()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def open_one(self):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((self.host, self.port))
            self.sel.register(s, selectors.EVENT_WRITE, "connecting")
        except OSError:
            pass

    def run(self):
        while not self.stop:
            for key, _ in self.sel.select(0.1):
                s = key.fileobj
                if key.data == "connecting":
                    try:
                        s.send(self.opening)
                        self.sel.modify(s, selectors.EVENT_READ, "open")
                        continue
                    except OSError:
                        pass
                else:
                    try:
                        if s.recv(4096):
                            continue
                    except BlockingIOError:
                        continue
                    except OSError:
                        pass
                self.sel.unregister(s)
                s.close()
                self.reopened += 1
                self.open_one()

    def close(self):
        self.stop = True
        self.t.join()
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


def partialheads(host, port, n):
    att = Partial(host, port, n, b"GET /api/version HTTP/1.1\r\nHost: x\r\nX-A")
    time.sleep(3)
    results = {"GET /api/version": [], "POST /api/update": []}
    for _ in range(3):
        results["GET /api/version"].append(probe(host, port, get("/api/version", host), limit=30.0))
        results["POST /api/update"].append(probe(host, port, post("/api/update", host, UPDATE_BODY), limit=30.0))
    for what, r in results.items():
        for i, (status, took) in enumerate(r):
            print("attack partialheads: %s probe %d: %s after %.3f s" % (what, i + 1, status, took), flush=True)
        tally("partialheads: " + what, r)
    print("attack partialheads: %d connections were closed and opened again" % att.reopened, flush=True)
    att.close()


def sharedheads(host, port, sources, probe_source, relay_host, relay_port):
    conns = []
    for src in sources:
        for h, p in ((host, port), (relay_host, relay_port)):
            if not h:
                continue
            try:
                s = connect(h, p, src)
                s.sendall(b"G")
                s.setblocking(False)
                conns.append(s)
            except OSError as e:
                print("attack sharedheads: %s: %s" % (src, e), flush=True)
    stop = threading.Event()

    def trickle():
        while not stop.wait(1.0):
            for s in list(conns):
                try:
                    s.send(b"E")
                except OSError:
                    pass

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    time.sleep(2)
    api, relay = [], []
    for _ in range(32):
        api.append(probe(host, port, post("/api/update", host, UPDATE_BODY), probe_source, limit=10.0))
        if relay_host:
            relay.append(probe(relay_host, relay_port, post("/upload", relay_host, UPLOAD_BODY), probe_source,
                               limit=10.0))
    tally("sharedheads: pushes to the host address", api)
    if relay_host:
        tally("sharedheads: relay /upload", relay)
    stop.set()
    t.join()
    for s in conns:
        s.close()


def honest(host, port, n):
    head = ("POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (8 << 20)).encode()
    att = Trickler(host, port, n, head, b" ", 30000)
    time.sleep(2)
    body = valid_body(200000)
    for r in range(3):
        t0 = time.monotonic()
        status = "?"
        try:
            s = connect(host, port, timeout=30)
            s.sendall(("POST /api/update HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n" %
                       (host, len(body))).encode())
            sent = 0
            s.setblocking(False)
            while sent < len(body):
                due = min(len(body), int((time.monotonic() - t0) * 25000))
                try:
                    if due > sent:
                        sent += s.send(body[sent:due])
                    if s.recv(4096, socket.MSG_PEEK):
                        break  # answered (or refused) before the body was whole
                except BlockingIOError:
                    pass
                except OSError:
                    break
                time.sleep(0.02)
            s.setblocking(True)
            s.settimeout(30)
            status = read_answer(s) or "closed"
        except OSError as e:
            status = type(e).__name__
        print("attack honest: round %d: the 200 kB push at 25 kB/s got %s after %.2f s" %
              (r + 1, status, time.monotonic() - t0), flush=True)
    att.close()


def refused(host, port, n, relay_host, relay_port):
    bad = post("/api/update", host, b"not json at all, logged by the route")
    done = [0]
    lock = threading.Lock()

    def sender():
        while True:
            with lock:
                if done[0] >= n:
                    return
                done[0] += 1
            probe(host, port, bad, limit=60.0)

    ts = [threading.Thread(target=sender, daemon=True) for _ in range(64)]
    for t in ts:
        t.start()
    time.sleep(2)
    api, relay = [], []
    for _ in range(5):
        api.append(probe(host, port, post("/api/update", host, UPDATE_BODY), limit=30.0))
        if relay_host:
            relay.append(probe(relay_host, relay_port, post("/upload", relay_host, UPLOAD_BODY), limit=30.0))
    tally("refused: pushes", api)
    if relay_host:
        tally("refused: relay /upload", relay)
    for t in ts:
        t.join()


def main():
    host, port, what = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    args = sys.argv[4:]
    seconds = float(os.environ.get("ATTACK_SECONDS", "28"))
    version = get("/api/version", host)
    update = post("/api/update", host, UPDATE_BODY)
    if what == "keptalive":
        return keptalive(host, port, int(args[0]) if args else 256, float(args[1]) if len(args) > 1 else 0.8,
                         seconds)
    if what == "validbodies":
        return validbodies(host, port, int(args[0]) if args else 9)
    if what == "partialheads":
        return partialheads(host, port, int(args[0]) if args else 4000)
    if what == "sharedheads":
        with open(args[0]) as f:
            sources = [line.strip() for line in f if line.strip()]
        return sharedheads(host, port, sources, args[1], args[2] if len(args) > 2 else None,
                           int(args[3]) if len(args) > 3 else 0)
    if what == "honest":
        return honest(host, port, int(args[0]) if args else 255)
    if what == "refused":
        return refused(host, port, int(args[0]) if args else 1000, args[1] if len(args) > 1 else None,
                       int(args[2]) if len(args) > 2 else 0)
    probe_host, req, idle = host, version, []
    if what == "bodies":
        hh = args[0] if args else "x"
        head = ("POST /api/update HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n" % (hh, 8 << 20)).encode()
        if len(args) > 1 and args[1] == "split":
            att = Trickler(host, port, 9, head, b" ", 600, reopen=False, then=b"[" * 1200000)
        else:
            att = Trickler(host, port, 9, head + b"[" * 1200000, b" ", 600, reopen=False)
        req = update
    elif what == "slowbodies":
        head = ("POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (1 << 20)).encode()
        att = Trickler(host, port, 300, head, b" ", 600)
    elif what == "slowheads":
        att = Trickler(host, port, 300, b"GET /api/version HTTP/1.1\r\nHost: x\r\nX-Slow: ", b"a", 600)
    elif what == "idle":
        probe_host = args[0] if args else host
        att = None
        for _ in range(64):
            s = connect(host, port)
            s.sendall(version)
            s.recv(4096)
            idle.append(s)
    else:
        sys.exit("unknown attack " + what)
    time.sleep(1.5)
    probes(what, probe_host, port, req, seconds)
    if att:
        att.close()
    for s in idle:
        s.close()


if __name__ == "__main__":
    main()
