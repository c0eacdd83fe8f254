"""What the end-to-end test files share: the command that starts zelk and the texts it prints,
pictures to feed it and what it must make of them, the test case that gives each test a scratch
folder and checks what zelk left there, and the ways to hold zelk at a moment of its run.

Each test file runs whole through main() below: `test_NAME.py ZELK_BINARY [unittest options]`.
ZELK_EMULATOR, when set, is the command that runs the binary on this machine (for a cross build,
e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu"); the tests that cannot run under it are skipped.
Moments inside a run are chosen by pausing zelk at a system call with strace's fault injection
(`-e inject=CALL:delay_enter=...`), never by a sleep that only works on a fast machine.
"""
import hashlib
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pbm_reference as ref  # noqa: E402

ZELK = None  # the command that starts zelk: the binary, behind the emulator where there is one
EMULATOR = shlex.split(os.environ.get('ZELK_EMULATOR', ''))
# Why the address-space tests are skipped there: a limit would hold the emulator too.
EMULATOR_NEEDS_SPACE = 'the emulator needs address space of its own, which moves the limits this test sets'
SANITIZED = bool(os.environ.get('ZELK_SANITIZED'))
IS_ROOT = os.geteuid() == 0
NOBODY = 65534

PICTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'data', 'pictures')
# Odd-width originals whose rows carry a pad byte (see tests/data/SOURCES.md).
PADDED = {'cyotek_background.lbm', 'pydp_redball.lbm', 'pydp_amigaball.lbm'}
REFUSED = {
    'fury_pal8_ilbm.lbm': b'Not a PBM picture\n',
    'sr_fcx_ilbm.lbm': b'Not a PBM picture\n',
    'sr_pic000_ilbm.lbm': b'Not a PBM picture\n',
    'sr_pic01_ilbm.lbm': b'Not a PBM picture\n',
    'kde_indexed_ilbm.iff': b'Not a PBM picture\n',
    'pydp_redball_ilbm.iff': b'Not a PBM picture\n',
    'ser_brush_ilbm.iff': b'Not a PBM picture\n',
    'rttr_pal.bbm': b'PBM chunk not found\n',
}

USAGE = (b'Zelk (c) 2026 the Zelk authors, written by the Zelk authors V1.1\n'
         b'Usage: Zelk lbmfile(s)\n'
         b'i.e. Zelk poo q*.lbm f*.*.\n')
HELP = USAGE + (b'Options, before the first name:\n'
                b'  --pad-odd-rows  pad each row of an odd-width output to an even number of bytes\n'
                b'  --preserve      keep every other chunk too, those with a geometry transposed\n'
                b'  --check         only print what each file holds, or why it would fail\n'
                b'  --help          show this text\n'
                b'  --version       show the program name and version\n'
                b'  --              end the options: every later argument is a name\n')
VERSION = b'Zelk 1.1.0\n'

# The signals whose default action ends a process and that a program can catch.
CLEANUP_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGALRM,
                   signal.SIGUSR1, signal.SIGUSR2, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF]
# The last system call of writing a file's new content, before its commit checks the file.
SEALED = 'sync_file_range'
PAUSE_SECONDS = 1.0  # how long a paused system call waits: ample for the test's own step


def zelk(*args):
    """The command that runs zelk with these arguments."""
    return [*ZELK, *args]


# --- pictures -------------------------------------------------------------------------------

def colours():
    return bytes((i * k) & 0xFF for i in range(256) for k in (1, 3, 7))


def picture(width, height, seed=1):
    """Pixels with runs and noise, so both packet kinds occur."""
    out = bytearray()
    state = seed
    for y in range(height):
        for x in range(width):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            out.append((x // 5 + y // 3) % 7 if state % 4 else state % 256)
    return bytes(out)


def noisy_picture(width, height, seed):
    """Pixels that pack badly, made fast: a stretch of a hash, so big batches are quick to make."""
    out = bytearray()
    counter = 0
    while len(out) < width * height:
        out += hashlib.sha256(b'%d:%d' % (seed, counter)).digest()
        counter += 1
    return bytes(out[:width * height])


def pbm(width, height, pixels=None, cmap=None, form_type=b'PBM ', compression=1):
    """A PBM file as a paint program might write it (packed with the reference packer)."""
    pixels = picture(width, height) if pixels is None else pixels
    data = ref.pbm_bytes(width, height, pixels, colours() if cmap is None else cmap)
    data = data[:8] + form_type + data[12:]
    if compression != 1:
        data = data[:30] + bytes([compression]) + data[31:]
    return data


def pbm_with_body(width, height, body, compression=1):
    """A PBM whose BODY holds exactly `body`, for pictures the reference packer should not make."""
    bmhd = struct.pack('>HHhhBBBBHBBhh', width, height, 0, 0, 8, 0, compression, 0, 0, 1, 1, 320, 200)
    chunks = (b'BMHD' + struct.pack('>I', 20) + bmhd + b'CMAP' + struct.pack('>I', 768) + colours()
              + b'BODY' + struct.pack('>I', len(body)) + body + b'\0' * (len(body) % 2))
    return b'FORM' + struct.pack('>I', 4 + len(chunks)) + b'PBM ' + chunks


def transposed_file(original, padded=False, pad_odd_rows=False):
    """What zelk makes of `original` (whose rows carry a pad byte when `padded`)."""
    width, height, pixels, cmap = ref.read_pbm(original, padded)
    return ref.pbm_bytes(height, width, ref.transpose(width, height, pixels), cmap, pad_odd_rows)


def stripes(width, height):
    """Rows of one colour each: packs small, while its transposition packs as literals."""
    return pbm(width, height, pixels=bytes((y % 7) for y in range(height) for _ in range(width)))


def columns(width, height):
    """Columns of one colour each: its rows pack as literals, its transposition packs small."""
    return pbm_with_body(width, height, bytes((x % 7) for _ in range(height) for x in range(width)), compression=0)


def same_size_save(data, seed):
    """Another picture of exactly the size of `data` (uncompressed, of the same dimensions)."""
    width, height = struct.unpack('>HH', data[20:24])
    return pbm_with_body(width, height, picture(width, height, seed), compression=0)


def chunk(cid, data, length=None, pad=True):
    """One chunk: its ID, its length (as declared, when given), its data and the pad byte."""
    out = cid + struct.pack('>I', len(data) if length is None else length) + data
    return out + (b'\0' if pad and len(data) % 2 else b'')


def form(*chunks, length=None, tail=b''):
    """FORM PBM of the chunks; its length as declared when given; `tail` after the FORM."""
    inside = b'PBM ' + b''.join(chunks)
    return b'FORM' + struct.pack('>I', len(inside) if length is None else length) + inside + tail


def bmhd(width, height, x=0, y=0, masking=0, compression=1, transparent=0, aspect=(10, 11), page=(320, 200),
         planes=8, pad1=0, extra=b''):
    return chunk(b'BMHD', struct.pack('>HHhhBBBBHBBhh', width, height, x, y, planes, masking, compression, pad1,
                                      transparent, *aspect, *page) + extra)


def cmap():
    return chunk(b'CMAP', colours())


def body(width, height, pixels=None, compression=1):
    pixels = picture(width, height) if pixels is None else pixels
    return chunk(b'BODY', ref.pack_rows(width, height, pixels) if compression else pixels)


def tiny(width, height, seed=3, compression=1, row_length=None, rows=None):
    """TINY data as Deluxe Paint writes it: the size, then each row packed by itself (rows of
    `row_length` pixels, `rows` of them: one more row than the height, as Deluxe Paint often
    has)."""
    row_length = width if row_length is None else row_length
    rows = height + 1 if rows is None else rows
    pixels = picture(row_length, rows, seed)
    return struct.pack('>HH', width, height) + (ref.pack_rows(row_length, rows, pixels) if compression else pixels)


# --- the host around zelk -------------------------------------------------------------------

def without_proc(command):
    """The command in a mount namespace of its own without /proc, so that Zelk cannot name an
    anonymous file and uses named temporary files instead."""
    return ['unshare', '-m', 'sh', '-c', 'umount -l /proc && exec "$0" "$@"', *command]


def can_hide_proc():
    return IS_ROOT and shutil.which('unshare') and subprocess.run(
        without_proc(['true']), capture_output=True).returncode == 0


def traced_environment():
    """The environment for zelk under strace: LeakSanitizer cannot work in a traced process."""
    return dict(os.environ, ASAN_OPTIONS=os.environ.get('ASAN_OPTIONS', '') + ':detect_leaks=0')


def descendant_named(pid, command_name):
    """The first process below `pid` whose command name is `command_name`, or None. Under an
    emulator zelk's process bears the emulator's name."""
    if command_name == 'zelk' and EMULATOR:
        command_name = os.path.basename(EMULATOR[0])[:15]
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


class loop_mount:
    """A small file system of `kind` on a loop device under the test's folder `fs`, made with
    `mkfs` options; skips the test with the reason where that cannot be done here."""

    def __init__(self, case, kind, options=(), megabytes=8):
        self.case, self.kind, self.options, self.megabytes = case, kind, list(options), megabytes

    def __enter__(self):
        if not IS_ROOT:
            self.case.skipTest('needs root to mount a loop device')
        self.image, self.point = self.case.path('fs.img'), self.case.path('fs')
        with open(self.image, 'wb') as f:
            f.truncate(self.megabytes << 20)
        os.mkdir(self.point)
        made = subprocess.run([f'mkfs.{self.kind}', '-q', *self.options, self.image], capture_output=True)
        mounted = made.returncode == 0 and subprocess.run(
            ['mount', '-o', 'loop', self.image, self.point], capture_output=True).returncode == 0
        if not mounted:
            print(f'skipped: cannot make and loop-mount an {self.kind} file system here', file=sys.stderr)
            self.case.skipTest(f'cannot make and loop-mount an {self.kind} file system here')
        os.chmod(self.point, 0o777)
        return self.point

    def __exit__(self, *_):
        os.chmod(self.point, 0o755)
        subprocess.run(['umount', self.point], capture_output=True)
        os.unlink(self.image)


# --- the test case --------------------------------------------------------------------------

class ZelkCase(unittest.TestCase):
    """A scratch folder for each test, files in and out of it, zelk run there, and the checks
    of what a run leaves."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix='zelk-e2e-')
        os.chmod(self.dir, 0o777)  # lets the tests that drop privileges make files here

    def tearDown(self):
        for root, dirs, _ in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, data, mode=0o644):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, 'wb') as f:
            f.write(data)
        os.chmod(p, mode)
        return p

    def get(self, name):
        with open(self.path(name), 'rb') as f:
            return f.read()

    def run_zelk(self, *args, user=None, limits=(), timeout=60):
        """Runs zelk in the scratch folder (as `user`, under the resource `limits`): the exit
        status and standard output, with nothing on standard error."""
        def prepare():
            for which, value in limits:
                resource.setrlimit(which, (value, value))
        command = zelk(*args)
        if user is not None:
            command = ['setpriv', f'--reuid={user}', f'--regid={user}', '--clear-groups'] + command
        result = subprocess.run(command, cwd=self.dir, capture_output=True, timeout=timeout,
                                preexec_fn=prepare if limits else None)
        self.assertEqual(result.stderr, b'')
        return result.returncode, result.stdout

    def doing(self, *names):
        return b''.join(b'Doing:\t' + (n if isinstance(n, bytes) else n.encode()) + b'\n' for n in names)

    def leftovers(self):
        """Zelk's temporary files anywhere in the scratch folder, by their names there: a test
        checks that none is left (`self.assertEqual(self.leftovers(), [])`)."""
        return sorted(os.path.relpath(os.path.join(root, f), self.dir)
                      for root, _, files in os.walk(self.dir) for f in files if 'zelk-tmp' in f)

    def assert_done_first(self, names, originals, expected):
        """Every file is either as it was or wholly transposed, and the transposed ones come
        first, as a batch cut short leaves them. Returns how many were transposed."""
        states = []
        for name in names:
            data = self.get(name)
            self.assertIn(data, (originals[name], expected[name]), name)
            states.append(data == expected[name])
        done = states.count(True)
        self.assertEqual(states, [True] * done + [False] * (len(names) - done))
        return done

    def make_batch(self, count, width, height=None):
        """`count` pictures that pack badly (n000.lbm, ...), `width` x `height` (square when no
        height is given), and what each becomes when a run is not interrupted (its exactness is
        tested elsewhere): a run of its own over copies. Returns (originals, expected), by name."""
        height = width if height is None else height
        originals, expected = {}, {}
        reference = os.path.join(self.dir, 'reference')
        os.mkdir(reference)
        for i in range(count):
            name = f'n{i:03}.lbm'
            originals[name] = pbm_with_body(width, height, noisy_picture(width, height, i), compression=0)
            with open(os.path.join(reference, name), 'wb') as f:
                f.write(originals[name])
        subprocess.run(zelk(*sorted(originals)), cwd=reference, check=True, capture_output=True)
        for name in originals:
            with open(os.path.join(reference, name), 'rb') as f:
                expected[name] = f.read()
        shutil.rmtree(reference)
        return originals, expected

    def run_paused(self, args, call, actions, user=None, when=None, path=None, also=None, fail=None,
                   wrap=lambda command: command):
        """Runs zelk under strace with every `call` (or the when-th) delayed on entry; at each
        pause, the next of `actions` runs while zelk waits. `also` = (another call, a pattern):
        the actions wait until that call, traced too, shows the pattern (fds are shown with
        their paths). `fail` = 'CALL:error=ERRNO' makes another call fail, as a host may; `wrap`
        puts a command in front of strace (without_proc). Returns (exit status, output)."""
        log = self.path('strace.log')
        inject = f'{call}:delay_enter={int(PAUSE_SECONDS * 1e6)}' + (f':when={when}' if when else '')
        traced = call if also is None else f'{call},{also[0]}'
        if fail is not None:
            traced += ',' + fail.split(':')[0]
        command = ['strace', '-f', '-qq', '-y', '-o', log, '-e', f'trace={traced}', '-e', f'inject={inject}']
        if fail is not None:
            command += ['-e', f'inject={fail}']
        if user is not None:
            command += ['-u', pwd.getpwuid(user).pw_name]
        if path is not None:
            command += ['-P', self.path(path)]  # only the calls on that file
        process = subprocess.Popen(wrap(command + zelk(*args)), cwd=self.dir, stdout=subprocess.PIPE,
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

    def peer_rgb(self, name):
        """The file's pixels as RGB as ffmpeg and netpbm's ilbmtoppm decode it, and its size as
        ilbmtoppm reads it: (ffmpeg's, ilbmtoppm's, (width, height))."""
        ffmpeg = subprocess.run(['ffmpeg', '-v', 'error', '-i', self.path(name), '-f', 'rawvideo',
                                 '-pix_fmt', 'rgb24', '-'], capture_output=True, check=True).stdout
        ppm = subprocess.run(['ilbmtoppm', self.path(name)], capture_output=True, check=True).stdout
        # P6 header: magic, width, height, maxval, each followed by one white-space byte.
        fields, pos = [], 0
        while len(fields) < 4:
            end = pos
            while ppm[end] not in b' \t\n\r':
                end += 1
            if end > pos:
                fields.append(ppm[pos:end])
            pos = end + 1
        return ffmpeg, ppm[pos:], (int(fields[1]), int(fields[2]))


def main():
    """Runs every test of the file started: ARGV is ZELK_BINARY [unittest options]."""
    global ZELK
    if len(sys.argv) < 2:
        sys.exit(f'usage: {os.path.basename(sys.argv[0])} ZELK_BINARY [unittest options]')
    ZELK = [*EMULATOR, os.path.abspath(sys.argv.pop(1))]
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    unittest.main(module='__main__', verbosity=2)
