#!/usr/bin/env python3
"""Kills zelk with SIGKILL at random moments in batches of pictures, over and over, and checks
that no picture is ever damaged: each must hold either its original bytes or exactly its
transposed bytes. Prints how many trials were cut short, the damaged pictures (must be 0) and
the temporary files a kill left behind. New content is written to an anonymous file that gets
its name (NAME.zelk-tmp-XXXXXX) only right before the rename, and zelk's cleanup companion
removes a name a kill left in that moment once zelk has ended; the output is read to its end
to wait for it. More than 2 left in a run of the default size counts as a failure too.

Usage: scripts/kill_stress.py ZELK [--trials 200] [--pictures 120] [--seed 1]
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'e2e'))
from harness import noisy_picture, pbm_with_body  # noqa: E402  the pictures the tests use


def picture(width, height, seed):
    """A PBM with a raw body of hashed bytes (packs badly, so writing takes a while)."""
    return pbm_with_body(width, height, noisy_picture(width, height, seed), compression=0)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('zelk')
    parser.add_argument('--trials', type=int, default=200)
    parser.add_argument('--pictures', type=int, default=120)
    parser.add_argument('--seed', type=int, default=1)
    options = parser.parse_args()
    zelk = os.path.abspath(options.zelk)
    rng = random.Random(options.seed)

    work = tempfile.mkdtemp(prefix='zelk-kill-')
    try:
        names = [f'k{i:03}.lbm' for i in range(options.pictures)]
        originals = {n: picture(96 + 16 * (i % 9), 80 + 24 * (i % 7), i) for i, n in enumerate(names)}
        reference = os.path.join(work, 'reference')
        os.mkdir(reference)
        for n, data in originals.items():
            with open(os.path.join(reference, n), 'wb') as f:
                f.write(data)
        # How long a whole run takes: the median of three (each one transposes the files
        # again; an odd count leaves them transposed once).
        times = []
        for _ in range(3):
            start = time.perf_counter()
            subprocess.run([zelk, *names], cwd=reference, check=True, stdout=subprocess.DEVNULL)
            times.append(time.perf_counter() - start)
        whole_run = sorted(times)[1]
        transposed = {}
        for n in names:
            with open(os.path.join(reference, n), 'rb') as f:
                transposed[n] = f.read()

        trial_dir = os.path.join(work, 'trial')
        cut_short = damaged = leftovers = 0
        for _ in range(options.trials):
            shutil.rmtree(trial_dir, ignore_errors=True)
            os.mkdir(trial_dir)
            for n, data in originals.items():
                with open(os.path.join(trial_dir, n), 'wb') as f:
                    f.write(data)
            process = subprocess.Popen([zelk, *names], cwd=trial_dir, stdout=subprocess.PIPE)
            time.sleep(rng.uniform(0, whole_run * 0.9))  # a moment inside the batch, most of the time
            process.send_signal(signal.SIGKILL)
            # Read the output to its end, as a script reading zelk's output does: it ends once
            # the cleanup companion has removed any name the kill left.
            process.communicate()
            if process.returncode == -signal.SIGKILL:
                cut_short += 1
            for entry in os.listdir(trial_dir):
                path = os.path.join(trial_dir, entry)
                if '.zelk-tmp-' in entry:
                    leftovers += 1
                    continue
                with open(path, 'rb') as f:
                    data = f.read()
                if data not in (originals[entry], transposed[entry]):
                    damaged += 1
                    print(f'DAMAGED: {entry}', file=sys.stderr)
            missing = set(names) - set(os.listdir(trial_dir))
            damaged += len(missing)
        print(f'{options.trials} trials of {options.pictures} pictures (an uninterrupted run takes {whole_run:.3f} s): '
              f'{cut_short} killed mid-batch, {damaged} damaged or missing pictures, '
              f'{leftovers} temporary files left behind')
        sys.exit(1 if damaged or leftovers > 2 * options.trials // 200 else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
