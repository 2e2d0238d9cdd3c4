#!/bin/sh
# Capture and encode of a 1920×1080 Xvfb display that screen_paint repaints 60 times a second:
# `tolvo-screen stream` (fps 60, maxw 1920) against ffmpeg's x11grab with libx264 (ultrafast,
# zerolatency) on the same display, one after the other in the same run. Prints frames a second
# and CPU milliseconds per frame of each, and the ratio.
#   bench/screen.sh [build folder] [seconds]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-10}
exec python3 - "$build" "$secs" <<'PY'
import os, struct, subprocess, sys, time, select
build, secs = sys.argv[1], float(sys.argv[2])
r, w = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"],
                        pass_fds=[w], stderr=subprocess.DEVNULL)
os.close(w)
disp = ":" + os.read(r, 16).decode().strip()
env = dict(os.environ, DISPLAY=disp)
paint = subprocess.Popen([build + "/bench/screen_paint", disp], env=env)
time.sleep(0.5)

def cpu(ru):
    return ru.ru_utime + ru.ru_stime

def helper():
    p = subprocess.Popen([build + "/cmd/tolvo/tolvo-screen", "stream"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(b'{"t":"start","fps":60,"maxw":1920,"kbps":8000}\n'); p.stdin.flush()
    buf, frames, t0, end = b"", 0, None, None
    while True:
        if t0 is not None and time.time() - t0 >= secs and end is None:
            end = time.time(); counted = frames; p.stdin.close()
        ready, _, _ = select.select([p.stdout], [], [], 0.2)
        if not ready:
            continue
        d = os.read(p.stdout.fileno(), 1 << 20)
        if not d:
            break
        buf += d
        while len(buf) >= 5:
            n = struct.unpack(">I", buf[1:5])[0]
            if len(buf) < 5 + n:
                break
            if buf[0:1] == b"V":
                if t0 is None:
                    t0 = time.time()
                elif end is None:
                    frames += 1
            buf = buf[5 + n:]
    _, _, ru = os.wait4(p.pid, 0)
    return counted / (end - t0), cpu(ru) * 1000 / max(counted, 1)

def ffmpeg():
    p = subprocess.Popen(["ffmpeg", "-nostats", "-loglevel", "error", "-progress", "pipe:1", "-f", "x11grab", "-framerate", "60",
                          "-video_size", "1920x1080", "-i", disp, "-t", str(secs + 1), "-c:v", "libx264", "-preset", "ultrafast",
                          "-tune", "zerolatency", "-b:v", "8000k", "-f", "null", "-"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    t0 = f0 = None; last = (0, 0)
    for line in p.stdout:
        if line.startswith(b"frame="):
            f = int(line.split(b"=")[1]); now = time.time()
            if t0 is None and f > 0:
                t0, f0 = now, f
            last = (f, now)
    _, _, ru = os.wait4(p.pid, 0)
    frames = last[0] - f0
    return frames / (last[1] - t0), cpu(ru) * 1000 / max(last[0], 1)

try:
    hf, hc = helper()
    ff, fc = ffmpeg()
    print(f"tolvo-screen stream: {hf:.1f} frames/s, {hc:.2f} ms CPU a frame")
    print(f"ffmpeg x11grab+x264: {ff:.1f} frames/s, {fc:.2f} ms CPU a frame")
    print(f"ratio of frame rates: {hf / ff:.2f} (goal at least 0.9)")
finally:
    paint.kill(); paint.wait()
    xvfb.terminate(); xvfb.wait()
PY
