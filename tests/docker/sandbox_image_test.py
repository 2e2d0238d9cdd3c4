"""The stand-in image fixture's own reckoning of the image references, on copies of the tree."""
import os
import shutil
import tempfile
import unittest

import sandbox_image as si

TREE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "internal", "sandbox", "image")


class Tags(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="image-tags-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.fresh()

    def fresh(self):
        """A new copy of the tree to change."""
        self.tree = os.path.join(tempfile.mkdtemp(dir=self.tmp), "image")
        shutil.copytree(TREE, self.tree)

    def edit(self, name, data=b"", append=True):
        path = os.path.join(self.tree, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "ab" if append else "wb") as f:
            f.write(data)

    def test_files_and_sets(self):
        names = si.image_files(self.tree)
        self.assertEqual(names[:4], ["Dockerfile", "base/Dockerfile", "base/tolvo-fetch", "desktop-tools.json"])
        self.assertEqual(len(names), 16)
        self.assertEqual(si.files_hash(self.tree, "", []), "e3b0c44298fc")

    def test_what_changes_which_reference(self):
        base, layer = si.tags(self.tree)
        self.assertRegex(base, r"^tolvo-sandbox-base:[0-9a-f]{12}$")
        self.assertRegex(layer, r"^tolvo-sandbox:[0-9a-f]{12}$")
        cases = [
            ("tolvo-start", b"#", False, True),  # a layer file: the layer only
            ("base/Dockerfile", b"#", True, True),  # the base: both
            ("xfce/empty", b"", False, True),  # an empty file counts by its name
        ]
        for name, data, base_changes, layer_changes in cases:
            with self.subTest(name):
                self.fresh()
                self.edit(name, data)
                b, l = si.tags(self.tree)
                self.assertEqual((b != base, l != layer), (base_changes, layer_changes))

    def test_the_name_below_the_tree_counts(self):
        self.edit("xfce/extra", b"same", append=False)
        one = si.tags(self.tree)[1]
        os.unlink(os.path.join(self.tree, "xfce/extra"))
        self.edit("extra", b"same", append=False)
        self.assertNotEqual(si.tags(self.tree)[1], one)


if __name__ == "__main__":
    unittest.main()
