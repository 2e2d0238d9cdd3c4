"""For Python tests on the build tree's private Docker engine: skips saying why the engine or
the stand-in sandbox image is not there (fails under CI=true), and runs its client."""
import os
import subprocess
import unittest


def run_dir():
    host = os.environ.get("DOCKER_HOST", "")
    return os.path.dirname(host[len("unix://"):]) if host.startswith("unix://") else ""


def first_line(name):
    try:
        with open(os.path.join(run_dir(), name)) as f:
            return f.readline().strip()
    except OSError:
        return ""


def image_unavailable():
    if not run_dir():
        return "DOCKER_HOST names no engine socket: the test needs the docker fixture"
    why = first_line("unavailable") or first_line("sandbox-image-unavailable")
    if why:
        return why
    if not first_line("sandbox-image"):
        return "the stand-in sandbox image was not made (the sandbox_image fixture)"
    return ""


def need_sandbox_image():
    """The stand-in image's reference; skips the test (or fails under CI) without it."""
    why = image_unavailable()
    if why:
        if os.environ.get("CI") == "true":
            raise AssertionError(why)
        raise unittest.SkipTest(why)
    os.environ["PATH"] = os.environ.get("TOLVO_TEST_DOCKER_BIN", "") + ":" + os.environ.get("PATH", "/usr/bin:/bin")
    return first_line("sandbox-image")


def docker(*args, input=None, timeout=120, check=True):
    r = subprocess.run(["docker", *args], input=input, capture_output=True, timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError("docker %s: %s" % (" ".join(args[:2]), r.stderr.decode(errors="replace").strip()))
    return r
