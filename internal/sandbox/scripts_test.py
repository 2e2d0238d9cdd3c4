"""The image's shell scripts and the wallpaper generator, run on this computer with stand-ins
for the programs they hand over to."""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import inbox

# Prints its arguments one a line, then what came on standard input.
ECHO = '#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done\ncat\n'


class Scripts(unittest.TestCase):
    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="image-scripts-")
        self.addCleanup(shutil.rmtree, self.bin)

    def fake(self, name):
        inbox.program(self.bin, name, ECHO)

    def run_script(self, name, args, env=None, input=b""):
        e = {"PATH": self.bin + ":/usr/bin:/bin", "HOME": "/home/agent"}
        e.update(env or {})
        r = subprocess.run(["sh", os.path.join(inbox.IMAGE, name), *args], env=e, input=input,
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode().split("\n")

    def test_rdp_connect(self):
        self.fake("xfreerdp3")
        fp = "ab" * 32
        full = ["/f", "/floatbar:sticky:off,default:hidden,show:window", "/clipboard", "+auto-reconnect",
                "/dynamic-resolution"]
        cases = [
            (["--check", "pc.local", "3389", "me", "", "tofu"],
             ["/v:pc.local:3389", "/u:me", "/cert:tofu", "/from-stdin:force", "/log-level:WARN", "/auth-only"]),
            (["10.0.0.2", "3390", "me", "CORP", fp],
             ["/v:10.0.0.2:3390", "/u:me", "/cert:fingerprint:sha256:" + fp, "/from-stdin:force", "/log-level:WARN",
              "/d:CORP"] + full),
            # An empty cert trusts only what is trusted already; odd values stay one argument each.
            (["h", "1", "a b /p:x", "", ""],
             ["/v:h:1", "/u:a b /p:x", "/cert:deny", "/from-stdin:force", "/log-level:WARN"] + full),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                got = self.run_script("tolvo-rdp-connect", args, input=b"the password\n")
                self.assertEqual(got, want + ["the password", ""])

    def test_browser(self):
        self.fake("google-chrome-stable")
        own = ["--user-data-dir=/home/agent/.config/tolvo-chrome", "--password-store=basic", "--no-default-browser-check"]
        cases = [
            ({}, ["about:blank"], own + ["about:blank"]),
            ({"TOLVO_CHROMIUM": "--no-sandbox  --test-type"}, ["--start-maximized", "a b"],
             own + ["--no-sandbox", "--test-type", "--start-maximized", "a b"]),
            ({"TOLVO_CHROMIUM": "--flag=*"}, [], own + ["--flag=*"]),  # not a file pattern
        ]
        for env, args, want in cases:
            with self.subTest(env=env):
                self.assertEqual(self.run_script("tolvo-browser", args, env), want + [""])

    def test_wallpaper(self):
        out = os.path.join(self.bin, "w.png")
        subprocess.run(["python3", os.path.join(inbox.IMAGE, "xfce/wallpaper.py"), out], check=True, timeout=120)
        with open(out, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        chunks, i = [], 8
        while i < len(png):
            n = struct.unpack(">I", png[i:i + 4])[0]
            kind, data = png[i + 4:i + 8], png[i + 8:i + 8 + n]
            self.assertEqual(struct.unpack(">I", png[i + 8 + n:i + 12 + n])[0], zlib.crc32(kind + data))
            chunks.append((kind, data))
            i += 12 + n
        self.assertEqual([k for k, _ in chunks], [b"IHDR", b"IDAT", b"IEND"])
        self.assertEqual(struct.unpack(">IIBBBBB", chunks[0][1]), (1920, 1200, 8, 2, 0, 0, 0))
        rows = zlib.decompress(chunks[1][1])
        self.assertEqual(len(rows), 1200 * (1 + 1920 * 3))
        for y in (0, 600, 1199):
            row = rows[y * 5761:(y + 1) * 5761]
            self.assertEqual(row[0], 0)
            px = [row[1 + 3 * x:4 + 3 * x] for x in range(1920)]
            self.assertTrue(all(px[x] == px[x - x % 4] for x in range(1920)))
        # Ink blue at the top left, teal towards the bottom right, the glow between.
        self.assertEqual(rows[1:4], bytes((16, 20, 38)))
        last = rows[1199 * 5761 + 1 + 1916 * 3:1199 * 5761 + 1 + 1917 * 3]
        self.assertGreater(last[1], 40)


if __name__ == "__main__":
    unittest.main()
