#!/usr/bin/env python3
"""Writes the small generated seeds of fuzz/corpus: PBMs of odd and even sizes, raw and packed
bodies, padded rows, extra chunks with odd lengths, chunks that --preserve carries (a brush's
GRAB, thumbnails raw and packed, chunks after the BODY, a cut TINY), and files cut short. Run
from anywhere."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')


def chunk(cid, data, length=None):
    out = cid + struct.pack('>I', len(data) if length is None else length) + data
    return out + (b'\0' if len(data) % 2 else b'')


def pbm(width, height, body, compression=1, extra=b'', form_type=b'PBM ', after=b'', brush=False):
    """A PBM; a brush has a handle's offset, masking 2, a transparent colour and an aspect."""
    fields = (3, 5, 8, 2, compression, 0, 7, 10, 11) if brush else (0, 0, 8, 0, compression, 0, 0, 1, 1)
    bmhd = struct.pack('>HHhhBBBBHBBhh', width, height, *fields, width, height)
    data = (form_type + chunk(b'BMHD', bmhd) + extra + chunk(b'CMAP', bytes(range(256)) * 3) + chunk(b'BODY', body)
            + after)
    return b'FORM' + struct.pack('>I', len(data)) + data


def literal_rows(width, height, row_length):
    out = b''
    for y in range(height):
        row = bytes((x * 7 + y * 3) % 5 for x in range(row_length))
        out += bytes([row_length - 1]) + row
    return out


def main():
    os.makedirs(HERE, exist_ok=True)
    seeds = {
        'tiny_1x1': pbm(1, 1, b'\x00\x09'),
        'strip_5x1': pbm(5, 1, b'\x04\x01\x02\x03\x04\x05'),
        'column_1x6': pbm(1, 6, b'\xfb\x07'),
        'runs_16x4': pbm(16, 4, b'\xf1\x01\xf1\x02\xf1\x03\xf1\x04'),
        'literal_rows_9x7': pbm(9, 7, literal_rows(9, 7, 9)),
        'padded_rows_9x7': pbm(9, 7, literal_rows(9, 7, 10)),
        'raw_6x3': pbm(6, 3, bytes(range(18)), compression=0),
        'raw_padded_5x3': pbm(5, 3, bytes(range(18)), compression=0),
        'noop_and_long': pbm(130, 2, b'\x80\x81\x05\x80\x7f' + bytes(range(128)) + b'\x81\x06\x80'),
        'cut_body': pbm(20, 20, b'\xf1\x01\x03\x01\x02'),
        'extra_chunks': pbm(4, 4, b'\xfd\x01' * 4, extra=chunk(b'TINY', b'abc') + chunk(b'CRNG', b'\1' * 8)),
        'zero_width': pbm(0, 5, b''),
        'ilbm': pbm(4, 4, b'\xfd\x01' * 4, form_type=b'ILBM'),
        'short_cmap': pbm(4, 4, b'\xfd\x01' * 4)[:60],
        'brush_grab_tiny': pbm(5, 3, literal_rows(5, 3, 5), brush=True,
                               extra=chunk(b'GRAB', b'\0\2\0\1') + chunk(b'TINY', b'\0\3\0\2' + literal_rows(3, 3, 3))),
        'tiny_padded_raw': pbm(6, 3, bytes(range(18)), compression=0,
                               extra=chunk(b'TINY', b'\0\3\0\2' + bytes(range(8)))),
        'after_body': pbm(4, 4, b'\xfd\x01' * 4, after=chunk(b'ANNO', b'odd') + chunk(b'TINY', b'\0\1\0\1\0\7')),
        'cut_tiny': pbm(4, 4, b'\xfd\x01' * 4, after=chunk(b'TINY', b'\0\4\0\4\xfd\x01', length=20)),
    }
    for name, data in seeds.items():
        with open(os.path.join(HERE, name + '.lbm'), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
