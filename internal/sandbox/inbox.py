"""Loads the image's programs (files without a .py name) as modules for their tests."""
import importlib.machinery
import importlib.util
import os
import struct
import sys

# No __pycache__ in the image tree: every file there goes into the image and its tag.
sys.dont_write_bytecode = True

IMAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "image")


def load(name):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), os.path.join(IMAGE, name))
    spec = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def program(folder, name, text):
    """Writes an executable stand-in program; returns its path."""
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def frames(data):
    """The (kind, payload) frames of a streamer's output."""
    out, i = [], 0
    while i + 5 <= len(data):
        n = int.from_bytes(data[i + 1:i + 5], "big")
        out.append((data[i:i + 1], data[i + 5:i + 5 + n]))
        i += 5 + n
    return out


def md4(msg):
    """MD4 (RFC 1320), for NTLM accounts: the box's OpenSSL leaves it out."""
    def rol(v, s):
        return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF

    rounds = [
        (lambda x, y, z: (x & y) | (~x & z), 0, range(16), [3, 7, 11, 19]),
        (lambda x, y, z: (x & y) | (x & z) | (y & z), 0x5A827999,
         [0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15], [3, 5, 9, 13]),
        (lambda x, y, z: x ^ y ^ z, 0x6ED9EBA1, [0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15], [3, 9, 11, 15]),
    ]
    m = msg + b"\x80" + b"\0" * ((55 - len(msg)) % 64) + struct.pack("<Q", len(msg) * 8)
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
    for i in range(0, len(m), 64):
        x = struct.unpack("<16I", m[i:i + 64])
        a, b, c, d = h
        for f, k, order, shifts in rounds:
            for j, n in enumerate(order):
                a, b, c, d = d, rol((a + f(b, c, d) + x[n] + k) & 0xFFFFFFFF, shifts[j % 4]), b, c
        h = [(v + w) & 0xFFFFFFFF for v, w in zip(h, (a, b, c, d))]
    return struct.pack("<4I", *h)
