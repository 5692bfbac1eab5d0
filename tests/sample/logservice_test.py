#!/usr/bin/env python3
"""The sample log service's command line: every bad input ends with one clear line
on standard error and a non-zero status, never a traceback; serve prints an address
that the certificate it was given is valid for."""

import os
import subprocess
import sys
import tempfile
import unittest

SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sample", "logservice.py")


def run(*args, cwd, timeout=10):
    return subprocess.run([sys.executable, SERVICE, *args], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


class BadInputs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.d = self.dir.name
        with open(os.path.join(self.d, "e.json"), "w") as f:
            f.write('{"nonce":"n-1"}')
        with open(os.path.join(self.d, "nononce.json"), "w") as f:
            f.write('{"claims":1}')
        with open(os.path.join(self.d, "bad.jsonl"), "w") as f:
            f.write('{"id":1}\nnot json\n')
        os.mkdir(os.path.join(self.d, "dir"))

    def tearDown(self):
        self.dir.cleanup()

    def test_one_line_and_a_failure_status(self):
        cases = [
            (["add", "--log", "log.jsonl", "--evidence", "missing.json", "--signature", ""], "missing.json"),
            (["add", "--log", "log.jsonl", "--evidence", "dir", "--signature", ""], "dir"),
            (["add", "--log", "no/such/dir/log.jsonl", "--evidence", "e.json", "--signature", ""], "no/such/dir"),
            (["add", "--log", "log.jsonl", "--evidence", "nononce.json", "--signature", ""], "nonce"),
            (["add", "--log", "log.jsonl", "--evidence", "e.json", "--signature", "%%"], "Base64"),
            (["add", "--log", "bad.jsonl", "--evidence", "e.json", "--signature", ""], "bad.jsonl:2"),
            (["generate", "--log", "log.jsonl", "--count", "-1"], "negative"),
            (["generate", "--log", "dir", "--count", "1"], "dir"),
            (["serve", "--log", "bad.jsonl"], "bad.jsonl:2"),
            (["serve", "--log", "log.jsonl", "--keys-file", "missing-keys.json"], "missing-keys.json"),
            (["serve", "--log", "log.jsonl", "--tls-cert", "missing.pem", "--tls-key", "missing.key"], "missing.pem"),
            (["serve", "--log", "log.jsonl", "--tls-cert", "e.json", "--tls-key", "e.json"], "--tls-cert"),
            (["serve", "--log", "log.jsonl", "--tls-cert", "e.json"], "together"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.d)
                self.assertNotEqual(result.returncode, 0)
                self.assertNotIn("Traceback", result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(named, lines[0])

    def test_serve_names_the_certificate_host(self):
        key, cert = os.path.join(self.d, "key.pem"), os.path.join(self.d, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
        proc = subprocess.Popen([sys.executable, SERVICE, "serve", "--log", "log.jsonl", "--tls-cert", cert,
                                 "--tls-key", key], cwd=self.d, stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline()
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            proc.stdout.close()
        self.assertRegex(line, r"^serving log\.jsonl \(0 entries\) on https://localhost:\d+$")


if __name__ == "__main__":
    unittest.main()
