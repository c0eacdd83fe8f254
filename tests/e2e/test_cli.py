#!/usr/bin/env python3
"""End-to-end tests of the command line: run the built zelk in a scratch directory and check the
exact bytes of standard output, the exit status and every file. Usage and options, batches, each
failure in the middle of one, pictures at scale, every real picture, --preserve and --check.

Usage: test_cli.py ZELK_BINARY [unittest options] (see harness.py)
The peer readers ffmpeg and ilbmtoppm (netpbm) must be installed: they check that what we
write decodes to the transposed picture in programs other than our own.
"""
import os
import pathlib
import resource
import shlex
import shutil
import stat
import struct
import subprocess
import unittest

from harness import (EMULATOR, EMULATOR_NEEDS_SPACE, HELP, IS_ROOT, NOBODY, PADDED, PICTURES, REFUSED, SANITIZED,
                     USAGE, VERSION, ZelkCase, body, bmhd, chunk, cmap, colours, form, main, noisy_picture, pbm,
                     pbm_with_body, picture, ref, tiny, transposed_file, zelk)


class UsageAndBatches(ZelkCase):
    def test_no_arguments_prints_usage_and_touches_nothing(self):
        self.put('a.lbm', pbm(4, 3))
        self.assertEqual(self.run_zelk(), (0, USAGE))
        self.assertEqual(sorted(os.listdir(self.dir)), ['a.lbm'])
        self.assertEqual(self.get('a.lbm'), pbm(4, 3))

    def test_batch_completes_names_and_rewrites_each_file(self):
        originals = {'a.lbm': pbm(5, 3), 'b.lbm': pbm(7, 2, compression=1),
                     'pics/c.lbm': pbm(3, 9), 'NAME.': pbm(2, 2)}
        for name, data in originals.items():
            self.put(name, data)
        code, out = self.run_zelk('a', 'b.lbm', 'pics/c', 'NAME.')
        self.assertEqual((code, out), (0, self.doing('a.lbm', 'b.lbm', 'pics/c.lbm', 'NAME.')))
        for name, data in originals.items():
            self.assertEqual(self.get(name), transposed_file(data), name)
        self.assertEqual(self.leftovers(), [])

    def test_same_file_twice_restores_its_pixels(self):
        original = pbm(6, 4)
        self.put('x.lbm', original)
        self.assertEqual(self.run_zelk('x', 'x.lbm'), (0, self.doing('x.lbm', 'x.lbm')))
        # The header is now ours, the pixels are where they began.
        self.assertEqual(self.get('x.lbm'), transposed_file(transposed_file(original)))
        self.assertEqual(ref.read_pbm(self.get('x.lbm'), False)[2], picture(6, 4))

    def test_strip_becomes_column_and_raw_body_becomes_packed(self):
        raw = bytes(range(9))
        self.put('strip.lbm', pbm_with_body(9, 1, raw, compression=0))
        self.assertEqual(self.run_zelk('strip')[0], 0)
        self.assertEqual(self.get('strip.lbm'), ref.pbm_bytes(1, 9, raw, colours()))

    def test_a_name_is_the_whole_argument(self):
        # Each argument names exactly its own file; the decoys, the names the argument would
        # have been cut to, stay as they were.
        cases = [  # argument, file it names, decoy
            ('my pic.lbm', 'my pic.lbm', 'my.lbm'),
            ('my pic', 'my pic.lbm', 'my.lbm'),
            ('caf\u00e9', 'caf\u00e9.lbm', 'caf.lbm'),
            ('art/sky (copy).lbm', 'art/sky (copy).lbm', 'art/sky.lbm'),
            ('sky - Copy.lbm', 'sky - Copy.lbm', 'sky.lbm'),
            ('PIC~1.LBM', 'PIC~1.LBM', 'PIC.lbm'),
            ('v1.2 (old)/pic', 'v1.2 (old)/pic.lbm', 'v1.lbm'),
            ('-x.lbm', '-x.lbm', 'x.lbm'),
        ]
        for argument, name, decoy in cases:
            with self.subTest(argument):
                self.put(name, pbm(5, 3))
                self.put(decoy, pbm(4, 4))
                self.assertEqual(self.run_zelk(argument), (0, self.doing(name)))
                self.assertEqual(self.get(name), transposed_file(pbm(5, 3)))
                self.assertEqual(self.get(decoy), pbm(4, 4))
                os.unlink(self.path(name))
                os.unlink(self.path(decoy))
        # A pattern the shell left as typed (it matched nothing) names no file; the files it
        # once was cut to stay untouched, a hidden one included.
        self.put('q.lbm', pbm(4, 4))
        self.put('hid/.lbm', pbm(4, 4))
        for argument in ('q*.lbm', 'hid/*.lbm'):
            with self.subTest(argument):
                self.assertEqual(self.run_zelk(argument, 'q'), (1, self.doing(argument) + b'PBM open failed'))
        self.assertEqual(self.get('q.lbm'), pbm(4, 4))
        self.assertEqual(self.get('hid/.lbm'), pbm(4, 4))
        self.assertEqual(self.leftovers(), [])

    def test_options(self):
        # Arguments, standard output, exit status, and the files transposed (a, b, c.lbm are
        # there, and files named like options).
        files = ['a.lbm', 'b.lbm', '--help.lbm', '--x.lbm', '-h.lbm', '--.lbm', '-x.lbm']
        cases = [
            ((), USAGE, 0, []),
            (('--help',), HELP, 0, []),
            (('--help', 'a'), HELP, 0, []),
            (('--help', '--x', 'a'), HELP, 0, []),
            (('--pad-odd-rows', '--help', 'a'), HELP, 0, []),
            (('--version',), VERSION, 0, []),
            (('--version', 'a', 'b'), VERSION, 0, []),
            (('--pad-odd-rows',), USAGE, 0, []),
            (('--',), USAGE, 0, []),
            (('--pad-odd-rows', '--'), USAGE, 0, []),
            (('--x', 'a'), b'Unknown option: --x\n', 1, []),
            (('--pad-odd-rows', '--x', 'a'), b'Unknown option: --x\n', 1, []),
            (('--he', 'a'), b'Unknown option: --he\n', 1, []),
            (('--HELP',), b'Unknown option: --HELP\n', 1, []),
            (('--help=1',), b'Unknown option: --help=1\n', 1, []),
            (('--pad-odd-rows=yes', 'a'), b'Unknown option: --pad-odd-rows=yes\n', 1, []),
            (('--bad\tname\n',), b'Unknown option: --bad?name?\n', 1, []),
            (('--', '--help'), self.doing('--help.lbm'), 0, ['--help.lbm']),
            (('--', '--'), self.doing('--.lbm'), 0, ['--.lbm']),
            (('--', '--x', 'a'), self.doing('--x.lbm', 'a.lbm'), 0, ['--x.lbm', 'a.lbm']),
            (('--pad-odd-rows', '--', '--help', 'b'), self.doing('--help.lbm', 'b.lbm'), 0, ['--help.lbm', 'b.lbm']),
            (('-h',), self.doing('-h.lbm'), 0, ['-h.lbm']),
            (('--', '-x.lbm'), self.doing('-x.lbm'), 0, ['-x.lbm']),
            (('-x.lbm', '--help'), self.doing('-x.lbm', '--help.lbm'), 0, ['-x.lbm', '--help.lbm']),
            (('a', '--help', 'b'), self.doing('a.lbm', '--help.lbm', 'b.lbm'), 0, ['a.lbm', '--help.lbm', 'b.lbm']),
            (('a', '--x'), self.doing('a.lbm', '--x.lbm'), 0, ['a.lbm', '--x.lbm']),
            (('a', '--missing'), self.doing('a.lbm', '--missing.lbm') + b'PBM open failed', 1, ['a.lbm']),
        ]
        originals = {name: pbm(3 + i, 2 + i) for i, name in enumerate(files)}
        for arguments, out, code, transposed in cases:
            with self.subTest(arguments):
                for name, data in originals.items():
                    self.put(name, data)
                self.assertEqual(self.run_zelk(*arguments), (code, out))
                pad = arguments[:1] == ('--pad-odd-rows',)
                for name, data in originals.items():
                    expected = transposed_file(data, pad_odd_rows=pad) if name in transposed else data
                    self.assertEqual(self.get(name), expected, name)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(files))

    def test_pad_odd_rows_option(self):
        # Odd and even output widths, alone and in a batch: padded rows only where the
        # transposed picture's width (the original's height) is odd.
        originals = {'a.lbm': pbm(4, 3), 'b.lbm': pbm(3, 4), 'c.lbm': pbm(1, 1), 'd.lbm': pbm(130, 129),
                     'e.lbm': pbm(6, 1)}
        for arguments in (['a'], ['a', 'b', 'c', 'd', 'e']):
            with self.subTest(arguments):
                for name, data in originals.items():
                    self.put(name, data)
                names = [a + '.lbm' for a in arguments]
                self.assertEqual(self.run_zelk('--pad-odd-rows', *arguments), (0, self.doing(*names)))
                for name, data in originals.items():
                    expected = transposed_file(data, pad_odd_rows=True) if name in names else data
                    self.assertEqual(self.get(name), expected, name)
                self.assertEqual(self.leftovers(), [])

    def test_symbolic_link_stays_and_its_target_is_rewritten(self):
        self.put('real/target.lbm', pbm(5, 2), mode=0o640)
        os.symlink('real/target.lbm', self.path('link.lbm'))
        self.assertEqual(self.run_zelk('link'), (0, self.doing('link.lbm')))
        self.assertTrue(os.path.islink(self.path('link.lbm')))
        self.assertEqual(self.get('real/target.lbm'), transposed_file(pbm(5, 2)))
        self.assertEqual(stat.S_IMODE(os.stat(self.path('real/target.lbm')).st_mode), 0o640)
        self.assertEqual(self.leftovers(), [])

    def test_permission_bits_are_kept(self):
        for mode in (0o600, 0o664, 0o444, 0o755):
            self.put('p.lbm', pbm(3, 2), mode=mode)
            self.assertEqual(self.run_zelk('p')[0], 0 if IS_ROOT or mode & 0o200 else 1)
            self.assertEqual(stat.S_IMODE(os.stat(self.path('p.lbm')).st_mode), mode)

    @unittest.skipUnless(IS_ROOT, 'only root may give a file to another owner')
    def test_owner_and_group_are_kept(self):
        self.put('owned.lbm', pbm(4, 3), mode=0o640)
        os.chown(self.path('owned.lbm'), 1234, 5678)
        self.assertEqual(self.run_zelk('owned')[0], 0)
        status = os.stat(self.path('owned.lbm'))
        self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)), (1234, 5678, 0o640))
        self.assertEqual(self.get('owned.lbm'), transposed_file(pbm(4, 3)))

    def test_other_hard_links_keep_the_old_picture(self):
        self.put('one.lbm', pbm(4, 2))
        os.link(self.path('one.lbm'), self.path('two.lbm'))
        self.assertEqual(self.run_zelk('one')[0], 0)
        self.assertEqual(self.get('one.lbm'), transposed_file(pbm(4, 2)))
        self.assertEqual(self.get('two.lbm'), pbm(4, 2))


class LongBatches(ZelkCase):
    """Batches long enough that files are read ahead of their turn: what a user sees must be
    exactly the one-file-at-a-time run."""

    def test_failure_deep_in_a_batch(self):
        names = [f'p{i:02}.lbm' for i in range(40)]
        originals = {n: pbm(3 + i % 5, 2 + i % 7) for i, n in enumerate(names)}
        originals['p25.lbm'] = pbm(4, 4)[:44] + struct.pack('>I', 288) + pbm(4, 4)[48:]
        for n, data in originals.items():
            self.put(n, data)
        code, out = self.run_zelk(*names)
        self.assertEqual((code, out), (1, self.doing(*names[:26]) + b'Trouble with PBM CMAP size\n'))
        for i, n in enumerate(names):
            expected = transposed_file(originals[n]) if i < 25 else originals[n]
            self.assertEqual(self.get(n), expected, n)
        self.assertEqual(self.leftovers(), [])

    def test_failure_after_the_same_file_twice(self):
        names = [f'f{i}.lbm' for i in range(8)]
        for i, n in enumerate(names):
            self.put(n, pbm(3 + i, 2))
        self.put('bad.lbm', pbm(4, 4, form_type=b'ILBM'))
        arguments = ['f0', 'f1', 'f0', 'f2', 'bad', 'f3', 'f0', 'f4']
        code, out = self.run_zelk(*arguments)
        self.assertEqual((code, out), (1, self.doing(*(a + '.lbm' for a in arguments[:5])) + b'Not a PBM picture\n'))
        self.assertEqual(self.get('f0.lbm'), transposed_file(transposed_file(pbm(3, 2))))  # twice, not three times
        self.assertEqual(self.get('f1.lbm'), transposed_file(pbm(4, 2)))
        self.assertEqual(self.get('f2.lbm'), transposed_file(pbm(5, 2)))
        for i in (3, 4, 5, 6, 7):
            self.assertEqual(self.get(f'f{i}.lbm'), pbm(3 + i, 2))
        self.assertEqual(self.leftovers(), [])

    def test_one_file_under_several_names(self):
        # a.lbm is named directly, through a symbolic link and twice more; each time must see
        # what the time before wrote. A hard link keeps the old picture under its other name.
        original = pbm(5, 3)
        self.put('a.lbm', original)
        os.symlink('a.lbm', self.path('alias.lbm'))
        self.put('b.lbm', pbm(2, 7))
        os.link(self.path('b.lbm'), self.path('b2.lbm'))
        fillers = [f'f{i}' for i in range(6)]
        for f in fillers:
            self.put(f + '.lbm', pbm(3, 3))
        arguments = ['a', *fillers[:3], 'alias', 'b', 'b2', *fillers[3:], 'a', 'a']
        code, out = self.run_zelk(*arguments)
        self.assertEqual((code, out), (0, self.doing(*(a + '.lbm' for a in arguments))))
        once = transposed_file(original)
        self.assertEqual(self.get('a.lbm'), transposed_file(transposed_file(transposed_file(once))))
        self.assertEqual(self.get('b.lbm'), transposed_file(pbm(2, 7)))
        self.assertEqual(self.get('b2.lbm'), transposed_file(pbm(2, 7)))
        self.assertTrue(os.path.islink(self.path('alias.lbm')))
        self.assertEqual(self.leftovers(), [])


class AtScale(ZelkCase):
    """Many files on all cores with existing tools: each xargs call runs on its own, and no
    file is named twice across calls, so each picture is transposed exactly once."""

    def make_tree(self, count):
        """Pictures in nested folders whose names hold spaces, parentheses, letters beyond
        ASCII and a leading dash."""
        originals = {}
        for i in range(count):
            name = [f'set {i % 3}/sub ({i % 7})/t{i:03}.lbm', f'caf\u00e9 {i % 2}/-{i:03} (copy).LBM',
                    f'\u00e5rt/sky - Copy {i:03}.lbm'][i % 3]
            originals[name] = pbm(2 + i % 6, 1 + i % 5)
            self.put(name, originals[name])
        return originals

    def check_tree(self, result, originals):
        self.assertEqual((result.returncode, result.stderr), (0, b''))
        done = sorted(line for line in result.stdout.decode().splitlines())
        self.assertEqual(done, sorted(f'Doing:\t./{n}' for n in originals))
        for name, data in originals.items():
            self.assertEqual(self.get(name), transposed_file(data), name)
        self.assertEqual(self.leftovers(), [])

    def test_find_and_xargs_on_all_cores(self):
        originals = self.make_tree(300)
        result = subprocess.run(f"find . -iname '*.lbm' -print0 | xargs -0 -P\"$(nproc)\" -n 100 {shlex.join(zelk())}",
                                shell=True, cwd=self.dir, capture_output=True, timeout=120)
        self.check_tree(result, originals)

    @unittest.skipUnless(shutil.which('parallel'), 'GNU parallel is needed')
    def test_find_and_gnu_parallel(self):
        # The manual page's form for several machines, here with the local host as the one machine.
        originals = self.make_tree(120)
        result = subprocess.run(f"find . -iname '*.lbm' -print0 | parallel -0 --sshlogin : -n 100 {shlex.join(zelk())}",
                                shell=True, cwd=self.dir, capture_output=True, timeout=120)
        self.check_tree(result, originals)

    def test_pad_odd_rows_on_a_picture_written_as_it_is_packed(self):
        # Large enough to be packed and written piece by piece: the padded rows must come out
        # of that path too. Pixel (x, y) is (x // 100 + y // 50) % 7, so rows pack to runs.
        width, height = 4100, 4099
        def row_of(y):
            return b''.join(bytes([(j + y // 50) % 7]) * 100 for j in range(42))[:width]
        def packed_run(value, count):
            out = b''
            while count:
                n = min(count, 128)
                out += bytes([(1 - n) & 0xFF if n > 1 else 0, value])
                count -= n
            return out
        body = b''.join(b''.join(packed_run((j + y // 50) % 7, min(100, width - 100 * j)) for j in range(42))
                        for y in range(height))
        self.put('big.lbm', pbm_with_body(width, height, body))
        code, out = self.run_zelk('--pad-odd-rows', 'big', timeout=120)
        self.assertEqual((code, out), (0, self.doing('big.lbm')))
        # Row k of the transposition is column k: (k // 100 + y // 50) % 7 for y down the column.
        expected = b''.join(b''.join(bytes([(k // 100 + j) % 7]) * 50 for j in range(82))[:height]
                            for k in range(width))
        written = self.get('big.lbm')
        self.assertEqual(ref.read_like_grafx2(written), expected)
        self.assertEqual(written[20:24], struct.pack('>HH', height, width))
        # And back through zelk, the rows as they were.
        self.assertEqual(self.run_zelk('big', timeout=120), (0, self.doing('big.lbm')))
        self.assertEqual(ref.read_pbm(self.get('big.lbm'), False)[2], b''.join(row_of(y) for y in range(height)))
        self.assertEqual(self.leftovers(), [])

    def test_shell_pattern_after_the_end_of_options(self):
        # zelk -- *.lbm: a file whose name starts with -- is a name like any other.
        originals = {'--x.lbm': pbm(3, 5), '-h.lbm': pbm(4, 3), 'b c.lbm': pbm(2, 2)}
        for name, data in originals.items():
            self.put(name, data)
        c_order = dict(os.environ, LC_ALL='C')  # the shell sorts the matches byte by byte
        result = subprocess.run(f'{shlex.join(zelk())} -- *.lbm', shell=True, cwd=self.dir, capture_output=True, timeout=60,
                                env=c_order)
        self.assertEqual((result.returncode, result.stdout), (0, self.doing(*sorted(originals))))
        for name, data in originals.items():
            self.assertEqual(self.get(name), transposed_file(data), name)
        # Without the --, the first of them reads as an option, and nothing is touched.
        result = subprocess.run(f'{shlex.join(zelk())} *.lbm', shell=True, cwd=self.dir, capture_output=True, timeout=60,
                                env=c_order)
        self.assertEqual((result.returncode, result.stdout), (1, b'Unknown option: --x.lbm\n'))
        for name, data in originals.items():
            self.assertEqual(self.get(name), transposed_file(data), name)


class Failures(ZelkCase):
    """Each failure in the middle of a batch of three: the first file is rewritten, the failing
    one is as it was, the last is untouched, and nothing is left behind."""

    def check_middle_failure(self, name, setup, message, argument=None, **run):
        # Writable by all, for the cases that run as another user.
        self.put('first.lbm', pbm(3, 5), mode=0o666)
        self.put('last.lbm', pbm(5, 3), mode=0o666)
        before = setup()
        argument = argument or name
        code, out = self.run_zelk('first', argument, 'last', **run)
        self.assertEqual((code, out), (1, self.doing('first.lbm', name) + message))
        self.assertEqual(self.get('first.lbm'), transposed_file(pbm(3, 5)))
        self.assertEqual(self.get('last.lbm'), pbm(5, 3))
        if before is not None:
            self.assertEqual(self.get(name), before)
        self.assertEqual(self.leftovers(), [])

    def bad_file(self, name, data, mode=0o644):
        return lambda: (self.put(name, data, mode), data)[1]

    def test_input_problems(self):
        cases = [
            ('missing.lbm', lambda: None, b'PBM open failed'),
            ('ilbm.lbm', self.bad_file('ilbm.lbm', pbm(4, 4, form_type=b'ILBM')), b'Not a PBM picture\n'),
            ('empty.lbm', self.bad_file('empty.lbm', b''), b'Not a PBM picture\n'),
            ('short.lbm', self.bad_file('short.lbm', pbm(4, 4)[:100]), b'PBM chunk not found\n'),
            ('cmap.lbm', self.bad_file('cmap.lbm', pbm(4, 4)[:44] + struct.pack('>I', 288) + pbm(4, 4)[48:]),
             b'Trouble with PBM CMAP size\n'),
            ('comp.lbm', self.bad_file('comp.lbm', pbm(4, 4, compression=2)), b'Unknown PBM compression\n'),
            ('zero.lbm', self.bad_file('zero.lbm', pbm_with_body(0, 4, b'')), b'Zelk image malloc failed\n'),
        ]
        for name, setup, message in cases:
            with self.subTest(name):
                self.check_middle_failure(name, setup, message)
                for leftover in ('first.lbm', 'last.lbm', name):
                    if os.path.exists(self.path(leftover)):
                        os.unlink(self.path(leftover))

    def test_not_a_regular_file(self):
        os.mkdir(self.path('folder.lbm'))
        self.check_middle_failure('folder.lbm', lambda: None, b'PBM open failed')
        os.mkfifo(self.path('pipe.lbm'))  # nobody writes to it: opening it must not wait
        self.check_middle_failure('pipe.lbm', lambda: None, b'PBM open failed', timeout=10)
        os.symlink('nowhere.lbm', self.path('dangling.lbm'))
        self.check_middle_failure('dangling.lbm', lambda: None, b'PBM open failed')
        os.symlink('/dev/zero', self.path('device.lbm'))  # reading it would never end
        self.check_middle_failure('device.lbm', lambda: None, b'PBM open failed', timeout=10)

    def test_write_past_file_size_limit(self):
        big = pbm(300, 200, pixels=bytes((i * 7919) % 251 for i in range(60000)))
        self.check_middle_failure('big.lbm', self.bad_file('big.lbm', big), b'PBM write failed\n',
                                  limits=[(resource.RLIMIT_FSIZE, 20000)])

    @unittest.skipUnless(shutil.which('setpriv'), 'setpriv is needed to run as another user')
    def test_file_the_user_may_not_write(self):
        self.check_middle_failure('locked.lbm', self.bad_file('locked.lbm', pbm(4, 4), 0o444), b'pbm open failed',
                                  user=NOBODY if IS_ROOT else None)

    @unittest.skipUnless(shutil.which('setpriv') and IS_ROOT, 'needs root to run as another user')
    def test_directory_without_write_permission_writes_in_place(self):
        self.put('ro/pic.lbm', pbm(4, 2), mode=0o666)
        os.chmod(self.path('ro'), 0o555)
        code, out = self.run_zelk('ro/pic', user=NOBODY)
        self.assertEqual((code, out), (0, self.doing('ro/pic.lbm')))
        self.assertEqual(self.get('ro/pic.lbm'), transposed_file(pbm(4, 2)))
        # A picture large enough to be written as it is packed is laid out whole first here,
        # since the file itself is overwritten.
        side = 4096
        body = b'\x81\x01' * (side // 128) * side  # one colour, square: its own transposition
        self.put('ro/big.lbm', pbm_with_body(side, side, body), mode=0o666)
        code, out = self.run_zelk('ro/big', user=NOBODY)
        self.assertEqual((code, out), (0, self.doing('ro/big.lbm')))
        self.assertEqual(self.get('ro/big.lbm'), ref.pbm_file(side, side, body, colours()))

    def test_memory_failures(self):
        if SANITIZED:
            self.skipTest('address-space limits do not apply under AddressSanitizer')
        if EMULATOR:
            self.skipTest(EMULATOR_NEEDS_SPACE)
        # 6000 x 65535 in runs packs small; its pixels need 393 MB, and its transposition is
        # packed a step of 64 columns (4 Mi pixels of 65535-pixel rows) at a time, each step in
        # a buffer of about 8 MB. Run alone, so that no helper thread's stack or allocator arena
        # moves the limits.
        width, height = 6000, 65535
        mb = 1024 * 1024

        def runs_of_one(length):
            return (b'\x81\x01' * (length // 128)) + bytes([(1 - length % 128) & 0xFF, 1])

        data = pbm_with_body(width, height, runs_of_one(width) * height)
        for limit, message in ((300 * mb, b'PBM image malloc failed\n'),
                               (424 * mb, b'Pack LBM malloc failed\n')):
            with self.subTest(message):
                self.put('huge.lbm', data)
                code, out = self.run_zelk('huge', limits=[(resource.RLIMIT_AS, limit)])
                self.assertEqual((code, out), (1, self.doing('huge.lbm') + message))
                self.assertEqual(self.get('huge.lbm'), data)
                self.assertEqual(self.leftovers(), [])
        # Laid out whole, the packed picture alone would need 786 MB; written as it is packed,
        # the picture goes through well within that.
        self.put('huge.lbm', data)
        code, out = self.run_zelk('huge', limits=[(resource.RLIMIT_AS, 600 * mb)])
        self.assertEqual((code, out), (0, self.doing('huge.lbm')))
        # One colour: each row of the transposition is one run of 65535 pixels.
        self.assertEqual(self.get('huge.lbm'), ref.pbm_file(height, width, runs_of_one(height) * width, colours()))


@unittest.skipUnless(IS_ROOT and shutil.which('mount'), 'needs root to mount a small file system')
class SmallFileSystems(ZelkCase):
    def mount(self, name, size):
        point = self.path(name)
        os.mkdir(point)
        if subprocess.run(['mount', '-t', 'tmpfs', '-o', f'size={size}', 'tmpfs', point],
                          capture_output=True).returncode != 0:
            self.skipTest('cannot mount a tmpfs here')
        self.mounts.append(point)
        return point

    def setUp(self):
        super().setUp()
        self.mounts = []

    def tearDown(self):
        for point in self.mounts:
            subprocess.run(['umount', point], capture_output=True)
        super().tearDown()

    def test_full_file_system(self):
        self.mount('full', '1m')
        picture = pbm_with_body(400, 400, noisy_picture(400, 400, 1), compression=0)
        self.put('full/pic.lbm', picture)
        # Leave too little room for the new picture beside the old one.
        free = os.statvfs(self.path('full')).f_bavail * os.statvfs(self.path('full')).f_frsize
        self.put('full/filler', b'\0' * max(0, free - 60000))
        code, out = self.run_zelk('full/pic')
        self.assertEqual((code, out), (1, self.doing('full/pic.lbm') + b'PBM write failed\n'))
        self.assertEqual(self.get('full/pic.lbm'), picture)
        self.assertEqual(self.leftovers(), [])

    def test_read_only_file_system(self):
        point = self.mount('ro', '1m')
        self.put('ro/pic.lbm', pbm(6, 3))
        subprocess.run(['mount', '-o', 'remount,ro', point], check=True)
        code, out = self.run_zelk('ro/pic')
        self.assertEqual((code, out), (1, self.doing('ro/pic.lbm') + b'pbm open failed'))
        self.assertEqual(self.get('ro/pic.lbm'), pbm(6, 3))
        self.assertEqual(self.run_zelk('--check', 'ro/pic'), (1, b'ro/pic.lbm\tpbm open failed\n'))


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
