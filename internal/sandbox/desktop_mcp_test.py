"""tolvo-desktop-mcp's handling where it runs outside a box: the protocol, the refusals, the
browser child (a stand-in speaking the same protocol), commands and files."""
import base64
import io
import json
import os
import shutil
import sys
import tempfile
import textwrap
import time
import unittest

import inbox

mcp = inbox.load("tolvo-desktop-mcp")
TOOLS = os.path.join(inbox.IMAGE, "desktop-tools.json")
JPEG = b"\xff\xd8\xff\xe0fake-jpeg"

# The stand-in browser tool server: two tools; a call echoes what it got with its id, and
# the names browser_refuse, browser_die and browser_hang refuse, exit and never answer.
BROWSER = textwrap.dedent("""\
    #!%s
    import json, os, sys, time
    for line in sys.stdin:
        m = json.loads(line)
        if "id" not in m:
            continue
        r = {"jsonrpc": "2.0", "id": m["id"]}
        p = m.get("params") or {}
        if m["method"] == "initialize" and os.environ.get("REFUSE_INITIALIZE"):
            r["error"] = {"code": -32600, "message": "bad version"}
        elif m["method"] == "initialize":
            r["result"] = {"protocolVersion": p["protocolVersion"], "clientInfo": p["clientInfo"]}
        elif m["method"] == "tools/list":
            r["result"] = {"tools": [{"name": "browser_navigate"}, {"name": "browser_tabs"}]}
        elif p.get("name") == "browser_refuse":
            r["error"] = {"code": 1, "message": "no such tab"}
        elif p.get("name") == "browser_die":
            sys.exit(0)
        elif p.get("name") == "browser_hang":
            time.sleep(60)
        else:
            r["result"] = {"content": [{"type": "text", "text": json.dumps([m["id"], p])}], "extra": 1}
        print("not json")
        print(json.dumps({"jsonrpc": "2.0", "id": -1, "result": {}}))
        print(json.dumps(r), flush=True)
    """) % sys.executable


class FakeDesktop(mcp.Desktop):
    """The screen is 1280 by 800; xdotool and ffmpeg are recorded, never run."""

    def __init__(self, home):
        super().__init__({"HOME": home})
        self.calls = []
        self.fail = None
        self.slept = []

    def run(self, argv, limit, data=None):
        if argv[0] in ("xdotool", "ffmpeg"):
            self.calls.append(argv)
            if argv[1:] == ["getdisplaygeometry"]:
                return 0, b"1280 800\n", b""
            if argv[0] == "ffmpeg":
                return 0, JPEG, b""
            if self.fail:
                return 1, b"", self.fail
            return 0, b"", b""
        return super().run(argv, limit, data)

    def sleep(self, s):
        self.slept.append(s)


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="desktop-mcp-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.desktop = FakeDesktop(self.home)
        self.desktop.marker = os.path.join(self.tmp, "human-control")
        self.server = mcp.Server(self.desktop, TOOLS)
        self.addCleanup(self.server.browser.close)
        self.path = os.environ["PATH"]
        self.addCleanup(os.environ.__setitem__, "PATH", self.path)
        # The commands run in login shells, which in the box read the box user's profile: here
        # they must not read this machine's (whose tools may wait on locks of their own).
        self.addCleanup(os.environ.__setitem__, "HOME", os.environ.get("HOME", "/"))
        os.environ["HOME"] = self.home

    def with_browser(self):
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir, exist_ok=True)
        inbox.program(bindir, "playwright-mcp", BROWSER)
        os.environ["PATH"] = bindir + ":" + self.path

    def without_browser(self):
        os.environ["PATH"] = os.path.dirname(shutil.which("bash"))

    def call(self, name, **args):
        return self.server.answer({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                   "params": {"name": name, "arguments": args}})["result"]

    def text(self, name, **args):
        r = self.call(name, **args)
        return r["content"][0]["text"], r.get("isError", False)


class Protocol(Base):
    def test_serving(self):
        lines = [
            "not json",
            json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}),
            json.dumps({"jsonrpc": "2.0", "id": None, "method": "ping"}),
            json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05"}}),
            json.dumps({"jsonrpc": "2.0", "id": "b", "method": "initialize"}),
            json.dumps({"jsonrpc": "2.0", "id": 3, "method": "ping"}),
            json.dumps({"jsonrpc": "2.0", "id": 4, "method": "resources/list"}),
        ]
        out = io.BytesIO()
        self.server.serve(lines, out)
        replies = [json.loads(l) for l in out.getvalue().splitlines()]
        self.assertEqual(replies, [
            {"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": "2024-11-05",
                                                  "capabilities": {"tools": {"listChanged": False}},
                                                  "serverInfo": {"name": "tolvo-desktop", "version": "1"}}},
            {"jsonrpc": "2.0", "id": "b", "result": {"protocolVersion": "2025-06-18",
                                                    "capabilities": {"tools": {"listChanged": False}},
                                                    "serverInfo": {"name": "tolvo-desktop", "version": "1"}}},
            {"jsonrpc": "2.0", "id": 3, "result": {}},
            {"jsonrpc": "2.0", "id": 4, "error": {"code": -32601, "message": "Method not found"}},
        ])

    def test_tool_list_file(self):
        with open(TOOLS) as f:
            tools = json.load(f)
        self.assertEqual([t["name"] for t in tools], [
            "desktop_screenshot", "desktop_click", "desktop_move", "desktop_drag", "desktop_type", "desktop_key",
            "desktop_scroll", "desktop_windows", "desktop_focus", "desktop_open", "desktop_run",
            "desktop_read_file", "desktop_write_file", "desktop_list_files", "desktop_wait"])
        for t in tools:
            with self.subTest(t["name"]):
                schema = t["inputSchema"]
                self.assertEqual((schema["type"], schema["additionalProperties"]), ("object", False))
                self.assertTrue(set(schema["required"]) <= set(schema["properties"]))
                self.assertTrue(t["annotations"]["title"])
                # Every tool the list offers is one the server runs.
                self.assertTrue(hasattr(mcp.Desktop, "tool_" + t["name"][len("desktop_"):]))
        click = tools[1]["inputSchema"]["properties"]
        self.assertEqual((click["x"]["maximum"], click["y"]["maximum"]), (1279, 799))

    def test_tools_list_without_a_browser(self):
        self.without_browser()
        r = self.server.answer({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
        self.assertEqual(len(r["result"]["tools"]), 15)

    def test_browser_child(self):
        self.with_browser()
        names = [t["name"] for t in self.server.answer({"id": 1, "method": "tools/list"})["result"]["tools"]]
        self.assertEqual(names[15:], ["browser_navigate", "browser_tabs"])
        # Passed on, its answer exactly as it came; ids count on over the server's life.
        r = self.call("browser_navigate", url="https://example.com")
        self.assertEqual(r["extra"], 1)
        self.assertEqual(json.loads(r["content"][0]["text"]),
                         [3, {"name": "browser_navigate", "arguments": {"url": "https://example.com"}}])
        self.assertEqual(self.text("browser_refuse"), ("The browser: no such tab", True))
        self.assertEqual(self.text("browser_die"), ("The browser did not answer.", True))
        # The next call starts a new child (its initialize takes id 6).
        self.assertEqual(json.loads(self.text("browser_tabs")[0])[0], 7)

    def test_browser_that_hangs(self):
        self.with_browser()
        mcp.BROWSER_WAIT, saved = 1.5, mcp.BROWSER_WAIT
        self.addCleanup(setattr, mcp, "BROWSER_WAIT", saved)
        self.assertEqual(self.text("browser_hang"), ("The browser did not answer.", True))
        self.assertFalse(self.server.browser.running())

    def test_browser_that_refuses_its_initialize(self):
        self.with_browser()
        os.environ["REFUSE_INITIALIZE"] = "1"
        self.addCleanup(os.environ.pop, "REFUSE_INITIALIZE")
        r = self.server.answer({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
        self.assertEqual(len(r["result"]["tools"]), 15)
        self.assertFalse(self.server.browser.running())
        self.assertEqual(self.text("browser_tabs"), ("The browser: bad version", True))

    def test_browser_that_cannot_start(self):
        self.without_browser()
        text, error = self.text("browser_navigate", url="x")
        self.assertTrue(text.startswith("The browser failed: "), text)
        self.assertTrue(error)


class Control(Base):
    def test_person_in_control(self):
        self.with_browser()
        open(self.desktop.marker, "w").close()
        refused = mcp.CONTROL_TAKEN
        self.assertEqual(self.text("desktop_click", x=1, y=1), (refused, True))
        self.assertEqual(self.text("desktop_open", app="terminal"), (refused, True))
        self.assertEqual(self.call("desktop_screenshot")["content"][0]["mimeType"], "image/jpeg")
        self.assertFalse(self.text("desktop_windows")[1])
        self.assertEqual(self.text("browser_tabs", action="new"), (mcp.CONTROL_TAKEN_BROWSER, True))
        self.assertEqual(self.text("browser_navigate", url="x"), (mcp.CONTROL_TAKEN_BROWSER, True))
        for looking in ({"name": "browser_tabs", "arguments": {"action": "list"}},
                        {"name": "browser_tabs", "arguments": {}},
                        {"name": "browser_snapshot", "arguments": {}}):
            with self.subTest(looking):
                self.assertFalse(self.text(looking["name"], **looking["arguments"])[1])
        os.unlink(self.desktop.marker)
        self.assertFalse(self.text("desktop_click", x=1, y=1)[1])


class ScreenTools(Base):
    def test_actions(self):
        cases = [
            ("desktop_click", {"x": 10, "y": 20, "button": "right", "count": 9},
             ["mousemove", "10", "20", "click", "--repeat", "3", "--delay", "80", "3"], "Clicked right at 10,20."),
            ("desktop_click", {"x": 0, "y": 799}, ["mousemove", "0", "799", "click", "--repeat", "1", "--delay", "80", "1"],
             "Clicked left at 0,799."),
            ("desktop_move", {"x": 5, "y": 6}, ["mousemove", "5", "6"], "The pointer is at 5,6."),
            ("desktop_drag", {"from_x": 1, "from_y": 2, "to_x": 3, "to_y": 4},
             ["mousemove", "1", "2", "mousedown", "1", "sleep", "0.15", "mousemove", "3", "4", "sleep", "0.15",
              "mouseup", "1"], "Dragged from 1,2 to 3,4."),
            ("desktop_type", {"text": "héllo"}, ["type", "--delay", "8", "--", "héllo"], "Typed 5 characters."),
            ("desktop_key", {"keys": " ctrl+l  Return "}, ["key", "--clearmodifiers", "--delay", "60", "ctrl+l", "Return"],
             "Pressed ctrl+l then Return."),
            ("desktop_scroll", {"x": 7, "y": 8, "direction": "left", "amount": 0},
             ["mousemove", "7", "8", "click", "--repeat", "5", "--delay", "20", "6"], "Scrolled left by 5 at 7,8."),
            ("desktop_scroll", {"x": 7, "y": 8, "direction": "down", "amount": 99},
             ["mousemove", "7", "8", "click", "--repeat", "30", "--delay", "20", "5"], "Scrolled down by 30 at 7,8."),
        ]
        for name, args, argv, want in cases:
            with self.subTest(name=name, args=args):
                self.desktop.calls.clear()
                self.assertEqual(self.text(name, **args), (want, False))
                self.assertEqual(self.desktop.calls[-1], ["xdotool"] + argv)

    def test_refusals(self):
        cases = [
            ("desktop_click", {"x": 1280, "y": 5}, "That point is off the 1280x800 desktop."),
            ("desktop_drag", {"from_x": 1, "from_y": 2, "to_x": 3, "to_y": -1}, "That point is off the 1280x800 desktop."),
            ("desktop_key", {"keys": "  "}, "Name a key."),
            ("desktop_nothing", {}, "No tool is called desktop_nothing."),
            ("shell", {}, "No tool is called shell."),
        ]
        for name, args, want in cases:
            with self.subTest(name=name):
                self.assertEqual(self.text(name, **args), (want, True))
        text, error = self.text("desktop_click", x="left", y=1)
        self.assertTrue(error and text.startswith("The tool failed: "), text)
        self.desktop.fail = b"  " + b"x" * 400 + b"\n"
        self.assertEqual(self.text("desktop_move", x=1, y=1), ("x" * 300, True))
        self.desktop.fail = b"\n"
        self.assertEqual(self.text("desktop_move", x=1, y=1), ("xdotool failed", True))

    def test_screenshots(self):
        r = self.call("desktop_click", x=1, y=1, screenshot=True)
        self.assertEqual([c["type"] for c in r["content"]], ["text", "image"])
        self.assertEqual(base64.b64decode(r["content"][1]["data"]), JPEG)
        self.assertEqual(self.desktop.slept, [0.6])
        shot = self.desktop.calls[-1]
        self.assertEqual(shot[shot.index("-video_size") + 1], "1280x800")
        self.assertEqual(shot[shot.index("-i") + 1], ":1")
        self.call("desktop_wait", seconds=99)
        self.call("desktop_wait", seconds=0)
        self.assertEqual(self.desktop.slept[1:], [30, 2])


class Commands(Base):
    def test_run(self):
        cases = [
            ({"command": "exit 3"}, "exit 3\n", False),
            ({"command": "echo out; echo err >&2; exit 1"}, "exit 1\nout\n\nerr", False),
            ({"command": "pwd"}, "exit 0\n" + self.home, False),
            ({"command": "pwd", "cwd": "~/sub"}, "exit 0\n" + os.path.join(self.home, "sub"), False),
            ({"command": "sleep 5", "timeout_seconds": 1}, "The command ran past 1 seconds and was stopped.", True),
        ]
        os.mkdir(os.path.join(self.home, "sub"))
        for args, want, error in cases:
            with self.subTest(args):
                self.assertEqual(self.text("desktop_run", **args), (want, error))
        long = self.text("desktop_run", command="python3 -c 'print(\"a\" * 10000 + \"b\" * 20000)'")[0]
        self.assertEqual(long, "exit 0\n" + "a" * 8000 + "\n…\n" + "b" * 12000)

    def test_run_in_the_background(self):
        text, error = self.text("desktop_run", command="echo started; echo oops >&2", background=True)
        self.assertFalse(error)
        log = text.split("Its output goes to ")[1].split(";")[0]
        self.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
        self.assertRegex(text, r"^Started in the background as process (\d+)\. Its output goes to /tmp/tolvo-run-\d+\.log; "
                               r"desktop_read_file or tail reads it, and kill \1 stops it\.$")
        for _ in range(200):
            with open(log) as f:
                if f.read() == "started\noops\n":
                    break
            time.sleep(0.05)
        with open(log) as f:
            self.assertEqual(f.read(), "started\noops\n")


class Files(Base):
    def write(self, name, data):
        p = os.path.join(self.home, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def test_read(self):
        self.write("three.txt", b"one\ntwo\nthree\n")
        self.write("empty.txt", b"")
        self.write("nul-late.txt", b"a" * 9000 + b"\0")
        p = self.write("nul-early.bin", b"ab\0cd")
        self.write("big.txt", (b"x" * 99 + b"\n") * 3072)  # 300 KiB
        cases = [
            ({"path": "three.txt"}, "     1  one\n     2  two\n     3  three", False),
            ({"path": "~/three.txt", "offset": 2, "limit": 1}, "     2  two\n… more follows; read on with offset 3.", False),
            ({"path": "three.txt", "offset": 9}, "(empty)", False),
            ({"path": "empty.txt"}, "(empty)", False),
            ({"path": "nul-early.bin"}, p + " is not text. desktop_run can look into it (file, xxd, and the like).", True),
            ({"path": " ~ "}, self.home + " is a folder; desktop_list_files lists it.", True),
        ]
        for args, want, error in cases:
            with self.subTest(args):
                self.assertEqual(self.text("desktop_read_file", **args), (want, error))
        self.assertFalse(self.text("desktop_read_file", path="nul-late.txt")[1])
        big = self.text("desktop_read_file", path="big.txt", limit=5000)[0]
        self.assertTrue(big.endswith("\n… more follows; read on with offset 2049."), big[-80:])
        self.assertEqual(big.count("\n"), 2048)  # 200 KiB of 100-byte lines, then the hint

    def test_images(self):
        self.write("pic.png", b"\x89PNG-ish")
        self.write("huge.jpg", b"\0" * (5 * 1024 * 1024 + 1))
        self.write("shape.svg", b"<svg/>")
        r = self.call("desktop_read_file", path="pic.png")["content"][0]
        self.assertEqual((r["type"], r["mimeType"], base64.b64decode(r["data"])), ("image", "image/png", b"\x89PNG-ish"))
        self.assertEqual(self.text("desktop_read_file", path="huge.jpg"), ("The image is over 5 MB.", True))
        self.assertEqual(self.text("desktop_read_file", path="shape.svg")[0], "     1  <svg/>")

    def test_write(self):
        p = os.path.join(self.home, "a/b/notes.txt")
        self.assertEqual(self.text("desktop_write_file", path="a/b/notes.txt", content="héllo"),
                         ("Wrote 5 characters into %s." % p, False))
        self.assertEqual(self.text("desktop_write_file", path="~/a/b/notes.txt", content="!\n", append=True),
                         ("Added 2 characters to %s." % p, False))
        with open(p, encoding="utf-8") as f:
            self.assertEqual(f.read(), "héllo!\n")

    def test_list(self):
        self.write("b.txt", b"12345")
        self.write("a/inner.txt", b"")
        self.write("a/deep/leaf.txt", b"x")
        self.write(".hidden/x", b"")
        self.write(".dot", b"")
        h = self.home
        cases = [
            ({}, h + "\na/\nb.txt  5 bytes"),
            ({"path": "~", "depth": 2}, h + "\na/\nb.txt  5 bytes\n  deep/\n  inner.txt  0 bytes"),
            ({"depth": 9}, h + "\na/\nb.txt  5 bytes\n  deep/\n  inner.txt  0 bytes\n    leaf.txt  1 bytes"),
            ({"hidden": True}, h + "\n.hidden/\na/\n.dot  0 bytes\nb.txt  5 bytes"),
            ({"path": "a/deep/.."}, h + "/a/deep/..\ndeep/\ninner.txt  0 bytes"),
        ]
        for args, want in cases:
            with self.subTest(args):
                self.assertEqual(self.text("desktop_list_files", **args), (want, False))
        os.mkdir(os.path.join(self.home, "none"))
        self.assertEqual(self.text("desktop_list_files", path="none")[0], h + "/none\n(empty)")

    def test_list_stops_past_2000_lines(self):
        folder = os.path.join(self.home, "many")
        os.mkdir(folder)
        for i in range(2100):
            open(os.path.join(folder, "f%04d" % i), "w").close()
        lines = self.text("desktop_list_files", path="many")[0].split("\n")
        self.assertEqual(lines[-1], "… more than 2000 entries; narrow the path or the depth.")
        self.assertEqual(len(lines), 1 + 2100 + 1)


if __name__ == "__main__":
    unittest.main()
