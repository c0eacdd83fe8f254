#!/usr/bin/env python3
"""End-to-end tests of what Zelk promises whatever the host does: closed standard streams, a
lost output, signals, SIGKILL, metadata, the in-place write, a nearly full disk, long paths.
Every picture must end up either as it was or as its exact transposition, and no temporary file
may be left behind. Other programs changing files while Zelk works on them are in
test_races.py, address-space limits in test_limits.py.

Usage: test_safety.py ZELK_BINARY [unittest options] (see harness.py)
Moments inside a run are chosen by pausing Zelk at a system call (ZelkCase.run_paused).
"""
import fcntl
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import unittest

from harness import (CLEANUP_SIGNALS, EMULATOR, IS_ROOT, NOBODY, PAUSE_SECONDS, SANITIZED, ZelkCase, can_hide_proc, columns,
                     descendant_named, loop_mount, main, noisy_picture, pbm, pbm_with_body, stripes,
                     traced_environment, transposed_file, without_proc, zelk)


class Streams(ZelkCase):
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

    def test_non_blocking_output_with_a_slow_reader(self):
        """A pipe set non-blocking by whoever shares it, and a reader that falls behind: zelk
        waits for it, loses no line and ends with status 0."""
        names = [f'{i:03}-' + 'n' * 120 + '.lbm' for i in range(60)]  # about 8 kB of lines
        for name in names:
            self.put(name, pbm(7, 5))
        reading, writing = os.pipe()
        fcntl.fcntl(writing, 1031, 4096)  # F_SETPIPE_SZ: a pipe of one page, full at once
        os.set_blocking(writing, False)
        process = subprocess.Popen(zelk(*names), cwd=self.dir, stdout=writing, stderr=subprocess.PIPE)
        os.close(writing)
        time.sleep(0.5)  # the reader falls behind
        out = b''
        with os.fdopen(reading, 'rb') as pipe:
            while chunk := pipe.read(512):
                out += chunk
                time.sleep(0.01)
        self.assertEqual((process.wait(timeout=60), process.stderr.read()), (0, b''))
        process.stderr.close()
        self.assertEqual(out, self.doing(*names))

    def broken_pipe(self, wrap):
        names = [f'p{i:03}.lbm' for i in range(300)]
        for name in names:
            self.put(name, pbm(7, 5))
        # A pipe of one page, which the lines overflow, and a reader that takes one byte and
        # goes: zelk cannot finish before the reader is gone, however the two are scheduled.
        reading, writing = os.pipe()
        fcntl.fcntl(writing, 1031, 4096)  # F_SETPIPE_SZ
        producer = subprocess.Popen(wrap(zelk(*names)), cwd=self.dir, stdout=writing)
        reader = subprocess.Popen(['dd', 'bs=1', 'count=1', 'status=none'], stdin=reading, stdout=subprocess.PIPE)
        os.close(writing)
        os.close(reading)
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


class Signals(ZelkCase):
    """Every catchable signal that ends a process, alone or two in a row, at each moment that
    matters, with anonymous and with named temporary files: the files are either as they were
    or wholly transposed, the transposed ones first, nothing is left behind, and the process
    ends by the signal, or has done every file."""

    # Each row: a moment, its batch (pictures, width, height), the signals sent (each list in a
    # run of its own) and how long after the first Doing: line (each delay in a run of its own).
    # Every row must cut at least one of its runs short, with either kind of temporary file.
    SIGNALS_BY_MOMENT = [
        ('early in a batch', (200, 160, 160),
         [[number] for number in CLEANUP_SIGNALS] + [[signal.SIGINT, signal.SIGTERM]], (0.005,)),
        ('in the middle of a batch', (500, 160, 160), [[signal.SIGINT]], (0.0, 0.01, 0.03, 0.06, 0.1)),
        ('in the middle of a batch', (500, 160, 160), [[signal.SIGTERM]], (0.0, 0.02, 0.05, 0.09)),
        # Large enough to be written piece by piece: the temporary file exists while packing.
        ('while a large picture is written as it is packed', (1, 4096, 8192), [[signal.SIGINT]],
         (0.0, 0.01, 0.02, 0.04, 0.08)),
    ]
    TEMPORARY_FILES = [('anonymous files', lambda command: command), ('named files', without_proc)]

    def interrupt(self, wrap, batch, signals, delay):
        """Runs zelk on the batch, sends it the signals `delay` seconds after its first line and
        checks what it left. Returns whether the run was cut short."""
        originals, expected = batch
        names = sorted(originals)
        for name in names:
            self.put(name, originals[name])
        process = subprocess.Popen(wrap(zelk(*names)), cwd=self.dir, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        process.stdout.readline()  # the batch is under way
        time.sleep(delay)
        for number in signals:
            process.send_signal(number)
        _, errors = process.communicate(timeout=60)
        status = process.returncode
        if SANITIZED and wrap is without_proc and status == 1 and b'LeakSanitizer has encountered a fatal' in errors:
            # Without /proc a sanitized run cannot read its options, and LeakSanitizer, unable to
            # list threads at the end, turns a run that did every file into exit status 1.
            status = 0
        self.assertIn(status, [0] + [-number for number in signals], errors.decode(errors='replace'))
        done = self.assert_done_first(names, originals, expected)
        if status == 0:
            self.assertEqual(done, len(names))
        self.assertEqual(self.leftovers(), [])
        return status != 0

    def test_every_signal_at_every_moment(self):
        batches = {}
        for kind, wrap in self.TEMPORARY_FILES:
            for moment, batch, signal_lists, delays in self.SIGNALS_BY_MOMENT:
                sent = ' / '.join('+'.join(signal.Signals(n).name for n in signals) for signals in signal_lists)
                with self.subTest(kind, moment=moment, signals=sent):
                    if wrap is without_proc and not can_hide_proc():
                        self.skipTest('needs root and unshare to hide /proc')
                    if batch not in batches:
                        batches[batch] = self.make_batch(*batch)
                    interrupted = 0
                    for signals in signal_lists:
                        for delay in delays:
                            with self.subTest(signals=[signal.Signals(n).name for n in signals], delay=delay):
                                interrupted += self.interrupt(wrap, batches[batch], signals, delay)
                    self.assertGreater(interrupted, 0, 'no run was interrupted: the batch ended too soon')

    @unittest.skipUnless(IS_ROOT and shutil.which('unshare'), 'needs root to start a PID namespace')
    @unittest.skipIf(EMULATOR, 'qemu-user, the first process there, turns the signal zelk raises at its own end '
                     'into one it waits on for ever')
    def test_first_process_of_a_pid_namespace(self):
        """A container started without an init runs zelk as its first process, which ignores a
        signal that has no handler: zelk still ends after its cleanup, and never waits."""
        for kind, wrap in self.TEMPORARY_FILES:
            with self.subTest(kind):
                if wrap is without_proc and not can_hide_proc():
                    self.skipTest('needs root and unshare to hide /proc')
                originals, expected = self.make_batch(200, 160)
                names = sorted(originals)
                for name in names:
                    self.put(name, originals[name])
                process = subprocess.Popen(['unshare', '-pf', *wrap(zelk(*names))], cwd=self.dir,
                                           stdout=subprocess.PIPE)
                first = None
                try:
                    process.stdout.readline()  # the batch is under way
                    first = descendant_named(process.pid, 'zelk')
                    self.assertIsNotNone(first)
                    os.kill(first, signal.SIGTERM)
                    process.communicate(timeout=30)
                finally:
                    if process.poll() is None:  # it waits for ever: end it, then fail
                        os.kill(first or process.pid, signal.SIGKILL)
                        process.communicate()
                self.assertIn(process.returncode, (-signal.SIGTERM, 128 + signal.SIGTERM))
                self.assert_done_first(names, originals, expected)
                self.assertEqual(self.leftovers(), [])


@unittest.skipUnless(shutil.which('strace'), 'strace pauses zelk at a chosen system call')
@unittest.skipIf(EMULATOR, 'qemu-user starts no process that shares memory without being a thread, '
                 'so zelk runs there without its cleanup companion')
class Kill(ZelkCase):
    """SIGKILL, which no handler sees, in the moment the new content has a name: the file is
    left as it was, and no name is left once zelk's output has ended. Without the cleanup
    companion (ZELK_NO_CLEANUP_COMPANION set, as ctest's second run of this class and a build
    with -DZELK_CLEANUP_COMPANION=OFF set it) none ever starts, and what holds is that nothing
    is lost: the name holds what it held at the kill (the file as it was, or once exchanged the
    new content) and the temporary name left holds the other."""

    COMPANION = not os.environ.get('ZELK_NO_CLEANUP_COMPANION')

    @staticmethod
    def companion_below(pid):
        """Does a cleanup companion run below `pid`? Its parent is zelk's process, whichever of
        zelk's threads started it."""
        parents, names = {}, {}
        for entry in filter(str.isdigit, os.listdir('/proc')):
            try:
                with open(f'/proc/{entry}/stat') as f:
                    stat = f.read()
            except OSError:
                continue  # gone meanwhile
            names[int(entry)] = stat[stat.index('(') + 1:stat.rindex(')')]
            parents[int(entry)] = int(stat[stat.rindex(')') + 2:].split()[1])
        for process, name in names.items():
            while name == 'lbm-cleanup' and process not in (pid, 0) and process in parents:
                process = parents[process]
            if name == 'lbm-cleanup' and process == pid:
                return True
        return False

    def kill_while_named(self, wrap, call, moment, whole_group=False, exchanged=False):
        """Holds zelk where its new content has a name (`exchanged` with the file's name or not
        yet) and kills it with SIGKILL: zelk alone, or (`whole_group`) its whole process group,
        as a shell's `kill -9 %1` does."""
        original = stripes(96, 80)
        self.put('k.lbm', original)
        log = self.path('strace.log')
        pause = f'{call}:{moment}={int(PAUSE_SECONDS * 1e6)}'
        # -DDD: strace runs apart, in a session of its own, and zelk is the process started.
        command = ['strace', *(['-DDD'] if whole_group else []), '-f', '-qq', '-o', log, '-e', f'trace={call}',
                   '-e', f'inject={pause}', *zelk('k.lbm')]
        process = subprocess.Popen(wrap(command), cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=traced_environment(), start_new_session=whole_group)
        def held():
            """Zelk held at the call, with the name made, and the exchange too where it is to be."""
            with open(log) if os.path.exists(log) else open(os.devnull) as f:
                at_call = f'{call}(' in f.read()
            return at_call and self.leftovers() and (not exchanged or self.get('k.lbm') != original)

        try:
            deadline = time.monotonic() + 60
            while not held():
                self.assertIsNone(process.poll(), 'zelk ended before its new content had a name')
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.002)
            self.assertEqual(self.companion_below(process.pid), self.COMPANION, 'lbm-cleanup running below zelk')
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
        if self.COMPANION:
            self.assertEqual(self.get('k.lbm'), original)
            self.assertEqual(self.leftovers(), [])
            return
        left = self.leftovers()
        self.assertEqual(len(left), 1)
        with open(self.path(left[0]), 'rb') as f:
            held = f.read()
        os.unlink(self.path(left[0]))
        new = transposed_file(original)
        self.assertEqual((self.get('k.lbm'), held), (new, original) if exchanged else (original, new))

    def test_kill_while_the_new_content_has_a_name(self):
        cases = [('anonymous file, linked', lambda c: c, 'linkat', 'delay_exit', False, False),
                 ('anonymous file, before the exchange', lambda c: c, 'renameat2', 'delay_enter', False, False),
                 ('anonymous file, exchanged, not yet checked', lambda c: c, 'renameat2', 'delay_exit', False, True),
                 ('named file, before the exchange', without_proc, 'renameat2', 'delay_enter', False, False),
                 ('named file, exchanged, not yet checked', without_proc, 'renameat2', 'delay_exit', False, True),
                 ('the whole process group', lambda c: c, 'renameat2', 'delay_enter', True, False)]
        for label, wrap, call, moment, whole_group, exchanged in cases:
            with self.subTest(label):
                if wrap is without_proc and not can_hide_proc():
                    self.skipTest('needs root and unshare to hide /proc')
                self.kill_while_named(wrap, call, moment, whole_group, exchanged)

    def test_kill_while_a_second_run_waits_its_turn(self):
        """Zelk killed right after its exchange, while a second run on the same file waits for
        its turn: the companion puts the file back, and only then does the second run go on
        (without the companion, the second run goes on once the first is gone)."""
        original = stripes(96, 80)
        self.put('k.lbm', original)
        log = self.path('strace.log')
        first = subprocess.Popen(['strace', '-f', '-qq', '-o', log, '-e', 'trace=renameat2', '-e',
                                  f'inject=renameat2:delay_exit={int(PAUSE_SECONDS * 2e6)}:when=1', *zelk('k')],
                                 cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=traced_environment())
        second = None
        try:
            deadline = time.monotonic() + 60
            while not (os.path.exists(log) and 'renameat2(' in pathlib.Path(log).read_text()):
                self.assertIsNone(first.poll(), 'zelk ended before its exchange')
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.002)
            second = subprocess.Popen(zelk('k'), cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(0.3)
            self.assertIsNone(second.poll(), 'the second run did not wait for its turn')
            os.kill(descendant_named(first.pid, 'zelk'), signal.SIGKILL)
            first.communicate(timeout=60)
            self.assertEqual(second.communicate(timeout=60), (self.doing('k.lbm'), b''))
        finally:
            for process in (first, second):
                if process is not None and process.poll() is None:
                    process.kill()
                    process.communicate()
        os.unlink(log)
        self.assertEqual(second.returncode, 0)
        if self.COMPANION:
            self.assertEqual(self.get('k.lbm'), transposed_file(original))
            self.assertEqual(self.leftovers(), [])
            return
        # Without it the first run's new content stays at the name, which the second run then
        # transposes again; the original is left under the temporary name.
        left = self.leftovers()
        self.assertEqual(len(left), 1)
        with open(self.path(left[0]), 'rb') as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(self.get('k.lbm'), original)

    def test_no_process_outlives_zelk(self):
        """Zelk ending its own way (done, or by a cleanup signal) leaves no process behind for
        whoever adopts orphans (init, or a container's first process) to reap."""
        originals, _ = self.make_batch(40, 160)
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
class Metadata(ZelkCase):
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

    @unittest.skipUnless(shutil.which('strace'), 'strace makes the mode impossible to set')
    def test_a_mode_that_cannot_be_set(self):
        """A file system that cannot set a mode (FUSE FAT answers ENOSYS): no failure while the
        new file has the right mode already; the original kept where it would not."""
        for mode, status in ((0o600, 0), (0o644, 1)):
            with self.subTest(mode=oct(mode)):
                self.put('p.lbm', pbm(7, 5), mode=mode)
                result = subprocess.run(['strace', '-f', '-qq', '-o', '/dev/null', '-e', 'trace=fchmod',
                                         '-e', 'inject=fchmod:error=ENOSYS', *zelk('p')],
                                        cwd=self.dir, capture_output=True, env=traced_environment())
                failed = b'PBM write failed\n' if status else b''
                self.assertEqual((result.returncode, result.stdout), (status, self.doing('p.lbm') + failed))
                self.assertEqual(self.get('p.lbm'), transposed_file(pbm(7, 5)) if status == 0 else pbm(7, 5))
                self.assertEqual(os.stat(self.path('p.lbm')).st_mode & 0o7777, mode)
                self.assertEqual(self.leftovers(), [])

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
class InPlace(ZelkCase):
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

    def test_failed_reservation_on_a_nearly_full_disk_changes_nothing(self):
        """ext4 reserves space for a write in place; where the disk holds too little, the file
        keeps its size, bytes and modification time, and the disk keeps its free space."""
        with loop_mount(self, 'ext4') as point:
            original = stripes(200, 200)  # a few hundred bytes; its transposition about 40 kB
            self.put('fs/ro/pic.lbm', original, mode=0o666)
            os.utime(self.path('fs/ro/pic.lbm'), ns=(1_000_000_000, 1_000_000_000))
            room = os.statvfs(point)
            self.put('fs/filler', b'\1' * (room.f_bavail * room.f_frsize - 16384))
            os.chmod(self.path('fs/ro'), 0o555)
            before, free = os.stat(self.path('fs/ro/pic.lbm')), os.statvfs(point).f_bfree
            code, out = self.run_zelk('fs/ro/pic', user=NOBODY)
            self.assertEqual((code, out), (1, self.doing('fs/ro/pic.lbm') + b'PBM write failed\n'))
            after = os.stat(self.path('fs/ro/pic.lbm'))
            self.assertEqual(self.get('fs/ro/pic.lbm'), original)
            self.assertEqual((after.st_size, after.st_mtime_ns, after.st_blocks),
                             (before.st_size, before.st_mtime_ns, before.st_blocks))
            self.assertEqual(os.statvfs(point).f_bfree, free)

    def test_no_reservation_where_the_file_system_has_none(self):
        """ext2 cannot reserve space ahead: a picture whose new content is no longer than the
        old is written over itself; a longer one is refused before the file changes."""
        with loop_mount(self, 'ext2'):
            shrinking, growing = columns(200, 200), stripes(200, 200)
            self.put('fs/ro/shrinks.lbm', shrinking, mode=0o666)
            self.put('fs/ro/grows.lbm', growing, mode=0o666)
            os.chmod(self.path('fs/ro'), 0o555)
            self.assertEqual(self.run_zelk('fs/ro/shrinks', user=NOBODY), (0, self.doing('fs/ro/shrinks.lbm')))
            self.assertEqual(self.get('fs/ro/shrinks.lbm'), transposed_file(shrinking))
            code, out = self.run_zelk('fs/ro/grows', user=NOBODY)
            self.assertEqual((code, out), (1, self.doing('fs/ro/grows.lbm') + b'PBM write failed\n'))
            self.assertEqual(self.get('fs/ro/grows.lbm'), growing)

    def test_holes_to_fill_where_the_file_system_has_no_reservation(self):
        """ext2 again, a file with holes (its blank rows never written) and a full disk: new
        content shorter than the file still needs blocks for the holes, so it is refused before
        the file changes."""
        with loop_mount(self, 'ext2'):
            width = height = 256
            pixels = bytearray(noisy_picture(width, height, 3))
            pixels[16 * width:80 * width] = bytes(64 * width)
            original = pbm_with_body(width, height, bytes(pixels), compression=0)
            self.assertLess(len(transposed_file(original)), len(original))
            os.makedirs(self.path('fs/ro'))
            with open(self.path('fs/ro/pic.lbm'), 'wb') as f:
                for at in range(0, len(original), 4096):
                    block = original[at:at + 4096]
                    if len(block) == 4096 and not any(block):
                        continue  # left a hole
                    f.seek(at)
                    f.write(block)
                f.truncate(len(original))
            os.chmod(self.path('fs/ro/pic.lbm'), 0o666)
            room = os.statvfs(self.path('fs'))
            self.put('fs/filler', b'\1' * (room.f_bavail * room.f_frsize))
            os.chmod(self.path('fs/ro'), 0o555)
            code, out = self.run_zelk('fs/ro/pic', user=NOBODY)
            self.assertEqual((code, out), (1, self.doing('fs/ro/pic.lbm') + b'PBM write failed\n'))
            self.assertEqual(self.get('fs/ro/pic.lbm'), original)

    def test_another_users_file_in_a_sticky_folder(self):
        """A folder anyone may write, sticky as /tmp is: the new content may not take the place
        of another user's file, but that file may be written, so it is written over."""
        os.mkdir(self.path('shared'))
        os.chmod(self.path('shared'), 0o1777)
        original = pbm(7, 5)
        self.put('shared/p.lbm', original, mode=0o666)
        os.chown(self.path('shared/p.lbm'), 1, 1)  # another user (daemon)
        self.assertEqual(self.run_zelk('shared/p', user=NOBODY), (0, self.doing('shared/p.lbm')))
        self.assertEqual(self.get('shared/p.lbm'), transposed_file(original))
        status = os.stat(self.path('shared/p.lbm'))
        self.assertEqual((status.st_uid, status.st_mode & 0o7777), (1, 0o666))
        self.assertEqual(self.leftovers(), [])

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
class Space(ZelkCase):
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


class Paths(ZelkCase):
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


if __name__ == '__main__':
    main()
