#!/usr/bin/env python3
"""The build tree's private Docker engine for tests.

  engine.py start RUN   start one dockerd with its socket at RUN/docker.sock
  engine.py stop RUN    stop it and remove its run-time folder

RUN also gets bin/docker (Debian's client, whatever `docker` comes first on PATH) and, when
the engine cannot run here, a file "unavailable" saying why: the tests that need the engine
read it and skip, or fail under CI=true.
"""
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

DOCKERD = "/usr/sbin/dockerd"
CLIENT = "/usr/bin/docker"
READY_WITHIN = 20.0


def in_ci():
    return os.environ.get("CI") == "true"


def exec_root(run):
    # containerd's sockets live under the exec root: a short path keeps them within the
    # length a Unix socket address may have, wherever the build tree is.
    tag = hashlib.sha256(os.path.realpath(run).encode()).hexdigest()[:10]
    return "/tmp/tolvo-dx-" + tag


def ping(sock_path):
    """True when the engine on the socket answers its ping."""
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            s.connect(sock_path)
            s.sendall(b"GET /_ping HTTP/1.0\r\nHost: docker\r\n\r\n")
            reply = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
            return reply.startswith(b"HTTP/1.") and reply.split(b"\r\n\r\n", 1)[-1].strip() == b"OK"
    except OSError:
        return False


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie child of ours counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or "0")
    except (OSError, ValueError):
        return 0


def unmount_under(*roots):
    """Lazily unmounts what an engine that did not end cleanly left mounted under the roots."""
    roots = [os.path.realpath(r) + "/" for r in roots]
    try:
        with open("/proc/self/mountinfo") as f:
            points = [line.split()[4] for line in f]
    except OSError:
        return
    for p in sorted(points, key=len, reverse=True):
        if any((p + "/").startswith(r) for r in roots):
            subprocess.run(["umount", "-l", p], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(run):
    pidfile = os.path.join(run, "dockerd.pid")
    pid = read_pid(pidfile)
    if pid > 0 and alive(pid):
        os.kill(pid, signal.SIGTERM)
        # dockerd stops its containers first, up to its own shutdown limit.
        end = time.monotonic() + 30
        while alive(pid) and time.monotonic() < end:
            time.sleep(0.1)
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
            while alive(pid):
                time.sleep(0.1)
    ex = exec_root(run)
    unmount_under(ex, os.path.join(run, "data"))
    shutil.rmtree(ex, ignore_errors=True)
    forget(run, "dockerd.pid", "docker.sock")


def unavailable(run, why, note="unavailable"):
    """Leaves why in RUN/note for the tests, and the entry's exit status."""
    with open(os.path.join(run, note), "w") as f:
        f.write(why + "\n")
    print(why, file=sys.stderr)
    # Under CI a missing engine is a failure; elsewhere the tests skip saying why.
    return 1 if in_ci() else 77


def forget(run, *names):
    for name in names:
        try:
            os.unlink(os.path.join(run, name))
        except FileNotFoundError:
            pass


def start_one(run, driver):
    """Starts dockerd with the storage driver; returns (process, log path)."""
    ex = exec_root(run)
    os.makedirs(ex, mode=0o700, exist_ok=True)
    log_path = os.path.join(run, "dockerd.log")
    log = open(log_path, "ab")
    argv = [DOCKERD,
            "--data-root", os.path.join(run, "data"),
            "--exec-root", ex,
            "--pidfile", os.path.join(run, "dockerd.pid"),
            "-H", "unix://" + os.path.join(run, "docker.sock"),
            "--iptables=false", "--bridge=none",
            "--storage-driver", driver]
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                         start_new_session=True)
    log.close()
    return p


def remove_containers(sock):
    """Each run of the tests starts with no containers: those of an earlier run are gone."""
    env = dict(os.environ, DOCKER_HOST="unix://" + sock)
    ids = subprocess.run([CLIENT, "ps", "-aq"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                         text=True).stdout.split()
    if ids:
        subprocess.run([CLIENT, "rm", "-f", *ids], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def start(run):
    os.makedirs(run, exist_ok=True)
    forget(run, "unavailable")
    # A bin folder for PATH whose `docker` is the engine's own client version.
    bindir = os.path.join(run, "bin")
    os.makedirs(bindir, exist_ok=True)
    link = os.path.join(bindir, "docker")
    if os.path.islink(link) or os.path.exists(link):
        os.unlink(link)
    os.symlink(CLIENT, link)

    if os.geteuid() != 0:
        return unavailable(run, "the tests' Docker engine needs root")
    for program in (DOCKERD, CLIENT):
        if not os.access(program, os.X_OK):
            return unavailable(run, f"{program} is missing (Debian's docker.io)")
    # What an earlier run left behind, engine included.
    stop(run)

    sock = os.path.join(run, "docker.sock")
    why = ""
    for driver in ("overlay2", "vfs"):
        p = start_one(run, driver)
        end = time.monotonic() + READY_WITHIN
        while time.monotonic() < end and p.poll() is None and not ping(sock):
            time.sleep(0.05)
        if p.poll() is None and ping(sock):
            remove_containers(sock)
            print(f"dockerd {p.pid} ready on {sock} ({driver})")
            return 0
        why = (f"dockerd ({driver}) ended with status {p.returncode}" if p.poll() is not None
               else f"dockerd ({driver}) did not answer within {READY_WITHIN:.0f} s")
        stop(run)
        if p.poll() is None:
            p.kill()
        p.wait()
    return unavailable(run, why + "; see " + os.path.join(run, "dockerd.log"))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        print("usage: engine.py start|stop RUN", file=sys.stderr)
        return 2
    run = os.path.abspath(sys.argv[2])
    if sys.argv[1] == "start":
        return start(run)
    if os.geteuid() == 0:
        stop(run)
    return 0


if __name__ == "__main__":
    sys.exit(main())
