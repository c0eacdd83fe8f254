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


def pack_rows(width, height, pixels, pad_odd_rows=False):
    """The rows of a picture packed as Zelk packs them, without the no-op that evens a BODY."""
    body = bytearray()
    if pad_odd_rows and width % 2:
        padded = b''.join(pixels[y * width:(y + 1) * width] + pixels[(y + 1) * width - 1:(y + 1) * width]
                          for y in range(height))
        for y in range(height):
            body += _pack_padded_row(padded, y * (width + 1), width)
    else:
        for y in range(height):
            body += _pack_row(pixels, y * width, width)
    return bytes(body)


def pbm_bytes(width, height, pixels, colours, pad_odd_rows=False):
    """The exact file Zelk writes for a picture already transposed; with pad_odd_rows, the
    layout --pad-odd-rows gives."""
    return pbm_file(width, height, pack_rows(width, height, pixels, pad_odd_rows), colours)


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


# --preserve: what a file carries besides its pixels, as the manual page describes it.

class Refused(Exception):
    pass


def _u32(data, pos):
    """Four bytes big-endian; bytes past the end of the file read as 255."""
    return int.from_bytes(bytes(data[i] if i < len(data) else 255 for i in range(pos, pos + 4)), 'big')


def _s32(data, pos):
    value = _u32(data, pos)
    return value - (1 << 32) if value >= 1 << 31 else value


def _id(data, pos):
    return bytes(data[i] if i < len(data) else 255 for i in range(pos, pos + 4))


def _record(data, start, kind='chunk'):
    piece = {'id': _id(data, start), 'start': start, 'length': 0, 'held': 0, 'cut': False, 'kind': kind}
    if kind != 'chunk':
        piece['held'] = len(data) - start
    elif start + 8 > len(data):
        piece['cut'] = True
    else:
        piece['length'] = _u32(data, start + 4)
        piece['held'] = min(piece['length'], len(data) - start - 8)
        piece['cut'] = piece['held'] < piece['length']
    return piece


def _is_chunk_id(cid):
    return all(0x20 <= c <= 0x7E for c in cid) and cid[0:1] != b' '


def walk(data):
    """The reader's walk through a PBM: every piece in file order and which are the BMHD, CMAP
    and BODY used, with the picture's size, compression and whether its rows carry a pad byte.
    Raises Refused where Zelk refuses the file."""
    if data[8:12] != b'PBM ':
        raise Refused('Not a PBM picture')
    pieces, used = [], {}
    pos = 12

    def find(cid):
        nonlocal pos
        while True:
            if pos >= len(data):
                raise Refused('PBM chunk not found')
            if _id(data, pos) == cid:
                used[cid] = len(pieces)
                pieces.append(_record(data, pos))
                return
            pieces.append(_record(data, pos))
            length = _s32(data, pos + 4)
            pos += 8 + max(length + (length & 1), 0)

    find(b'BMHD')
    length = _s32(data, pos + 4)
    header = bytes(data[i] if i < len(data) else 255 for i in range(pos + 8, pos + 28))
    width, height = struct.unpack('>HH', header[:4])
    compression = header[10] if length > 10 else 1
    pos += 12 + max(length - 4, 0) + (length & 1)
    if compression not in (0, 1):
        raise Refused('Unknown PBM compression')
    find(b'CMAP')
    if _s32(data, pos + 4) != 768:
        raise Refused('Trouble with PBM CMAP size')
    pos += 8 + 768
    find(b'BODY')
    body_length = _s32(data, pos + 4)
    body = pos + 8
    padded = False
    if width % 2 and height:
        span = min(max(body_length, 0), max(len(data) - body, 0))
        count = _packet_pixels(data[body:body + span], (width + 1) * height) if compression else span
        padded = count >= (width + 1) * height
    # After the BODY: chunks up to the FORM's end when they end exactly on it, else to the end
    # of the file; bytes that do not start a chunk ID end the walk.
    declared = body_length & 0xFFFFFFFF
    at = body + declared + (declared & 1)
    form_end = 8 + _u32(data, 4)
    while at < len(data):
        if at == form_end:
            pieces.append(_record(data, at, 'afterForm'))
            break
        if not _is_chunk_id(_id(data, at)):
            pieces.append(_record(data, at, 'notChunk'))
            break
        piece = _record(data, at)
        pieces.append(piece)
        if piece['cut']:
            break
        at += 8 + piece['length'] + (piece['length'] & 1)
    return {'pieces': pieces, 'header': used[b'BMHD'], 'cmap': used[b'CMAP'], 'body': used[b'BODY'],
            'width': width, 'height': height, 'compression': compression, 'padded': padded}


def _packet_pixels(packed, enough):
    """Pixels of the packets whose control byte lies in `packed`, each counted whole."""
    total = i = 0
    while i < len(packed) and total < enough:
        c = packed[i]
        if c < 128:
            total += c + 1
            i += c + 2
        elif c > 128:
            total += 257 - c
            i += 2
        else:
            i += 1
    return total


def _whole_packets(packed, count):
    """The first `count` pixels when every packet that holds them lies in `packed`, else None."""
    out = bytearray()
    i = 0
    while len(out) < count:
        if i >= len(packed):
            return None
        c = packed[i]
        if c < 128:
            if i + c + 2 > len(packed):
                return None
            out += packed[i + 1:i + c + 2]
            i += c + 2
        elif c > 128:
            if i + 2 > len(packed):
                return None
            out += bytes([packed[i + 1]]) * (257 - c)
            i += 2
        else:
            i += 1
    return bytes(out[:count])


def _chunk(cid, data):
    return cid + struct.pack('>I', len(data)) + data + b'\0' * (len(data) % 2)


def thumbnail(data, compression):
    """(width, height, pixels) of the TINY holding `data`, read by the BODY's row rules, or None
    when the data does not hold every packet of it."""
    width, height = struct.unpack('>HH', data[:4])
    pixels = data[4:]
    padded = width % 2 == 1 and (
        (_packet_pixels(pixels, (width + 1) * height) if compression else len(pixels)) >= (width + 1) * height)
    row_length = width + padded
    if compression:
        rows = _whole_packets(pixels, row_length * height)
    else:
        rows = pixels[:row_length * height] if len(pixels) >= row_length * height else None
    if rows is None:
        return None
    return width, height, b''.join(rows[y * row_length:y * row_length + width] for y in range(height))


def transposed_thumbnail(data, compression, pad_odd_rows=False):
    """The data of the TINY that --preserve writes for a TINY holding `data`, or None when the
    thumbnail cannot be carried."""
    width, height = struct.unpack('>HH', data[:4])
    out = struct.pack('>HH', height, width)
    if width == 0 or height == 0:
        return out
    read = thumbnail(data, compression)
    if read is None:
        return None
    return out + pack_rows(height, width, transpose(*read), pad_odd_rows)


def _header_fields(data, w):
    """The fields of the used BMHD (a dict by IFF name); those it does not hold as a plain file has them."""
    piece = w['pieces'][w['header']]
    held = 0 if piece['length'] >= 1 << 31 else piece['held']  # a negative length: no data
    raw = data[piece['start'] + 8:piece['start'] + 8 + held]
    fields = {'w': w['width'], 'h': w['height'], 'x': 0, 'y': 0, 'nPlanes': 8, 'masking': 0, 'compression': 1,
              'pad1': 0, 'transparentColor': 255, 'xAspect': 1, 'yAspect': 1,
              'pageWidth': _s16(w['width']), 'pageHeight': _s16(w['height'])}
    layout = [('x', 4, '>h'), ('y', 6, '>h'), ('nPlanes', 8, 'B'), ('masking', 9, 'B'), ('compression', 10, 'B'),
              ('pad1', 11, 'B'), ('transparentColor', 12, '>H'), ('xAspect', 14, 'B'), ('yAspect', 15, 'B'),
              ('pageWidth', 16, '>h'), ('pageHeight', 18, '>h')]
    for name, offset, form in layout:
        if offset + struct.calcsize(form) <= len(raw):
            (fields[name],) = struct.unpack_from(form, raw, offset)
    return fields, raw[20:]


def preserved(data, pad_odd_rows=False):
    """(chunks before the BODY, chunks after it, [(id, reason)] left out) of --preserve."""
    return _carry(data, pad_odd_rows)[:3]


def carried_pieces(data):
    """The pieces of the walk whose chunks --preserve writes, the BODY included, in order."""
    w = walk(data)
    return [w['pieces'][i] for i in _carry(data, False)[3]]


def _carry(data, pad_odd_rows):
    w = walk(data)
    before, after, left_out, kept = b'', b'', [], [w['body']]
    for index, piece in enumerate(w['pieces']):
        if index == w['body']:
            continue
        cid, start, length = piece['id'], piece['start'], piece['length']
        content = data[start + 8:start + 8 + piece['held']]
        out = None
        if index == w['header']:
            f, extra = _header_fields(data, w)
            out = _chunk(b'BMHD', struct.pack('>HHhhBBBBHBBhh', f['h'], f['w'], f['y'], f['x'], 8,
                                              0 if f['masking'] == 1 else f['masking'], 1, 0, f['transparentColor'],
                                              f['yAspect'], f['xAspect'], f['pageHeight'], f['pageWidth']) + extra)
        elif index == w['cmap']:
            out = _chunk(cid, content)
        elif piece['kind'] == 'afterForm':
            left_out.append((cid, 'after the FORM'))
        elif piece['kind'] == 'notChunk' or not _is_chunk_id(cid):
            left_out.append((cid, 'not a chunk'))
        elif length >= 1 << 31:
            left_out.append((cid, 'bad length'))
        elif piece['cut']:
            left_out.append((cid, 'cut short'))
        elif cid in (b'BMHD', b'CMAP', b'BODY'):
            left_out.append((cid, 'not used'))
        elif cid == b'GRAB':
            if length < 4:
                left_out.append((cid, 'too short'))
            else:
                out = _chunk(cid, content[2:4] + content[0:2] + content[4:])
        elif cid == b'TINY':
            thumbnail = transposed_thumbnail(content, w['compression'], pad_odd_rows) if length >= 4 else None
            if thumbnail is None:
                left_out.append((cid, 'too short' if length < 4 else 'not a whole thumbnail'))
            else:
                out = _chunk(cid, thumbnail)
        else:
            out = _chunk(cid, content)
        if out is not None:
            kept.append(index)
            if index < w['body']:
                before += out
            else:
                after += out
    return before, after, left_out, sorted(kept)


def preserved_file(original, pad_odd_rows=False):
    """The exact file `zelk --preserve` writes for `original`, and the pieces it leaves out."""
    w = walk(original)
    width, height, pixels, _ = read_pbm(original, w['padded'])
    before, after, left_out = preserved(original, pad_odd_rows)
    body = bytearray(pack_rows(height, width, transpose(width, height, pixels), pad_odd_rows))
    if len(body) % 2:
        body.append(0x80)
    chunks = before + b'BODY' + struct.pack('>I', len(body)) + bytes(body) + after
    return b'FORM' + struct.pack('>I', 4 + len(chunks)) + b'PBM ' + chunks, left_out


def shown(cid):
    return ''.join(chr(c) if 0x20 <= c <= 0x7E else '?' for c in cid)


def left_out_line(left_out):
    """The line --preserve prints after a file's Doing: line; empty when nothing was left out."""
    if not left_out:
        return b''
    return ('Left out:' + ''.join(f'\t{shown(cid)} ({reason})' for cid, reason in left_out) + '\n').encode()


def chunks(data):
    """The chunks of a file we wrote, in order: [(id, data)]."""
    out, pos = [], 12
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        (length,) = struct.unpack('>I', data[pos + 4:pos + 8])
        out.append((cid, data[pos + 8:pos + 8 + length]))
        pos += 8 + length + (length & 1)
    return out
