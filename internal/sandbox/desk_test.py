"""tolvo-desk's rules, with the screen's tools, XTest and the encoder replaced."""
import io
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

import inbox

desk = inbox.load("tolvo-desk")

SLEEPER = [sys.executable, "-c", "import time; time.sleep(60)"]


class FakeX:
    def __init__(self, events):
        self.events = events

    def motion(self, x, y):
        self.events.append(("move", x, y))

    def button(self, b, down):
        self.events.append(("down" if down else "up", b))


class Out(io.BytesIO):
    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()


class FakeDesk(desk.Desk):
    """A desk whose X screen is a size in memory, changed by the xrandr --output call."""

    def __init__(self, env=None, geometry=(1280, 800), xtest=True, encoder=None):
        self.buf = Out()
        super().__init__(self.buf, env or {})
        self.geometry = geometry
        self.xtest = xtest
        self.encoder = encoder or SLEEPER
        self.tools, self.injected, self.spawned, self.events = [], [], [], []

    def run_tool(self, argv, limit=desk.TOOL_LIMIT):
        self.tools.append(argv)
        if argv == ["xdotool", "getdisplaygeometry"]:
            return "%d %d\n" % self.geometry
        if argv == ["xrandr", "--query"]:
            return "Screen 0: minimum 32 x 32, current 1280 x 800\nVNC-0 connected 1280x800+0+0 0mm x 0mm\n"
        if argv[:2] == ["xrandr", "--output"]:
            w, h = argv[4].split("x")
            self.geometry = (int(w), int(h))
        return ""

    def inject(self, argv):
        self.injected.append(argv)

    def spawn_encoder(self, argv):
        self.spawned.append(argv)
        return super().spawn_encoder(self.encoder)

    def connect_input(self):
        if not self.xtest:
            raise RuntimeError("no XTEST")
        return FakeX(self.events)

    def later(self, fn):
        pass

    def frames(self):
        return inbox.frames(self.buf.getvalue())

    def infos(self):
        return [json.loads(p) for k, p in self.frames() if k == b"I"]

    def problems(self):
        return [json.loads(p) for k, p in self.frames() if k == b"E"]

    def lines(self, *cmds):
        for c in cmds:
            self.handle(c if isinstance(c, str) else json.dumps(c))

    def modes(self):
        return [a[4] for a in self.tools if a[:2] == ["xrandr", "--output"]]


class Rules(unittest.TestCase):
    def test_keys_and_modifiers(self):
        cases = [
            ("C", ["cmd", "shift"], "ctrl+shift+c"),
            ("return", [], "Return"), ("Enter", [], "KP_Enter"), ("delete", [], "BackSpace"),
            ("forwarddelete", [], "Delete"), ("pageup", [], "Prior"), ("pagedown", [], "Next"),
            ("`", [], "grave"), ("\\", [], "backslash"), ("'", [], "apostrophe"), ("/", [], "slash"),
            ("F12", [], "F12"), ("7", ["option"], "alt+7"),
            ("a", ["cmd", "ctrl", "fn"], "ctrl+a"),  # both become ctrl once; fn is dropped
            ("capslock", [], None), ("f13", [], None), ("é", [], None), ("", ["ctrl"], None),
        ]
        for k, mods, want in cases:
            with self.subTest(k=k, mods=mods):
                self.assertEqual(desk.key_combo(k, mods), want)

    def test_screen_bounds(self):
        for (w, h), want in [((1171, 5000), (1170, 2560)), ((100, 0), (480, 480)), ((2561, 481), (2560, 480)),
                             ((1280, 800), (1280, 800))]:
            with self.subTest(w=w, h=h):
                self.assertEqual(desk.bounded_size(w, h), want)

    def test_encoder_argv(self):
        self.assertEqual(desk.encoder_argv(":1", 30, 3000, 1280, 800), [
            "ffmpeg", "-nostdin", "-loglevel", "error", "-fflags", "nobuffer", "-probesize", "32",
            "-f", "x11grab", "-draw_mouse", "1", "-framerate", "30", "-video_size", "1280x800", "-i", ":1",
            "-vf", "mpdecimate=max=15", "-fps_mode", "vfr", "-c:v", "libx264", "-preset", "ultrafast",
            "-tune", "zerolatency", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
            "-x264-params", "aud=1:repeat-headers=1:keyint=infinite:scenecut=0:qpmin=20",
            "-b:v", "3000k", "-maxrate", "3000k", "-bufsize", "1500k", "-flush_packets", "1",
            "-f", "h264", "pipe:1"])
        slow = desk.encoder_argv(":2", 3, 201, 480, 480)
        self.assertIn("mpdecimate=max=2", slow)  # never fewer than 2 in a row
        self.assertEqual(slow[slow.index("-bufsize") + 1], "100k")

    def test_access_units(self):
        idr = b"\x00\x00\x00\x01\x09\xf0" + b"\x00\x00\x00\x01\x67\x42" + b"\x00\x00\x01\x65\x88\x80"
        p = b"\x00\x00\x00\x01\x09\x30" + b"\x00\x00\x01\x41\x9a"
        three = b"\x00\x00\x01\x09\x10\x00\x00\x01\x41"  # a 3-byte start code before the delimiter
        units, rest = desk.split_units(idr + p + three + b"\x00\x00\x00\x01\x09")
        self.assertEqual(units, [idr, p, three])
        self.assertEqual(rest, b"\x00\x00\x00\x01\x09")
        # The delimiter at the buffer's start is not a boundary.
        self.assertEqual(desk.split_units(p[:5]), ([], p[:5]))
        self.assertTrue(desk.has_idr(idr))
        self.assertFalse(desk.has_idr(p))
        self.assertFalse(desk.has_idr(b"\x00\x00\x01"))

    def test_scroll_notches(self):
        s = desk.Scroll()
        self.assertEqual(s.add(0, 30), [])
        self.assertEqual(s.add(0, 30), [5])
        self.assertEqual(s.ry, 20)
        self.assertEqual(s.add(0, -100), [4, 4])
        self.assertEqual(s.ry, 0)
        self.assertEqual(s.add(45, 0), [7])
        self.assertEqual(s.add(-90, 0), [6, 6])
        self.assertEqual(s.rx, -5)


class Commands(unittest.TestCase):
    def setUp(self):
        self.d = FakeDesk()
        self.d.start()
        self.addCleanup(self.d.stop_encoder)

    def test_info_frame(self):
        d = FakeDesk(env={"TOLVO_NAME": "Studio Mac", "TOLVO_W": "1440", "TOLVO_H": "900"}, geometry=(1440, 900))
        d.start()
        self.assertEqual(d.infos(), [{"w": 1440, "h": 900, "display": "1", "screen": True, "input": True,
                                      "displays": [{"id": "1", "name": "Studio Mac", "w": 1440, "h": 900}]}])
        self.assertEqual(d.modes(), [])  # at its own size already
        self.assertEqual(self.d.infos()[0]["displays"][0]["name"], "Sandbox")

    def test_resize(self):
        self.d.lines({"t": "resize", "w": 1171, "h": 5000})
        self.assertIn(["xrandr", "--newmode", "1170x2560", "60", "1170", "1170", "1170", "1170",
                       "2560", "2560", "2560", "2560"], self.d.tools)
        self.assertIn(["xrandr", "--addmode", "VNC-0", "1170x2560"], self.d.tools)
        self.assertIn(["xrandr", "--output", "VNC-0", "--mode", "1170x2560", "--fb", "1170x2560"], self.d.tools)
        self.d.lines({"t": "resize", "w": 1170, "h": 2561})  # the same size after the bounds
        self.d.lines({"t": "resize", "w": 0, "h": 0})
        self.assertEqual([(i["w"], i["h"]) for i in self.d.infos()], [(1280, 800), (1170, 2560), (1280, 800)])

    def test_resize_while_streaming_restarts_at_the_new_size(self):
        self.d.lines({"t": "start"}, {"t": "resize", "w": 1000, "h": 700})
        self.assertEqual(len(self.d.spawned), 2)
        self.assertIn("1000x700", self.d.spawned[1])

    def test_start_and_bounds(self):
        self.d.lines({"t": "start", "fps": 0, "kbps": 0, "maxw": 99})
        self.assertIn("30", self.d.spawned[0])
        self.assertIn("3000k", self.d.spawned[0])
        self.d.lines({"t": "start", "fps": 100, "kbps": 50})
        self.assertEqual(self.d.spawned[1][self.d.spawned[1].index("-framerate") + 1], "60")
        self.assertIn("200k", self.d.spawned[1])

    def test_idr(self):
        self.d.lines({"t": "idr"})  # before any start
        self.assertEqual(self.d.spawned, [])
        self.d.lines({"t": "start"}, {"t": "idr"})  # just started: its key frame is on its way
        self.assertEqual(len(self.d.spawned), 1)
        self.d.started_at -= desk.FRESH
        self.d.lines({"t": "idr"})
        self.assertEqual(len(self.d.spawned), 2)

    def test_rate(self):
        self.d.lines({"t": "rate", "kbps": 900})  # not streaming
        self.assertEqual(self.d.spawned, [])
        self.d.lines({"t": "start", "kbps": 3000}, {"t": "rate", "kbps": 3000}, {"t": "rate"})
        self.assertEqual(len(self.d.spawned), 1)
        self.d.lines({"t": "rate", "kbps": 100})
        self.assertEqual(len(self.d.spawned), 2)
        self.assertIn("200k", self.d.spawned[1])

    def test_pointer_and_keys(self):
        self.d.lines({"t": "move", "x": 1, "y": 0.5}, {"t": "move", "x": -3, "y": 7},
                     {"t": "click", "b": "right", "n": 2}, {"t": "down"}, {"t": "up", "b": "middle"},
                     {"t": "click", "b": "fourth"},
                     {"t": "scroll", "dy": 30}, {"t": "scroll", "dy": 30},
                     {"t": "press", "k": "C", "mods": ["cmd", "shift"]}, {"t": "press", "k": "capslock"},
                     {"t": "text", "s": "x" * 2500}, {"t": "text", "s": ""})
        self.assertEqual(self.d.events, [("move", 1279, 399), ("move", 0, 799), ("down", 3), ("up", 3),
                                         ("down", 1), ("up", 2), ("down", 5), ("up", 5)])
        self.assertEqual(self.d.injected, [["xdotool", "key", "--clearmodifiers", "ctrl+shift+c"],
                                           ["xdotool", "type", "--delay", "0", "--", "x" * 2000]])
        self.assertEqual(self.d.problems(), [])

    def test_ignored_lines_and_bad_fields(self):
        self.d.lines("not json", "[1, 2]", "", {"t": "first"}, {"no": "t"})
        self.assertEqual(self.d.problems(), [])
        self.d.lines({"t": "move", "x": "left"}, {"t": "move", "x": 0, "y": 0})
        self.assertEqual(self.d.problems(), [{"error": "input", "message": "That input did not reach the sandbox."}])
        self.assertEqual(self.d.events, [("move", 0, 0)])  # it goes on

    def test_stale_units_are_dropped(self):
        self.d.lines({"t": "start"})
        self.d.send_unit(b"\x00\x00\x01\x65", self.d.gen - 1)
        self.d.send_unit(b"", self.d.gen)
        self.assertEqual([k for k, _ in self.d.frames()], [b"I"])


class Clipboard(unittest.TestCase):
    """The clipboard through stand-in tools that keep it in a file."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="desk-clip-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.board = os.path.join(self.tmp, "board")
        self.d = FakeDesk()
        self.d.clip_tool = lambda read: (["cat", self.board] if read else ["sh", "-c", "cat > " + self.board])
        self.d.start()
        self.addCleanup(self.d.clip_sync, False)

    def clips(self):
        return [p for k, p in self.d.frames() if k == b"C"]

    def test_set_watch_and_no_echo(self):
        kept = "a" + "é" * 24575  # 48 KiB less the half letter at the cut
        self.d.lines({"t": "clip", "s": "a" + "é" * 30000})
        poll = lambda: os.path.exists(self.board) and os.path.getsize(self.board) == desk.CLIP_MAX - 1
        end = time.monotonic() + 20
        while not poll() and time.monotonic() < end:
            time.sleep(0.01)
        with open(self.board, "rb") as f:
            self.assertEqual(f.read(), kept.encode())
        self.d.lines({"t": "clipsync", "on": True})
        with open(self.board, "w") as f:
            f.write(kept)  # what "clip" set: no echo
        time.sleep(2.5)
        self.assertEqual(self.clips(), [])
        with open(self.board, "w") as f:
            f.write("from the box")
        end = time.monotonic() + 20
        while not self.clips() and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(self.clips(), [b"from the box"])

    def test_tool_that_cannot_start(self):
        self.d.clip_tool = lambda read: [os.path.join(self.tmp, "missing")]
        self.d.lines({"t": "clip", "s": "x"})
        self.assertEqual(self.d.problems(), [{"error": "clipboard", "message": "The sandbox's clipboard could not be set."}])


class WithoutInput(unittest.TestCase):
    def test_only_the_stream_works(self):
        d = FakeDesk(xtest=False)
        d.start()
        self.addCleanup(d.stop_encoder)
        d.lines({"t": "move", "x": 0.5, "y": 0.5}, {"t": "text", "s": "hi"}, {"t": "clip", "s": "x"},
                {"t": "clipsync", "on": True}, {"t": "press", "k": "a"},
                {"t": "start"}, {"t": "resize", "w": 1000, "h": 700})
        self.assertEqual((d.events, d.injected), ([], []))
        self.assertEqual(d.problems(), [{"error": "input", "message": "This sandbox cannot take input."}])
        self.assertEqual([i["input"] for i in d.infos()], [False, False])
        self.assertEqual(d.infos()[-1]["w"], 1000)
        self.assertEqual(len(d.spawned), 2)
        self.assertIsNone(d.clip_thread)


class Lifecycle(unittest.TestCase):
    def test_own_size_at_start_and_at_the_end(self):
        d = FakeDesk(geometry=(1000, 700))  # a streamer before left a person's size
        d.serve([json.dumps({"t": "resize", "w": 600, "h": 500})])
        self.assertEqual(d.modes(), ["1280x800", "600x500", "1280x800"])
        self.assertEqual(d.geometry, (1280, 800))

    def test_video_frames_and_encoder_failure(self):
        units = [b"\x00\x00\x00\x01\x09\xf0\x00\x00\x00\x01\x65\x88", b"\x00\x00\x00\x01\x09\x30\x00\x00\x01\x41\x9a"]
        script = "import sys,time; sys.stdout.buffer.write(%r); sys.stdout.flush(); time.sleep(0.2); sys.exit(%d)"
        for code in (0, 1):
            with self.subTest(code=code):
                d = FakeDesk(encoder=[sys.executable, "-c", script % (b"".join(units), code)])
                d.start()
                before = time.monotonic_ns() // 1000
                d.lines({"t": "start"})
                end = time.monotonic() + 20
                while len(d.frames()) < 3 + code and time.monotonic() < end:
                    time.sleep(0.01)
                d.stop_encoder()
                video = [p for k, p in d.frames() if k == b"V"]
                self.assertEqual([v[0] for v in video], [1, 0])
                self.assertEqual([v[9:] for v in video], units)
                self.assertGreaterEqual(int.from_bytes(video[0][1:9], "big"), before)
                want = [{"error": "encoder", "message": "The sandbox screen stopped streaming."}] if code else []
                self.assertEqual(d.problems(), want)

    def test_a_killed_encoder_is_no_problem(self):
        d = FakeDesk()
        d.start()
        d.lines({"t": "start"}, {"t": "start"})
        d.stop_encoder()
        time.sleep(0.5)  # the readers of both runs have seen their ends by now
        self.assertEqual(d.problems(), [])


if __name__ == "__main__":
    unittest.main()
