#!/usr/bin/env python3
"""brova-hapi's endpoints against the rules of the HAPI 3.3 standard,
and hostile requests. Run under scripts/with-tmserver: the gateway under
test is started here on a free 127.0.0.1 port against BROVA_TEST_PORT.

    with-tmserver -- hapi_endpoints_test.py PATH/brova-hapi
"""
import csv
import http.client
import io
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HAPI_BIN = None
TM_PORT = int(os.environ.get("BROVA_TEST_PORT", "0"))
HAPI_TIME = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$")
MAG = "demo/sc1/mag/survey"
ITEMS = "test/t1/items/all"


class Gateway:
    """brova-hapi as a child process; ended when the block ends."""

    def __init__(self, *options, tm_port=None):
        port = TM_PORT if tm_port is None else tm_port
        self.proc = subprocess.Popen(
            [HAPI_BIN, "--listen", "127.0.0.1:0", "--server", "127.0.0.1", "--port", str(port),
             "--die-with-parent", *options],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"^brova-hapi listening on http://127\.0\.0\.1:(\d+)/hapi$", line.strip())
        if not m:
            self.close()
            raise RuntimeError("brova-hapi did not start: %r" % line)
        self.port = int(m.group(1))

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def request(self, path, method="GET", timeout=60):
        """(HTTP status, headers, body bytes)."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path)
            r = c.getresponse()
            return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
        finally:
            c.close()

    def alive(self):
        status, _, _ = self.request("/hapi/capabilities")
        return self.proc.poll() is None and status == 200


class HapiCase(unittest.TestCase):
    options = ()

    @classmethod
    def setUpClass(cls):
        cls.gw = Gateway(*cls.options)

    @classmethod
    def tearDownClass(cls):
        cls.gw.close()

    def answer(self, path, http_status=200, hapi_code=1200):
        """The JSON answer, its HTTP and HAPI status checked."""
        status, headers, body = self.gw.request(path)
        self.assertEqual(status, http_status, "%s: %s" % (path, body[:300]))
        self.assertTrue(headers["content-type"].startswith("application/json"), path)
        self.assertEqual(headers.get("access-control-allow-origin"), "*", path)
        doc = json.loads(body)
        self.assertEqual(doc["HAPI"], "3.3")
        self.assertEqual(doc["status"]["code"], hapi_code, "%s: %s" % (path, doc["status"]))
        self.assertIsInstance(doc["status"]["message"], str)
        return doc

    def csv_rows(self, query):
        status, headers, body = self.gw.request("/hapi/data?" + query)
        self.assertEqual(status, 200, body[:300])
        self.assertTrue(headers["content-type"].startswith("text/csv"))
        return list(csv.reader(io.StringIO(body.decode())))


class Endpoints(HapiCase):
    def test_about_names_the_server(self):
        doc = self.answer("/hapi/about")
        for key in ("id", "title", "contact"):
            self.assertTrue(isinstance(doc[key], str) and doc[key], key)

    def test_capabilities_list_the_three_formats(self):
        self.assertEqual(self.answer("/hapi/capabilities")["outputFormats"], ["csv", "binary", "json"])

    def test_catalog_has_one_dataset_per_domain(self):
        ids = [d["id"] for d in self.answer("/hapi/catalog")["catalog"]]
        self.assertEqual(sorted(ids), ["demo/sc1/bench/blocks", "demo/sc1/hk/status", MAG,
                                       "demo/sc1/wave/survey", ITEMS])
        for i in ids:
            self.assertRegex(i, r"^[A-Za-z0-9,:/+-]+$")

    def test_info_gives_dates_and_typed_parameters(self):
        doc = self.answer("/hapi/info?dataset=" + MAG)
        for key in ("startDate", "stopDate", "sampleStartDate", "sampleStopDate"):
            self.assertRegex(doc[key], HAPI_TIME, key)
        self.assertEqual(doc["startDate"], "2024-03-01T00:00:00.000Z")
        self.assertEqual(doc["stopDate"], "2024-03-03T23:59:59.000Z")
        self.assertEqual(doc["sampleStopDate"], "2024-03-01T01:00:00.000Z")
        self.assertEqual(doc["maxRequestDuration"], "P31D")
        self.assertNotIn("format", doc)
        p = {q["name"]: q for q in doc["parameters"]}
        self.assertEqual(doc["parameters"][0],
                         {"name": "Time", "type": "isotime", "units": "UTC", "fill": None, "length": 24})
        self.assertEqual([q["name"] for q in doc["parameters"]], ["Time", "Bx", "By", "Bz", "FRAME", "MODE"])
        self.assertEqual(p["Bx"]["type"], "double")
        self.assertNotIn("size", p["Bx"])
        self.assertNotIn("length", p["Bx"])
        self.assertEqual(float(p["Bx"]["fill"]), -1e31)
        self.assertEqual(p["FRAME"]["type"], "integer")
        self.assertEqual(int(p["FRAME"]["fill"]), -2**31)
        self.assertEqual(p["MODE"]["type"], "string")
        self.assertGreaterEqual(p["MODE"]["length"], len("CALIBRATION"))
        for q in doc["parameters"]:
            self.assertIn("units", q)
            self.assertIn("fill", q)

    def test_info_gives_array_sizes_and_r4_as_double(self):
        p = {q["name"]: q for q in self.answer("/hapi/info?dataset=" + ITEMS)["parameters"]}
        self.assertEqual((p["I4"]["type"], p["I4"]["size"]), ("integer", [4]))
        self.assertEqual((p["R4"]["type"], p["R4"]["size"]), ("double", [2]))
        self.assertEqual((p["R8"]["type"], p["R8"]["size"]), ("double", [3]))

    def test_info_subset_keeps_time_first(self):
        doc = self.answer("/hapi/info?id=%s&parameters=Bx,MODE" % MAG)
        self.assertEqual([q["name"] for q in doc["parameters"]], ["Time", "Bx", "MODE"])

    def test_status_codes(self):
        range_ = "&start=2024-03-01T00Z&stop=2024-03-01T01Z"
        cases = [
            ("/hapi/nothing", 404, 1400),
            ("/hapi/info", 400, 1400),
            ("/hapi/info?dataset=%s&color=red" % MAG, 400, 1401),
            ("/hapi/catalog?depth=all", 400, 1413),
            ("/hapi/about?x=1", 400, 1401),
            ("/hapi/data?dataset=%s&start=2024-03-01T00:00+01&stop=2024-03-02Z" % MAG, 400, 1402),
            ("/hapi/data?dataset=%s&start=2024-03-01Z&stop=tomorrow" % MAG, 400, 1403),
            ("/hapi/data?dataset=%s&start=2024-03-02Z&stop=2024-03-01Z" % MAG, 400, 1404),
            ("/hapi/data?dataset=%s&start=2020-001Z&stop=2020-002Z" % MAG, 400, 1405),
            ("/hapi/data?dataset=nope" + range_, 404, 1406),
            ("/hapi/info?dataset=nope", 404, 1406),
            ("/hapi/data?dataset=%s&parameters=Bq%s" % (MAG, range_), 404, 1407),
            ("/hapi/info?dataset=%s&parameters=Bq" % MAG, 404, 1407),
            ("/hapi/data?dataset=%s&start=2024-01-01Z&stop=2024-03-02Z" % MAG, 400, 1408),
            ("/hapi/data?dataset=%s&format=xml%s" % (MAG, range_), 400, 1409),
            ("/hapi/data?dataset=%s&include=all%s" % (MAG, range_), 400, 1410),
            ("/hapi/data?dataset=%s&parameters=By,Bx%s" % (MAG, range_), 400, 1411),
            ("/hapi/info?dataset=%s&resolve_references=maybe" % MAG, 400, 1412),
        ]
        for path, http_status, code in cases:
            with self.subTest(path=path):
                doc = self.answer(path, http_status, code)
                self.assertEqual(set(doc), {"HAPI", "status"})

    def test_range_without_events_is_1201(self):
        # The wave survey has an event a minute.
        q = "dataset=demo/sc1/wave/survey&start=2024-03-01T00:00:01Z&stop=2024-03-01T00:00:59Z"
        status, _, body = self.gw.request("/hapi/data?" + q)
        self.assertEqual((status, body), (200, b""))
        status, _, body = self.gw.request("/hapi/data?%s&include=header" % q)
        header = json.loads("".join(line[1:] for line in body.decode().splitlines(True)))
        self.assertEqual(header["status"]["code"], 1201)
        doc = self.answer("/hapi/data?%s&format=json" % q, 200, 1201)
        self.assertEqual(doc["data"], [])

    def test_header_is_the_info_behind_hashes(self):
        status, _, body = self.gw.request(
            "/hapi/data?dataset=%s&start=2024-061T00:00:00Z&stop=2024-061T00:00:10Z&parameters=Bz&include=header" % MAG)
        lines = body.decode().splitlines(True)
        header = [line for line in lines if line.startswith("#")]
        data = lines[len(header):]
        doc = json.loads("".join(line[1:] for line in header))
        self.assertEqual(doc["format"], "csv")
        self.assertEqual([q["name"] for q in doc["parameters"]], ["Time", "Bz"])
        self.assertEqual(len(data), 10)
        self.assertEqual(data[0].split(",")[0], "2024-03-01T00:00:00.000Z")

    def test_day_of_year_and_calendar_times_ask_the_same(self):
        a = self.csv_rows("dataset=%s&start=2024-061T12:00Z&stop=2024-061T12:01Z" % MAG)
        b = self.csv_rows("dataset=%s&start=2024-03-01T12:00:00.000Z&stop=2024-03-01T12:01:00Z" % MAG)
        self.assertEqual(len(a), 60)
        self.assertEqual(a, b)

    def test_json_records_equal_csv_records(self):
        for dataset, start, stop in ((MAG, "2024-03-01T09:59:50Z", "2024-03-01T10:00:10Z"),
                                     (ITEMS, "2024-03-01Z", "2024-03-02Z"),
                                     ("demo/sc1/wave/survey", "2024-03-01T00Z", "2024-03-01T00:10Z")):
            q = "dataset=%s&start=%s&stop=%s" % (dataset, start, stop)
            with self.subTest(dataset=dataset):
                rows = self.csv_rows(q)
                doc = self.answer("/hapi/data?%s&format=json" % q)
                self.assertEqual(doc["format"], "json")
                self.assertEqual(len(doc["data"]), len(rows))
                self.assertGreater(len(rows), 0)
                for record, row in zip(doc["data"], rows):
                    flat = []
                    for v in record:
                        flat.extend(v if isinstance(v, list) else [v])
                    self.assertEqual(len(flat), len(row))
                    self.assertEqual(flat[0], row[0])
                    for j, (v, text) in enumerate(zip(flat[1:], row[1:]), 1):
                        if isinstance(v, str):
                            self.assertEqual(v, text)
                        else:
                            self.assertEqual(v, float(text), (j, row))

    def test_head_answers_without_a_body(self):
        for path in ("/hapi/catalog",
                     "/hapi/data?dataset=%s&start=2024-061Z&stop=2024-061T01Z" % MAG):
            with self.subTest(path=path):
                status, _, body = self.gw.request(path, "HEAD")
                self.assertEqual((status, body), (200, b""))

    def test_trailing_slash_redirects_and_cors_preflight(self):
        status, headers, _ = self.gw.request("/hapi/info/?dataset=" + MAG)
        self.assertEqual((status, headers["location"]), (301, "/hapi/info?dataset=" + MAG))
        status, headers, _ = self.gw.request("/hapi/", "GET")
        self.assertEqual((status, headers["location"]), (301, "/hapi"))
        status, headers, _ = self.gw.request("/hapi/data", "OPTIONS")
        self.assertEqual(status, 204)
        self.assertEqual(headers["access-control-allow-origin"], "*")
        self.assertIn("GET", headers["access-control-allow-methods"])
        status, headers, body = self.gw.request("/hapi")
        self.assertEqual(status, 200)
        self.assertIn(b"hapi/catalog", body)


class Hostile(HapiCase):
    options = ("--max-requests", "2", "--max-connections", "2", "--header-timeout", "1")

    def raw(self, data, wait=10):
        """Sends bytes on a connection of its own; what comes back until it closes."""
        with socket.create_connection(("127.0.0.1", self.gw.port), timeout=wait) as s:
            s.sendall(data)
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out
                out += chunk

    def test_very_long_query_is_refused(self):
        status, _, body = self.gw.request("/hapi/data?dataset=" + "x" * 20000)
        self.assertEqual(status, 414)
        self.assertEqual(json.loads(body)["status"]["code"], 1400)
        self.assertTrue(self.gw.alive())

    def test_unknown_endpoints_and_path_tricks(self):
        for path in ("/hapi/nothing", "/hapi/../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/hapi/data/../../etc/passwd",
                     "//hapi//catalog", "/hapi/catalog%00", "/hapi/x_custom", "/etc/passwd"):
            with self.subTest(path=path):
                status, _, body = self.gw.request(path)
                self.assertIn(status, (400, 404))
                self.assertEqual(json.loads(body)["status"]["code"], 1400)
                self.assertNotIn(b"root:", body)
        for method in ("POST", "PUT", "DELETE"):
            status, headers, _ = self.gw.request("/hapi/catalog", method)
            self.assertEqual(status, 405, method)
        self.assertIn(b"400", self.raw(b"\x00\xff not http at all\r\n\r\n").split(b"\r\n")[0])
        self.assertTrue(self.gw.alive())

    def test_slow_clients_are_dropped_and_others_served(self):
        slow = []
        for _ in range(6):
            s = socket.create_connection(("127.0.0.1", self.gw.port), timeout=30)
            s.sendall(b"GET /hapi/catalog HTTP/1.1\r\nHost: x\r\n")
            slow.append(s)
        try:
            start = time.monotonic()
            self.assertTrue(self.gw.alive())
            # Two workers, each held up to the 1 s header time-out per slow client.
            self.assertLess(time.monotonic() - start, 15)
            for s in slow:
                s.settimeout(15)
                self.assertIn(s.recv(65536)[:12], (b"", b"HTTP/1.1 408", b"HTTP/1.1 400"))
        finally:
            for s in slow:
                s.close()

    def test_many_at_once_are_served_or_refused_clearly(self):
        results = []
        path = "/hapi/data?dataset=%s&start=2024-061T00Z&stop=2024-061T00:30Z" % MAG

        def one():
            try:
                results.append(self.gw.request(path, timeout=60))
            except OSError as e:
                results.append((0, {}, str(e).encode()))

        threads = [threading.Thread(target=one) for _ in range(80)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        served = 0
        for status, _, body in results:
            if status == 200:
                self.assertEqual(body.count(b"\n"), 1800)
                served += 1
            else:
                self.assertEqual(status, 503, body[:200])
                self.assertEqual(json.loads(body)["status"]["code"], 1500)
        self.assertGreater(served, 0)
        self.assertTrue(self.gw.alive())


class Upstream(unittest.TestCase):
    def test_silent_telemetry_server_is_1501_timed_out(self):
        # A listener that never accepts: connects succeed, nothing answers.
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(64)
            gw = Gateway("--timeout", "1", tm_port=silent.getsockname()[1])
            try:
                status, _, body = gw.request("/hapi/catalog")
                self.assertEqual(status, 500)
                doc = json.loads(body)
                self.assertEqual(doc["status"]["code"], 1501)
                self.assertIn("timed out", doc["status"]["message"])
            finally:
                gw.close()

    def test_datasets_file_names_datasets_and_their_units(self):
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as f:
            f.write("""<?xml version="1.0"?>
<datasets>
  <dataset id="MAG" title="Magnetometer" mission="demo" spacecraft="sc1" instrument="mag" event="survey"
           description="1 s survey">
    <parameter name="Bx" type="R8" units="nT" description="B along x"/>
    <parameter name="MODE"/>
  </dataset>
  <dataset id="GONE" mission="demo" spacecraft="sc1" instrument="nothing" event="here">
    <parameter name="X" type="R8"/>
  </dataset>
</datasets>
""")
            f.flush()
            gw = Gateway("--datasets", f.name)
            try:
                status, _, body = gw.request("/hapi/catalog")
                # A dataset of a domain the server does not have fails the look.
                self.assertEqual(status, 500)
                self.assertEqual(json.loads(body)["status"]["code"], 1500)
                self.assertIn("failed", json.loads(body)["status"]["message"])
            finally:
                gw.close()
            with open(f.name) as g:
                text = g.read()
            start = text.index("  <dataset id=\"GONE\"")
            with open(f.name, "w") as g:
                g.write(text[:start] + "</datasets>\n")
            gw = Gateway("--datasets", f.name)
            try:
                status, _, body = gw.request("/hapi/catalog")
                self.assertEqual(json.loads(body)["catalog"], [{"id": "MAG", "title": "Magnetometer"}])
                status, _, body = gw.request("/hapi/info?dataset=MAG")
                doc = json.loads(body)
                self.assertEqual(doc["description"], "1 s survey")
                p = doc["parameters"]
                self.assertEqual([q["name"] for q in p], ["Time", "Bx", "MODE"])
                self.assertEqual((p[1]["units"], p[1]["description"]), ("nT", "B along x"))
                self.assertEqual(p[2]["type"], "string")
            finally:
                gw.close()

    def test_bad_datasets_file_stops_the_start(self):
        with tempfile.NamedTemporaryFile("w", suffix=".xml") as f:
            f.write("<datasets><dataset id='A'/></datasets>")
            f.flush()
            r = subprocess.run([HAPI_BIN, "--server", "127.0.0.1", "--port", str(TM_PORT), "--datasets", f.name,
                                "--listen", "127.0.0.1:0"], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 2)
            self.assertIn("names no mission", r.stderr)


if __name__ == "__main__":
    HAPI_BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
