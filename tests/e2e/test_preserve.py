#!/usr/bin/env python3
"""End-to-end tests of --preserve and --check: every chunk carried, those with a geometry
transposed, what cannot be carried named, all as an independent model of the chunk walk says
(pbm_reference.py); and the line --check prints for each file, with nothing written.

Usage: test_preserve.py ZELK_BINARY [unittest options] (see harness.py)
The peer readers ffmpeg and ilbmtoppm (netpbm) must be installed.
"""
import os
import pathlib
import shutil
import struct
import subprocess
import unittest

from harness import (IS_ROOT, NOBODY, PICTURES, REFUSED, ZelkCase, bmhd, body, chunk, cmap, form, main, pbm,
                     pbm_with_body, picture, ref, tiny, zelk)


def preserve_cases():
    """Small files of every kind of chunk --preserve meets: (name, file, [(id, reason)] it leaves out)."""
    w, h = 5, 3  # an odd height: the transposition has an odd width, the thumbnails' too
    head = [bmhd(w, h), cmap()]
    rest = [body(w, h)]
    return [
        ('brush', form(bmhd(w, h, x=3, y=-7, masking=2, transparent=15, page=(640, 400)), cmap(),
                       chunk(b'GRAB', struct.pack('>hh', 160, -100)), *rest), []),
        ('every_kind', form(*head, chunk(b'DPPS', bytes(range(5))), *[chunk(b'CRNG', bytes([0, 0, 10, 0, 0, 1, i, 20]))
                                                                      for i in range(3)],
                            chunk(b'CCRT', bytes(14)), chunk(b'DRNG', bytes(range(9))), chunk(b'CAMG', b'\0\0\x10\0'),
                            chunk(b'ANNO', b'made by hand'), chunk(b'AUTH', b'me'), chunk(b'(c) ', b'2026'),
                            chunk(b'NAME', b'sky'), chunk(b'TEXT', b'odd.'), chunk(b'XYZW', b'\1\2\3'),
                            chunk(b'TINY', tiny(4, 2)), *rest), []),
        ('after_the_body', form(*head, *rest, chunk(b'ANNO', b'odd'), chunk(b'CRNG', bytes(8)),
                                chunk(b'TINY', tiny(3, 4)), chunk(b'GRAB', struct.pack('>hh', 1, 2) + b'\7')), []),
        ('longer_header', form(bmhd(w, h, masking=1, extra=b'\1\2\3'), cmap(), *rest), []),
        ('short_header', form(chunk(b'BMHD', struct.pack('>HHhhBBB', w, h, 4, 5, 8, 2, 1)), cmap(), *rest), []),
        # Unpadded rows (no extra row: with one, 5 x 4 pixels would read as padded rows of 6),
        # padded rows with the extra row, and a single column.
        ('odd_width_thumbnails', form(*head, chunk(b'TINY', tiny(5, 3, rows=3)), chunk(b'TINY', tiny(5, 3, row_length=6)),
                                      chunk(b'TINY', tiny(1, 7, rows=7)), *rest), []),
        ('zero_size_thumbnails', form(*head, chunk(b'TINY', struct.pack('>HH', 46, 0) + bytes(34)),
                                      chunk(b'TINY', struct.pack('>HH', 0, 3)), *rest), []),
        ('raw_thumbnails', form(bmhd(w, h, compression=0), cmap(), chunk(b'TINY', tiny(4, 3, compression=0)),
                                chunk(b'TINY', tiny(3, 3, compression=0, row_length=4, rows=3)),
                                body(w, h, compression=0)), []),
        ('cut_thumbnail', form(*head, *rest, chunk(b'TINY', tiny(4, 4), length=40)[:20]), [(b'TINY', 'cut short')]),
        ('thumbnail_fields_cut', form(*head, chunk(b'TINY', b'\0\4'), *rest, chunk(b'TINY', b'\0\4\0\4', length=9)),
         [(b'TINY', 'too short'), (b'TINY', 'cut short')]),
        ('thumbnail_not_whole', form(*head, chunk(b'TINY', tiny(10, 10)[:40]), *rest),
         [(b'TINY', 'not a whole thumbnail')]),
        ('short_grab', form(*head, chunk(b'GRAB', b'\0\1'), *rest), [(b'GRAB', 'too short')]),
        ('cut_grab', form(*head, *rest, chunk(b'GRAB', b'\0\1\0\2')[:10]), [(b'GRAB', 'cut short')]),
        ('unused_ones', form(chunk(b'CMAP', bytes(768)), bmhd(w, h), bmhd(9, 9), cmap(), *rest, body(2, 2), cmap()),
         [(b'CMAP', 'not used'), (b'BMHD', 'not used'), (b'BODY', 'not used'), (b'CMAP', 'not used')]),
        ('padding_after_the_body', form(*head, *rest, chunk(b'ANNO', b'x'), bytes(10)), [(b'\0' * 4, 'not a chunk')]),
        ('chunk_after_the_form', form(*head, *rest, tail=chunk(b'ANNO', b'late')),
         [(b'ANNO', 'after the FORM')]),
        ('form_length_off_the_chunks', form(*head, *rest, chunk(b'ANNO', b'late'),
                                            length=len(form(*head, *rest)) - 8 + 3), []),
        ('bad_chunk_id', form(*head[:1], chunk(b'\x01\x02ab', b'??'), *head[1:], *rest), [(b'\x01\x02ab', 'not a chunk')]),
        ('bad_length', form(*head[:1], chunk(b'NEGA', b'', length=0xFFFFFFFE), *head[1:], *rest),
         [(b'NEGA', 'bad length')]),
        ('cut_body', form(*head, chunk(b'TINY', tiny(2, 2)), *rest)[:-6], []),
    ]


class Preserve(ZelkCase):
    """--preserve: every chunk carried, those with a geometry transposed, what cannot be carried
    named after the Doing: line; twice gives back the original."""

    def assert_restores(self, original, twice):
        """The chunks of `twice` (a file through --preserve twice) are those of `original` but
        the pieces left out, in order: byte for byte, but the packed ones, which hold the same
        pixels, and the BMHD fields the body we write sets."""
        walk = ref.walk(original)
        kept = ref.carried_pieces(original)
        got = ref.chunks(twice)
        self.assertEqual([cid for cid, _ in got], [p['id'] for p in kept])
        width, height, pixels, _ = ref.read_pbm(original, walk['padded'])
        self.assertEqual(ref.read_pbm(twice, ref.walk(twice)['padded'])[:3], (width, height, pixels))
        for piece, (cid, data) in zip(kept, got):
            before = original[piece['start'] + 8:piece['start'] + 8 + piece['held']]
            if cid == b'BMHD':
                # nPlanes, compression and pad1 as the body is written, a masking of 1 as 0; a
                # short header grows to 20 bytes.
                expected = bytearray(before)
                for offset, value in ((8, 8), (9, 0 if before[9:10] == b'\1' else None), (10, 1), (11, 0)):
                    if offset < len(expected) and value is not None:
                        expected[offset] = value
                self.assertEqual(data[:len(expected)], bytes(expected))
            elif cid == b'TINY':
                self.assertEqual(data[:4], before[:4])
                if 0 not in struct.unpack('>HH', before[:4]):
                    self.assertEqual(ref.thumbnail(data, 1), ref.thumbnail(before, walk['compression']))
            elif cid != b'BODY':
                self.assertEqual(data, before, cid)

    def run_preserve(self, name, original, *options):
        self.put(name, original)
        expected, left_out = ref.preserved_file(original, '--pad-odd-rows' in options)
        self.assertEqual(self.run_zelk('--preserve', *options, name), (0, self.doing(name) + ref.left_out_line(left_out)))
        self.assertEqual(self.get(name), expected)
        return expected, left_out

    def test_cases(self):
        for name, original, left_out in preserve_cases():
            for options in ([], ['--pad-odd-rows']):
                with self.subTest(name, options=options):
                    once, model_left_out = self.run_preserve(name + '.lbm', original, *options)
                    self.assertEqual(model_left_out, left_out)
                    self.assertEqual(self.run_zelk('--preserve', *options, name), (0, self.doing(name + '.lbm')))
                    self.assert_restores(original, self.get(name + '.lbm'))
        self.assertEqual(self.leftovers(), [])

    def test_geometry_turns_with_the_pixels(self):
        # The brush, byte by byte: its handle, offset, aspect and page swapped; masking and
        # transparent colour kept.
        original = form(bmhd(5, 3, x=3, y=-7, masking=2, transparent=15, aspect=(10, 11), page=(640, 400), planes=5,
                             pad1=0x80), cmap(), chunk(b'GRAB', struct.pack('>hh', 160, -100)), body(5, 3))
        self.put('b.lbm', original)
        self.assertEqual(self.run_zelk('--preserve', 'b'), (0, self.doing('b.lbm')))
        got = dict(ref.chunks(self.get('b.lbm')))
        self.assertEqual(got[b'BMHD'], struct.pack('>HHhhBBBBHBBhh', 3, 5, -7, 3, 8, 2, 1, 0, 15, 11, 10, 400, 640))
        self.assertEqual(got[b'GRAB'], struct.pack('>hh', -100, 160))

    def test_real_pictures_twice(self):
        # Every real picture: exactly as the model says, nothing left out, and a second run gives
        # back the original chunk by chunk.
        for name in sorted(os.listdir(PICTURES)):
            if name in REFUSED:
                continue
            with self.subTest(name):
                with open(os.path.join(PICTURES, name), 'rb') as f:
                    original = f.read()
                self.run_preserve(name, original)
                self.assertEqual(self.run_zelk('--preserve', name), (0, self.doing(name)))
                self.assert_restores(original, self.get(name))
        self.assertEqual(self.leftovers(), [])

    def test_peers_read_the_same_pixels_as_from_a_plain_file(self):
        originals = {name: pathlib.Path(PICTURES, name).read_bytes()
                     for name in sorted(os.listdir(PICTURES)) if name not in REFUSED}
        originals.update({name + '.lbm': data for name, data, _ in preserve_cases()
                          if name in ('brush', 'every_kind', 'after_the_body', 'odd_width_thumbnails')})
        for name, original in originals.items():
            with self.subTest(name):
                decoded = []
                for options in ([], ['--preserve']):
                    self.put(name, original)
                    self.assertEqual(self.run_zelk(*options, name)[0], 0)
                    decoded.append(self.peer_rgb(name))
                self.assertEqual(decoded[1], decoded[0])

    def test_a_batch_says_what_it_left_out_in_order(self):
        # Files prepared ahead of their turn say what they left out at their turn; a failure
        # in the middle ends the batch there.
        cases = preserve_cases()
        names, out = [], b''
        for i in range(24):
            name, original, _ = cases[i % len(cases)]
            name = f'{i:02}_{name}.lbm'
            expected, left_out = ref.preserved_file(original)
            self.put(name, original)
            names.append((name, original, expected))
            out += self.doing(name) + ref.left_out_line(left_out)
        self.assertEqual(self.run_zelk('--preserve', *(n for n, _, _ in names)), (0, out))
        for name, _, expected in names:
            self.assertEqual(self.get(name), expected, name)
        # Again from the originals, with an ILBM in the middle.
        for name, original, _ in names:
            self.put(name, original)
        self.put(names[15][0], pbm(4, 4, form_type=b'ILBM'))
        code, out = self.run_zelk('--preserve', *(n for n, _, _ in names))
        expected_out = b''.join(self.doing(n) + ref.left_out_line(ref.preserved_file(o)[1]) for n, o, _ in names[:15])
        self.assertEqual((code, out), (1, expected_out + self.doing(names[15][0]) + b'Not a PBM picture\n'))
        for i, (name, original, expected) in enumerate(names):
            if i != 15:
                self.assertEqual(self.get(name), expected if i < 15 else original, name)
        self.assertEqual(self.leftovers(), [])

    def test_a_picture_written_as_it_is_packed(self):
        # Large enough to be written piece by piece: the chunks before and after the BODY go
        # with it. One colour, square: its own transposition.
        side = 4096
        packed = b'\x81\x05' * (side // 128) * side
        original = form(bmhd(side, side, x=1, page=(side, 100)), cmap(), chunk(b'TINY', tiny(64, 63)),
                        chunk(b'BODY', packed), chunk(b'ANNO', b'big'), chunk(b'GRAB', struct.pack('>hh', 7, 9)))
        self.put('big.lbm', original)
        self.assertEqual(self.run_zelk('--preserve', 'big', timeout=120), (0, self.doing('big.lbm')))
        before, after, left_out = ref.preserved(original)
        inside = before + chunk(b'BODY', packed) + after
        self.assertEqual(self.get('big.lbm'), b'FORM' + struct.pack('>I', 4 + len(inside)) + b'PBM ' + inside)
        self.assertEqual(left_out, [])
        self.assertEqual(self.leftovers(), [])

    @unittest.skipUnless(shutil.which('setpriv') and IS_ROOT, 'needs root to run as another user')
    def test_written_in_place_where_no_file_can_be_made_beside_it(self):
        original = dict((name, data) for name, data, _ in preserve_cases())['after_the_body']
        self.put('ro/pic.lbm', original, mode=0o666)
        os.chmod(self.path('ro'), 0o555)
        self.assertEqual(self.run_zelk('--preserve', 'ro/pic', user=NOBODY), (0, self.doing('ro/pic.lbm')))
        self.assertEqual(self.get('ro/pic.lbm'), ref.preserved_file(original)[0])

    def test_failures_are_those_of_a_plain_run(self):
        # What a plain run refuses, --preserve refuses with the same message and leaves alone.
        for name, data, message in (('ilbm.lbm', pbm(4, 4, form_type=b'ILBM'), b'Not a PBM picture\n'),
                                    ('zero.lbm', pbm_with_body(0, 4, b''), b'Zelk image malloc failed\n'),
                                    ('short.lbm', pbm(4, 4)[:100], b'PBM chunk not found\n')):
            with self.subTest(name):
                self.put(name, data)
                self.assertEqual(self.run_zelk('--preserve', name), (1, self.doing(name) + message))
                self.assertEqual(self.get(name), data)
        self.assertEqual(self.leftovers(), [])


def check_line(name, size, layout, chunks, plain='-', preserve='-'):
    return f'{name}\t{size}\t{layout}\t{chunks}\t{plain}\t{preserve}\n'.encode()


# What --check says of every real picture.
REAL_CHECK_LINES = {
    'cyotek_background.lbm': check_line('cyotek_background.lbm', '987x412', 'padded', 'BMHD,CMAP,CRNG*64,BODY',
                                        'transparentColor=0,CRNG*64'),
    'kde_testcard_raw.lbm': check_line('kde_testcard_raw.lbm', '112x112', 'even', 'BMHD,CMAP,CAMG,BODY',
                                       'transparentColor=0,CAMG'),
    'kde_testcard_rle.lbm': check_line('kde_testcard_rle.lbm', '112x112', 'even', 'BMHD,CMAP,CAMG,BODY',
                                       'transparentColor=0,CAMG'),
    'pydp_amigaball.lbm': check_line('pydp_amigaball.lbm', '103x103', 'padded', 'BMHD,CMAP,CAMG,CRNG*6,BODY',
                                     'transparentColor=0,xAspect=10,yAspect=11,pageWidth=320,pageHeight=200,'
                                     'CAMG,CRNG*6'),
    'pydp_redball.lbm': check_line('pydp_redball.lbm', '35x35', 'padded', 'BMHD,CMAP,CAMG,CRNG*6,BODY',
                                   'transparentColor=0,xAspect=10,yAspect=11,pageWidth=320,pageHeight=200,'
                                   'CAMG,CRNG*6'),
    'rttr_test.lbm': check_line('rttr_test.lbm', '94x63', 'even', 'BMHD,CMAP,BODY',
                                'transparentColor=0,xAspect=0,yAspect=0,pageWidth=320,pageHeight=200'),
    'serenity.lbm': check_line('serenity.lbm', '640x480', 'even', 'BMHD,CMAP,DPPS,CRNG*16,TINY,BODY',
                               'DPPS,CRNG*16,TINY'),
    'sr_combg.lbm': check_line('sr_combg.lbm', '320x90', 'even', 'BMHD,CMAP,DPPS,CRNG*16,TINY,BODY',
                               'transparentColor=0,xAspect=5,yAspect=6,pageHeight=200,DPPS,CRNG*16,TINY'),
    'sr_fona.lbm': check_line('sr_fona.lbm', '1500x30', 'even', 'BMHD,CMAP,DPPS,CRNG*16,TINY,BODY',
                              'transparentColor=0,pageWidth=640,pageHeight=480,DPPS,CRNG*16,TINY'),
    'sr_hzpic.lbm': check_line('sr_hzpic.lbm', '640x400', 'even', 'BMHD,CMAP,DPPS,CRNG*16,TINY,BODY',
                               'transparentColor=0,xAspect=5,yAspect=6,DPPS,CRNG*16,TINY'),
    'sr_logo.lbm': check_line('sr_logo.lbm', '320x200', 'even', 'BMHD,CMAP,BODY'),
    'sr_panicpic.lbm': check_line('sr_panicpic.lbm', '320x400', 'even', 'BMHD,CMAP,DPPS,CRNG*16,TINY,BODY',
                                  'transparentColor=61,xAspect=5,yAspect=6,DPPS,CRNG*16,TINY'),
    'sr_sword.lbm': check_line('sr_sword.lbm', '400x250', 'even', 'BMHD,CMAP,DPPS,CRNG*16,TINY,BODY',
                               'transparentColor=0,xAspect=5,yAspect=6,pageWidth=320,pageHeight=200,'
                               'DPPS,CRNG*16,TINY'),
    'sr_test.lbm': check_line('sr_test.lbm', '160x100', 'even', 'BMHD,CMAP,DPPS,CRNG*16,TINY,BODY',
                              'xAspect=5,yAspect=6,pageWidth=320,pageHeight=200,DPPS,CRNG*16,TINY'),
    'sr_tmp.bbm': check_line('sr_tmp.bbm', '320x200', 'even', 'BMHD,CMAP,GRAB,CRNG*16,TINY,BODY',
                             'masking=2,transparentColor=15,xAspect=5,yAspect=6,pageHeight=400,GRAB,CRNG*16,TINY'),
}


class Check(ZelkCase):
    """--check: one line per file, in order, nothing written, status 1 when a run would refuse
    any file."""

    def snapshot(self):
        """Every file's bytes and what a change would alter of its times and identity."""
        state = {}
        for root, _, files in os.walk(self.dir):
            for f in files:
                path = os.path.join(root, f)
                status = os.lstat(path)
                with open(path, 'rb') as handle:
                    data = handle.read()
                state[path] = (data, status.st_ino, status.st_mode, status.st_mtime_ns, status.st_ctime_ns)
        return state

    def check(self, *arguments, **run):
        before = self.snapshot()
        result = self.run_zelk('--check', *arguments, **run)
        self.assertEqual(self.snapshot(), before)
        return result

    def test_mixed_batch(self):
        w, h = 5, 3
        files = {
            'brush.lbm': form(bmhd(w, h, x=3, masking=2, transparent=15, aspect=(1, 1), page=(w, h)), cmap(),
                              chunk(b'GRAB', b'\0\1\0\2'), body(w, h)),
            'plain.lbm': pbm(6, 4),
            'padded.lbm': pbm_with_body(3, 2, ref.pack_rows(4, 2, picture(4, 2))),
            'kinds.lbm': form(bmhd(6, 2, extra=b'\1\2'), cmap(), *[chunk(b'CRNG', bytes(8))] * 3,
                              chunk(b'TINY', tiny(10, 10)[:40]), body(6, 2), chunk(b'CRNG', bytes(8)),
                              chunk(b'ANNO', b'cut', length=9)),
            'ilbm.lbm': pbm(4, 4, form_type=b'ILBM'),
            'palette.bbm': form(cmap(), cmap()),
            'zero.lbm': pbm_with_body(0, 4, b''),
            'cmap.lbm': pbm(4, 4)[:44] + struct.pack('>I', 288) + pbm(4, 4)[48:],
            'comp.lbm': pbm(4, 4, compression=2),
            'tab\there.lbm': pbm(2, 2),
        }
        for name, data in files.items():
            self.put(name, data)
        arguments = ['brush', 'plain', 'padded', 'kinds', 'missing', 'ilbm', 'palette.bbm', 'zero', 'cmap', 'comp',
                     'tab\there', 'brush']
        brush = check_line('brush.lbm', '5x3', 'unpadded', 'BMHD,CMAP,GRAB,BODY', 'x=3,masking=2,transparentColor=15,GRAB')
        expected = (brush +
                    check_line('plain.lbm', '6x4', 'even', 'BMHD,CMAP,BODY') +
                    check_line('padded.lbm', '3x2', 'padded', 'BMHD,CMAP,BODY',
                               'transparentColor=0,pageWidth=320,pageHeight=200') +
                    check_line('kinds.lbm', '6x2', 'even', 'BMHD,CMAP,CRNG*3,TINY,BODY,CRNG,ANNO(cut)',
                               'transparentColor=0,xAspect=10,yAspect=11,pageWidth=320,pageHeight=200,BMHD+2,'
                               'CRNG*3,TINY,CRNG,ANNO(cut)', 'TINY (not a whole thumbnail),ANNO (cut short)') +
                    b'missing.lbm\tPBM open failed\n' +
                    b'ilbm.lbm\tNot a PBM picture\n' +
                    b'palette.bbm\tPBM chunk not found\n' +
                    b'zero.lbm\tZelk image malloc failed\n' +
                    b'cmap.lbm\tTrouble with PBM CMAP size\n' +
                    b'comp.lbm\tUnknown PBM compression\n' +
                    check_line('tab?here.lbm', '2x2', 'even', 'BMHD,CMAP,BODY') +
                    brush)
        for options in ([], ['--pad-odd-rows'], ['--preserve'], ['--preserve', '--pad-odd-rows']):
            with self.subTest(options=options):
                self.assertEqual(self.check(*options, *arguments), (1, expected))
        # Nothing a run would refuse: status 0.
        self.assertEqual(self.check('brush', 'brush'), (0, brush + brush))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(files))

    def test_real_pictures(self):
        names = sorted(os.listdir(PICTURES))
        for name in names:
            shutil.copy(os.path.join(PICTURES, name), self.path(name))
        expected = b''.join(REAL_CHECK_LINES.get(n) or n.encode() + b'\t' + REFUSED[n].rstrip(b'\n') + b'\n'
                            for n in names)
        self.assertEqual(self.check('--', *names), (1, expected))
        good = [n for n in names if n not in REFUSED]
        self.assertEqual(self.check(*good), (0, b''.join(REAL_CHECK_LINES[n] for n in good)))

    @unittest.skipUnless(shutil.which('setpriv'), 'setpriv is needed to run as another user')
    def test_a_file_the_user_may_not_replace(self):
        self.put('locked.lbm', pbm(4, 4), mode=0o444)
        self.put('open.lbm', pbm(4, 4), mode=0o666)
        line = check_line('open.lbm', '4x4', 'even', 'BMHD,CMAP,BODY')
        self.assertEqual(self.check('locked', 'open', user=NOBODY if IS_ROOT else None),
                         (1, b'locked.lbm\tpbm open failed\n' + line))

    def test_lost_output_ends_the_run(self):
        self.put('a.lbm', pbm(4, 4))
        with open('/dev/full', 'wb') as full:
            result = subprocess.run(zelk('--check', 'a', 'a'), cwd=self.dir, stdout=full, stderr=subprocess.PIPE)
        self.assertEqual((result.returncode, result.stderr), (1, b''))
        self.assertEqual(self.get('a.lbm'), pbm(4, 4))


if __name__ == '__main__':
    main()
