#!/usr/bin/python3
"""Times zelk end to end on the project's benchmark inputs and prints wall time and peak memory.

Usage: bench/end_to_end.py [--zelk BUILD/zelk] [--data DIR] [--runs N]

The inputs come from bench/make_inputs.cpp (compiled with g++ by bench/bench_inputs.py),
made once into --data and reused. Each run works on fresh copies in a scratch directory, so
the inputs are never changed; the figure is the median of the runs. Peak memory is the
resident set of the zelk process alone (wait4's maximum RSS).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import bench_inputs

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_zelk(zelk, cwd, args):
    start = time.perf_counter()
    process = subprocess.Popen([zelk, *args], cwd=cwd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f'zelk failed with status {process.returncode} on {args[:3]}')
    return elapsed, usage.ru_maxrss * 1024


def measure(zelk, sources, runs):
    """Median wall time and the largest peak RSS of `runs` runs over fresh copies."""
    times, peaks = [], []
    for _ in range(runs):
        scratch = tempfile.mkdtemp(prefix='zelk-bench-', dir=os.environ.get('TMPDIR', '/tmp'))
        try:
            names = []
            for source in sources:
                name = os.path.basename(source)
                shutil.copyfile(source, os.path.join(scratch, name))
                names.append(name)
            elapsed, peak = run_zelk(zelk, scratch, names)
            times.append(elapsed)
            peaks.append(peak)
        finally:
            shutil.rmtree(scratch)
    return statistics.median(times), max(peaks)


def copy_time(sources, runs):
    """Median time of `cp` of the same files, the floor any tool that rewrites them stands on."""
    times = []
    for _ in range(runs):
        scratch = tempfile.mkdtemp(prefix='zelk-bench-cp-')
        try:
            start = time.perf_counter()
            subprocess.run(['cp', *sources, scratch], check=True)
            times.append(time.perf_counter() - start)
        finally:
            shutil.rmtree(scratch)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--zelk', default=os.path.join(ROOT, 'build', 'zelk'))
    parser.add_argument('--data', default=os.path.join(ROOT, 'bench-data'))
    parser.add_argument('--runs', type=int, default=5)
    options = parser.parse_args()
    zelk = os.path.abspath(options.zelk)
    options.data = os.path.abspath(options.data)
    bench_inputs.make(options.data)

    big = os.path.join(options.data, 'big', 'lbm')
    batch_dir = os.path.join(options.data, 'batch', 'lbm')
    batch = sorted(os.path.join(batch_dir, n) for n in os.listdir(batch_dir) if n.endswith('.lbm'))
    cases = [
        ('8192 x 8192 natural', [os.path.join(big, 'nat8k.lbm')]),
        ('8192 x 8192 noise', [os.path.join(big, 'noise8k.lbm')]),
        ('16384 x 16384 natural', [os.path.join(big, 'nat16k.lbm')]),
        (f'{len(batch)} small pictures, one call', batch),
    ]
    print(f'zelk: {zelk}   runs per figure: {options.runs} (median time, largest peak memory)')
    print(f'{"input":34} {"zelk":>9} {"cp":>9} {"zelk/cp":>8} {"peak RSS":>10} {"RSS/pixels":>10}')
    for label, sources in cases:
        seconds, peak = measure(zelk, sources, options.runs)
        floor = copy_time(sources, options.runs)
        pixels = sum(w * h for w, h in map(bench_inputs.size_of, sources)) if len(sources) == 1 else 0
        ratio = f'{peak / pixels:.2f}x' if pixels else '-'
        print(f'{label:34} {seconds:8.3f}s {floor:8.3f}s {seconds / floor:7.1f}x {peak / 2**20:8.1f}Mi {ratio:>10}')


if __name__ == '__main__':
    main()
