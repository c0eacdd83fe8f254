#!/usr/bin/env python3
"""End-to-end tests of the output on real pictures: every file in tests/data/pictures goes
through the built zelk, with and without --pad-odd-rows, and must come out byte for byte as the
independent model of the format says (pbm_reference.py), decode in other programs to exactly
the transposed pixels and colours, and go back through zelk to the original pixels.

Usage: test_pictures.py ZELK_BINARY [unittest options] (see harness.py)
The peer readers ffmpeg and ilbmtoppm (netpbm) must be installed: they check that what we
write decodes to the transposed picture in programs other than our own.
"""
import os
import subprocess

from harness import PADDED, PICTURES, REFUSED, ZelkCase, main, pbm, ref, transposed_file


class RealPictures(ZelkCase):
    """Every picture in tests/data/pictures goes through zelk; PBMs must decode in ffmpeg and
    ilbmtoppm to exactly the transposed pixels and the same colours."""

    def test_every_picture(self):
        names = sorted(os.listdir(PICTURES))
        self.assertEqual(len(names), 23)
        for name in names:
            with self.subTest(name):
                with open(os.path.join(PICTURES, name), 'rb') as f:
                    original = f.read()
                self.put(name, original)
                code, out = self.run_zelk(name)
                if name in REFUSED:
                    self.assertEqual((code, out), (1, self.doing(name) + REFUSED[name]))
                    self.assertEqual(self.get(name), original)
                    continue
                self.assertEqual((code, out), (0, self.doing(name)))
                written = self.get(name)
                expected = transposed_file(original, name in PADDED)
                self.assertEqual(written, expected)
                width, height, pixels, cmap = ref.read_pbm(written, False)
                from_ffmpeg, from_netpbm, size = self.peer_rgb(name)
                self.assertEqual(size, (width, height))
                self.assertEqual(from_ffmpeg, ref.rgb(pixels, cmap))
                self.assertEqual(from_netpbm, ref.rgb(pixels, cmap))
        self.assertEqual(self.leftovers(), [])

    def test_padded_rows_read_right_in_paint_program_readers(self):
        # Pictures whose transpositions have odd and even widths, rows ending in a 127-pixel
        # literal and in a 128-pixel repeat, a width of 1, and the real pictures. Each is
        # transposed with and without --pad-odd-rows; a reader that takes (w + 1) & ~1 pixels a
        # row, as GrafX2 and Deluxe Paint-style readers do, and ffmpeg must read the padded
        # files right, and every even-width one; zelk must read both layouts back.
        def from_transposed(width, height, pixels):
            """An original whose transposition is the given picture."""
            return pbm(height, width, ref.transpose(width, height, pixels))
        literal = bytes(range(127))
        pictures = {
            'literal.lbm': from_transposed(127, 3, literal + bytes([5]) * 127 + bytes([9]) * 126 + b'\x01'),
            'repeat.lbm': from_transposed(129, 2, b'\x01' + b'\x07' * 128 + bytes(range(129))),
            'pairs.lbm': from_transposed(5, 3, bytes([1, 2, 3, 4, 4, 4, 4, 4, 4, 4, 8, 8, 9, 9, 9])),
            'one.lbm': pbm(7, 1),
            'odd.lbm': pbm(6, 5),
            'even.lbm': pbm(5, 6),
            'large.lbm': pbm(300, 257),
        }
        for name in sorted(os.listdir(PICTURES)):
            if name not in REFUSED:
                with open(os.path.join(PICTURES, name), 'rb') as f:
                    pictures[name] = f.read()
        for name, original in pictures.items():
            padded_input = name in PADDED
            width, height, pixels, cmap = ref.read_pbm(original, padded_input)
            transposed = ref.transpose(width, height, pixels)
            for pad in (False, True):
                with self.subTest(name, pad=pad):
                    self.put(name, original)
                    options = ['--pad-odd-rows'] if pad else []
                    self.assertEqual(self.run_zelk(*options, name), (0, self.doing(name)))
                    written = self.get(name)
                    self.assertEqual(written, transposed_file(original, padded_input, pad))
                    paint = ref.read_like_grafx2(written)
                    if pad or height % 2 == 0:
                        self.assertEqual(paint, transposed)
                    else:
                        self.assertIsNone(paint)  # why the option exists
                    ffmpeg = subprocess.run(['ffmpeg', '-v', 'error', '-i', self.path(name), '-f', 'rawvideo',
                                             '-pix_fmt', 'rgb24', '-'], capture_output=True, check=True).stdout
                    self.assertEqual(ffmpeg, ref.rgb(transposed, cmap))
                    # Back through zelk, padded or not, the original's pixels come out.
                    self.assertEqual(self.run_zelk(name), (0, self.doing(name)))
                    self.assertEqual(self.get(name), ref.pbm_bytes(width, height, pixels, cmap))
        self.assertEqual(self.leftovers(), [])


if __name__ == '__main__':
    main()
