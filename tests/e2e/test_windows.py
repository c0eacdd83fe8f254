#!/usr/bin/env python3
"""End-to-end tests of zelk.exe under wine: the command text is split and its patterns are
expanded by zelk itself, as on Windows, where the shell passes it on as typed.

Usage: test_windows.py ZELK_EXE LAUNCHER_EXE [unittest options]
zelk.exe is started by the launcher with an exact command text (wine's own argument passing
would escape the double quotes). Lines end in CR LF on Windows.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import PADDED, PICTURES, REFUSED, pbm, pbm_with_body, picture, transposed_file  # noqa: E402

ZELK = LAUNCHER = PROBE = SERVER = None
WINE_ENV = None
USAGE = harness.USAGE.replace(b'\n', b'\r\n')
HELP = harness.HELP.replace(b'\n', b'\r\n')
VERSION = harness.VERSION.replace(b'\n', b'\r\n')


def read(path):
    with open(path) as f:
        return f.read()


def windows_path(path):
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


class WindowsCase(harness.ZelkCase):
    """The scratch folder and its helpers of the POSIX tests; zelk.exe runs through wine."""

    def run_typed(self, command_text):
        """Runs zelk.exe in the scratch folder with exactly this command tail."""
        text_file = os.path.join(self.dir, '.command')
        with open(text_file, 'wb') as f:
            f.write(command_text.encode())
        result = subprocess.run(['wine', LAUNCHER, windows_path(ZELK), windows_path(text_file)], cwd=self.dir,
                                capture_output=True, env=WINE_ENV, timeout=120)
        os.unlink(text_file)
        return result.returncode, result.stdout

    def doing(self, *names):
        return b''.join(b'Doing:\t' + n.encode() + b'\r\n' for n in names)

    def wine(self, *command):
        return subprocess.run(['wine', *command], cwd=self.dir, capture_output=True, env=WINE_ENV, timeout=120)

    def attributes(self, name):
        """The file's attribute letters (A, H, R, S) as Windows' attrib reports them."""
        out = self.wine('attrib', windows_path(self.path(name))).stdout.decode()
        return set(out.split('Z:\\')[0].split())

    def set_attributes(self, name, *changes):
        for change in changes:  # one at a time: wine's attrib applies only the last of several
            self.wine('attrib', change, windows_path(self.path(name)))
            self.assertEqual(change[0] == '+', change[1].upper() in self.attributes(name), (name, change))

    def replace_file(self, replaced, replacement):
        """What the host's ReplaceFileW does with two files here: 'replaced' or 'failed CODE'."""
        return self.wine(PROBE, windows_path(self.path(replaced)), windows_path(self.path(replacement))) \
            .stdout.decode().strip()


class Expansion(WindowsCase):
    def test_usage_text(self):
        self.assertEqual(self.run_typed(''), (0, USAGE))
        self.assertEqual(self.run_typed('    '), (0, USAGE))

    def test_patterns_here_and_in_another_folder(self):
        files = {'QUICK.LBM': pbm(5, 3), 'QUEEN.LBM': pbm(3, 4), 'pics/QUAIL.LBM': pbm(2, 6), 'a.lbm': pbm(4, 4),
                 'b.lbm': pbm(6, 2), 'OTHER.LBM': pbm(3, 3)}
        for name, data in files.items():
            self.put(name, data)
        code, out = self.run_typed(r' a q*.lbm pics\q*.lbm b')
        self.assertEqual((code, out), (0, self.doing('a.lbm', 'QUEEN.LBM', 'QUICK.LBM', 'pics\\QUAIL.LBM', 'b.lbm')))
        for name, data in files.items():
            self.assertEqual(self.get(name), data if name == 'OTHER.LBM' else transposed_file(data), name)
        self.assertEqual(self.leftovers(), [])

    def test_quoted_arguments(self):
        self.put('my.lbm', pbm(3, 2))
        self.put('my pic.lbm', pbm(5, 2))
        self.put('q.lbm', pbm(2, 2))
        self.put('QUICK.LBM', pbm(4, 2))
        # A quoted argument keeps its space, and the name all of it; it is never searched, so
        # "q*.lbm" names a file that cannot exist.
        code, out = self.run_typed(' "my pic.lbm" "q*.lbm"')
        self.assertEqual((code, out), (1, self.doing('my pic.lbm', 'q*.lbm') + b'PBM open failed'))
        self.assertEqual(self.get('my pic.lbm'), transposed_file(pbm(5, 2)))
        for name, data in (('my.lbm', pbm(3, 2)), ('q.lbm', pbm(2, 2)), ('QUICK.LBM', pbm(4, 2))):
            self.assertEqual(self.get(name), data, name)

    def test_names_are_taken_whole(self):
        # Matches and typed names with spaces, parentheses, letters beyond ASCII (UTF-8 on the
        # command line, in the names found and in the lines printed) and Explorer's copies.
        files = {'sky (copy).lbm': pbm(5, 3), 'sky - Copy.lbm': pbm(3, 4), 'caf\u00e9.lbm': pbm(2, 3),
                 'sky.lbm': pbm(4, 4), 'caf.lbm': pbm(4, 4)}
        for name, data in files.items():
            self.put(name, data)
        code, out = self.run_typed(' sky?(*).lbm "sky - Copy" caf\u00e9')
        self.assertEqual((code, out), (0, self.doing('sky (copy).lbm', 'sky - Copy.lbm', 'caf\u00e9.lbm')))
        for name, data in files.items():
            self.assertEqual(self.get(name), data if name in ('sky.lbm', 'caf.lbm') else transposed_file(data), name)

    def test_options_are_typed_never_matched(self):
        self.put('--x.lbm', pbm(3, 5))
        self.put('b.lbm', pbm(4, 3))
        for typed, expected in ((' --help *.lbm', (0, HELP)), (' --version', (0, VERSION)),
                                (' --pad-odd-rows', (0, USAGE)), (' --x b', (1, b'Unknown option: --x\r\n'))):
            with self.subTest(typed):
                self.assertEqual(self.run_typed(typed), expected)
                self.assertEqual(self.get('--x.lbm'), pbm(3, 5))
        # A pattern's first match named like an option is a name, and so is everything after.
        code, out = self.run_typed(' --pad-odd-rows *.lbm')
        self.assertEqual((code, out), (0, self.doing('--x.lbm', 'b.lbm')))
        self.assertEqual(self.get('--x.lbm'), transposed_file(pbm(3, 5), pad_odd_rows=True))
        self.assertEqual(self.get('b.lbm'), transposed_file(pbm(4, 3), pad_odd_rows=True))

    def test_pattern_matching_nothing_stays_as_typed(self):
        self.put('a.lbm', pbm(3, 2))
        self.put('b.lbm', pbm(2, 5))
        self.put('zz.lbm', pbm(2, 2))  # what the pattern would once have been cut to
        code, out = self.run_typed(' a zz*x.lbm b')
        self.assertEqual((code, out), (1, self.doing('a.lbm', 'zz*x.lbm') + b'PBM open failed'))
        self.assertEqual(self.get('zz.lbm'), pbm(2, 2))
        self.assertEqual(self.get('a.lbm'), transposed_file(pbm(3, 2)))
        self.assertEqual(self.get('b.lbm'), pbm(2, 5))

    def test_pattern_of_only_folders_and_hidden_files_vanishes(self):
        os.makedirs(self.path('only/FOLDER.LBM'))
        self.put('only/.HIDDEN.LBM', pbm(3, 3))  # a dot file is hidden under wine
        self.assertEqual(self.run_typed(r' only\*.lbm'), (0, USAGE))
        self.assertEqual(self.get('only/.HIDDEN.LBM'), pbm(3, 3))

    def test_same_pattern_twice_transposes_twice(self):
        self.put('QUICK.LBM', pbm(5, 3))
        self.put('QUEEN.LBM', pbm(2, 7))
        code, out = self.run_typed(' q*.lbm q*.lbm')
        self.assertEqual((code, out), (0, self.doing('QUEEN.LBM', 'QUICK.LBM') * 2))
        self.assertEqual(self.get('QUICK.LBM'), transposed_file(transposed_file(pbm(5, 3))))
        self.assertEqual(self.get('QUEEN.LBM'), transposed_file(transposed_file(pbm(2, 7))))


class Files(WindowsCase):
    def test_batch_rewrites_in_place(self):
        names = [f'p{i:02}.lbm' for i in range(30)]
        for i, n in enumerate(names):
            self.put(n, pbm(2 + i % 5, 3 + i % 4))
        code, out = self.run_typed(' p*.lbm')
        self.assertEqual((code, out), (0, self.doing(*names)))
        for i, n in enumerate(names):
            self.assertEqual(self.get(n), transposed_file(pbm(2 + i % 5, 3 + i % 4)), n)
        self.assertEqual(self.leftovers(), [])

    def test_read_only_original_stays_read_only(self):
        self.put('ro.lbm', pbm(3, 3), mode=0o444)
        code, out = self.run_typed(' ro')
        self.assertEqual((code, out), (1, self.doing('ro.lbm') + b'pbm open failed'))
        self.assertEqual(self.get('ro.lbm'), pbm(3, 3))
        self.assertFalse(os.stat(self.path('ro.lbm')).st_mode & stat.S_IWUSR)

    def test_every_real_picture(self):
        originals = {}
        for name in sorted(os.listdir(PICTURES)):
            with open(os.path.join(PICTURES, name), 'rb') as f:
                originals[name] = f.read()
            self.put(name, originals[name])
        pictures = [n for n in originals if n not in REFUSED]
        self.assertEqual(self.run_typed(' ' + ' '.join(pictures)), (0, self.doing(*pictures)))
        for name in pictures:
            self.assertEqual(self.get(name), transposed_file(originals[name], name in PADDED), name)
        for name, message in REFUSED.items():
            code, out = self.run_typed(' ' + name)
            self.assertEqual((code, out), (1, self.doing(name) + message.replace(b'\n', b'\r\n')), name)
            self.assertEqual(self.get(name), originals[name])


class Replacement(WindowsCase):
    """How the new content takes the original's place: ReplaceFileW, or a move where that fails."""

    def test_hidden_and_archive_attributes_kept(self):
        self.put('hidden.lbm', pbm(5, 3))
        self.put('plain.lbm', pbm(2, 4))
        self.set_attributes('hidden.lbm', '+h', '+a')
        self.assertEqual(self.run_typed(' hidden plain'), (0, self.doing('hidden.lbm', 'plain.lbm')))
        self.assertEqual(self.get('hidden.lbm'), transposed_file(pbm(5, 3)))
        self.assertEqual(self.get('plain.lbm'), transposed_file(pbm(2, 4)))
        self.assertEqual(self.attributes('hidden.lbm'), {'A', 'H'})
        self.assertEqual(self.attributes('plain.lbm'), {'A'})
        self.assertEqual(self.leftovers(), [])

    def test_a_folder_whose_scratch_names_are_all_taken(self):
        # Wine's ReplaceFileW without a backup name first moves the original to a scratch name
        # rfN.tmp (N in hex) made by GetTempFileNameW in the same folder; with every such name a
        # folder (here links to one, quicker to make and remove than 65535 folders), that move
        # fails with both files as they were. zelk.exe names the backup itself, and where it
        # could not replace it would move its new file over the original: either way such a
        # folder does not stop it.
        os.mkdir(self.path('folder'))
        for n in range(1, 0x10000):
            os.symlink('folder', self.path(f'rf{n:x}.tmp'))
        self.put('probe-a', b'a')
        self.put('probe-b', b'b')
        outcome = self.replace_file('probe-a', 'probe-b')
        self.assertTrue(outcome.startswith('failed ') and outcome not in ('failed 1175', 'failed 1176', 'failed 1177'),
                        outcome)
        self.assertEqual((self.get('probe-a'), self.get('probe-b')), (b'a', b'b'))

        self.put('hidden.lbm', pbm(5, 3))
        self.put('plain.lbm', pbm(3, 7))
        self.set_attributes('hidden.lbm', '+h')
        self.assertEqual(self.run_typed(' hidden plain'), (0, self.doing('hidden.lbm', 'plain.lbm')))
        self.assertEqual(self.get('hidden.lbm'), transposed_file(pbm(5, 3)))
        self.assertEqual(self.get('plain.lbm'), transposed_file(pbm(3, 7)))
        self.assertEqual(self.attributes('hidden.lbm'), {'A', 'H'})
        self.assertEqual(self.attributes('plain.lbm'), {'A'})
        self.assertEqual(self.leftovers(), [])

    def test_new_picture_kept_when_the_original_is_gone_and_its_name_taken(self):
        # In a case-sensitive folder holding a.lbm and A.LBM, wine's ReplaceFileW moves a.lbm to
        # the backup name zelk.exe gives it and then cannot move the new file to that name, which
        # A.LBM now matches: ERROR_UNABLE_TO_MOVE_REPLACEMENT_2. Neither zelk.exe's own move of
        # the new file nor the move of the original back may overwrite A.LBM: both pictures
        # stay, under their temporary names.
        self.put('x.probe', b'x')
        self.put('X.PROBE', b'X')
        self.put('y.probe', b'y')
        self.assertEqual(self.replace_file('x.probe', 'y.probe'), 'failed 1176')
        self.assertEqual(self.get('X.PROBE'), b'X')

        self.put('a.lbm', pbm(4, 6))
        self.put('A.LBM', b'another file')
        self.assertEqual(self.run_typed(' a.lbm'), (1, self.doing('a.lbm') + b'PBM write failed\r\n'))
        self.assertEqual(self.get('A.LBM'), b'another file')
        kept = [n for n in os.listdir(self.dir) if n.startswith('a.lbm.zelk-tmp-')]
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if 'lbm' in n.lower()), sorted(['A.LBM'] + kept))
        self.assertEqual(sorted(self.get(n) for n in kept), sorted([pbm(4, 6), transposed_file(pbm(4, 6))]))

    def test_two_runs_on_one_file_never_both_succeed_for_one_transposition(self):
        # A file in zelk's own layout, so that transposing twice gives back the very bytes. Each
        # run that reports the file done (no message) transposed it once more.
        original = transposed_file(pbm(120, 80))
        command = os.path.join(self.dir, '.command')
        with open(command, 'wb') as f:
            f.write(b' x.lbm')
        for trial in range(12):
            self.put('x.lbm', original)
            runs = [subprocess.Popen(['wine', LAUNCHER, windows_path(ZELK), windows_path(command)], cwd=self.dir,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=WINE_ENV)
                    for _ in range(2)]
            done = 0
            for run in runs:
                out, _ = run.communicate(timeout=120)
                if run.returncode == 0:
                    self.assertEqual(out, self.doing('x.lbm'))
                    done += 1
                else:  # a message: changed twice under it, or in use by the other run at its replace
                    self.assertIn(out, (self.doing('x.lbm') + b'PBM open failed',
                                        self.doing('x.lbm') + b'PBM write failed\r\n'), f'trial {trial}')
            self.assertEqual(self.get('x.lbm'), original if done % 2 == 0 else transposed_file(original),
                             f'trial {trial}: done {done} times')
            self.assertEqual(self.leftovers(), [])

    @unittest.skipUnless(shutil.which('strace'), 'strace pauses the wine server at a chosen system call')
    def test_save_in_the_moment_of_the_replace_is_read_again(self):
        # Wine's server does the renames of every wine process: held at the first, the move of
        # the original out of the name, while another program saves the file by rename.
        original = pbm_with_body(40, 30, picture(40, 30, 7), compression=0)
        second = pbm_with_body(40, 30, picture(40, 30, 8), compression=0)
        self.put('x.lbm', original)
        log = os.path.join(self.dir, '.strace')
        tracer = subprocess.Popen(['strace', '-qq', '-o', log, '-p', str(SERVER.pid), '-e', 'trace=rename',
                                   '-e', 'inject=rename:delay_enter=1000000:when=1'], stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.5)  # attached
            text_file = os.path.join(self.dir, '.command')
            with open(text_file, 'wb') as f:
                f.write(b' x')
            run = subprocess.Popen(['wine', LAUNCHER, windows_path(ZELK), windows_path(text_file)], cwd=self.dir,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=WINE_ENV)
            deadline = time.monotonic() + 60
            while not (os.path.exists(log) and 'rename(' in read(log)):
                self.assertIsNone(run.poll(), 'zelk.exe ended before its replace')
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.005)
            self.put('x.new', second)
            os.rename(self.path('x.new'), self.path('x.lbm'))
            out, _ = run.communicate(timeout=120)
        finally:
            tracer.terminate()
            tracer.wait()
        os.unlink(log)
        os.unlink(text_file)
        self.assertEqual((run.returncode, out), (0, self.doing('x.lbm')))
        self.assertEqual(self.get('x.lbm'), transposed_file(second))
        self.assertEqual(self.leftovers(), [])

    def test_killed_run_leaves_no_temporary_file(self):
        # 128 Mi pixels: the new file is still being written when it is first seen. It is marked
        # for deletion from the start, so it goes with the process however that ends.
        big = pbm_with_body(16384, 8192, b'')
        self.put('big.lbm', big)
        # wine turns into zelk.exe itself: the kill goes to that very process.
        run = subprocess.Popen(['wine', ZELK, 'big.lbm'], cwd=self.dir, env=WINE_ENV, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        try:
            # Killed once its content is being written: it is marked for deletion right after it
            # is made, before its first byte (a kill between those two steps can leave it).
            def writing():
                for name in self.leftovers():
                    try:
                        if os.path.getsize(self.path(name)) > 0:
                            return True
                    except OSError:
                        pass
                return False
            while not writing() and run.poll() is None:
                time.sleep(0.001)
            if run.poll() is not None:
                self.skipTest('the run ended before its new file was seen')
            run.kill()
        finally:
            run.wait()
        deadline = time.monotonic() + 30  # the wine server removes it once it sees the process gone
        while self.leftovers() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.get('big.lbm'), big)


class Package(unittest.TestCase):
    def test_zip_holds_one_folder_with_the_program_the_readme_and_the_licence(self):
        import zipfile
        build = os.path.dirname(ZELK)
        with tempfile.TemporaryDirectory() as out:
            subprocess.run(['cpack', '-G', 'ZIP', '-B', out, '--config', os.path.join(build, 'CPackConfig.cmake')],
                           check=True, capture_output=True, cwd=out)
            archives = [n for n in os.listdir(out) if n.endswith('.zip')]
            self.assertEqual(archives, ['zelk-1.1.0-win64.zip'])
            with zipfile.ZipFile(os.path.join(out, archives[0])) as archive:
                # It unpacks into one folder named like the zip.
                files = [n for n in archive.namelist() if not n.endswith('/')]
                self.assertEqual(sorted(files), ['zelk-1.1.0-win64/LICENSE', 'zelk-1.1.0-win64/README.md',
                                                 'zelk-1.1.0-win64/zelk.exe'])


def main():
    global ZELK, LAUNCHER, PROBE, WINE_ENV, SERVER
    if len(sys.argv) < 3:
        sys.exit('usage: test_windows.py ZELK_EXE LAUNCHER_EXE [unittest options]')
    ZELK = os.path.abspath(sys.argv.pop(1))
    LAUNCHER = os.path.abspath(sys.argv.pop(1))
    PROBE = windows_path(os.path.join(os.path.dirname(LAUNCHER), 'zelk_replace_probe.exe'))
    prefix = tempfile.mkdtemp(prefix='zelk-wineprefix-')
    WINE_ENV = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG='-all', WINEDLLOVERRIDES='mscoree,mshtml=')
    # One wine server for the whole run, started first with its output closed: a server that a
    # wine program starts itself inherits that program's output pipe and holds it open.
    server = SERVER = subprocess.Popen(['wineserver', '-p', '-f'], env=WINE_ENV, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(['wineboot', '--init'], env=WINE_ENV, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=300)
    try:
        unittest.main(verbosity=2)
    finally:
        subprocess.run(['wineserver', '-k'], env=WINE_ENV, capture_output=True)
        server.wait(timeout=60)
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == '__main__':
    main()
