"""The no-drift check of the generated types."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from . import support

GENERATOR = os.path.join(support.CLIENT, "generate_types.py")
TYPES = os.path.join(support.CLIENT, "brisolt_native_io_client", "types.py")


def check(output):
    return subprocess.run([sys.executable, GENERATOR, "--check", "--output", output],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class GenerateTypes(unittest.TestCase):
    def test_check_passes_on_the_committed_file_and_fails_on_any_change(self):
        self.assertEqual(check(TYPES).returncode, 0)
        with tempfile.TemporaryDirectory() as folder:
            changed = os.path.join(folder, "types.py")
            shutil.copy(TYPES, changed)
            with open(changed, "a", encoding="utf-8") as f:
                f.write("# edited by hand\n")
            result = check(changed)
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"-# edited by hand", result.stdout)
            self.assertEqual(check(os.path.join(folder, "missing.py")).returncode, 1)
