"""An independent, deliberately plain model of the files Zelk reads and writes, for the tests.

It reads a PBM into (width, height, pixels, colours) and builds the exact bytes Zelk must
write for a picture, including the packer's look-ahead into the next row. It shares no code
with Zelk; it is slow and simple on purpose.
"""
import struct


def _chunks(data, pos):
    """Yields (id, length, data_start) from pos on, as a forward-only chunk walk."""
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        (length,) = struct.unpack('>i', data[pos + 4:pos + 8])
        yield cid, length, pos + 8
        pos += 8 + max(length, 0) + (length & 1)


def read_pbm(data, padded_rows):
    """Returns (width, height, pixels, colours) of a well-formed PBM.

    padded_rows: the rows carry a pad byte each (odd widths written by paint programs)."""
    assert data[8:12] == b'PBM '
    found = {}
    for cid, length, start in _chunks(data, 12):
        found.setdefault(cid, (length, start))
    _, bmhd = found[b'BMHD']
    width, height = struct.unpack('>HH', data[bmhd:bmhd + 4])
    compression = data[bmhd + 10]
    _, cmap = found[b'CMAP']
    colours = data[cmap:cmap + 768]
    _, body = found[b'BODY']
    row_length = width + 1 if padded_rows else width
    stream = _unpack(data[body:], row_length * height) if compression == 1 else data[body:]
    stream = stream + b'\xff' * max(0, row_length * height - len(stream))
    pixels = b''.join(stream[y * row_length:y * row_length + width] for y in range(height))
    return width, height, pixels, colours


def _unpack(packed, count):
    out = bytearray()
    i = 0
    while len(out) < count:
        c = packed[i] if i < len(packed) else 255
        i += 1
        if c < 128:
            literal = packed[i:i + c + 1]
            out += literal + b'\xff' * (c + 1 - len(literal))
            i += c + 1
        elif c > 128:
            value = packed[i] if i < len(packed) else 255
            out += bytes([value]) * (257 - c)
            i += 1
    return bytes(out[:count])


def transpose(width, height, pixels):
    return bytes(pixels[y * width + x] for x in range(width) for y in range(height))


def _packets(buffer, start, length):
    """One row as a list of packets (control, data); the look-ahead reads on into the next
    row, never past the buffer."""
    def byte(i):
        j = start + i
        return buffer[j] if j < len(buffer) else None

    packets = []
    pos = 0
    while pos < length:
        c = byte(pos)
        if byte(pos + 1) == c:
            n = 1
            while n < min(length - pos, 128) and byte(pos + n) == c:
                n += 1
            packets.append(((1 - n) & 0xFF, bytes([c])))
            pos += n
        else:
            m = 1
            while pos + m < length and m < 127:
                a, b, d = byte(pos + m), byte(pos + m + 1), byte(pos + m + 2)
                if d is not None and a == b == d:
                    break
                m += 1
            packets.append((m - 1, bytes(buffer[start + pos:start + pos + m])))
            pos += m
    return packets


def _pack_row(buffer, start, length):
    return b''.join(bytes([control]) + data for control, data in _packets(buffer, start, length))


def _pack_padded_row(buffer, start, width):
    """A row of odd width in a buffer of padded rows (width + 1 pixels, the pad equal to the
    last pixel): packed as width + 1 pixels, except that a pad left alone in a packet of its
    own takes the last pixel out of the packet before it and becomes a repeat of 2."""
    packets = _packets(buffer, start, width + 1)
    if packets[-1][0] == 0:  # a one-pixel packet: the pad by itself
        control, data = packets[-2]
        if control > 128:  # a repeat of 128
            packets[-2] = (control + 1, data)
        else:  # a literal of 127
            packets[-2] = (control - 1, data[:-1])
        packets[-1] = (0xFF, data[-1:])
    return b''.join(bytes([control]) + data for control, data in packets)


def pbm_bytes(width, height, pixels, colours, pad_odd_rows=False):
    """The exact file Zelk writes for a picture already transposed; with pad_odd_rows, the
    layout --pad-odd-rows gives."""
    body = bytearray()
    if pad_odd_rows and width % 2:
        padded = b''.join(pixels[y * width:(y + 1) * width] + pixels[(y + 1) * width - 1:(y + 1) * width]
                          for y in range(height))
        for y in range(height):
            body += _pack_padded_row(padded, y * (width + 1), width)
    else:
        for y in range(height):
            body += _pack_row(pixels, y * width, width)
    return pbm_file(width, height, body, colours)


def read_like_grafx2(data):
    """Reads a ByteRun1 PBM the way GrafX2 and other Deluxe Paint-style readers do: every row
    holds (width + 1) & ~1 pixels, packets are read until a row is full, and a packet that runs
    past a row's end or data that end early make the file unreadable (None). Returns the
    pixels of the picture, each row cut to width."""
    found = {}
    for cid, length, start in _chunks(data, 12):
        found.setdefault(cid, (length, start))
    _, bmhd = found[b'BMHD']
    width, height = struct.unpack('>HH', data[bmhd:bmhd + 4])
    length, body = found[b'BODY']
    packed = data[body:body + length]
    row_length = (width + 1) & ~1
    pixels = bytearray()
    i = 0
    for _ in range(height):
        row = bytearray()
        while len(row) < row_length:
            if i >= len(packed):
                return None
            c = packed[i]
            i += 1
            if c < 128:
                if i + c + 1 > len(packed):
                    return None
                row += packed[i:i + c + 1]
                i += c + 1
            elif c > 128:
                if i >= len(packed):
                    return None
                row += bytes([packed[i]]) * (257 - c)
                i += 1
            if len(row) > row_length:
                return None
        pixels += row[:width]
    return bytes(pixels)


def pbm_file(width, height, body, colours):
    """The exact file Zelk writes around a packed body."""
    body = bytearray(body)
    if len(body) % 2:
        body.append(0x80)
    bmhd = struct.pack('>HHhhBBBBHBBhh', width, height, 0, 0, 8, 0, 1, 0, 255, 1, 1,
                       _s16(width), _s16(height))
    chunks = (b'BMHD' + struct.pack('>I', 20) + bmhd + b'CMAP' + struct.pack('>I', 768) + colours
              + b'BODY' + struct.pack('>I', len(body)) + bytes(body))
    return b'FORM' + struct.pack('>I', 4 + len(chunks)) + b'PBM ' + chunks


def _s16(value):
    return value - 65536 if value >= 32768 else value


def rgb(pixels, colours):
    """The picture as red, green, blue bytes, as the peer decoders give it."""
    return b''.join(colours[3 * p:3 * p + 3] for p in pixels)
