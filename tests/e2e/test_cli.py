#!/usr/bin/env python3
"""End-to-end tests of the command line: run the built zelk in a scratch directory and check the
exact bytes of standard output, the exit status and every file. Usage and options, names,
batches, each failure in the middle of one, many files on all cores, small file systems.
Every real picture is in test_pictures.py, --preserve and --check in test_preserve.py.

Usage: test_cli.py ZELK_BINARY [unittest options] (see harness.py)
"""
import os
import resource
import shlex
import shutil
import stat
import struct
import subprocess
import unittest

from harness import (EMULATOR, EMULATOR_NEEDS_SPACE, HELP, IS_ROOT, NOBODY, SANITIZED, USAGE, VERSION, ZelkCase,
                     colours, main, noisy_picture, pbm, pbm_with_body, picture, ref, transposed_file, zelk)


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


if __name__ == '__main__':
    main()
