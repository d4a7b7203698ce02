"""The operator's console in a real browser (Debian's chromium, headless,
driven by chromium-driver through Selenium) against a real dsserver
holding the main job's samples and 100,000 generated documents.

Screenshots of every page land in $STOWAGE_BUILD_DIR/console-screenshots.
"""

import json
import os
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_fixture  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

BUILD = os.environ.get("STOWAGE_BUILD_DIR", "build")
SOURCE = os.environ.get("STOWAGE_SOURCE_DIR", ".")
SHOTS = os.path.join(BUILD, "console-screenshots")
CSP = ("default-src 'self'; script-src 'none'; object-src 'none'; base-uri 'none'; "
       "form-action 'self'; frame-ancestors 'none'")


def newest_first(docs):
    return sorted(docs, key=lambda d: (d[1], d[0]), reverse=True)


def retained(doc, now):
    return doc[-1] == -1 or doc[-1] > now


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.site = console_fixture.Site(BUILD, SOURCE)
        try:
            cls.site.start()
            print("set up: " + cls.site.phases, file=sys.stderr)
            # A whole-archive scrub leaves its result for the overview and
            # the health page.
            dsserver = cls.site.program("dsserver", "dsserver")
            os.system("%s scrub --root %s A1 > /dev/null" % (dsserver, cls.site.root))
            cls.big = newest_first(cls.site.generated())
            cls.a1 = cls.site.list_docs("A1")
            t0 = time.monotonic()
            cls.admin = console_fixture.browser()
            cls.admin.get(cls.site.base("admin") + "/console")
            print("browser start %.1f s" % (time.monotonic() - t0), file=sys.stderr)
        except Exception:
            cls.site.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "admin", None):
            console_fixture.close(cls.admin)
        status = cls.site.stop()
        if status != 0:
            raise AssertionError("dsserver ended with status %s" % status)

    def setUp(self):
        self.started = time.monotonic()

    def tearDown(self):
        print("  %s: %.1f s" % (self._testMethodName, time.monotonic() - self.started),
              file=sys.stderr)

    # ---- helpers ----------------------------------------------------------

    def open(self, path, driver=None):
        driver = driver or self.admin
        driver.get(self.site.base() + path)
        return driver

    def shot(self, name, driver=None):
        driver = driver or self.admin
        width = driver.get_window_size()["width"]
        driver.set_window_size(width, 600)
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(width, min(max(height + 140, 600), 5000))
        driver.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def heading(self, driver=None):
        return (driver or self.admin).find_element(By.TAG_NAME, "h1").text

    def row_ids(self, driver=None):
        rows = (driver or self.admin).find_elements(By.CSS_SELECTOR, "#docs td.id a")
        return [r.text for r in rows]

    def follow(self, element, driver=None):
        """Clicks a link or button and waits for the next page."""
        driver = driver or self.admin
        old = driver.find_element(By.TAG_NAME, "html")
        element.click()
        WebDriverWait(driver, 30).until(expected_conditions.staleness_of(old))

    def click(self, text, driver=None):
        self.follow((driver or self.admin).find_element(By.LINK_TEXT, text), driver)

    def no_policy_complaints(self, driver):
        for entry in driver.get_log("browser"):
            self.assertNotIn("Content Security Policy", entry["message"])
            self.assertNotIn("Refused to", entry["message"])

    def doc_path(self, docid, archive="A1"):
        return "/console/archive/%s/doc/%s" % (archive, urllib.parse.quote(docid))

    # ---- pages ------------------------------------------------------------

    def test_1_overview_shows_archives_and_counts(self):
        self.open("/console")
        self.assertEqual("Overview", self.heading())
        rows = {}
        for tr in self.admin.find_elements(By.CSS_SELECTOR, "#archives tr")[1:]:
            cells = [td.text for td in tr.find_elements(By.TAG_NAME, "td")]
            rows[cells[0]] = cells
        self.assertEqual(str(len(self.a1)), rows["A1"][1])
        self.assertEqual("100003", rows["big"][1])  # three reservations besides
        self.assertEqual("100000", rows["big"][2])
        self.assertIn("ok", rows["A1"][4])  # the scrub's result and age
        self.assertIn("none recorded", rows["big"][4])
        self.assertEqual(3, len(self.admin.find_elements(By.CSS_SELECTOR, "figure.chart svg")))
        server = self.admin.find_element(By.ID, "server").text
        for fact in ("Version", "Up", "file, root", "Space left", "Authentication\non", "TLS\noff"):
            self.assertIn(fact, server)
        self.assertTrue(self.admin.find_elements(By.ID, "failures"))
        self.no_policy_complaints(self.admin)
        self.shot("overview")
        # A phone's width (headless windows are at least 500 pixels wide, so
        # the device is emulated).
        phone = console_fixture.browser()
        try:
            phone.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
            for path, name in (("/console", "overview-phone"),
                               ("/console/archive/big", "archive-phone"),
                               (self.doc_path(self.site.docid("addons-fax")), "document-phone")):
                phone.get(self.site.base("read") + path)
                phone.save_screenshot(os.path.join(SHOTS, name + ".png"))
                # Nothing wider than the screen but the tables' own scroll boxes.
                self.assertLessEqual(phone.execute_script(
                    "return document.documentElement.scrollWidth"), 390, path)
        finally:
            console_fixture.close(phone)

    def test_2_paging_walks_100000_documents_newest_first(self):
        ids = [d[0] for d in self.big]
        self.open("/console/archive/big")
        self.assertIn("100003 documents, 100000 components", self.admin.page_source)
        self.assertEqual(ids[:50], self.row_ids())
        self.shot("archive")
        self.click("Older")
        self.assertEqual(ids[50:100], self.row_ids())
        self.click("Older")
        self.assertEqual(ids[100:150], self.row_ids())
        self.click("Newer")
        self.assertEqual(ids[50:100], self.row_ids())
        self.shot("archive-older")
        # Deep in the archive and at its end.
        deep = self.big[89999]
        self.open("/console/archive/big?cursor=%d.%s" % (deep[1], deep[0]))
        self.assertEqual(ids[90000:90050], self.row_ids())
        last = self.big[-21]
        self.open("/console/archive/big?cursor=%d.%s" % (last[1], last[0]))
        self.assertEqual(ids[-20:], self.row_ids())
        self.assertFalse(self.admin.find_elements(By.LINK_TEXT, "Older"))
        for bad in ("cursor=x", "cursor=1.%2F..", "n=0", "n=501", "from=2026-02-31"):
            status, _, _ = self.site.fetch("/console/archive/big?" + bad, "read")
            self.assertEqual(400, status, bad)

    def test_3_filters_select_exactly_the_matching_documents(self):
        now = int(self.admin.execute_script("return Date.now() / 1000"))
        self.open("/console/archive/big")
        self.admin.find_element(By.NAME, "type").send_keys("text/xml")
        self.admin.find_element(By.NAME, "retained").click()
        self.follow(self.admin.find_element(By.XPATH, "//button[text()='Filter']"))
        want = [d[0] for d in self.big if d[2] == "text/xml" and retained(d, now)]
        self.assertGreater(len(want), 8000)
        self.assertEqual(want[:50], self.row_ids())
        self.click("Older")
        self.assertEqual(want[50:100], self.row_ids())
        self.shot("archive-filtered")
        # A date range of one day, with the type filter on top.
        day = self.big[40000][1] - self.big[40000][1] % 86400
        date = self.admin.execute_script(
            "return new Date(arguments[0] * 1000).toISOString().slice(0, 10)", day)
        self.open("/console/archive/big?from=%s&to=%s&type=image%%2Ftiff" % (date, date))
        want = [d[0] for d in self.big
                if day <= d[1] < day + 86400 and d[2] == "image/tiff"]
        self.assertEqual(want[:50], self.row_ids())
        self.click("Older")
        self.assertEqual(want[50:100], self.row_ids())
        self.shot("archive-date")

    def test_4_open_box_finds_a_document_by_id(self):
        docid = self.site.docid("plain-letter")
        self.open("/console/archive/A1")
        self.admin.find_element(By.NAME, "open").send_keys(docid)
        self.follow(self.admin.find_element(By.XPATH, "//button[text()='Open']"))
        self.assertEqual("Document " + docid, self.heading())
        self.open("/console/archive/A1?open=nonesuch")
        self.assertIn("holds no document 'nonesuch'", self.admin.page_source)

    def test_5_document_shows_what_dsctl_info_shows(self):
        for sample in ("verified-report", "addons-fax"):
            docid = self.site.docid(sample)
            self.open(self.doc_path(docid))
            self.assertEqual("Document " + docid, self.heading())
            rows = self.admin.find_elements(By.CSS_SELECTOR, "#components tr")[1:]
            self.assertTrue(rows)
            for tr in rows:
                cells = [td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                run = self.site.dsctl("--json", "info", "A1", docid, cells[0])
                self.assertEqual(0, run.returncode, run.stderr)
                info = json.loads(run.stdout)
                self.assertEqual(info["digest"] or "no digest", cells[5])
                self.assertEqual(info["retention"], cells[6])
                self.assertEqual(str(info["size"]), cells[2])
            audit = self.admin.find_element(By.ID, "audit").text
            self.assertIn("create", audit)
            self.assertIn("clerk", audit)
            self.assertIn("chain verified", self.admin.find_element(By.ID, "chain").text)
            self.shot("document-" + sample)
        # The meta document of the two receipts lists its members.
        member = self.site.docid("meta-receipt-1")
        base = member[:member.find("MTA")]
        self.open(self.doc_path(base))
        members = self.admin.find_element(By.ID, "members").text
        self.assertIn(member, members)
        self.assertIn(self.site.docid("meta-receipt-2"), members)
        self.shot("document-meta")

    def test_6_download_is_byte_equal(self):
        for sample, name, path in (("verified-report", "data", "verified-report/report.txt"),
                                   ("addons-fax", "1.pg", "addons-fax/page1.tif")):
            self.open(self.doc_path(self.site.docid(sample)))
            link = self.admin.find_element(By.XPATH, "//td[text()='%s']/..//a" % name)
            href = urllib.parse.urlparse(link.get_attribute("href")).path
            status, headers, body = self.site.fetch(href, "read")
            self.assertEqual(200, status)
            self.assertTrue(headers["content-disposition"].startswith("attachment"))
            self.assertEqual("nosniff", headers["x-content-type-options"])
            with open(os.path.join(SOURCE, "examples", path), "rb") as f:
                self.assertEqual(f.read(), body)

    def test_7_health_lists_what_needs_care(self):
        self.open("/console/health")
        text = self.admin.find_element(By.TAG_NAME, "main").text
        self.assertIn("Orphaned reservations (older than 1 hour): 3", text)
        self.assertIn("Documents with components without a digest: 10", text)
        self.assertIn("0 mismatches, 0 unreadable", text)
        self.shot("health")

    # ---- who may see and do what ------------------------------------------

    def test_8_read_user_sees_no_more_than_allowed(self):
        reader = console_fixture.browser()
        try:
            reader.get(self.site.base("read") + "/console")
            self.assertEqual("Overview", self.heading(reader))
            self.assertIn("auditor (read)", reader.page_source)
            self.assertFalse(reader.find_elements(By.ID, "failures"))
            self.assertIn("Shown to administrators", reader.page_source)
            self.shot("read-overview", reader)
            docid = self.site.docid("verified-report")
            reader.get(self.site.base() + self.doc_path(docid))
            head = reader.find_element(By.CSS_SELECTOR, "#audit tr").text
            self.assertNotIn("Client", head)
            self.assertNotIn("127.0.0.1:", reader.find_element(By.ID, "audit").text)
            self.shot("read-document", reader)
        finally:
            console_fixture.close(reader)
        self.open(self.doc_path(docid))
        self.assertIn("Client", self.admin.find_element(By.CSS_SELECTOR, "#audit tr").text)

    def test_9_nobody_changes_anything(self):
        docid = self.site.docid("verified-report")
        before = self.site.dsctl("--json", "info", "A1", docid, "data").stdout
        paths = ["/console", "/console/archive/A1", self.doc_path(docid),
                 self.doc_path(docid) + "/comp/data", "/console/health"]
        for role in ("admin", "write", "read"):
            for method in ("POST", "PUT", "DELETE", "PATCH"):
                for path in paths:
                    status, headers, _ = self.site.fetch(path, role, method=method,
                                                         body=b"lock=1")
                    self.assertEqual(405, status, (role, method, path))
                    self.assertEqual("GET", headers["allow"])
        self.assertEqual(before, self.site.dsctl("--json", "info", "A1", docid, "data").stdout)
        # The pages offer nothing but reading: GET forms, no script.
        for path in paths[:3] + ["/console/archive/big", "/console/health"]:
            self.open(path)
            for form in self.admin.find_elements(By.TAG_NAME, "form"):
                self.assertEqual("get", form.get_attribute("method"))
            self.assertFalse(self.admin.find_elements(By.TAG_NAME, "script"))
            self.assertFalse(self.admin.find_elements(By.CSS_SELECTOR, "input[type=password]"))
        # Without a logon, from a web page, or for another host: refused.
        self.assertEqual(401, self.site.fetch("/console")[0])
        self.assertEqual(403, self.site.fetch("/console", "read", headers={
            "Origin": self.site.base()})[0])
        self.assertEqual(421, self.site.fetch("/console", "read", headers={
            "Host": "evil.example"})[0])

    def test_9a_pages_carry_a_strict_policy_and_escape_everything(self):
        for path in ("/console", "/console/health", "/console/archive/big",
                     self.doc_path(self.site.docid("plain-letter")), "/console/nonesuch"):
            _, headers, _ = self.site.fetch(path, "read")
            self.assertEqual(CSP, headers["content-security-policy"], path)
            self.assertEqual("DENY", headers["x-frame-options"])
            self.assertEqual("nosniff", headers["x-content-type-options"])
            self.assertEqual("no-referrer", headers["referrer-policy"])
            self.assertEqual("no-store", headers["cache-control"])
        hostile = "<script>alert(1)</script>\"'&"
        for path in ("/console/archive/A1?type=", "/console/archive/A1?open="):
            status, _, body = self.site.fetch(path + urllib.parse.quote(hostile), "read")
            self.assertNotIn(b"<script>", body)
            self.assertIn(b"&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;", body)

    def test_9b_wrong_password_stays_out(self):
        wrong = console_fixture.browser()
        try:
            wrong.get(self.site.base("write", password="not-the-password") + "/console")
            self.shot("wrong-password", wrong)
            self.assertNotIn("Overview", wrong.title)
            self.assertFalse(wrong.find_elements(By.TAG_NAME, "h1"))
            self.assertNotIn("big", wrong.page_source)
        finally:
            console_fixture.close(wrong)
        status, headers, _ = self.site.fetch("/console", "write", password="still-wrong")
        self.assertEqual(401, status)
        self.assertIn("Basic", headers["www-authenticate"])

    def test_9c_overview_lists_the_failures_and_counts_them(self):
        # The refusals of the tests before are among the last failures.
        self.open("/console")
        failures = self.admin.find_element(By.ID, "failures").text
        self.assertIn("PATCH", failures)
        self.assertIn("405 method-not-allowed", failures)
        self.assertIn("wrong user or password", failures)
        caption = self.admin.find_elements(By.CSS_SELECTOR, "figcaption")[2].text
        self.assertNotIn("(0 in all", caption)
        self.shot("overview-failures")


if __name__ == "__main__":
    unittest.main(verbosity=2)
