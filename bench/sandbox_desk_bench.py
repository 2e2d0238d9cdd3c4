#!/usr/bin/env python3
"""tolvo-desk in a box of the stand-in sandbox image: frames per second at 1280x800 and 30 fps
on a moving screen, against the same ffmpeg argv writing to the null device in the same box,
and the time from "start" to the first frame.

  bench/sandbox_desk_bench.py [build folder] [seconds per run] [rounds]

Uses the build tree's test engine and stand-in image (tests/docker), starting the engine when
it is not running and stopping it again afterwards.
"""
import base64
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import uuid

sys.dont_write_bytecode = True  # no byte code beside the sources, least of all in the image tree
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "internal", "sandbox"))
sys.path.insert(0, os.path.join(ROOT, "tests", "docker"))
import engine  # noqa: E402
import inbox  # noqa: E402

desk = inbox.load("tolvo-desk")

# A page that keeps the whole screen moving: a drifting gradient and a box crossing it.
PAGE = ("<body style='margin:0;overflow:hidden'><canvas id=c></canvas><script>"
        "const c=document.getElementById('c'),g=c.getContext('2d');c.width=innerWidth;c.height=innerHeight;"
        "function f(t){const s=g.createLinearGradient(0,0,c.width,c.height);"
        "s.addColorStop(0,'hsl('+(t/20%360)+',70%,40%)');s.addColorStop(1,'hsl('+((t/20+180)%360)+',70%,30%)');"
        "g.fillStyle=s;g.fillRect(0,0,c.width,c.height);g.fillStyle='#fff';"
        "g.fillRect((t/3)%c.width,c.height/3,200,200);g.font='48px sans-serif';g.fillText(t.toFixed(0),40,80);"
        "requestAnimationFrame(f)}requestAnimationFrame(f)</script>")
PAGE = "data:text/html;base64," + base64.b64encode(PAGE.encode()).decode()


def docker(*args, **kw):
    return subprocess.run(["docker", *args], capture_output=True, check=kw.pop("check", True), **kw)


def in_box(box, script, **kw):
    return docker("exec", "-i", box, "sh", "-c", script, input=b"", **kw)


def wait_for(what, fn, within):
    end = time.monotonic() + within
    while not fn():
        if time.monotonic() > end:
            sys.exit("%s: not within %d s" % (what, within))
        time.sleep(0.25)


def desk_run(box, seconds):
    """(frames per second, seconds from "start" to the first frame) of tolvo-desk."""
    p = subprocess.Popen(["docker", "exec", "-i", box, "tolvo-desk"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    times = []
    started = threading.Event()

    def read():
        while True:
            head = p.stdout.read(5)
            if len(head) < 5:
                return
            body = p.stdout.read(int.from_bytes(head[1:], "big"))
            if head[:1] == b"I":
                started.set()
            elif head[:1] == b"V":
                times.append(time.monotonic())

    t = threading.Thread(target=read, daemon=True)
    t.start()
    started.wait(30)
    sent = time.monotonic()
    p.stdin.write(json.dumps({"t": "start", "fps": 30, "kbps": 3000}).encode() + b"\n")
    p.stdin.flush()
    time.sleep(seconds)
    p.stdin.close()
    p.wait(timeout=30)
    t.join(5)
    if len(times) < 2:
        sys.exit("tolvo-desk sent %d frames" % len(times))
    return (len(times) - 1) / (times[-1] - times[0]), times[0] - sent


def reference_run(box, seconds):
    """Frames per second of the same encoder argv writing to the null device."""
    argv = desk.encoder_argv(":1", 30, 3000, 1280, 800)
    argv = argv[:-1] + ["-y", "-progress", "/tmp/bench-progress", "/dev/null"]
    in_box(box, "rm -f /tmp/bench-progress")
    script = "exec timeout -s INT %d %s" % (seconds + 1, " ".join("'%s'" % a for a in argv))
    in_box(box, script, check=False, timeout=seconds + 60)
    frames = [int(l.split("=")[1]) for l in in_box(box, "cat /tmp/bench-progress").stdout.decode().split("\n")
              if l.startswith("frame=")]
    times = [float(l.split("=")[1]) / 1e6 for l in in_box(box, "cat /tmp/bench-progress").stdout.decode().split("\n")
             if l.startswith("out_time_us=") and l.split("=")[1].strip().isdigit()]
    # The first second warms up; rate over the rest, by the progress reports' own clock.
    return (frames[-1] - frames[0]) / (times[-1] - times[0]) if len(frames) > 1 and times[-1] > times[0] else 0.0


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    run = os.path.join(build, "docker-run")
    os.environ["DOCKER_HOST"] = "unix://" + os.path.join(run, "docker.sock")
    os.environ["PATH"] = os.path.join(run, "bin") + ":" + os.environ["PATH"]
    ours = not engine.ping(os.path.join(run, "docker.sock"))
    if ours and engine.start(run) != 0:
        sys.exit("the test engine did not start")
    box = "tolvo-bench-" + uuid.uuid4().hex[:8]
    try:
        r = subprocess.run([sys.executable, "-B", os.path.join(ROOT, "tests/docker/sandbox_image.py"), run,
                            os.path.join(ROOT, "internal/sandbox/image")], stdout=subprocess.DEVNULL)
        if r.returncode != 0:
            sys.exit("no stand-in image")
        with open(os.path.join(run, "sandbox-image")) as f:
            image = f.read().strip()
        docker("run", "-d", "--name", box, "--cpus", "2", "--memory", "2g", "--shm-size", "512M",
               "--cap-drop", "NET_RAW", "-e", "TOLVO_CHROMIUM=--no-sandbox --test-type", image)
        probe = "python3 -c \"import urllib.request as u; u.urlopen('http://127.0.0.1:9222/json/version', timeout=1)\""
        wait_for("DevTools", lambda: in_box(box, probe, check=False).returncode == 0, 90)
        opened = ("import urllib.request as u, urllib.parse as p\n"
                  "u.urlopen(u.Request('http://127.0.0.1:9222/json/new?' + p.quote(%r, safe=''), method='PUT'), timeout=5)\n"
                  % PAGE)
        docker("exec", "-i", box, "python3", "-", input=opened.encode())
        time.sleep(3)
        ratios, firsts = [], []
        for i in range(rounds):
            fps, first = desk_run(box, seconds)
            ref = reference_run(box, seconds)
            ratios.append(fps / ref if ref else 0.0)
            firsts.append(first)
            print("round %d: tolvo-desk %.1f fps, first frame %.0f ms; ffmpeg to the null device %.1f fps; %.2fx"
                  % (i + 1, fps, first * 1000, ref, ratios[-1]))
        print("median: %.2fx the reference (goal 0.9x); first frame %.0f ms after \"start\" (goal 500 ms)"
              % (statistics.median(ratios), statistics.median(firsts) * 1000))
        print("load:", open("/proc/loadavg").read().strip())
    finally:
        docker("rm", "-f", box, check=False)
        if ours:
            engine.stop(run)


if __name__ == "__main__":
    main()
