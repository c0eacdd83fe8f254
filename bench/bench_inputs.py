"""The benchmark inputs and helper programs of bench/compare and bench/end_to_end.py, made by
the project itself: the C++ programs in bench/ are compiled with g++ into DATA/tools/, and
make_inputs.cpp writes the pictures into DATA/big/ and DATA/batch/ once. A program or a set of
pictures is made again when its source changes (its name carries the source's hash).

Sets (each as .lbm, .pgm and .pcx of the same pixels):
  big:     nat8k (8192 x 8192 natural), nat16k (16384 x 16384 natural), noise8k (8192 x 8192 noise)
  batch:   p0000 .. p1999, small pixel-art pictures of 64x64, 128x128, 320x200 and 640x480 in turn
  dpbatch: the batch's pictures with what Deluxe Paint saves beside them (DPPS, 16 CRNG, a TINY;
           every fourth a brush with a GRAB and masking 2), made only when asked for
"""
import hashlib
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
WARNINGS = ['-Wall', '-Wextra', '-Wpedantic', '-Wshadow', '-Wold-style-cast', '-Wcast-align', '-Werror']


def _source_hash(name):
    with open(os.path.join(HERE, name), 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()[:12]


def program(data, name):
    """The path of bench/NAME.cpp built with g++, compiled first when missing or out of date."""
    tools = os.path.join(data, 'tools')
    path = os.path.join(tools, f'{name}-{_source_hash(name + ".cpp")}')
    if not os.path.exists(path):
        os.makedirs(tools, exist_ok=True)
        subprocess.run(['g++', '-O2', '-std=c++20', *WARNINGS, '-o', path + '.part',
                        os.path.join(HERE, name + '.cpp')], check=True)
        os.replace(path + '.part', path)
    return path


def make(data, sets=('big', 'batch')):
    """Makes each set under DATA unless it is there from the same generator."""
    generator = program(data, 'make_inputs')
    stamp_text = os.path.basename(generator)
    for name in sets:
        folder = os.path.join(data, name)
        stamp = os.path.join(folder, 'MADE_BY')
        if os.path.exists(stamp) and open(stamp).read() == stamp_text:
            continue
        shutil.rmtree(folder, ignore_errors=True)
        print(f'making the {name} inputs in {folder} ...', flush=True)
        subprocess.run([generator, name, data], check=True)
        with open(stamp, 'w') as f:
            f.write(stamp_text)


def stems(data, name):
    """The pictures of a set, in order."""
    return sorted(n[:-4] for n in os.listdir(os.path.join(data, name, 'lbm')) if n.endswith('.lbm'))


def size_of(path):
    """Width and height from a .lbm's BMHD."""
    with open(path, 'rb') as f:
        head = f.read(64)
    at = head.find(b'BMHD')
    return int.from_bytes(head[at + 8:at + 10], 'big'), int.from_bytes(head[at + 10:at + 12], 'big')
