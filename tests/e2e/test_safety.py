#!/usr/bin/env python3
"""End-to-end tests of what Zelk promises whatever the host does: closed standard streams, a
lost output, signals, other programs changing files while Zelk works on them, metadata, the
in-place write, memory limits. Every picture must end up either as it was or as its exact
transposition, and no temporary file may be left behind.

Usage: test_safety.py ZELK_BINARY SUITE [unittest options]
Moments inside a run are chosen by pausing Zelk at a system call with strace's fault
injection (`-e inject=CALL:delay_enter=...`), never by a sleep that only works on a fast
machine.
"""
import os
import pwd
import re
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_cli as cli  # noqa: E402
from test_cli import ZelkCase, pbm, pbm_with_body, transposed_file, noisy_picture, IS_ROOT, NOBODY  # noqa: E402

SANITIZED = bool(os.environ.get('ZELK_SANITIZED'))
# The signals whose default action ends a process and that a program can catch.
CLEANUP_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGALRM,
                   signal.SIGUSR1, signal.SIGUSR2, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF]
# The last system call of writing a file's new content, before its commit checks the file.
SEALED = 'sync_file_range'
PAUSE_SECONDS = 1.0  # how long a paused system call waits: ample for the test's own step


def zelk(*args):
    return [*cli.ZELK, *args]


def stripes(width, height):
    """Rows of one colour each: packs small, while its transposition packs as literals."""
    return pbm(width, height, pixels=bytes((y % 7) for y in range(height) for _ in range(width)))


def without_proc(command):
    """The command in a mount namespace of its own without /proc, so that Zelk cannot name an
    anonymous file and uses named temporary files instead."""
    return ['unshare', '-m', 'sh', '-c', 'umount -l /proc && exec "$0" "$@"', *command]


def traced_environment():
    """The environment for zelk under strace: LeakSanitizer cannot work in a traced process."""
    return dict(os.environ, ASAN_OPTIONS=os.environ.get('ASAN_OPTIONS', '') + ':detect_leaks=0')


def can_hide_proc():
    return IS_ROOT and shutil.which('unshare') and subprocess.run(
        without_proc(['true']), capture_output=True).returncode == 0


class SafetyCase(ZelkCase):
    def leftovers(self):
        return [os.path.join(root, f) for root, _, files in os.walk(self.dir) for f in files if 'zelk-tmp' in f]

    def run_paused(self, args, call, actions, user=None, when=None, path=None, also=None):
        """Runs zelk under strace with every `call` (or the when-th) delayed on entry; at each
        pause, the next of `actions` runs while zelk waits. `also` = (another call, a pattern):
        the actions wait until that call, traced too, shows the pattern (fds are shown with
        their paths). Returns (exit status, output)."""
        log = self.path('strace.log')
        inject = f'{call}:delay_enter={int(PAUSE_SECONDS * 1e6)}' + (f':when={when}' if when else '')
        traced = call if also is None else f'{call},{also[0]}'
        command = ['strace', '-f', '-qq', '-y', '-o', log, '-e', f'trace={traced}', '-e', f'inject={inject}']
        if user is not None:
            command += ['-u', pwd.getpwuid(user).pw_name]
        if path is not None:
            command += ['-P', self.path(path)]  # only the calls on that file
        process = subprocess.Popen(command + zelk(*args), cwd=self.dir, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=traced_environment())
        try:
            for count, action in enumerate(actions, 1):
                deadline = time.monotonic() + 60
                while True:
                    with open(log) if os.path.exists(log) else open(os.devnull) as f:
                        seen = f.read()
                    if len(re.findall(rf'\b{call}\(', seen)) >= count and (also is None or re.search(also[1], seen)):
                        break
                    self.assertIsNone(process.poll(), f'zelk ended before pause {count} at {call}')
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.005)
                action(process)
            out, err = process.communicate(timeout=120)
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        os.unlink(log)
        self.assertEqual(err, b'')
        return process.returncode, out


@unittest.skipUnless(shutil.which('strace'), 'strace pauses zelk at a chosen system call')
class Races(SafetyCase):
    """Other programs change a file between Zelk's read and its commit."""

    def test_link_put_in_place_of_the_file_after_it_was_read(self):
        original, other = pbm(7, 5), pbm(4, 9, pixels=cli.picture(4, 9, 3))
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
        first, second, third = pbm(7, 5), pbm(6, 6, pixels=cli.picture(6, 6, 2)), pbm(9, 3, pixels=cli.picture(9, 3, 4))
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
        a, b, newer_b, c, d = pbm(7, 5), pbm(5, 8, pixels=cli.picture(5, 8, 2)), pbm(8, 8, pixels=cli.picture(8, 8, 5)), pbm(3, 3), pbm(4, 4)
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


class Streams(SafetyCase):
    """Standard streams closed at start, or lost during the run."""

    def test_closed_standard_descriptors(self):
        names = [f'p{i:02}.lbm' for i in range(40)]
        for closing in ('>&-', '<&- >&- 2>&-'):
            with self.subTest(closing):
                for name in names:
                    self.put(name, pbm(7, 5))
                result = subprocess.run(['sh', '-c', f'exec "$0" "$@" {closing}', *zelk(*names)], cwd=self.dir,
                                        capture_output=True)
                self.assertEqual(result.returncode, 0)
                for name in names:
                    self.assertEqual(self.get(name), transposed_file(pbm(7, 5)), name)
                self.assertEqual(self.leftovers(), [])

    def test_output_on_a_full_device(self):
        self.put('a.lbm', pbm(7, 5))
        self.put('b.lbm', pbm(5, 7))
        with open('/dev/full', 'wb') as full:
            for args in (['a', 'b'], ['a'], []):
                with self.subTest(args=args):
                    result = subprocess.run(zelk(*args), cwd=self.dir, stdout=full, stderr=subprocess.PIPE)
                    self.assertEqual((result.returncode, result.stderr), (1, b''))
        self.assertEqual(self.get('a.lbm'), pbm(7, 5))
        self.assertEqual(self.get('b.lbm'), pbm(5, 7))

    def broken_pipe(self, wrap):
        names = [f'p{i:03}.lbm' for i in range(300)]
        for name in names:
            self.put(name, pbm(7, 5))
        producer = subprocess.Popen(wrap(zelk(*names)), cwd=self.dir, stdout=subprocess.PIPE)
        reader = subprocess.Popen(['head', '-c1'], stdin=producer.stdout, stdout=subprocess.PIPE)
        producer.stdout.close()
        self.assertEqual(reader.communicate(timeout=60)[0], b'D')
        self.assertEqual(producer.wait(timeout=60), 1)
        self.assert_done_first(names, dict.fromkeys(names, pbm(7, 5)), dict.fromkeys(names, transposed_file(pbm(7, 5))))
        self.assertEqual(self.leftovers(), [])

    def test_broken_pipe(self):
        self.broken_pipe(lambda command: command)

    def test_broken_pipe_with_named_temporary_files(self):
        if not can_hide_proc():
            self.skipTest('needs root and unshare to hide /proc')
        self.broken_pipe(without_proc)


class Signals(SafetyCase):
    """Every catchable signal that ends a process: the files are either as they were or wholly
    transposed, the transposed ones first, nothing is left behind, and the process ends by
    that signal."""

    def interrupt(self, wrap, signals):
        originals, expected = cli.Interruptions.make_batch(self, 200, 160)
        names = sorted(originals)
        for name in names:
            self.put(name, originals[name])
        process = subprocess.Popen(wrap(zelk(*names)), cwd=self.dir, stdout=subprocess.PIPE)
        process.stdout.readline()  # the batch is under way
        time.sleep(0.005)
        for number in signals:
            process.send_signal(number)
        process.communicate(timeout=60)
        self.assertIn(process.returncode, [0] + [-number for number in signals])
        self.assert_done_first(names, originals, expected)
        self.assertEqual(self.leftovers(), [])
        return process.returncode != 0

    def every_signal(self, wrap):
        interrupted = 0
        for number in CLEANUP_SIGNALS:
            with self.subTest(signal=signal.Signals(number).name):
                interrupted += self.interrupt(wrap, [number])
        with self.subTest('two signals back to back'):
            interrupted += self.interrupt(wrap, [signal.SIGINT, signal.SIGTERM])
        self.assertGreater(interrupted, 0, 'no run was interrupted: the batches ended too soon')

    def test_every_signal(self):
        self.every_signal(lambda command: command)

    def test_every_signal_with_named_temporary_files(self):
        if not can_hide_proc():
            self.skipTest('needs root and unshare to hide /proc')
        self.every_signal(without_proc)


def descendant_named(pid, command_name):
    """The first process below `pid` whose command name is `command_name`, or None."""
    try:
        with open(f'/proc/{pid}/task/{pid}/children') as f:
            children = [int(child) for child in f.read().split()]
    except OSError:
        return None
    for child in children:
        try:
            with open(f'/proc/{child}/comm') as f:
                if f.read().strip() == command_name:
                    return child
        except OSError:
            continue
        found = descendant_named(child, command_name)
        if found is not None:
            return found
    return None


@unittest.skipUnless(shutil.which('strace'), 'strace pauses zelk at a chosen system call')
@unittest.skipIf(cli.EMULATOR, 'qemu-user starts no process that shares memory without being a thread, '
                 'so zelk runs there without its cleanup companion')
class Kill(SafetyCase):
    """SIGKILL, which no handler sees, in the moment the new content has a name: the file is
    left as it was, and no name is left once zelk's output has ended."""

    def kill_while_named(self, wrap, call, moment, whole_group=False):
        """Holds zelk where its new content has a name and kills it with SIGKILL: zelk alone,
        or (`whole_group`) its whole process group, as a shell's `kill -9 %1` does."""
        original = stripes(96, 80)
        self.put('k.lbm', original)
        log = self.path('strace.log')
        pause = f'{call}:{moment}={int(PAUSE_SECONDS * 1e6)}'
        # -DDD: strace runs apart, in a session of its own, and zelk is the process started.
        command = ['strace', *(['-DDD'] if whole_group else []), '-f', '-qq', '-o', log, '-e', f'trace={call}',
                   '-e', f'inject={pause}', *zelk('k.lbm')]
        process = subprocess.Popen(wrap(command), cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=traced_environment(), start_new_session=whole_group)
        try:
            deadline = time.monotonic() + 60
            while not self.leftovers():  # the moment the name exists; zelk is held there
                self.assertIsNone(process.poll(), 'zelk ended before its new content had a name')
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.002)
            if whole_group:
                os.killpg(process.pid, signal.SIGKILL)
            else:
                zelk_process = descendant_named(process.pid, 'zelk')
                self.assertIsNotNone(zelk_process)
                os.kill(zelk_process, signal.SIGKILL)
            process.communicate(timeout=60)  # its end: once the cleanup is done
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        os.unlink(log)
        self.assertEqual(self.get('k.lbm'), original)
        self.assertEqual(self.leftovers(), [])

    def test_kill_while_the_new_content_has_a_name(self):
        cases = [('anonymous file, linked', lambda c: c, 'linkat', 'delay_exit', False),
                 ('anonymous file, before the rename', lambda c: c, 'renameat', 'delay_enter', False),
                 ('named file, before the rename', without_proc, 'renameat', 'delay_enter', False),
                 ('the whole process group', lambda c: c, 'renameat', 'delay_enter', True)]
        for label, wrap, call, moment, whole_group in cases:
            with self.subTest(label):
                if wrap is without_proc and not can_hide_proc():
                    self.skipTest('needs root and unshare to hide /proc')
                self.kill_while_named(wrap, call, moment, whole_group)

    def test_no_process_outlives_zelk(self):
        """Zelk ending its own way (done, or by a cleanup signal) leaves no process behind for
        whoever adopts orphans (init, or a container's first process) to reap."""
        originals, _ = cli.Interruptions.make_batch(self, 40, 160)
        for name, data in originals.items():
            self.put(name, data)
        # A parent that adopts the orphans of its descendants and reports any it got.
        adopter = textwrap.dedent('''
            import ctypes, os, signal, subprocess, sys
            ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
            process = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE)
            if sys.argv[1] == 'interrupted':
                process.stdout.readline()
                process.stdout.readline()  # the first file is done: the companion has started
                process.send_signal(signal.SIGTERM)
            process.communicate()
            try:
                print('left:', os.waitpid(-1, os.WNOHANG))
            except ChildProcessError:
                print('none')
        ''')
        for how in ['done', 'interrupted']:
            with self.subTest(how):
                result = subprocess.run([sys.executable, '-c', adopter, how, *zelk(*sorted(originals))],
                                        cwd=self.dir, capture_output=True)
                self.assertEqual(result.stdout, b'none\n')
                self.assertEqual(self.leftovers(), [])

@unittest.skipUnless(shutil.which('setfacl') and shutil.which('getfattr'), 'needs the acl and attr tools')
class Metadata(SafetyCase):
    def facl(self, name):
        return subprocess.run(['getfacl', '-cp', name], cwd=self.dir, capture_output=True, check=True).stdout

    def test_access_list_and_extended_attributes_are_kept(self):
        self.put('p.lbm', pbm(7, 5), mode=0o640)
        subprocess.run(['setfacl', '-m', f'u:{NOBODY}:rw', 'p.lbm'], cwd=self.dir, check=True)
        subprocess.run(['setfattr', '-n', 'user.note', '-v', 'kept', 'p.lbm'], cwd=self.dir, check=True)
        acl, mode = self.facl('p.lbm'), os.stat(self.path('p.lbm')).st_mode
        self.assertEqual(self.run_zelk('p'), (0, self.doing('p.lbm')))
        self.assertEqual(self.get('p.lbm'), transposed_file(pbm(7, 5)))
        self.assertEqual(self.facl('p.lbm'), acl)
        self.assertEqual(os.stat(self.path('p.lbm')).st_mode, mode)
        self.assertEqual(os.getxattr(self.path('p.lbm'), 'user.note'), b'kept')

    def test_folder_default_access_list_is_not_added(self):
        os.mkdir(self.path('shared'))
        self.put('shared/p.lbm', pbm(7, 5), mode=0o644)
        subprocess.run(['setfacl', '-d', '-m', f'u:{NOBODY}:rwx', 'shared'], cwd=self.dir, check=True)
        before = self.facl('shared/p.lbm')
        self.assertEqual(self.run_zelk('shared/p'), (0, self.doing('shared/p.lbm')))
        self.assertEqual(self.facl('shared/p.lbm'), before)
        self.assertEqual(os.stat(self.path('shared/p.lbm')).st_mode & 0o7777, 0o644)

    @unittest.skipUnless(IS_ROOT and shutil.which('setpriv'), 'needs root to run as another user')
    def test_set_id_bits_are_kept_for_every_user(self):
        for user in (None, NOBODY):
            with self.subTest(user=user):
                self.put('p.lbm', pbm(7, 5))
                os.chown(self.path('p.lbm'), NOBODY, NOBODY)
                os.chmod(self.path('p.lbm'), 0o6755)
                self.assertEqual(self.run_zelk('p', user=user), (0, self.doing('p.lbm')))
                status = os.stat(self.path('p.lbm'))
                self.assertEqual((status.st_mode & 0o7777, status.st_uid, status.st_gid), (0o6755, NOBODY, NOBODY))
                self.assertEqual(self.get('p.lbm'), transposed_file(pbm(7, 5)))


@unittest.skipUnless(IS_ROOT and shutil.which('setpriv'), 'needs root to run as a user who may not write a folder')
class InPlace(SafetyCase):
    """A folder the user may not write, a file they may: the file is written over, and every
    check is made before its first byte changes."""

    def locked_folder_with(self, name, data):
        self.put(f'ro/{name}', data, mode=0o666)
        os.chmod(self.path('ro'), 0o555)

    def test_size_limit_leaves_the_file_as_it_was(self):
        original = stripes(200, 200)  # a few hundred bytes; its transposition about 40 kB
        self.locked_folder_with('pic.lbm', original)
        code, out = self.run_zelk('ro/pic', user=NOBODY, limits=[(resource.RLIMIT_FSIZE, 20000)])
        self.assertEqual((code, out), (1, self.doing('ro/pic.lbm') + b'PBM write failed\n'))
        self.assertEqual(self.get('ro/pic.lbm'), original)

    def test_full_disk_leaves_the_file_as_it_was(self):
        point = self.path('ro')
        os.mkdir(point)
        if subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=1m', 'tmpfs', point], capture_output=True).returncode:
            self.skipTest('cannot mount a tmpfs here')
        try:
            original = stripes(200, 200)
            self.put('ro/pic.lbm', original, mode=0o666)
            free = os.statvfs(point).f_bavail * os.statvfs(point).f_frsize
            self.put('ro/filler', b'\0' * (free - 8192))
            os.chmod(point, 0o555)
            code, out = self.run_zelk('ro/pic', user=NOBODY)
            self.assertEqual((code, out), (1, self.doing('ro/pic.lbm') + b'PBM write failed\n'))
            self.assertEqual(self.get('ro/pic.lbm'), original)
        finally:
            os.chmod(point, 0o755)
            subprocess.run(['umount', point], capture_output=True)

    @unittest.skipUnless(shutil.which('strace'), 'strace pauses zelk at a chosen system call')
    def test_ctrl_c_waits_for_the_write_to_end(self):
        original = stripes(200, 200)
        self.locked_folder_with('pic.lbm', original)

        def interrupt(process):
            with open(f'/proc/{process.pid}/task/{process.pid}/children') as f:
                for pid in f.read().split():
                    os.kill(int(pid), signal.SIGINT)
        code, out = self.run_paused(['ro/pic'], 'pwritev', [interrupt], user=NOBODY)
        self.assertEqual(code, -signal.SIGINT)
        self.assertEqual(self.get('ro/pic.lbm'), transposed_file(original))


@unittest.skipUnless(IS_ROOT and shutil.which('mount'), 'needs root to mount a small file system')
class Space(SafetyCase):
    def test_nearly_full_disk_holds_what_one_file_at_a_time_needs(self):
        point = self.path('small')
        os.mkdir(point)
        if subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', point], capture_output=True).returncode:
            self.skipTest('cannot mount a tmpfs here')
        try:
            # Each new picture fits beside its old one, but not two or more at once: files
            # prepared ahead run out of room, and are done again at their turn.
            names = [f'small/n{i}.lbm' for i in range(8)]
            originals = {n: pbm_with_body(300, 300, noisy_picture(300, 300, i), compression=0) for i, n in enumerate(names)}
            for name, data in originals.items():
                self.put(name, data)
            free = os.statvfs(point).f_bavail * os.statvfs(point).f_frsize
            self.put('small/filler', b'\0' * (free - 150_000))
            code, out = self.run_zelk(*names)
            self.assertEqual((code, out), (0, self.doing(*names)))
            for name, data in originals.items():
                self.assertEqual(self.get(name), transposed_file(data), name)
            self.assertEqual(self.leftovers(), [])
        finally:
            subprocess.run(['umount', point], capture_output=True)


class Paths(SafetyCase):
    def test_name_near_the_path_limit(self):
        name, depth = '', 0
        while len(name) + 250 < 4080:
            name += f'{depth:03}' + 'd' * 246 + '/'
            depth += 1
        name += 'p' * (4089 - len(name) - 4) + '.lbm'
        self.assertEqual(len(name), 4089)
        os.makedirs(self.path(os.path.dirname(name)))
        with open(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=os.open(self.dir, os.O_RDONLY)), 'wb') as f:
            f.write(pbm(7, 5))
        result = subprocess.run(zelk(name), cwd=self.dir, capture_output=True)
        self.assertEqual((result.returncode, result.stdout), (0, self.doing(name)))
        folder = os.open(self.dir, os.O_RDONLY)
        with open(os.open(name, os.O_RDONLY, dir_fd=folder), 'rb') as f:
            self.assertEqual(f.read(), transposed_file(pbm(7, 5)))
        os.close(folder)


@unittest.skipIf(SANITIZED, 'address-space limits do not apply under AddressSanitizer')
class Limits(SafetyCase):
    @unittest.skipIf(cli.EMULATOR, cli.EMULATOR_NEEDS_SPACE)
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

    @unittest.skipIf(cli.EMULATOR, cli.EMULATOR_NEEDS_SPACE)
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


def main():
    if len(sys.argv) < 2:
        sys.exit('usage: test_safety.py ZELK_BINARY [unittest options]')
    cli.ZELK = [*cli.EMULATOR, os.path.abspath(sys.argv.pop(1))]
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    unittest.main(verbosity=2)


if __name__ == '__main__':
    main()
