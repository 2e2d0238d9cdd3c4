"""The image's programs in a box of the stand-in sandbox image, run with the manager's flags:
the desktop, tolvo-desk streaming and driving it, tolvo-desktop-mcp, and the RDP gateway."""
import base64
import json
import queue
import shutil
import struct
import subprocess
import threading
import time
import unittest
import uuid

import docker_testing as dt
import inbox

# The manager's run flags: no ports, mounts or extra environment, NET_RAW dropped.
RUN_FLAGS = ["--cpus", "2", "--memory", "2g", "--shm-size", "512M", "--cap-drop", "NET_RAW",
             "-e", "TOLVO_CHROMIUM=--no-sandbox --test-type"]
DEVTOOLS = ("import urllib.request; urllib.request.urlopen('http://127.0.0.1:9222/json/version', timeout=1).read()")


def poll(what, fn, within=60.0, every=0.1):
    end = time.monotonic() + within
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("%s: not within %.0f s" % (what, within))
        time.sleep(every)


def start_box(image, *extra):
    name = "tolvo-boxtest-" + uuid.uuid4().hex[:8]
    dt.docker("run", "-d", "--name", name, "--label", "tolvo.test=1", *RUN_FLAGS, *extra, image)
    return name


def sh(box, script, input=b"", timeout=60, check=True):
    return dt.docker("exec", "-i", box, "sh", "-c", script, input=input, timeout=timeout, check=check)


def out(box, script, **kw):
    return sh(box, script, **kw).stdout.decode().strip()


def jpeg_size(data):
    """(width, height) from a JPEG's start-of-frame."""
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    return None


class Stream:
    """A program in the box on `exec -i`, its output read by a thread."""

    def __init__(self, box, program, reader, *exec_flags):
        self.p = subprocess.Popen(["docker", "exec", "-i", *exec_flags, box, program], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.q = queue.Queue()
        threading.Thread(target=reader, args=(self.p.stdout, self.q), daemon=True).start()

    def send(self, msg):
        self.p.stdin.write(json.dumps(msg).encode() + b"\n")
        self.p.stdin.flush()

    def next(self, want, within=30.0):
        """The next item for which want(item) holds; items before it are dropped."""
        end = time.monotonic() + within
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no such output within %.0f s" % within)
            try:
                item = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if item is None:
                raise AssertionError("the program ended")
            if want(item):
                return item

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()
        for f in (self.p.stdin, self.p.stdout):
            try:
                f.close()
            except OSError:
                pass


def read_frames(f, q):
    while True:
        head = f.read(5)
        if len(head) < 5:
            q.put(None)
            return
        q.put((head[:1], f.read(int.from_bytes(head[1:], "big"))))


def read_lines(f, q):
    for line in f:
        q.put(json.loads(line))
    q.put(None)


class Desktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = dt.need_sandbox_image()
        cls.box = start_box(cls.image)
        try:
            poll("the browser's DevTools", lambda: sh(cls.box, "python3 -c \"%s\"" % DEVTOOLS, check=False)
                 .returncode == 0, within=90, every=0.25)
        except AssertionError:
            dt.docker("rm", "-f", cls.box, check=False)
            raise

    @classmethod
    def tearDownClass(cls):
        dt.docker("rm", "-f", cls.box, check=False)

    def geometry(self):
        return out(self.box, "xdotool getdisplaygeometry")

    def test_screen_and_its_tools(self):
        self.assertEqual(out(self.box, "id -un; pwd; echo $DISPLAY $LANG"), "agent\n/home/agent\n:1 C.UTF-8")
        self.assertEqual(self.geometry(), "1280 800")
        shot = sh(self.box, "ffmpeg -nostdin -loglevel error -f x11grab -video_size 1280x800 -i :1 -frames:v 1 "
                            "-f image2pipe -vcodec mjpeg -").stdout
        self.assertEqual(jpeg_size(shot), (1280, 800))
        sh(self.box, "python3 -c 'from Xlib import X, display; from Xlib.ext import xtest; d = display.Display(); "
                     "xtest.fake_input(d, X.MotionNotify, x=321, y=123); d.sync()'")
        self.assertTrue(out(self.box, "xdotool getmouselocation").startswith("x:321 y:123 "))
        # The screen's own policy and wallpaper are in place.
        self.assertEqual(json.loads(out(self.box, "cat /etc/opt/chrome/policies/managed/tolvo.json"))
                         ["PasswordManagerEnabled"], False)
        self.assertEqual(out(self.box, "stat -c %a /tmp/.tolvo-vnc; ls /tmp/tolvo-ready"), "600\n/tmp/tolvo-ready")

    def test_chrome_comes_back(self):
        old = out(self.box, "pgrep -o -x chromium")
        sh(self.box, "kill %s" % old)
        poll("a new browser", lambda: out(self.box, "pgrep -o -x chromium", check=False) not in ("", old), within=30)
        poll("DevTools again", lambda: sh(self.box, "python3 -c \"%s\"" % DEVTOOLS, check=False).returncode == 0,
             within=60, every=0.25)
        # The log holds the new run's output only.
        self.assertEqual(out(self.box, "grep -c 'DevTools listening' /tmp/chrome.log"), "1")

    def test_desk_streams_and_drives_the_screen(self):
        s = Stream(self.box, "tolvo-desk", read_frames)
        self.addCleanup(s.close)
        info = json.loads(s.next(lambda f: f[0] == b"I")[1])
        self.assertEqual((info["w"], info["h"], info["input"]), (1280, 800, True))
        s.send({"t": "start", "fps": 30, "kbps": 3000})
        first = s.next(lambda f: f[0] == b"V")[1]
        self.assertEqual(first[0], 1, "a stream starts with a key frame")
        units = [first[9:]] + [s.next(lambda f: f[0] == b"V")[1][9:] for _ in range(3)]
        # What it sent decodes as 1280 by 800 video.
        if shutil.which("ffprobe"):
            probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-show_entries", "stream=width,height",
                                    "-of", "csv=p=0", "-"], input=b"".join(units), capture_output=True, timeout=60)
            self.assertEqual(probe.stdout.decode().strip(), "1280,800")

        s.send({"t": "resize", "w": 1001, "h": 700})
        info = json.loads(s.next(lambda f: f[0] == b"I")[1])
        self.assertEqual((info["w"], info["h"]), (1000, 700))
        self.assertEqual(s.next(lambda f: f[0] == b"V")[1][0], 1)
        self.assertEqual(self.geometry(), "1000 700")

        s.send({"t": "move", "x": 0.5, "y": 0.5})
        poll("the pointer", lambda: out(self.box, "xdotool getmouselocation").startswith("x:499 y:349 "), within=20)
        s.send({"t": "clip", "s": "héllo"})
        poll("the clipboard", lambda: out(self.box, "xclip -selection clipboard -o", check=False) == "héllo", within=20)
        s.send({"t": "clipsync", "on": True})
        # Commands are handled in turn: once the next one's frame is out, the watcher has taken
        # the present value, and only a change goes out.
        s.send({"t": "resize", "w": 1002, "h": 700})
        self.assertEqual(json.loads(s.next(lambda f: f[0] == b"I")[1])["w"], 1002)
        sh(self.box, "printf 'from the box' | xclip -selection clipboard -loops 1 >/dev/null 2>&1 &")
        self.assertEqual(s.next(lambda f: f[0] == b"C")[1], b"from the box")

        # End of input: the screen gets its own size back, and the program ends.
        s.p.stdin.close()
        self.assertEqual(s.p.wait(timeout=30), 0)
        self.assertEqual(self.geometry(), "1280 800")

    def test_desktop_tool_server(self):
        s = Stream(self.box, "tolvo-desktop-mcp", read_lines)
        self.addCleanup(s.close)
        n = iter(range(1, 100))

        def ask(method, params=None):
            rid = next(n)
            s.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params or {}})
            return s.next(lambda m: m.get("id") == rid, within=120)["result"]

        def call(name, **args):
            return ask("tools/call", {"name": name, "arguments": args})

        self.assertEqual(ask("initialize", {"protocolVersion": "2025-06-18"})["serverInfo"]["name"], "tolvo-desktop")
        names = [t["name"] for t in ask("tools/list")["tools"]]
        self.assertEqual(len(names), 40, names)
        self.assertEqual(names[15:17], ["browser_close", "browser_resize"])

        shot = call("desktop_screenshot")["content"][0]
        self.assertEqual(shot["mimeType"], "image/jpeg")
        self.assertEqual(jpeg_size(base64.b64decode(shot["data"])), (1280, 800))

        page = "data:text/html,<title>Box page</title><h1>Hello from the box</h1>"
        self.assertFalse(call("browser_navigate", url=page).get("isError"))
        snap = call("browser_snapshot")
        self.assertIn("Hello from the box", json.dumps(snap))
        self.assertIn("Box page", call("desktop_windows")["content"][0]["text"])

        # sudo needs no password (on an engine without networking it warns about the host name).
        run = call("desktop_run", command="sudo -n true && echo $HOME", timeout_seconds=30)["content"][0]["text"]
        self.assertTrue(run.startswith("exit 0\n/home/agent"), run)

        # The screen tools' xdotool argvs, on the real xdotool: a terminal opened, typed into.
        self.assertEqual(call("desktop_open", app="terminal")["content"][0]["text"], "Opened the terminal.")
        poll("the terminal's window", lambda: "Terminal" in call("desktop_windows")["content"][0]["text"], within=60)
        self.assertTrue(call("desktop_focus", title="Terminal")["content"][0]["text"].startswith("Focused "))
        typed = call("desktop_type", text="echo typed > /tmp/typed")
        self.assertEqual(typed["content"][0]["text"], "Typed 23 characters.")
        self.assertFalse(call("desktop_key", keys="Return")["content"][0].get("isError"))
        poll("the typed command", lambda: out(self.box, "cat /tmp/typed", check=False) == "typed", within=30)
        self.assertFalse(call("desktop_scroll", x=640, y=400, direction="down", amount=2).get("isError"))
        self.assertFalse(call("desktop_click", x=640, y=400, button="right", count=1).get("isError"))
        self.assertFalse(call("desktop_key", keys="Escape").get("isError"))

        sh(self.box, "touch /tmp/tolvo-human-control")
        self.addCleanup(sh, self.box, "rm -f /tmp/tolvo-human-control", check=False)
        self.assertTrue(call("desktop_click", x=10, y=10).get("isError"))
        self.assertFalse(call("desktop_screenshot").get("isError"))
        sh(self.box, "rm -f /tmp/tolvo-human-control")
        self.assertEqual(call("desktop_move", x=10, y=10)["content"][0]["text"], "The pointer is at 10,10.")


class RdpGateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = dt.need_sandbox_image()
        cls.box = start_box(cls.image, "-e", "TOLVO_W=1024", "-e", "TOLVO_H=768",
                            "--entrypoint", "/usr/local/bin/tolvo-rdp")

    @classmethod
    def tearDownClass(cls):
        dt.docker("rm", "-f", cls.box, check=False)

    def test_check_against_the_shadow_server(self):
        poll("the gateway's screen", lambda: sh(self.box, "test -e /tmp/tolvo-ready", check=False).returncode == 0)
        self.assertEqual(out(self.box, "xdotool getdisplaygeometry"), "1024 768")
        self.assertEqual(out(self.box, "ls /tmp/xvnc.log"), "/tmp/xvnc.log")
        # FreeRDP's own server on the same screen, with one NTLM account.
        nt = inbox.md4("s3cret pass".encode("utf-16-le")).hex()
        sh(self.box, "echo 'agent:::%s:::' > /tmp/sam" % nt)
        dt.docker("exec", "-d", self.box, "sh", "-c",
                  "freerdp-shadow-cli3 /port:3389 /sam-file:/tmp/sam /log-level:ERROR >/tmp/shadow.log 2>&1")

        def check(password, cert="tofu"):
            return sh(self.box, "tolvo-rdp-connect --check 127.0.0.1 3389 agent '' '%s'" % cert,
                      input=password.encode() + b"\n", check=False).returncode

        poll("the shadow server", lambda: check("s3cret pass") == 0, within=60, every=0.5)
        self.assertNotEqual(check("wrong"), 0)
        # Trusted on first use: a refusing check still knows the certificate now.
        self.assertEqual(check("s3cret pass", cert=""), 0)

    def test_desk_streams_the_gateway_at_its_size(self):
        poll("the gateway's screen", lambda: sh(self.box, "test -e /tmp/tolvo-ready", check=False).returncode == 0)
        s = Stream(self.box, "tolvo-desk", read_frames, "-e", "TOLVO_NAME=Office PC")
        self.addCleanup(s.close)
        info = json.loads(s.next(lambda f: f[0] == b"I")[1])
        self.assertEqual((info["w"], info["h"], info["displays"][0]["name"]), (1024, 768, "Office PC"))
        s.send({"t": "start"})
        self.assertEqual(s.next(lambda f: f[0] == b"V")[1][0], 1)


if __name__ == "__main__":
    unittest.main()
