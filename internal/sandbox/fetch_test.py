"""The base recipe's Node.js and uv steps (image/base/tolvo-fetch, run as the recipe runs it)
against a loopback stand-in of the two release sites: what is unpacked, and every way a
download or its list can be wrong. The signing keys are made here, one pinned as a release key
and one not."""
import hashlib
import http.server
import io
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import threading
import unittest

import inbox

FETCH = os.path.join(inbox.IMAGE, "base", "tolvo-fetch")


def recipe_steps(path):
    """The RUN steps of a recipe as shell text, and its ARG defaults."""
    with open(path) as f:
        text = re.sub(r"\\\n", " ", f.read())
    args = dict(re.findall(r"^ARG (\w+)=(.*)$", text, re.M))
    return [line[4:] for line in text.split("\n") if line.startswith("RUN ")], args


STEPS, ARGS = recipe_steps(os.path.join(inbox.IMAGE, "base", "Dockerfile"))
NODE = ARGS["NODE_VERSION"]
NODE_FILE = "node-%s-linux-x64.tar.xz" % NODE
UV = ARGS["UV_VERSION"]
UV_FILE = "uv-x86_64-unknown-linux-gnu.tar.gz"


def tar(kind, top, files):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:" + kind) as t:
        for name, body in files.items():
            info = tarfile.TarInfo(top + "/" + name)
            info.size, info.mode, info.uid = len(body), 0o755, 4242
            t.addfile(info, io.BytesIO(body))
    return out.getvalue()


def changed(data):
    i = len(data) // 2
    return data[:i] + bytes([data[i] ^ 1]) + data[i + 1:]


class Site(http.server.ThreadingHTTPServer):
    """Answers GET from a table of path to bytes; anything else is 404."""

    def __init__(self):
        self.files = {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(h):
                body = self.files.get(h.path)
                h.send_response(200 if body is not None else 404)
                h.send_header("Content-Length", str(len(body or b"")))
                h.end_headers()
                h.wfile.write(body or b"")

            def log_message(h, *a):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server_address[1]


class Fetch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="fetch-keys-")
        cls.gnupg = os.path.join(cls.home, "gnupg")
        os.mkdir(cls.gnupg, 0o700)
        cls.release = cls.make_key("Release <release@example.invalid>")
        cls.stranger = cls.make_key("Stranger <stranger@example.invalid>")
        cls.site = Site()
        threading.Thread(target=cls.site.serve_forever, daemon=True).start()
        cls.node = tar("xz", "node-%s-linux-x64" % NODE, {
            "bin/node": b"#!/bin/sh\necho v0\n", "bin/npm": b"#!/bin/sh\necho 0\n", "lib/node_modules/npm/x.js": b"1\n",
            "doc/guide.md": b"doc\n", "include/node/node.h": b"h\n", "README.md": b"r\n"})
        cls.uv = tar("gz", "uv-x86_64-unknown-linux-gnu", {"uv": b"#!/bin/sh\n", "uvx": b"#!/bin/sh\n", "LICENSE": b"l\n"})

    @classmethod
    def tearDownClass(cls):
        cls.site.shutdown()
        subprocess.run(["gpgconf", "--homedir", cls.gnupg, "--kill", "all"], capture_output=True)
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def gpg(cls, *args, input=None):
        r = subprocess.run(["gpg", "--batch", "--homedir", cls.gnupg, *args], input=input, capture_output=True,
                           timeout=120)
        assert r.returncode == 0, r.stderr.decode()
        return r.stdout

    @classmethod
    def make_key(cls, uid):
        cls.gpg("--passphrase", "", "--quick-gen-key", uid, "ed25519", "sign", "never")
        for line in cls.gpg("--with-colons", "--fingerprint", uid).decode().splitlines():
            if line.startswith("fpr:"):
                return line.split(":")[9]
        raise AssertionError("no fingerprint for " + uid)

    def sign(self, text, key):
        return self.gpg("--local-user", key, "--clearsign", input=text)

    def sums(self, files):
        return "".join("%s  %s\n" % (hashlib.sha256(b).hexdigest(), n) for n, b in files.items()).encode()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fetch-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.prefix = os.path.join(self.dir, "usr-local")
        keys = {"/keys/%s.asc" % fpr: self.gpg("--armor", "--export", fpr) for fpr in (self.release, self.stranger)}
        # A key source that hands out another key under the pinned fingerprint's name.
        keys["/swapped/%s.asc" % self.release] = keys["/keys/%s.asc" % self.stranger]
        self.site.files = dict(keys)

    def run_fetch(self, what, env=None):
        """The recipe's step for what, its ARG defaults and the given build arguments in its
        environment, unpacking into a folder of the test's own."""
        step = next(s for s in STEPS if "tolvo-fetch " + what in s)
        tmp = os.path.join(self.dir, "tmp")
        os.makedirs(tmp, exist_ok=True)
        shutil.copy(FETCH, os.path.join(tmp, "tolvo-fetch"))
        e = dict(ARGS)
        e.update({"PATH": os.path.join(self.prefix, "bin") + ":/usr/bin:/bin", "HOME": self.dir,
                  "TOLVO_PREFIX": self.prefix, "TOLVO_ARCH": "amd64", "NODE_KEYS": self.release,
                  # The first source lacks the keys: the next one is asked.
                  "NODE_KEY_SOURCES": "%s/none/{fpr}.asc %s/keys/{fpr}.asc" % (self.site.origin, self.site.origin),
                  "NODE_ORIGIN": self.site.origin, "UV_ORIGIN": self.site.origin})
        e.update(env or {})
        return subprocess.run(["sh", "-c", step.replace("/tmp/", tmp + "/")], env=e, capture_output=True,
                              timeout=120)

    def unpacked(self):
        found = []
        for root, _, files in os.walk(self.prefix):
            found += [os.path.relpath(os.path.join(root, f), self.prefix) for f in files]
        return sorted(found)

    def test_node(self):
        dist = "/dist/%s/" % NODE
        good_list = self.sums({NODE_FILE: self.node, "node-%s-linux-arm64.tar.xz" % NODE: b"other"})
        other_list = self.sums({"node-%s-linux-arm64.tar.xz" % NODE: b"other"})
        signed = self.sign(good_list, self.release)
        # A signed list for the other machine only, with a line for this file put before it.
        wrapped = good_list.splitlines(True)[0] + self.sign(other_list, self.release)
        tampered = signed.replace(hashlib.sha256(self.node).hexdigest().encode(), b"0" * 64)
        cases = [
            ("good file, signed list", self.node, signed, {}, None),
            ("a changed byte", changed(self.node), signed, {}, "does not match its SHA-256 digest"),
            ("list signed by a key not pinned", self.node, self.sign(good_list, self.stranger), {},
             "has no valid signature"),
            ("the same, its key handed out for a pinned one", self.node, self.sign(good_list, self.stranger),
             {"NODE_KEY_SOURCES": self.site.origin + "/swapped/{fpr}.asc"}, "is not signed by a Node.js release key"),
            ("unsigned list", self.node, good_list, {}, "has no valid signature"),
            ("list changed after signing", self.node, tampered, {}, "has no valid signature"),
            ("digest outside the signed text", self.node, wrapped, {}, "has no digest for " + NODE_FILE),
            ("no list", self.node, None, {}, "could not download"),
            ("no key to be had", self.node, signed, {"NODE_KEY_SOURCES": self.site.origin + "/none/{fpr}.asc"},
             "none of the Node.js release keys could be downloaded"),
            ("digest given, no list", self.node, None, {"NODE_SHA256_X64": hashlib.sha256(self.node).hexdigest()}, None),
            ("digest given, changed byte", changed(self.node), signed,
             {"NODE_SHA256_X64": hashlib.sha256(self.node).hexdigest()}, "does not match its SHA-256 digest"),
            ("another machine", self.node, signed, {"TOLVO_ARCH": "riscv64"}, "no Node.js build for this machine"),
        ]
        for name, archive, listed, env, want in cases:
            with self.subTest(name):
                shutil.rmtree(self.prefix, ignore_errors=True)
                self.setUp_site(dist + NODE_FILE, archive, dist + "SHASUMS256.txt.asc", listed)
                r = self.run_fetch("node", env)
                if want is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    # The top folder dropped, documentation and headers left out, owners not kept.
                    self.assertEqual(self.unpacked(), ["bin/node", "bin/npm", "lib/node_modules/npm/x.js"])
                    self.assertEqual(os.stat(os.path.join(self.prefix, "bin/node")).st_uid, os.getuid())
                else:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(want, r.stderr.decode())
                    self.assertEqual(self.unpacked(), [])

    def test_uv(self):
        rel = "/astral-sh/uv/releases/download/%s/" % UV
        digest = hashlib.sha256(self.uv).hexdigest()
        cases = [
            ("good file", self.uv, ("%s *%s\n" % (digest, UV_FILE)).encode(), {}, None),
            ("bare digest", self.uv, (digest + "\n").encode(), {}, None),
            ("a changed byte", changed(self.uv), ("%s *%s\n" % (digest, UV_FILE)).encode(), {},
             "does not match its SHA-256 digest"),
            ("digest of another file", self.uv, ("%s *uv-other.tar.gz\n" % digest).encode(), {},
             "no usable SHA-256 digest"),
            ("wrong digest", self.uv, ("%s *%s\n" % ("ab" * 32, UV_FILE)).encode(), {},
             "does not match its SHA-256 digest"),
            ("digest given", self.uv, None, {"UV_SHA256_X64": digest.upper()}, None),
            ("another machine", self.uv, None, {"TOLVO_ARCH": "s390x"}, "no uv build for this machine"),
        ]
        for name, archive, listed, env, want in cases:
            with self.subTest(name):
                shutil.rmtree(self.prefix, ignore_errors=True)
                self.setUp_site(rel + UV_FILE, archive, rel + UV_FILE + ".sha256", listed)
                r = self.run_fetch("uv", env)
                if want is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(self.unpacked(), ["bin/uv", "bin/uvx"])
                else:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertIn(want, r.stderr.decode())
                    self.assertEqual(self.unpacked(), [])

    def setUp_site(self, archive_path, archive, list_path, listed):
        files = {p: b for p, b in self.site.files.items() if p.startswith(("/keys/", "/swapped/"))}
        files[archive_path] = archive
        if listed is not None:
            files[list_path] = listed
        self.site.files = files


if __name__ == "__main__":
    unittest.main()
