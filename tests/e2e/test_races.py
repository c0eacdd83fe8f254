#!/usr/bin/env python3
"""End-to-end tests of the file read being the file written: other programs, or a second Zelk,
change, save, delete or swap a file between Zelk's read and its commit, up to the very moment
of the commit. What they saved must stay as they saved it, and be read again at its turn; no
temporary file may be left behind.

Usage: test_races.py ZELK_BINARY [unittest options] (see harness.py)
Moments inside a run are chosen by pausing Zelk at a system call (ZelkCase.run_paused).
"""
import os
import shutil
import subprocess
import time
import unittest

from harness import (IS_ROOT, NOBODY, SANITIZED, SEALED, ZelkCase, can_hide_proc, loop_mount, main,
                     pbm, pbm_with_body, picture, same_size_save, stripes, traced_environment, transposed_file,
                     without_proc, zelk)


@unittest.skipUnless(shutil.which('strace'), 'strace pauses zelk at a chosen system call')
class Races(ZelkCase):
    """Other programs change a file between Zelk's read and its commit."""

    def test_link_put_in_place_of_the_file_after_it_was_read(self):
        original, other = pbm(7, 5), pbm(4, 9, pixels=picture(4, 9, 3))
        self.put('x.lbm', original)
        self.put('secret', b'not a picture, and not to be written')
        self.put('other.lbm', other)
        cases = [
            # A link to a file zelk never read: the file is read again through the link, and
            # only what that read finds is written (here: nothing, it is no picture).
            ('secret', 1, self.doing('x.lbm') + b'Not a PBM picture\n'),
            # A link to another picture: read again, it is that picture that is transposed.
            ('other.lbm', 0, self.doing('x.lbm')),
        ]
        for target, status, output in cases:
            with self.subTest(target):
                self.put('x.lbm', original)

                def swap(_):
                    os.rename(self.path('x.lbm'), self.path('moved.lbm'))
                    os.symlink(target, self.path('x.lbm'))
                self.assertEqual(self.run_paused(['x'], SEALED, [swap], when=1), (status, output))
                self.assertEqual(self.get('moved.lbm'), original)
                self.assertTrue(os.path.islink(self.path('x.lbm')))
                self.assertEqual(self.get('secret'), b'not a picture, and not to be written')
                if target == 'other.lbm':
                    self.assertEqual(self.get('other.lbm'), transposed_file(other))
                self.assertEqual(self.leftovers(), [])
                os.unlink(self.path('x.lbm'))

    def test_file_saved_again_between_read_and_commit(self):
        first, second, third = pbm(7, 5), pbm(6, 6, pixels=picture(6, 6, 2)), pbm(9, 3, pixels=picture(9, 3, 4))
        self.put('x.lbm', first)
        # Saved once: the new content is read again and transposed.
        code, out = self.run_paused(['x'], SEALED, [lambda _: self.put('x.lbm', second)], when=1)
        self.assertEqual((code, out), (0, self.doing('x.lbm')))
        self.assertEqual(self.get('x.lbm'), transposed_file(second))
        # Saved again during the second attempt too: left as it is.
        self.put('x.lbm', first)
        code, out = self.run_paused(['x'], SEALED, [lambda _: self.put('x.lbm', second),
                                                      lambda _: self.put('x.lbm', third)])
        self.assertEqual((code, out), (1, self.doing('x.lbm') + b'PBM open failed'))
        self.assertEqual(self.get('x.lbm'), third)
        self.assertEqual(self.leftovers(), [])

    def test_files_saved_or_deleted_while_a_batch_runs(self):
        # b is small, so a helper reads it ahead of its turn: it is saved again after that read,
        # while a is being committed.
        a, b, newer_b, c, d = pbm(7, 5), pbm(5, 8, pixels=picture(5, 8, 2)), pbm(8, 8, pixels=picture(8, 8, 5)), pbm(3, 3), pbm(4, 4)
        for name, data in (('a.lbm', a), ('b.lbm', b), ('c.lbm', c), ('d.lbm', d)):
            self.put(name, data)

        def meanwhile(_):
            self.put('b.lbm', newer_b)  # a save made before b's turn
            os.unlink(self.path('c.lbm'))
        code, out = self.run_paused(['a', 'b', 'c', 'd'], 'linkat', [meanwhile], when=1,
                                    also=('pread64', r'pread64\(\d+<[^>]*/b\.lbm>'))
        self.assertEqual((code, out), (1, self.doing('a.lbm', 'b.lbm', 'c.lbm') + b'PBM open failed'))
        self.assertEqual(self.get('a.lbm'), transposed_file(a))
        self.assertEqual(self.get('b.lbm'), transposed_file(newer_b))
        self.assertFalse(os.path.exists(self.path('c.lbm')))  # not made again
        self.assertEqual(self.get('d.lbm'), d)
        self.assertEqual(self.leftovers(), [])

    def test_small_file_cut_short_while_it_is_read(self):
        original = pbm(40, 30)
        self.put('x.lbm', original)
        code, out = self.run_paused(['x'], 'pread64', [lambda _: os.truncate(self.path('x.lbm'), 500)],
                                    path='x.lbm')
        self.assertEqual((code, out), (1, self.doing('x.lbm') + b'PBM open failed'))
        self.assertEqual(self.get('x.lbm'), original[:500])
        self.assertEqual(self.leftovers(), [])


@unittest.skipUnless(shutil.which('strace'), 'strace pauses zelk at a chosen system call')
class LastMoment(ZelkCase):
    """A save by another program, or a second Zelk, in the very moment of the commit: what
    stands at the name when the new content takes its place must be the file read, or it is
    put back as it was saved and read again."""

    def save_at(self, wrap, call, save, same_time):
        original = pbm_with_body(40, 30, picture(40, 30, 7), compression=0)
        second = same_size_save(original, 8)
        self.put('x.lbm', original)
        if same_time:  # times of a whole second, as a file system that keeps no finer shows them
            os.utime(self.path('x.lbm'), (1_700_000_000, 1_700_000_000))
        before = os.stat(self.path('x.lbm'))

        def by_rename(_):
            self.put('x.new', second)
            os.rename(self.path('x.new'), self.path('x.lbm'))

        def in_place(_):
            with open(self.path('x.lbm'), 'r+b') as f:
                f.write(second)
            if same_time:  # as a file system whose times tick once a second shows it
                os.utime(self.path('x.lbm'), ns=(before.st_atime_ns, before.st_mtime_ns))
        action = {'by rename': by_rename, 'in place': in_place}[save]
        self.assertEqual(self.run_paused(['x'], call, [action], when=1, wrap=wrap), (0, self.doing('x.lbm')))
        self.assertEqual(self.get('x.lbm'), transposed_file(second))  # the save, transposed
        self.assertEqual(self.leftovers(), [])

    def test_a_save_in_the_moment_of_the_commit_is_read_again(self):
        cases = [(kind, call, save, same_time)
                 for kind, call in (('anonymous file', 'linkat'), ('anonymous file', 'renameat2'),
                                    ('named file', 'renameat2'))
                 for save, same_time in (('by rename', False), ('in place', False), ('in place', True))]
        for kind, call, save, same_time in cases:
            label = f'{kind}, held at {call}, a save {save}' + (', times unchanged' if same_time else '')
            with self.subTest(label):
                if kind == 'named file' and not can_hide_proc():
                    self.skipTest('needs root and unshare to hide /proc')
                if kind == 'named file' and SANITIZED:
                    # Without /proc the sanitizers cannot read their options, and LeakSanitizer
                    # then fails a run that ends its own way; the other builds run these cases.
                    self.skipTest('the sanitizers read their options through /proc')
                self.save_at(without_proc if kind == 'named file' else (lambda c: c), call, save, same_time)

    def test_a_second_save_while_the_first_is_put_back(self):
        """Zelk held at the exchange, where another program saves the file, and again as it puts
        that save back, where the program saves once more: its newest save ends at the name,
        transposed, and nothing is left behind."""
        original = stripes(96, 80)
        saves = [stripes(50, 40), stripes(60, 30)]
        self.put('k.lbm', original)

        def save(number):
            def action(_):
                self.put('k.new', saves[number])
                os.rename(self.path('k.new'), self.path('k.lbm'))
            return action
        code, out = self.run_paused(['k'], 'renameat2', [save(0), save(1)])
        self.assertEqual((code, out), (0, self.doing('k.lbm')))
        self.assertEqual(self.get('k.lbm'), transposed_file(saves[1]))
        self.assertEqual(self.leftovers(), [])

    def runs_at_once(self, names, originals, user=None, trials=40, wrap=lambda command: command):
        """Two zelk runs on the same files at once, `trials` times: a file ends transposed as
        often as a run reported it done (Doing: and no message after it), never less."""
        def command():
            base = zelk(*names)
            if user is not None:
                base = ['setpriv', f'--reuid={user}', f'--regid={user}', '--clear-groups'] + base
            return wrap(base)
        for trial in range(trials):
            for name in names:
                self.put(name, originals[name], mode=0o666)
            runs = [subprocess.Popen(command(), cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=traced_environment()) for _ in range(2)]
            done = dict.fromkeys(names, 0)
            for run in runs:
                out, err = run.communicate(timeout=120)
                self.assertEqual(err, b'')
                lines = out.split(b'\n')
                announced = [line[len(b'Doing:\t'):].decode() for line in lines if line.startswith(b'Doing:\t')]
                if run.returncode == 0:
                    self.assertEqual(out, self.doing(*names))
                else:
                    # The one failure allowed: a file that changed twice under this run.
                    self.assertEqual(out, self.doing(*announced) + b'PBM open failed', f'trial {trial}')
                    announced.pop()
                for name in announced:
                    done[name] += 1
            for name in names:
                expected = originals[name] if done[name] % 2 == 0 else transposed_file(originals[name])
                self.assertEqual(self.get(name), expected, f'trial {trial}: {name} done {done[name]} times')
            self.assertEqual(self.leftovers(), [])

    def test_two_runs_on_one_file_never_both_succeed_for_one_transposition(self):
        # Files in zelk's own layout, so that transposing twice gives back the very bytes.
        original = transposed_file(stripes(300, 200))
        self.runs_at_once(['x.lbm'], {'x.lbm': original})

    def test_two_runs_where_names_cannot_be_exchanged(self):
        """A file system that cannot exchange two names (FAT, NFS, most FUSE ones: here the call
        fails as there): runs of zelk still take turns, and never both report one
        transposition."""
        original = transposed_file(stripes(300, 200))
        self.runs_at_once(['x.lbm'], {'x.lbm': original}, trials=20,
                          wrap=lambda command: ['strace', '-f', '-qq', '-o', '/dev/null', '-e', 'trace=renameat2',
                                                '-e', 'inject=renameat2:error=EINVAL', *command])

    def test_two_batches_on_the_same_files(self):
        names = [f'b{i:02}.lbm' for i in range(45)]
        originals = {name: transposed_file(pbm(30 + i, 20, pixels=picture(30 + i, 20, i))) for i, name in enumerate(names)}
        self.runs_at_once(names, originals, trials=8)

    @unittest.skipUnless(IS_ROOT and shutil.which('setpriv'), 'needs root to run as a user who may not write a folder')
    def test_a_run_in_place_and_a_second_run_take_turns(self):
        """A folder nobody may write: nobody's run writes the file in place, and a second run
        starts while the first is about to overwrite it, after its last check; that second run
        writes in place too (nobody), or exchanges (root, who may write the folder). It waits
        its turn, then finds the file changed: the file ends transposed twice, as both report."""
        original = transposed_file(stripes(300, 200))
        for second_user in (NOBODY, None):
            with self.subTest('in place' if second_user else 'exchanging'):
                self.put('ro/x.lbm', original, mode=0o666)
                os.chmod(self.path('ro'), 0o555)
                second = []

                def start_second(_):
                    command = zelk('ro/x')
                    if second_user is not None:
                        command = ['setpriv', f'--reuid={second_user}', f'--regid={second_user}', '--clear-groups',
                                   *command]
                    second.append(subprocess.Popen(command, cwd=self.dir, stdout=subprocess.PIPE,
                                                   stderr=subprocess.PIPE))
                    time.sleep(0.3)  # well into the first run's pause: it has read the file
                code, out = self.run_paused(['ro/x'], 'pwritev', [start_second], user=NOBODY, path='ro/x.lbm')
                self.assertEqual((code, out), (0, self.doing('ro/x.lbm')))
                self.assertEqual(second[0].communicate(timeout=60), (self.doing('ro/x.lbm'), b''))
                self.assertEqual(second[0].returncode, 0)
                self.assertEqual(self.get('ro/x.lbm'), original)  # transposed twice
                self.assertEqual(self.leftovers(), [])
                os.chmod(self.path('ro'), 0o755)

    def test_one_second_times(self):
        """On a file system whose times tick once a second, a save in place of the same size in
        the same second leaves every time and size as it was: it is seen all the same."""
        with loop_mount(self, 'ext4', ['-I', '128']):
            self.put('fs/probe', b'')
            if os.stat(self.path('fs/probe')).st_mtime_ns % 1_000_000_000:
                self.skipTest('the file system keeps finer times than a second')
            original = pbm_with_body(40, 30, picture(40, 30, 7), compression=0)
            second = same_size_save(original, 9)
            for call in ('linkat', 'renameat2'):
                with self.subTest(call):
                    self.put('fs/x.lbm', original)

                    def save(_):
                        with open(self.path('fs/x.lbm'), 'r+b') as f:
                            f.write(second)
                    code, out = self.run_paused(['fs/x'], call, [save], when=1)
                    self.assertEqual((code, out), (0, self.doing('fs/x.lbm')))
                    self.assertEqual(self.get('fs/x.lbm'), transposed_file(second))
                    self.assertEqual(self.leftovers(), [])


if __name__ == '__main__':
    main()
