#!/usr/bin/env python3
"""The stand-in sandbox image on the tests' private Docker engine.

  sandbox_image.py RUN TREE    make the image from the image tree TREE (internal/sandbox/image)
  sandbox_image.py rootfs      only make (or find) the cached root file system

The real recipes need a registry, release hosts and Google's package repository; the
stand-in is a Debian root file system made with debootstrap (the base's desktop, screen, input
and clipboard packages, FreeRDP, Chromium for Chrome, Debian's Node.js with the browser tool
server from the host's npm), the layer's files added at their places, imported with the
layer's USER, WORKDIR, ENV and ENTRYPOINT and tagged with the layer reference of the tree, so
a bridge built from the same tree finds its image present.

The root file system takes minutes and over a gigabyte: it is cached outside the clone, in
~/.cache/tolvo/sandbox-rootfs/, under a hash of what goes into it; the tree's files are added
at each import, so editing them costs no new root file system.
"""
import fcntl
import hashlib
import io
import os
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

sys.dont_write_bytecode = True
import engine  # noqa: E402

MIRROR = "http://deb.debian.org/debian"
SUITE = "trixie"
PACKAGES = [
    # desktop and screen
    "tigervnc-standalone-server", "xauth", "dbus-x11", "x11-xserver-utils", "xfwm4",
    "xfce4-panel", "xfdesktop4", "xfce4-terminal", "xfconf", "thunar", "mousepad",
    "xfce4-whiskermenu-plugin", "xfce4-notifyd", "arc-theme", "elementary-xfce-icon-theme",
    "adwaita-icon-theme",
    # screen, input and clipboard tools
    "ffmpeg", "xdotool", "wmctrl", "xclip", "xsel", "python3", "python3-xlib", "libnotify-bin",
    # the remote desktop gateway, and a peer for it in the same box
    "freerdp3-x11", "freerdp3-shadow-x11",
    # system, browser, the browser tool server's runtime
    "tini", "sudo", "procps", "chromium", "nodejs",
]
BROWSER_TOOLS = "@playwright/mcp@0.0.83"
# The base recipe's path filters: the same trimmed icon theme.
DPKG_FILTERS = """path-exclude /usr/share/icons/elementary-xfce*/*/128/*
path-exclude /usr/share/icons/elementary-xfce*/*/128@2x/*
path-exclude /usr/share/doc/*
path-exclude /usr/share/man/*
path-exclude /usr/share/locale/*
"""
# Raised when the steps below change in a way that changes the root file system.
RECIPE = "3"
CACHE = os.path.join(os.path.expanduser("~"), ".cache", "tolvo", "sandbox-rootfs")


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, flush=True)


def run(argv, **kw):
    log("+", shlex.join(argv))
    subprocess.run(argv, check=True, stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)


# --- the layer reference, computed here on its own as a check of the bridge's --------------

def image_files(tree):
    names = []
    for root, dirs, files in os.walk(tree):
        for f in files:
            names.append(os.path.relpath(os.path.join(root, f), tree).replace(os.sep, "/"))
    return sorted(names, key=lambda n: n.encode())


def files_hash(tree, seed, names):
    h = hashlib.sha256()
    if seed:
        h.update(seed.encode() + b"\0")
    for n in names:
        h.update(n.encode() + b"\0")
        try:
            with open(os.path.join(tree, n), "rb") as f:
                h.update(f.read())
        except OSError:
            pass
    return h.hexdigest()[:12]


def tags(tree):
    names = image_files(tree)
    base = "tolvo-sandbox-base:" + files_hash(tree, "", [n for n in names if n.startswith("base/")])
    layer = "tolvo-sandbox:" + files_hash(tree, base, [n for n in names if not n.startswith("base/")])
    return base, layer


# --- the cached root file system -------------------------------------------------------------

def rootfs_key():
    h = hashlib.sha256("\n".join([RECIPE, MIRROR, SUITE, BROWSER_TOOLS, DPKG_FILTERS] + PACKAGES).encode())
    return h.hexdigest()[:16]


def chroot(root, script):
    run(["chroot", root, "/bin/sh", "-ec", script],
        env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8"})


def build_rootfs(out):
    work = tempfile.mkdtemp(prefix="build-", dir=CACHE)
    root = os.path.join(work, "rootfs")
    try:
        run(["debootstrap", "--variant=minbase", SUITE, root, MIRROR])
        os.makedirs(os.path.join(root, "etc/dpkg/dpkg.cfg.d"), exist_ok=True)
        with open(os.path.join(root, "etc/dpkg/dpkg.cfg.d/tolvo-slim"), "w") as f:
            f.write(DPKG_FILTERS)
        # Package scripts start no services in the chroot.
        with open(os.path.join(root, "usr/sbin/policy-rc.d"), "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(os.path.join(root, "usr/sbin/policy-rc.d"), 0o755)
        for fs, point in (("proc", "proc"), ("sysfs", "sys")):
            run(["mount", "-t", fs, fs, os.path.join(root, point)])
        shutil.copy("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))
        chroot(root, "apt-get update && apt-get install -y --no-install-recommends " + " ".join(PACKAGES)
               + " && apt-get clean && rm -rf /var/lib/apt/lists/*")
        for point in ("sys", "proc"):
            run(["umount", os.path.join(root, point)])
        os.unlink(os.path.join(root, "usr/sbin/policy-rc.d"))
        with open(os.path.join(root, "etc/resolv.conf"), "w"):
            pass

        # The browser tool server, installed by the host's npm into the image's /usr/local.
        run(["npm", "install", "--global", "--prefix", os.path.join(root, "usr/local"),
             "--no-audit", "--no-fund", "--omit=dev", BROWSER_TOOLS])

        # The user, as the base makes it.
        chroot(root, "useradd -m -u 1000 -s /bin/bash agent"
               " && echo 'agent ALL=(ALL) NOPASSWD:ALL' > /etc/sudoers.d/agent"
               " && chmod 0440 /etc/sudoers.d/agent")

        # Google Chrome's place is taken by Chromium: the command, its policy folder, its menu entry.
        shim = os.path.join(root, "usr/bin/google-chrome-stable")
        with open(shim, "w") as f:
            f.write('#!/bin/sh\nexec /usr/bin/chromium "$@"\n')
        os.chmod(shim, 0o755)
        os.makedirs(os.path.join(root, "etc/opt/chrome/policies/managed"), exist_ok=True)
        os.makedirs(os.path.join(root, "etc/chromium"), exist_ok=True)
        policies = os.path.join(root, "etc/chromium/policies")
        if os.path.lexists(policies):
            shutil.rmtree(policies) if os.path.isdir(policies) and not os.path.islink(policies) else os.unlink(policies)
        os.symlink("/etc/opt/chrome/policies", policies)
        with open(os.path.join(root, "usr/share/applications/chromium.desktop")) as f:
            entry = f.read()
        with open(os.path.join(root, "usr/share/applications/google-chrome.desktop"), "w") as f:
            f.write(entry.replace("Exec=/usr/bin/chromium", "Exec=/usr/bin/google-chrome-stable"))

        part = out + ".part"
        run(["tar", "--numeric-owner", "--xattrs", "-C", root, "-cf", part, "."])
        os.rename(part, out)
    finally:
        # Whatever stayed mounted (debootstrap's own too) goes before the folder does.
        engine.unmount_under(work)
        if not mounted_under(work):
            shutil.rmtree(work, ignore_errors=True)


def mounted_under(folder):
    prefix = os.path.realpath(folder) + "/"
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4].startswith(prefix) for line in f)


def rootfs():
    os.makedirs(CACHE, exist_ok=True)
    out = os.path.join(CACHE, rootfs_key() + ".tar")
    # One maker at a time: the plain tree and the sanitizer tree may ask at once.
    with open(os.path.join(CACHE, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(out):
            log("making the root file system", out)
            build_rootfs(out)
        # Older root file systems are of no further use.
        for name in os.listdir(CACHE):
            if name.endswith(".tar") and name != os.path.basename(out):
                os.unlink(os.path.join(CACHE, name))
    return out


# --- the layer's files and the import ----------------------------------------------------------

def changes(dockerfile):
    """The layer recipe's USER, WORKDIR, ENV and ENTRYPOINT lines, as import changes."""
    out = []
    with open(dockerfile) as f:
        for line in f:
            word = line.split(None, 1)[0] if line.strip() else ""
            if word in ("USER", "WORKDIR", "ENV", "ENTRYPOINT"):
                out.append(line.strip())
    return out


def layer_tar(tree):
    """The layer's files at the places its recipe puts them, as a tar archive."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        def add(path, data, mode=0o644):
            info = tarfile.TarInfo(path.lstrip("/"))
            info.size, info.mode, info.mtime = len(data), mode, int(time.time())
            t.addfile(info, io.BytesIO(data))

        def src(name):
            with open(os.path.join(tree, name), "rb") as f:
                return f.read()

        xfconf = "/etc/xdg/xfce4/xfconf/xfce-perchannel-xml/"
        for name in ("xsettings.xml", "xfwm4.xml", "xfce4-desktop.xml"):
            add(xfconf + name, src("xfce/" + name))
        add("/etc/xdg/xfce4/panel/default.xml", src("xfce/xfce4-panel.xml"))
        add("/etc/opt/chrome/policies/managed/tolvo.json", src("xfce/chrome-policy.json"))
        with tempfile.TemporaryDirectory() as d:
            png = os.path.join(d, "tolvo.png")
            run([sys.executable, os.path.join(tree, "xfce/wallpaper.py"), png])
            with open(png, "rb") as f:
                add("/usr/share/backgrounds/tolvo.png", f.read())
        for name in ("tolvo-start", "tolvo-desk", "tolvo-desktop-mcp", "tolvo-browser",
                     "tolvo-rdp", "tolvo-rdp-connect"):
            add("/usr/local/bin/" + name, src(name), 0o755)
        add("/usr/local/bin/desktop-tools.json", src("desktop-tools.json"))
        add("/etc/xdg/mimeapps.list", b"[Default Applications]\ntext/html=google-chrome.desktop\n"
            b"x-scheme-handler/http=google-chrome.desktop\nx-scheme-handler/https=google-chrome.desktop\n")
    return buf.getvalue()


def kept_ranges(path, replaced):
    """Byte ranges of the archive's members, less those the layer replaces and less its end."""
    ranges = []
    with tarfile.open(path, "r:") as t:
        for m in t:
            end = m.offset_data + (-(-m.size // tarfile.BLOCKSIZE) * tarfile.BLOCKSIZE if m.isreg() else 0)
            if plain(m.name) in replaced:
                continue
            if ranges and ranges[-1][1] == m.offset:
                ranges[-1][1] = end
            else:
                ranges.append([m.offset, end])
    return ranges


def plain(name):
    return name[2:] if name.startswith("./") else name.lstrip("/")


def member_names(archive):
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:") as t:
        return {plain(m.name) for m in t}


def menu_entry(rootfs_tar):
    with tarfile.open(rootfs_tar, "r:") as t:
        for m in t:
            if m.name in ("./usr/share/applications/google-chrome.desktop",):
                return t.extractfile(m).read()
    return b""


def import_image(rootfs_tar, tree, ref):
    layer = layer_tar(tree)
    # The menu entry opens the wrapper, as the layer's own step does.
    entry = menu_entry(rootfs_tar).decode()
    entry = "\n".join(("Exec=/usr/local/bin/tolvo-browser" + l[len("Exec=/usr/bin/google-chrome-stable"):])
                      if l.startswith("Exec=/usr/bin/google-chrome-stable") else l for l in entry.split("\n"))
    extra = io.BytesIO()
    with tarfile.open(fileobj=extra, mode="w", format=tarfile.GNU_FORMAT) as t:
        data = entry.encode()
        info = tarfile.TarInfo("usr/local/share/applications/google-chrome.desktop")
        info.size, info.mode, info.mtime = len(data), 0o644, int(time.time())
        t.addfile(info, io.BytesIO(data))
    argv = ["docker", "import"]
    for c in changes(os.path.join(tree, "Dockerfile")):
        argv += ["--change", c]
    argv += ["-", ref]
    log("+", shlex.join(argv))
    p = subprocess.Popen(argv, stdin=subprocess.PIPE)
    # The cached archive less what the layer replaces (the engine takes no path twice), then
    # the layer's files: one archive, and no copy of it on disk.
    ranges = kept_ranges(rootfs_tar, member_names(layer) | member_names(extra.getvalue()))
    with open(rootfs_tar, "rb") as f:
        for start, end in ranges:
            f.seek(start)
            left = end - start
            while left > 0:
                chunk = f.read(min(left, 1 << 20))
                if not chunk:
                    raise RuntimeError("the cached root file system is cut short")
                p.stdin.write(chunk)
                left -= len(chunk)
    p.stdin.write(strip_end(layer))
    p.stdin.write(extra.getvalue())
    p.stdin.close()
    if p.wait() != 0:
        raise RuntimeError(f"docker import ended with status {p.returncode}")


def strip_end(archive):
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r:") as t:
        for _ in t:
            pass
        return archive[:t.offset]


def docker_ok(*args):
    return subprocess.run(["docker", *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def drop_stale(ref):
    """Stand-ins of earlier trees: each holds a copy of the root file system."""
    repo = ref.split(":")[0]
    r = subprocess.run(["docker", "images", "--format", "{{.Repository}}:{{.Tag}}", repo],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    for old in r.stdout.split():
        if old != ref:
            docker_ok("rmi", old)


def unavailable(run_dir, why):
    return engine.unavailable(run_dir, why, "sandbox-image-unavailable")


def make(run_dir, tree):
    engine.forget(run_dir, "sandbox-image", "sandbox-image-unavailable")
    try:
        with open(os.path.join(run_dir, "unavailable")) as f:
            return unavailable(run_dir, f.readline().strip())
    except FileNotFoundError:
        pass
    os.environ["PATH"] = os.path.join(run_dir, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin")
    os.environ["DOCKER_HOST"] = "unix://" + os.path.join(run_dir, "docker.sock")
    for program in ("debootstrap", "npm", "chroot"):
        if not shutil.which(program):
            return unavailable(run_dir, f"the stand-in sandbox image needs {program}")
    _, ref = tags(tree)
    if not docker_ok("image", "inspect", ref):
        drop_stale(ref)
        try:
            tar = rootfs()
            log("importing", ref)
            import_image(tar, tree, ref)
        except (subprocess.CalledProcessError, RuntimeError, OSError) as e:
            return unavailable(run_dir, f"the stand-in sandbox image could not be made: {e}")
    with open(os.path.join(run_dir, "sandbox-image"), "w") as f:
        f.write(ref + "\n")
    log("ready", ref)
    return 0


def main():
    if sys.argv[1:] == ["rootfs"]:
        print(rootfs())
        return 0
    if len(sys.argv) == 3:
        return make(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))
    print("usage: sandbox_image.py RUN TREE | rootfs", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
