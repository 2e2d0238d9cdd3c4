"""A route group's sources include only the headers of targets the group links.

The groups' CMake targets (tolvo_httpapi_group in CMakeLists.txt) say which other groups each
one may use; an include of another group's header that the target does not link builds only
while the header stays inline, and hides an edge of the group graph. A header belongs to the
target that compiles the .cpp of the same name beside it, else to the target holding most of
its folder's sources; the core's and unowned headers are open to every group.
"""

import os
import re
import unittest
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
PREFIX = "internal/httpapi/"
CALL = re.compile(r"\b(tolvo_httpapi_group|tolvo_library)\s*\(([^()]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"internal/httpapi/([^"]+\.hpp)"', re.M)


def cmake_text():
    parts = []
    for root, _, files in os.walk(HERE):
        for f in files:
            if f == "CMakeLists.txt" or f.endswith(".cmake"):
                with open(os.path.join(root, f), encoding="utf-8") as fh:
                    text = fh.read()
                rel = os.path.relpath(root, HERE)
                # The companion's list names its folder through a variable.
                parts.append(text.replace("${_companion}/", "" if rel == "." else rel + "/"))
    return "\n".join(re.sub(r"#[^\n]*", "", p) for p in parts)


def targets():
    """{target: (sources relative to this folder, httpapi targets it links)}"""
    out = {}
    for kind, body in CALL.findall(cmake_text()):
        words = body.split()
        if not words:
            continue
        name = "tolvo_httpapi_" + words[0] if kind == "tolvo_httpapi_group" else words[0]
        if not name.startswith("tolvo_httpapi"):
            continue
        sources, deps, field = [], set(), None
        for w in words[1:]:
            if w in ("SOURCES", "DEPS"):
                field = w
            elif field == "SOURCES" and w.endswith(".cpp") and "$" not in w:
                sources.append(w)
            elif field == "DEPS" and w.startswith("tolvo_httpapi"):
                deps.add(w)
        if kind == "tolvo_httpapi_group":
            deps.add("tolvo_httpapi_core")
        out[name] = (sources, deps)
    return out


def linked(all_targets, name):
    seen, todo = set(), [name]
    while todo:
        t = todo.pop()
        for d in all_targets.get(t, ((), ()))[1]:
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen


def owners(all_targets):
    by_source, by_folder = {}, {}
    for name, (sources, _) in all_targets.items():
        for s in sources:
            by_source[s[: -len(".cpp")]] = name
            by_folder.setdefault(os.path.dirname(s), Counter())[name] += 1

    def owner(header):
        stem = header[: -len(".hpp")]
        if stem in by_source:
            return by_source[stem]
        folder = os.path.dirname(header)
        if folder and folder in by_folder:
            return by_folder[folder].most_common(1)[0][0]
        return None

    return owner


def stray_includes():
    all_targets = targets()
    owner = owners(all_targets)
    found = []
    for name, (sources, _) in sorted(all_targets.items()):
        if name == "tolvo_httpapi":  # the route table sits on every group
            continue
        may = linked(all_targets, name) | {name}
        for s in sources:
            with open(os.path.join(HERE, s), encoding="utf-8") as fh:
                text = fh.read()
            for header in INCLUDE.findall(text):
                o = owner(header)
                if o and o != "tolvo_httpapi_core" and o not in may:
                    found.append(f"{PREFIX}{s} includes {PREFIX}{header} of {o}, which {name} does not link")
    return found


class GroupIncludes(unittest.TestCase):
    def test_the_groups_are_read(self):
        t = targets()
        self.assertIn("tolvo_httpapi_accounts", t)
        self.assertIn("accounts/edit.cpp", t["tolvo_httpapi_accounts"][0])
        self.assertIn("tolvo_httpapi_live", t["tolvo_httpapi_accounts"][1])
        owner = owners(t)
        self.assertEqual(owner("threads/threads.hpp"), "tolvo_httpapi_threads")
        self.assertEqual(owner("threads/rows.hpp"), "tolvo_httpapi_live")
        self.assertEqual(owner("answers.hpp"), "tolvo_httpapi_core")
        self.assertIn("tolvo_httpapi_core", linked(t, "tolvo_httpapi_bedrock"))
        self.assertIn("tolvo_httpapi_live", linked(t, "tolvo_httpapi_bedrock"))

    def test_only_headers_of_linked_targets(self):
        self.assertEqual(stray_includes(), [])


if __name__ == "__main__":
    unittest.main()
