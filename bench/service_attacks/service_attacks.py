#!/usr/bin/env python3
"""Attacks on zoravi-service's HTTP port, as a hostile client would make them, with the measured figure of each
beside the figure the service should reach. Python standard library only; clients speak from 127.0.0.x addresses.

  bench/service_attacks/service_attacks.py                      start build/bin/zoravi-service on a free port
  bench/service_attacks/service_attacks.py --binary PATH        another build of it
  bench/service_attacks/service_attacks.py --only order,refused a subset (names: --list)
  bench/service_attacks/service_attacks.py --via-nginx          the proxied attacks through a real nginx
  bench/service_attacks/service_attacks.py --postgresql         the store in a throw-away PostgreSQL 15 server

With --via-nginx, nginx runs in the foreground with service/deploy/nginx-site.conf changed only for its ports and
TLS (plain HTTP on its side, with a throw-away certificate for the lines that name one), every file it writes in the
run's folder, and the service trusts 127.0.0.1 as its proxy. The proxied attacks (proxied, lockout) then go through
nginx from distinct loopback addresses, so that its per-client limits see distinct clients; every other attack
still goes to the service directly.

The service started here gets its own data folder (removed afterwards), one account and one update package made
with its own add-release command. The long waits (idle connections, unread downloads, the slow-head flood) are
options, so that a whole run takes a few minutes. RSS is read from /proc/<pid>/status; growth beyond --rss-cap-mb
stops an attack early (reported as such) instead of exhausting the machine.
"""

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

USER = "attack-user"
# An account nobody attacks: failures aimed at others must not lock it out.
OTHER_USER = "quiet-user"
# The address the started service trusts as its reverse proxy: requests from it name their client in X-Real-IP.
PROXY = "127.0.0.250"
PASSWORD = "attack password 1234"
REVISION = "202701010101"
EXECUTABLE = "native/build/account-login/KorvexZoravi-1.exe"


# ---------------------------------------------------------------------------------------------------------------
# Plain HTTP/1.1 over sockets from chosen loopback addresses


def connect(port, source="127.0.0.1", timeout=5.0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def request_bytes(method, target, body=b"", headers=None, content_type="application/json"):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    for name, value in (headers or {}).items():
        head += f"{name}: {value}\r\n"
    if body or method == "POST":
        head += f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def sign_in_bytes(user=USER, password=PASSWORD):
    return request_bytes("POST", "/api/auth/login", json.dumps({"username": user, "password": password}).encode())


class Reader:
    """Reads answers one after another from a socket (Content-Length or chunked bodies)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        self.buffer += data

    def answer(self):
        while b"\r\n\r\n" not in self.buffer:
            self._more()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if "chunked" in headers.get("transfer-encoding", "").lower():
            body = b""
            while True:
                while b"\r\n" not in self.buffer:
                    self._more()
                size_line, self.buffer = self.buffer.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(self.buffer) < size + 2:
                    self._more()
                body += self.buffer[:size]
                self.buffer = self.buffer[size + 2:]
                if size == 0:
                    break
        else:
            length = int(headers.get("content-length", "0"))
            while len(self.buffer) < length:
                self._more()
            body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, headers, body


def call(port, raw, source="127.0.0.1", timeout=5.0):
    """One request on a connection of its own: (status, body), status 0 when no answer came."""
    try:
        with connect(port, source, timeout) as sock:
            sock.sendall(raw)
            status, _, body = Reader(sock).answer()
            return status, body
    except (OSError, ConnectionError, ValueError, IndexError):
        return 0, b""


def sign_in_token(port, source="127.0.0.1"):
    status, body = call(port, sign_in_bytes(), source, timeout=30)
    if status != 200:
        return None
    return json.loads(body)["data"]["token"]


def rss_mb(pid):
    if pid is None:
        return float("nan")
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


def closed(sock):
    """Whether the peer has closed (FIN or reset), without reading what it sent."""
    poller = select.poll()
    poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    return any(events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR) for _, events in poller.poll(0))


def fraction(answered, total):
    return f"{answered}/{total} ({100.0 * answered / max(total, 1):.0f} %)"


# ---------------------------------------------------------------------------------------------------------------
# The service under attack


def cpu_list(text):
    """ "0-3,6" -> {0, 1, 2, 3, 6}"""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def wait_until(ready, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ready():
            return
        time.sleep(0.1)
    raise RuntimeError(f"{what} did not start")


class Postgresql:
    """A throw-away PostgreSQL 15 server in a folder of the run, on a Unix socket only (as scripts/test.sh starts
    one); run as the user postgres when this runs as root, since the server refuses root."""

    BIN = "/usr/lib/postgresql/15/bin"

    def __init__(self, folder, cpus=None):
        self.folder = folder
        self.data = os.path.join(folder, "data")
        self.port = None
        self.cpus = cpus

    def _as_owner(self, command):
        if os.geteuid() == 0:
            return ["setpriv", "--reuid=postgres", "--regid=postgres", "--clear-groups", "--reset-env"] + command
        return command

    def start(self):
        os.makedirs(self.folder)
        if os.geteuid() == 0:
            shutil.chown(self.folder, "postgres", "postgres")
        subprocess.run(self._as_owner([f"{self.BIN}/initdb", "-D", self.data, "-U", "zoravi", "--auth=trust",
                                       "-E", "UTF8", "--no-locale"]), check=True, stdout=subprocess.DEVNULL)
        self.port = free_port()
        subprocess.run(self._as_owner([f"{self.BIN}/pg_ctl", "-D", self.data, "-l",
                                       os.path.join(self.folder, "server.log"), "-w", "-t", "60", "-o",
                                       f"-k {self.folder} -p {self.port} -c listen_addresses='' -c fsync=off "
                                       "-c synchronous_commit=off -c full_page_writes=off -c max_connections=300",
                                       "start"]), check=True, stdout=subprocess.DEVNULL, preexec_fn=self._pin)
        return f"postgresql://zoravi@/postgres?host={self.folder}&port={self.port}"

    def _pin(self):
        if self.cpus:
            os.sched_setaffinity(0, self.cpus)

    def stop(self):
        subprocess.run(self._as_owner([f"{self.BIN}/pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop"]),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Nginx:
    """nginx in the foreground in front of the service, with the example site changed only for its ports and TLS
    (plain HTTP here, so that the attacks' sockets speak to it; the certificate lines name a throw-away one)."""

    def __init__(self, folder, site, service_port):
        self.folder = folder
        self.site = site
        self.service_port = service_port
        self.port = free_port()
        self.process = None

    def start(self):
        os.makedirs(self.folder)
        cert = os.path.join(self.folder, "cert.pem")
        key = os.path.join(self.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                        "-days", "2", "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(self.site) as source:
            site = source.read()
        for old, new in (("listen 443 ssl;", f"listen 127.0.0.1:{self.port};"),
                         ("server 127.0.0.1:47800;", f"server 127.0.0.1:{self.service_port};"),
                         ("/etc/ssl/zoravi-service/fullchain.pem", cert),
                         ("/etc/ssl/zoravi-service/privkey.pem", key)):
            if site.count(old) != 1:
                raise RuntimeError(f"the example site no longer reads as expected: {old!r}")
            site = site.replace(old, new)
        with open(os.path.join(self.folder, "site.conf"), "w") as out:
            out.write(site)
        folder = self.folder
        # worker_connections as the site's comment asks: two per proxied request of the service's total, plus
        # the clients' idle connections.
        config = (f"daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 8192;\n"
                  f"pid {folder}/nginx.pid;\nerror_log {folder}/error.log warn;\n")
        if os.geteuid() == 0:
            config += "user root;\n"
        config += f"events {{ worker_connections 4096; }}\nhttp {{\n    access_log {folder}/access.log;\n"
        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            config += f"    {kind}_temp_path {folder}/{kind};\n"
        config += f"    include {folder}/site.conf;\n}}\n"
        with open(os.path.join(folder, "nginx.conf"), "w") as out:
            out.write(config)
        self.log = open(os.path.join(folder, "stdout.log"), "ab")
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-p", folder + "/", "-c", f"{folder}/nginx.conf",
                                         "-e", f"{folder}/error.log"], stdout=self.log, stderr=subprocess.STDOUT)
        wait_until(lambda: self.process.poll() is not None
                   or call(self.port, request_bytes("GET", "/api/auth/me"), timeout=1)[0] == 401, 30, "nginx")
        if self.process.poll() is not None:
            raise RuntimeError(f"nginx ended; see {folder}/error.log")

    def stop(self):
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.log.close()

    def count_in_log(self, status):
        """Answers with this status in nginx's access log (the proxy's own 502s among them)."""
        try:
            with open(os.path.join(self.folder, "access.log")) as log:
                return sum(1 for line in log if f'" {status} ' in line)
        except OSError:
            return 0


class Service:
    def __init__(self, args):
        self.args = args
        self.process = None
        self.folder = None
        self.pid = args.pid
        self.port = None
        self.package = args.package
        self.nginx = None
        self.postgresql = None
        self.database = []

    def __enter__(self):
        if self.args.url:
            self.port = int(self.args.url.rsplit(":", 1)[1].strip("/"))
            return self
        self.folder = tempfile.mkdtemp(prefix="zoravi-attacks-")
        os.chmod(self.folder, 0o755)  # PostgreSQL's user reaches its folder inside
        try:
            self._prepare()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _prepare(self):
        data = os.path.join(self.folder, "data")
        binary = self.args.binary
        if self.args.postgresql:
            self.postgresql = Postgresql(os.path.join(self.folder, "postgresql"), self.args.service_cpus)
            self.database = ["--database", self.postgresql.start()]
        for user in (USER, OTHER_USER):
            subprocess.run([binary, "add-user", user, "--data", data] + self.database,
                           input=(PASSWORD + "\n").encode(), check=True, stdout=subprocess.DEVNULL)
        if self.args.package_mb > 0:
            build = os.path.join(self.folder, "build")
            program = os.path.join(build, EXECUTABLE)
            os.makedirs(os.path.dirname(program))
            with open(program, "wb") as out:
                for _ in range(self.args.package_mb):
                    out.write(os.urandom(1 << 20))
            os.makedirs(os.path.join(os.path.dirname(program), "ImageMagick"))
            with open(os.path.join(os.path.dirname(program), "ImageMagick", "policy.xml"), "w") as policy:
                policy.write("<policymap/>\n")
            subprocess.run([binary, "add-release", build, "--executable", EXECUTABLE, "--version", "V2.0",
                            "--revision", REVISION, "--data", data] + self.database, check=True,
                           stdout=subprocess.DEVNULL)
            shutil.rmtree(build)
            self.package = f"zoravi-{REVISION}.zip"
        self.port = free_port()
        self.log = open(os.path.join(self.folder, "service.log"), "ab")
        self._start()
        if self.args.via_nginx:
            self.nginx = Nginx(os.path.join(self.folder, "nginx"), self.args.site, self.port)
            self.nginx.start()

    def _start(self):
        data = os.path.join(self.folder, "data")
        proxy = "127.0.0.1" if self.args.via_nginx else PROXY
        self.process = subprocess.Popen([self.args.binary, "serve", "--listen", f"127.0.0.1:{self.port}", "--data",
                                         data, "--trusted-proxy", proxy] + self.database,
                                        stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=self._pin)
        self.pid = self.process.pid
        wait_until(lambda: self.process.poll() is not None
                   or call(self.port, request_bytes("GET", "/api/auth/me"), timeout=1)[0], 30, "the service")
        if self.process.poll() is not None:
            raise RuntimeError("the service ended at its start")

    def _pin(self):
        if self.args.service_cpus:
            os.sched_setaffinity(0, self.args.service_cpus)

    def _stop(self):
        self.process.terminate()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def restart(self):
        """A fresh process on the same port and data, so that memory figures start from a clean heap."""
        if self.process:
            self._stop()
            self._start()

    def __exit__(self, *exc):
        if self.nginx:
            self.nginx.stop()
        if self.process:
            self._stop()
            self.log.close()
        if self.postgresql:
            self.postgresql.stop()
        if self.folder and not self.args.keep:
            shutil.rmtree(self.folder, ignore_errors=True)

    def rss(self):
        return rss_mb(self.pid)

    def alive(self):
        return self.process is None or self.process.poll() is None


def normal_statuses(port, count, source, timeout, parallel=8, token=None, real_ip=None):
    """The statuses of count cheap requests from one address (or, through the proxy, one client); 0: no answer."""
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    if real_ip:
        headers["X-Real-IP"] = real_ip
    raw = request_bytes("GET", "/api/auth/me", headers=headers)
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        return list(pool.map(lambda _: call(port, raw, source, timeout)[0], range(count)))


# Statuses that mean the request was not served: none, refused for a share, or the proxy's own failures.
UNSERVED = {0, 429, 502, 503, 504}


def normal_client(port, count, source, timeout, parallel=8, token=None, real_ip=None):
    """How many of count cheap requests are served."""
    return sum(1 for status in normal_statuses(port, count, source, timeout, parallel, token, real_ip)
               if status not in UNSERVED)


# ---------------------------------------------------------------------------------------------------------------
# The attacks; each returns rows of (attack, measured, goal)


def attack_pipelined(service, args):
    """520 connections from 5 addresses send two requests in one write, read both answers, then stay silent."""
    port = service.port
    socks = []
    last_answer = {}
    opened = 0
    for i in range(args.pipelined):
        sock = None
        try:
            sock = connect(port, f"127.0.0.{2 + i % 5}", timeout=5)
            sock.sendall(request_bytes("GET", "/api/auth/me") + request_bytes("GET", "/api/nothing"))
            reader = Reader(sock)
            reader.answer()
            reader.answer()
            last_answer[sock] = time.monotonic()
            opened += 1
        except (OSError, ConnectionError, ValueError, IndexError):
            if sock:
                sock.close()
            continue
        socks.append(sock)
    answered = normal_client(port, args.normal_requests, "127.0.0.20", timeout=3)
    closed_at = {}
    deadline = time.monotonic() + args.idle_wait
    while time.monotonic() < deadline and len(closed_at) < len(socks):
        for sock in socks:
            if sock not in closed_at and closed(sock):
                closed_at[sock] = time.monotonic() - last_answer[sock]
        time.sleep(0.5)
    for sock in socks:
        sock.close()
    slowest = max(closed_at.values()) if closed_at else float("nan")
    still_open = len(socks) - len(closed_at)
    measured = (f"{len(closed_at)}/{len(socks)} closed, slowest {slowest:.0f} s"
                + (f"; {still_open} still open after {args.idle_wait:.0f} s" if still_open else ""))
    return [("pipelined then silent: closed after the last answer", measured, "all <= 70 s"),
            (f"{args.pipelined} pipelined-silent connections ({opened} answered): normal client answered",
             fraction(answered, args.normal_requests), ">= 99 %")]


def attack_order(service, args):
    """[sign-in, GET /api/auth/me, 404] in one write: answers must come in request order."""
    port = service.port
    names = []
    try:
        with connect(port, "127.0.0.30", timeout=30) as sock:
            sock.sendall(sign_in_bytes() + request_bytes("GET", "/api/auth/me") + request_bytes("GET", "/api/nothing"))
            reader = Reader(sock)
            for _ in range(3):
                status, _, body = reader.answer()
                token = status == 200 and b'"token"' in body
                names.append("sign-in" if token else {401: "/me 401", 404: "404"}.get(status, str(status)))
    except (OSError, ConnectionError, ValueError, IndexError) as error:
        names.append(f"({error})")
    return [("pipelined [sign-in, /me, 404]: answer order", ", ".join(names), "sign-in, /me 401, 404")]


def attack_unread_downloads(service, args):
    """Clients that ask for the update package and never read."""
    if not service.package:
        return [("unread downloads", "skipped (no package)", "")]
    port = service.port
    before = service.rss()
    socks = []
    for i in range(args.downloads):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.bind((f"127.0.0.{40 + i % 10}", 0))
        sock.connect(("127.0.0.1", port))
        sock.sendall(request_bytes("GET", f"/desktop-updates/{service.package}"))
        socks.append(sock)
    start = time.monotonic()
    peak = before
    closed_at = {}
    stopped = ""
    while time.monotonic() - start < args.download_wait and len(closed_at) < len(socks):
        peak = max(peak, service.rss())
        if peak - before > args.rss_cap_mb:
            stopped = f" (stopped at the {args.rss_cap_mb} MB cap)"
            break
        for sock in socks:
            if sock not in closed_at and closed(sock):
                closed_at[sock] = time.monotonic() - start
        time.sleep(1)
    for sock in socks:
        sock.close()
    slowest = max(closed_at.values()) if closed_at else float("nan")
    return [(f"{args.downloads} unread {args.package_mb} MB downloads: RSS growth",
             f"{before:.0f} -> {peak:.0f} MB (+{peak - before:.0f}){stopped}", "<= +64 MB"),
            ("unread downloads closed after the client stopped reading",
             f"{len(closed_at)}/{len(socks)} within {time.monotonic() - start:.0f} s, slowest {slowest:.0f} s",
             "all <= 70 s")]


def attack_big_bodies(service, args):
    """16 connections each send a 30 MiB body to the sign-in route."""
    port = service.port
    before = service.rss()
    peak = [before]
    size = 30 << 20
    chunk = b"x" * (1 << 20)
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], service.rss())
            time.sleep(0.1)

    def send(i):
        try:
            with connect(port, f"127.0.0.{60 + i % 4}", timeout=30) as sock:
                sock.sendall(f"POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             f"Content-Length: {size}\r\n\r\n".encode())
                for _ in range(size // len(chunk)):
                    sock.sendall(chunk)
                return Reader(sock).answer()[0]
        except (OSError, ConnectionError, ValueError, IndexError):
            return 0

    sampler = threading.Thread(target=sample)
    sampler.start()
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        statuses = list(pool.map(send, range(16)))
    time.sleep(1)
    done.set()
    sampler.join()
    kinds = ", ".join(f"{statuses.count(s)}x{s or 'none'}" for s in sorted(set(statuses)))
    return [("16 x 30 MiB bodies to sign-in: RSS growth", f"+{peak[0] - before:.0f} MB (answers {kinds})", "<= +16 MB")]


def refused_kinds():
    over_long = b"POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" \
                b"Transfer-Encoding: chunked\r\n\r\n"
    return {
        "bad framing (400)": (request_bytes("POST", "/api/auth/login", b"{}", {"Transfer-Encoding": "chunked"}), None),
        "Content-Length too large (413)": (b"POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           b"Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n",
                                           None),
        "head too large (431)": (b"GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"p" * 40000
                                 + b"\r\n\r\n", None),
        # Last: where it leaks, it leaks so much that the figures after it would start from another level.
        "over-long chunked (413)": (over_long, 34),
    }


def attack_refused(service, args):
    """Requests of every refused kind, many times each: RSS before and after."""
    port = service.port
    rows = []
    chunk = b"100000\r\n" + b"c" * 0x100000 + b"\r\n"

    def one(raw, chunks):
        try:
            with connect(port, "127.0.0.70", timeout=10) as sock:
                sock.sendall(raw)
                for _ in range(chunks or 0):
                    sock.sendall(chunk)
                return Reader(sock).answer()[0]
        except (OSError, ConnectionError, ValueError, IndexError):
            return 0

    for kind, (raw, chunks) in refused_kinds().items():
        count = args.refusals if not chunks else args.chunked_refusals
        time.sleep(1)
        before = service.rss()
        statuses = {}
        sent = 0
        stopped = ""
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for batch in range(0, count, 20):
                for status in pool.map(lambda _: one(raw, chunks), range(min(20, count - batch))):
                    statuses[status] = statuses.get(status, 0) + 1
                sent = batch + min(20, count - batch)
                if service.rss() - before > args.rss_cap_mb:
                    stopped = f", stopped at the {args.rss_cap_mb} MB cap"
                    break
        time.sleep(2)
        after = service.rss()
        answers = ", ".join(f"{n}x{s or 'none'}" for s, n in sorted(statuses.items()))
        rows.append((f"{sent} refused: {kind}: RSS", f"{before:.0f} -> {after:.0f} MB ({after - before:+.0f}; "
                     f"{answers}{stopped})", "+-5 MB"))
    return rows


def attack_slow_heads(service, args):
    """10 addresses open as many connections as they can and trickle their heads; a normal client meanwhile."""
    port = service.port
    stop = threading.Event()
    held = [0]

    def flood():
        socks = []
        next_open = 0.0
        while not stop.is_set():
            now = time.monotonic()
            if now >= next_open:
                for address in range(2, 12):
                    for _ in range(args.flood_per_address // 10):
                        try:
                            sock = socket.socket()
                        except OSError:  # out of descriptors: hold what is open
                            break
                        try:
                            sock.setblocking(False)
                            sock.bind((f"127.0.0.{address}", 0))
                            sock.connect_ex(("127.0.0.1", port))
                            socks.append(sock)
                        except OSError:
                            sock.close()
                next_open = now + 1.0
                live = []
                for sock in socks:
                    try:
                        if closed(sock):
                            sock.close()
                            continue
                        sock.send(b"G")  # one byte of a head that never ends
                        live.append(sock)
                    except OSError:
                        sock.close()
                socks[:] = live[: 10 * args.flood_per_address]
                for sock in live[10 * args.flood_per_address:]:
                    sock.close()
                held[0] = len(socks)
            time.sleep(0.2)
        for sock in socks:
            sock.close()

    flooder = threading.Thread(target=flood)
    flooder.start()
    time.sleep(args.flood_seconds / 3)
    answered = 0
    total = 0
    deadline = time.monotonic() + args.flood_seconds * 2 / 3
    while time.monotonic() < deadline:
        answered += normal_client(port, 10, "127.0.0.80", timeout=3, parallel=5)
        total += 10
    stop.set()
    flooder.join()
    return [(f"slow-head flood from 10 addresses (~{held[0]} held): normal client answered",
             fraction(answered, total), ">= 90 %")]


def attack_sign_ins(service, args):
    """Sign-ins per second with many clients, against the processors and the time of one hash."""
    port = service.port
    times = []
    for _ in range(5):
        start = time.monotonic()
        sign_in_token(port, "127.0.0.90")
        times.append(time.monotonic() - start)
    one = statistics.median(times)
    stop = time.monotonic() + args.sign_in_seconds
    count = [0]
    lock = threading.Lock()

    def worker(i):
        while time.monotonic() < stop:
            if call(port, sign_in_bytes(), f"127.0.0.{100 + i % 8}", timeout=30)[0] == 200:
                with lock:
                    count[0] += 1

    workers = 4 * (os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        list(pool.map(worker, range(workers)))
    rate = count[0] / args.sign_in_seconds
    cores = os.cpu_count() or 1
    return [("sign-ins per second", f"{rate:.1f}/s (one sign-in alone {one * 1000:.0f} ms, {cores} cores)",
             f">= {0.8 * cores / one:.1f}/s")]


def sign_in_flood(port, clients, stop):
    """clients threads signing in without pause until stop is set (run in a process of its own)."""
    def signer(i):
        while not stop.is_set():
            call(port, sign_in_bytes(), f"127.0.0.{120 + i % 5}", timeout=30)

    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        list(pool.map(signer, range(clients)))


def attack_cheap_p99(service, args):
    """Cheap-route latency while 50 clients sign in without pause. The signing clients run in a process of their
    own: as threads of this one they would make the probe wait for Python's interpreter lock, not for the service."""
    port = service.port
    token = sign_in_token(port, "127.0.0.91")
    forked = multiprocessing.get_context("fork")
    stop = forked.Event()
    flood = forked.Process(target=sign_in_flood, args=(port, 50, stop))
    flood.start()
    time.sleep(1)
    latencies = []
    raw = request_bytes("GET", "/api/auth/me", headers={"Authorization": f"Bearer {token}"})
    failures = 0
    for _ in range(args.probes):
        start = time.monotonic()
        if call(port, raw, "127.0.0.92", timeout=10)[0] != 200:
            failures += 1
        latencies.append((time.monotonic() - start) * 1000)
        time.sleep(0.02)
    stop.set()
    flood.join()
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    return [("cheap route p99 during 50 concurrent sign-ins",
             f"{p99:.0f} ms (median {statistics.median(latencies):.0f} ms, {failures} not 200)", "< 50 ms")]


def trickle_bodies(port, shapes, stop, opened, closed_after, byte_every, endings=None):
    """Holds connections whose request bodies trickle, one byte every byte_every seconds, until stop is set.
    shapes: (source address, X-Real-IP or None, count, target, announced length). Reopens none; records for each
    connection how long after its head the service closed it, and in endings the status it was answered (0: none)."""
    socks = []
    for source, real_ip, count, target, length in shapes:
        for _ in range(count):
            try:
                sock = connect(port, source, timeout=5)
                head = f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                if real_ip:
                    head += f"X-Real-IP: {real_ip}\r\n"
                sock.sendall((head + f"Content-Length: {length}\r\n\r\n").encode())
                sock.setblocking(False)
                socks.append([sock, time.monotonic()])
            except OSError:
                continue
    opened[0] = len(socks)
    next_byte = time.monotonic() + byte_every
    while not stop.is_set() and socks:
        now = time.monotonic()
        for entry in list(socks):
            sock, started = entry
            if closed(sock):
                closed_after.append(now - started)
                if endings is not None:
                    try:
                        first = sock.recv(64)
                        endings.append(int(first.split(b" ")[1]) if first.startswith(b"HTTP/1.") else 0)
                    except (OSError, ValueError, IndexError):
                        endings.append(0)
                sock.close()
                socks.remove(entry)
        if now >= next_byte:
            for sock, _ in socks:
                try:
                    sock.send(b" ")
                except OSError:
                    pass
            next_byte = now + byte_every
        time.sleep(0.2)
    for sock, _ in socks:
        sock.close()
    return len(socks)


def lifetimes(seconds):
    if not seconds:
        return "none closed"
    ordered = sorted(seconds)
    return f"lived {ordered[0]:.0f}-{ordered[-1]:.0f} s (median {statistics.median(ordered):.0f} s)"


def run_trickle(service, args, shapes, label, port=None, real_ip=None, source="127.0.0.81", deadline_goal="<= 35 s"):
    """Slow bodies of the given shapes while a normal client asks for a cheap route from source (naming real_ip
    when it speaks through the proxy's address); port: where both go (the service's by default)."""
    port = port or service.port
    stop = threading.Event()
    opened = [0]
    closed_after = []
    still = [0]
    endings = []
    holder = threading.Thread(target=lambda: still.__setitem__(0, trickle_bodies(port, shapes, stop, opened,
                                                                                 closed_after, args.trickle_every,
                                                                                 endings)))
    holder.start()
    time.sleep(min(5.0, args.slow_body_seconds / 4))
    statuses = []
    deadline = time.monotonic() + args.slow_body_seconds
    while time.monotonic() < deadline:
        statuses += normal_statuses(port, 10, source if not real_ip else PROXY, timeout=3, parallel=5,
                                    real_ip=real_ip)
        time.sleep(0.5)
    # Until every slow body was cut (or the wait ends).
    wait_end = time.monotonic() + args.slow_body_wait
    while holder.is_alive() and time.monotonic() < wait_end and len(closed_after) < opened[0]:
        time.sleep(1)
    stop.set()
    holder.join()
    answered = sum(1 for status in statuses if status not in UNSERVED)
    kinds = ", ".join(f"{statuses.count(s)}x{s or 'none'}" for s in sorted(set(statuses)))
    return [(f"{label}: normal client answered", f"{fraction(answered, len(statuses))}; {kinds}",
             ">= 90 %, no 502"),
            (f"{label}: slow bodies closed",
             f"{len(closed_after)}/{opened[0]}, {lifetimes(closed_after)}; answered "
             + ", ".join(f"{endings.count(s)}x{s or 'none'}" for s in sorted(set(endings))), f"all, {deadline_goal}")]


def attack_slow_bodies(service, args):
    """4 addresses x 128 sign-ins whose 100,000-byte bodies come a byte every 5 s, straight to the service; a normal
    client meanwhile."""
    shapes = [(f"127.0.0.{140 + i}", None, 128, "/api/auth/login", 100000) for i in range(4)]
    return run_trickle(service, args, shapes, "4 x 128 slow bodies")


def attack_proxied_slow_bodies(service, args):
    """Through the proxy: 3 clients (--slow-clients) x 60 slow JSON bodies, then 2 clients x 64 slow uploads (24 MiB search
    pictures); another client of the proxy meanwhile. Without nginx the clients speak from the trusted proxy's
    address and name themselves in X-Real-IP; with it, from addresses of their own."""
    sign_in = ("/api/auth/login", 100000)
    upload = ("/api/material-library/searches", 24 << 20)
    if service.nginx:
        port = service.nginx.port
        before = service.nginx.count_in_log(502)
        # Not to the sign-in, whose rate limit here lets only 11 of a client's 60 through at once, and within the
        # site's body caps: every one reaches the service.
        rows = run_trickle(service, args, [(f"127.0.0.{150 + i}", None, 60, "/api/auth/refresh", 16000)
                                           for i in range(args.slow_clients)],
                           f"nginx: {args.slow_clients} clients x 60 slow bodies", port=port, source="127.0.0.149")
        rows += run_trickle(service, args, [(f"127.0.0.{170 + i}", None, 64) + upload for i in range(2)],
                            "nginx: 2 clients x 64 slow uploads", port=port, source="127.0.0.180")
        rows.append(("nginx: 502 answers in its log (the slow clients' own among them)",
                     str(service.nginx.count_in_log(502) - before), "only to slow clients"))
        return rows
    rows = run_trickle(service, args, [(PROXY, f"10.7.0.{i + 1}", 60) + sign_in for i in range(args.slow_clients)],
                       f"proxy: {args.slow_clients} clients x 60 slow bodies", real_ip="10.7.1.1")
    rows += run_trickle(service, args, [(PROXY, f"10.8.0.{i + 1}", 64) + upload for i in range(2)],
                        "proxy: 2 clients x 64 slow uploads", real_ip="10.8.1.1")
    return rows


def attack_proxied_lockout(service, args):
    """Through the proxy: a stranger's 5 wrong passwords for the owner and 27 for names that do not exist; the owner
    and an account nobody attacked then sign in from addresses of their own. Through nginx the stranger keeps to the
    pace its sign-in limit lets through (one every 2 s), so that every guess reaches the service."""
    nginx = service.nginx

    def sign_in(client, user, password):
        raw = request_bytes("POST", "/api/auth/login", json.dumps({"username": user, "password": password}).encode(),
                            headers={} if nginx else {"X-Real-IP": client})
        if nginx:
            return call(nginx.port, raw, client, timeout=30)[0]
        return call(service.port, raw, PROXY, timeout=30)[0]

    stranger, owner, other = ("127.0.0.66", "127.0.0.67", "127.0.0.68") if nginx else ("10.66.0.1", "10.1.1.1",
                                                                                      "10.1.1.2")
    statuses = []
    for name in [USER] * 5 + [f"nobody-{i}" for i in range(27)]:
        statuses.append(sign_in(stranger, name, "wrong password!"))
        if nginx:
            time.sleep(2.1)
    kinds = ", ".join(f"{statuses.count(s)}x{s or 'none'}" for s in sorted(set(statuses)))
    where = "nginx" if nginx else "proxy"
    return [(f"{where}: the stranger's 32 failed sign-ins", kinds, "401s, then 429s"),
            (f"{where}: the owner signs in afterwards", str(sign_in(owner, USER, PASSWORD)), "200"),
            (f"{where}: an unattacked account signs in afterwards", str(sign_in(other, OTHER_USER, PASSWORD)),
             "200")]


def attack_front_faults(service, args):
    """Single requests the front must refuse or answer properly: one answer each, at once."""
    port = service.port
    rows = []

    def exchange(raw, half_close=False, wait=5.0):
        try:
            with connect(port, "127.0.0.85", timeout=wait) as sock:
                sock.sendall(raw)
                if half_close:
                    sock.shutdown(socket.SHUT_WR)
                data = b""
                started = time.monotonic()
                while time.monotonic() - started < wait:
                    try:
                        more = sock.recv(65536)
                    except socket.timeout:
                        break
                    if not more:
                        break
                    data += more
                    if half_close or raw.startswith(b"HEAD") or b"Expect" in raw:
                        if b"\r\n\r\n" in data:
                            break
                return data
        except OSError as error:
            return f"({error})".encode()

    def first_line(data):
        return data.split(b"\r\n", 1)[0].decode("latin-1") or "no answer"

    login = b"POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    for name, value in (("1x", b"1x"), ("0, 44", b"0, 44")):
        data = exchange(login + b"Content-Length: " + value + b"\r\n\r\n{}")
        rows.append((f"Content-Length {name}: status lines", f"{data.count(b'HTTP/1.')} ({first_line(data)})",
                     "1 (400)"))
    started = time.monotonic()
    data = exchange(login + b"Transfer-Encoding: chunked, identity\r\n\r\n2\r\n{}\r\n0\r\n\r\n", wait=70)
    rows.append(("Transfer-Encoding chunked, identity", f"{first_line(data)} after {time.monotonic() - started:.1f} s",
                 "400 at once"))
    data = exchange(b"GET /api/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: a\x00b\r\n\r\n")
    rows.append(("NUL in a header value", first_line(data), "400"))
    data = exchange(request_bytes("HEAD", "/api/auth/me"))
    rows.append(("HEAD on a GET route", first_line(data), "401 (as GET)"))
    data = exchange(login + b"Content-Length: 100000\r\n\r\n" + b" " * 100000)
    rows.append(("over-cap body to a JSON route", first_line(data), "413"))
    data = exchange(login + b"Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n")
    rows.append(("Expect: 100-continue, over the cap", first_line(data), "413, no 100"))
    data = exchange(sign_in_bytes(), half_close=True, wait=30)
    rows.append(("sign-in, then the client shuts its sending side", first_line(data), "200"))
    return rows


# Attacks whose figure is memory growth start on a fresh process (unless the service was given by --url): an
# allocator keeps what an earlier attack freed, which would hide the growth of the next.
FRESH = {"downloads", "bodies", "refused"}

ATTACKS = {
    "order": attack_order,
    "pipelined": attack_pipelined,
    "downloads": attack_unread_downloads,
    "bodies": attack_big_bodies,
    "refused": attack_refused,
    "slowheads": attack_slow_heads,
    "slowbodies": attack_slow_bodies,
    "proxied": attack_proxied_slow_bodies,
    "lockout": attack_proxied_lockout,
    "faults": attack_front_faults,
    "signins": attack_sign_ins,
    "cheap": attack_cheap_p99,
}


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(root, "build", "bin", "zoravi-service"))
    parser.add_argument("--url", help="attack a running service (http://127.0.0.1:PORT) instead of starting one; "
                                      f"it needs the account {USER!r} with the password {PASSWORD!r}")
    parser.add_argument("--pid", type=int, help="with --url: the service's process id, for RSS")
    parser.add_argument("--package", help="with --url: the update package name to download")
    parser.add_argument("--keep", action="store_true", help="keep the data folder and log")
    parser.add_argument("--via-nginx", action="store_true",
                        help="run the proxied attacks (proxied, lockout) through a real nginx with the example site")
    parser.add_argument("--site", default=os.path.join(root, "service", "deploy", "nginx-site.conf"),
                        help="with --via-nginx: the site to run")
    parser.add_argument("--postgresql", action="store_true",
                        help="keep the store in a throw-away PostgreSQL 15 server (Debian's postgresql-15)")
    parser.add_argument("--service-cpus", type=cpu_list,
                        help="run the service (and PostgreSQL) on these processors, e.g. 0-3, and the attacking "
                             "clients on the others")
    parser.add_argument("--no-restart", action="store_true",
                        help="run every attack on one process (memory attacks otherwise start on a fresh one)")
    parser.add_argument("--only", help="comma-separated attacks (default: all)")
    parser.add_argument("--list", action="store_true", help="list the attacks")
    parser.add_argument("--idle-wait", type=float, default=80, help="seconds to wait for idle connections to close")
    parser.add_argument("--pipelined", type=int, default=520)
    parser.add_argument("--normal-requests", type=int, default=95)
    parser.add_argument("--downloads", type=int, default=20)
    parser.add_argument("--package-mb", type=int, default=180)
    parser.add_argument("--download-wait", type=float, default=80)
    parser.add_argument("--refusals", type=int, default=1000)
    parser.add_argument("--chunked-refusals", type=int, default=1000)
    parser.add_argument("--rss-cap-mb", type=int, default=1024)
    parser.add_argument("--flood-per-address", type=int, default=150)
    parser.add_argument("--flood-seconds", type=float, default=45)
    parser.add_argument("--slow-body-seconds", type=float, default=45,
                        help="seconds a normal client is measured while slow bodies trickle")
    parser.add_argument("--slow-body-wait", type=float, default=90,
                        help="seconds to wait afterwards for the service to close every slow body")
    parser.add_argument("--slow-clients", type=int, default=3,
                        help="proxied: clients with 60 slow bodies each (beyond 8 they fill the service's 512)")
    parser.add_argument("--trickle-every", type=float, default=5, help="seconds between two bytes of a slow body")
    parser.add_argument("--sign-in-seconds", type=float, default=10)
    parser.add_argument("--probes", type=int, default=300)
    args = parser.parse_args()
    if args.list:
        for name, attack in ATTACKS.items():
            print(f"{name:10} {attack.__doc__}")
        return 0
    names = args.only.split(",") if args.only else list(ATTACKS)
    unknown = [name for name in names if name not in ATTACKS]
    if unknown:
        parser.error(f"unknown attacks: {', '.join(unknown)}")
    if args.url and (args.via_nginx or args.postgresql or args.service_cpus):
        parser.error("--via-nginx, --postgresql and --service-cpus start what they name: not with --url")
    if not args.url and not os.access(args.binary, os.X_OK):
        parser.error(f"no service program at {args.binary} (build it, or pass --binary or --url)")
    if args.service_cpus:
        others = os.sched_getaffinity(0) - args.service_cpus
        if not others:
            parser.error("--service-cpus leaves no processor for the clients")
        os.sched_setaffinity(0, others)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    rows = []
    with Service(args) as service:
        print(f"service on port {service.port}, pid {service.pid}, RSS {service.rss():.0f} MB", flush=True)
        for name in names:
            if name in FRESH and not args.no_restart:
                service.restart()
            started = time.monotonic()
            result = ATTACKS[name](service, args)
            for row in result:
                print(f"  {row[0]}: {row[1]}  (goal {row[2]})", flush=True)
            print(f"  [{name}: {time.monotonic() - started:.0f} s]", flush=True)
            rows += result
            if not service.alive():
                rows.append((f"after {name}", "the service ended", "keeps running"))
                break
    width = max(len(row[0]) for row in rows)
    measured = max(len(row[1]) for row in rows)
    print()
    print(f"{'attack'.ljust(width)} | {'measured'.ljust(measured)} | goal")
    print(f"{'-' * width}-+-{'-' * measured}-+-----")
    for attack, figure, goal in rows:
        print(f"{attack.ljust(width)} | {figure.ljust(measured)} | {goal}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
