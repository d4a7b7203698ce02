"""A dsserver for the console's browser test and benchmark.

Starts a real dsserver on loopback ports with three users (admin, read,
write), filled with 100,000 generated documents in archive "big" (written
through the store by dss_console_fill before the server starts) and the
main job's sample documents in archive "A1" (archived by the real stowage
tool in test mode, as scripts/main-job does), and drives Debian's chromium
through chromium-driver.
"""

import base64
import http.client
import os
import secrets
import shutil
import subprocess
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def scratch_dir():
    """Where the 200,000 files of a filled root go: a memory file system
    when there is one with room to spare (removing them from a busy disk
    takes minutes), else the temporary directory."""
    try:
        fs = os.statvfs("/dev/shm")
        if fs.f_bavail * fs.f_frsize >= 4 << 30 and os.access("/dev/shm", os.W_OK):
            return "/dev/shm"
    except OSError:
        pass
    return None


class Site:
    def __init__(self, build, source, count=100000):
        self.build, self.source, self.count = build, source, count
        self.work = tempfile.mkdtemp(prefix="stowage-console.", dir=scratch_dir())
        self.root = os.path.join(self.work, "archive")
        self.users = {
            "admin": ("boss", secrets.token_urlsafe(12)),
            "read": ("auditor", secrets.token_urlsafe(12)),
            "write": ("clerk", secrets.token_urlsafe(12)),
        }
        self.server = None
        self.fill_seconds = 0.0

    def program(self, folder, name):
        return os.path.join(self.build, folder, name)

    def start(self):
        dsserver = self.program("dsserver", "dsserver")
        users = os.path.join(self.work, "users")
        for role, (name, password) in self.users.items():
            subprocess.run([dsserver, "adduser", "--users", users, "--role", role, name],
                           input=password + "\n", text=True, check=True, capture_output=True)
        t0 = time.monotonic()
        self.manifest = os.path.join(self.work, "big.manifest")
        subprocess.run([self.program("dsserver/console", "dss_console_fill"), self.root, "big",
                        str(self.count), self.manifest], check=True, capture_output=True,
                       timeout=900)
        self.fill_seconds = time.monotonic() - t0
        ports = os.path.join(self.work, "ports")
        self.log = os.path.join(self.work, "dsserver.log")
        self.server = subprocess.Popen(
            [dsserver, "--root", self.root, "--bind", "127.0.0.1", "--ds-port", "0",
             "--adms-port", "0", "--port-file", ports, "--archive", "A1", "--archive", "big",
             "--log", self.log, "--users", users])
        deadline = time.monotonic() + 30
        while True:
            text = ""
            if os.path.exists(ports):
                with open(ports) as f:
                    text = f.read()
            if "adms " in text:
                break
            if self.server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("dsserver did not start; see " + self.log)
            time.sleep(0.1)
        found = dict(line.split() for line in text.splitlines())
        self.ds_port, self.adms_port = int(found["ds"]), int(found["adms"])
        t1 = time.monotonic()
        self.archive_samples()
        t2 = time.monotonic()
        self.wait_for_index()
        self.phases = "fill %.1f s, server start %.1f s, samples %.1f s, index %.1f s" % (
            self.fill_seconds, t1 - t0 - self.fill_seconds, t2 - t1, time.monotonic() - t2)

    def archive_samples(self):
        """The main job's samples, archived by stowage -test as clerk."""
        self.config = os.path.join(self.work, "config")
        os.makedirs(os.path.join(self.config, "setup"))
        with open(os.path.join(self.config, "setup", "bfkey"), "wb") as f:
            f.write(os.urandom(96))
        os.chmod(os.path.join(self.config, "setup", "bfkey"), 0o600)
        name, password = self.users["write"]
        env = dict(os.environ, CONFIG=self.config)
        out = subprocess.run([self.program("bfcrypt", "bfcrypt")], input=name + "\n" + password
                             + "\n", text=True, env=env, check=True, capture_output=True).stdout
        user, secret = out.splitlines()[:2]
        with open(os.path.join(self.config, "setup", "COMMON.Setup"), "w") as f:
            f.write("ALHOST=127.0.0.1\nDSC_HTTP_DS_PORT=%d\nDSC_ADMS_PORT=%d\n"
                    "ARCHIVEUSER=%s\nARCHIVEPASSWORD=%s\nNOTIFY_FILE=%s/notifications\n"
                    "ECM_KESTRELWAY_CONF=%s/kestrelway\n"
                    % (self.ds_port, self.adms_port, user, secret, self.work, self.work))
        os.makedirs(os.path.join(self.work, "kestrelway", "config", "setup"))
        self.pipeline = os.path.join(self.work, "pipeline")
        shutil.copytree(os.path.join(self.source, "examples"), self.pipeline)
        run = subprocess.run([self.program("stowage", "stowage"), "-test", "-testpath",
                              self.pipeline, "-logfile", os.path.join(self.work, "stowage.log")],
                             env=env, capture_output=True, text=True, timeout=120)
        if run.returncode not in (0, 1):  # 1: the faulty sample failed, as it should
            raise RuntimeError("stowage failed: " + run.stdout + run.stderr)

    def docid(self, sample):
        """The DOCID that stowage wrote back into a sample's COMMANDS."""
        with open(os.path.join(self.pipeline, sample, "COMMANDS")) as f:
            for line in f:
                if line.startswith("DOCID "):
                    return line.split()[1]
        return ""

    def dsctl(self, *args):
        env = dict(os.environ, CONFIG=self.config)
        return subprocess.run([self.program("dsctl", "dsctl")] + list(args), env=env,
                              capture_output=True, text=True, timeout=60)

    def wait_for_index(self):
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            status, _, body = self.fetch("/console", "admin")
            if status == 200 and b"Document index</dt><dd>complete" in body:
                return
            time.sleep(0.2)
        raise RuntimeError("the console's index was not complete in 120 s")

    def stop(self):
        """Stops the server; its exit status (0 when it ended well)."""
        status = None
        if self.server and self.server.poll() is None:
            self.server.terminate()
            status = self.server.wait(timeout=30)
        elif self.server:
            status = self.server.returncode
        shutil.rmtree(self.work, ignore_errors=True)
        return status

    def base(self, role=None, password=None):
        if role is None:
            return "http://127.0.0.1:%d" % self.adms_port
        name, right = self.users.get(role, (role, ""))
        return "http://%s:%s@127.0.0.1:%d" % (urllib.parse.quote(name),
                                              urllib.parse.quote(password or right),
                                              self.adms_port)

    def fetch(self, path, role=None, method="GET", body=None, headers=None, port=None,
              password=None):
        """One request on a fresh connection: (status, headers, body)."""
        conn = http.client.HTTPConnection("127.0.0.1", port or self.adms_port, timeout=30)
        h = dict(headers or {})
        if role:
            name, right = self.users.get(role, (role, ""))
            token = base64.b64encode(("%s:%s" % (name, password or right)).encode()).decode()
            h["Authorization"] = "Basic " + token
        conn.request(method, path, body=body, headers=h)
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, data

    def generated(self):
        """The generated documents and reservations as the filler stored
        them: (id, created, type, retainUntil)."""
        docs = []
        with open(self.manifest) as f:
            for line in f:
                i, created, kind, until = line.rstrip("\n").split("\t")
                docs.append((i, int(created), kind, int(until)))
        return docs

    def list_docs(self, archive):
        """Every document of an archive through the document port's listing:
        (id, created, type, state, retainUntil), in id order."""
        docs, after = [], ""
        while True:
            status, _, body = self.fetch("/archives/%s/docs?limit=1000&after=%s" % (
                archive, urllib.parse.quote(after)), "read", port=self.ds_port)
            if status != 200:
                raise RuntimeError("listing failed: %d %r" % (status, body[:200]))
            after = ""
            for line in body.decode().splitlines():
                key, _, value = line.partition("=")
                value = urllib.parse.unquote(value)
                if key == "next":
                    after = value
                elif key == "doc":
                    f = value.split("\t")
                    docs.append((urllib.parse.unquote(f[0]), int(f[1]),
                                 urllib.parse.unquote(f[2]), f[3], int(f[5])))
            if not after:
                return docs


def browser(width=1280, height=1000):
    """Debian's chromium, headless, with a fresh profile and nothing fetched
    from elsewhere."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix="stowage-chromium.")
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height)):
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.profile_dir = profile
    return driver


def close(driver):
    driver.quit()
    shutil.rmtree(driver.profile_dir, ignore_errors=True)
