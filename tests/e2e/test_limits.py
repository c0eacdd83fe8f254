#!/usr/bin/env python3
"""End-to-end tests of address-space limits: a run that cannot have the memory it needs ends with
a message, never a crash, and leaves the file whole; a batch holds what one file at a time
holds, and a failure ends it before later files are read. These tests measure what one process
may hold, so ctest runs this file alone.

Usage: test_limits.py ZELK_BINARY [unittest options] (see harness.py)
"""
import resource
import subprocess
import time
import unittest

from harness import EMULATOR, EMULATOR_NEEDS_SPACE, SANITIZED, ZelkCase, main, pbm, pbm_with_body, transposed_file, zelk


@unittest.skipIf(SANITIZED, 'address-space limits do not apply under AddressSanitizer')
class Limits(ZelkCase):
    @unittest.skipIf(EMULATOR, EMULATOR_NEEDS_SPACE)
    def test_tiny_address_space_ends_with_a_message(self):
        self.put('a.lbm', pbm(7, 5))
        messages = [b'', b'Not enough memory\n', b'PBM image malloc failed\n', b'Zelk image malloc failed\n',
                    b'Pack LBM malloc failed\n']
        for kib in range(5000, 8200, 100):
            with self.subTest(kib=kib):
                def limit():
                    resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
                result = subprocess.run(zelk('a'), cwd=self.dir, capture_output=True, preexec_fn=limit)
                if b'error while loading shared libraries' in result.stderr:
                    continue  # too small for the system to start the program at all
                self.assertNotIn(b'terminate', result.stderr)
                self.assertGreaterEqual(result.returncode, 0)  # no signal, no abort
                self.assertIn(result.stdout.replace(self.doing('a.lbm'), b''), messages)
                self.assertIn(self.get('a.lbm'), (pbm(7, 5), transposed_file(pbm(7, 5))))
                self.put('a.lbm', pbm(7, 5))
        self.assertEqual(self.leftovers(), [])

    @unittest.skipIf(EMULATOR, EMULATOR_NEEDS_SPACE)
    def test_batch_holds_what_one_file_at_a_time_holds(self):
        # 824 bytes declaring 65535 x 65535: 4.3 GB of pixels once read.
        huge = pbm_with_body(65535, 65535, b'')
        self.put('ok.lbm', pbm(7, 5))
        self.put('ilbm.lbm', pbm(4, 4, form_type=b'ILBM'))
        self.put('h1.lbm', huge)
        self.put('h2.lbm', huge)
        limit = [(resource.RLIMIT_AS, 7_000_000 * 1024)]
        # The failure ends the run at once: nothing of h1 or h2 is prepared meanwhile.
        started = time.monotonic()
        code, out = self.run_zelk('ok', 'ilbm', 'h1', 'h2', limits=limit)
        self.assertEqual((code, out), (1, self.doing('ok.lbm', 'ilbm.lbm') + b'Not a PBM picture\n'))
        self.assertLess(time.monotonic() - started, 5, 'the message waited for work on later files')
        self.assertEqual((self.get('h1.lbm'), self.get('h2.lbm')), (huge, huge))
        self.assertEqual(self.leftovers(), [])
        # What goes through alone goes through in a batch, under the same limit.
        code, out = self.run_zelk('ok', 'h1', limits=limit, timeout=300)
        self.assertEqual((code, out), (0, self.doing('ok.lbm', 'h1.lbm')))
        self.assertEqual(self.get('ok.lbm'), pbm(7, 5))  # transposed twice
        self.assertNotEqual(self.get('h1.lbm'), huge)


if __name__ == '__main__':
    main()
