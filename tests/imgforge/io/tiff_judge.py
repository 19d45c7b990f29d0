"""Judges a TIFF file written by writetifop with libtiff's tools and tifffile's tag reading.

usage: tiff_judge.py OURS RAW W H SPP BITS PLANAR LAB X Y WW WH LOSSY SOURCE TIFFCP_OPTS
  RAW          the engine lines that went in (W x H, SPP samples of BITS, most significant bit
               first, each line padded to a byte; PLANAR 1: one plane after another per line)
  LAB          1: samples 1 and 2 are CIELab a* and b*, stored signed in the file
  X Y WW WH    the window written
  LOSSY        1: the samples are compared by their PSNR (JPEG), not for equality
  SOURCE       an uncompressed file of the samples that went in ('-': tiffcp -c none of OURS,
               for lossless codings)
  TIFFCP_OPTS  tiffcp's options for the same coding ('-' for none): the source samples are
               coded by tiffcp with the file's rows per strip (or tile size) and planar
               configuration, and the coded strips or tiles compared byte for byte
Prints key=value lines: tiffinfo (ok or its complaint), photometric, compression, rps,
tiled, samples (equal, differ, or the PSNR), coded (equal, differ or -).
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import tifffile


def unpack(rows, n, bits):
    """Values of the first n samples of each row of bytes (2-D uint8 array)."""
    if bits == 8:
        return rows[:, :n].astype(np.uint32)
    if bits == 16:
        return rows[:, :2 * n].copy().view('<u2').astype(np.uint32)
    b = np.unpackbits(rows, axis=1)[:, :n * bits].reshape(rows.shape[0], n, bits).astype(np.uint32)
    return (b << np.arange(bits - 1, -1, -1, dtype=np.uint32)).sum(axis=2)


def segments(path):
    with tifffile.TiffFile(path) as tf:
        p = tf.pages[0]
        out = []
        with open(path, 'rb') as f:
            for off, n in zip(p.dataoffsets, p.databytecounts):
                f.seek(off)
                out.append(f.read(n))
        tags = {t.code: t.value for t in p.tags}
        return p, out, tags


def planes_of(path, spp, bits):
    """The decoded samples of an uncompressed file: one (H, W) array per sample."""
    p, segs, tags = segments(path)
    w, h = p.imagewidth, p.imagelength
    planar = tags.get(284, 1) == 2
    per_plane = spp if not planar else 1
    row = (w * per_plane * bits + 7) // 8
    order = '>' if p.parent.byteorder == '>' else '<'
    nplanes = spp if planar else 1
    result = []
    if p.is_tiled:
        tw, tl = tags[322], tags[323]
        across, down = (w + tw - 1) // tw, (h + tl - 1) // tl
        trow = (tw * per_plane * bits + 7) // 8
        for pl in range(nplanes):
            img = np.zeros((down * tl, across * trow), np.uint8)
            for ty in range(down):
                for tx in range(across):
                    s = segs[(pl * down + ty) * across + tx]
                    t = np.frombuffer(s, np.uint8)[:tl * trow].reshape(tl, trow)
                    img[ty * tl:(ty + 1) * tl, tx * trow:(tx + 1) * trow] = t
            # tile columns join into whole rows bit by bit: unpack each tile's columns
            vals = []
            for tx in range(across):
                cols = unpack16(img[:h, tx * trow:(tx + 1) * trow], tw * per_plane, bits, order)
                vals.append(cols)
            v = np.concatenate(vals, axis=1)[:, :w * per_plane]
            result.append(v)
    else:
        for pl in range(nplanes):
            per = len(segs) // nplanes
            data = b''.join(segs[pl * per:(pl + 1) * per])
            rows = np.frombuffer(data, np.uint8)[:row * h].reshape(h, row)
            result.append(unpack16(rows, w * per_plane, bits, order))
    if planar:
        return [r for r in result]
    v = result[0].reshape(h, w, spp)
    return [v[:, :, s] for s in range(spp)]


def unpack16(rows, n, bits, order):
    if bits == 16 and order == '>':
        return rows[:, :2 * n].copy().view('>u2').astype(np.uint32)
    return unpack(rows, n, bits)


def expected(raw, w, h, spp, bits, planar, lab, x, y, ww, wh):
    data = np.frombuffer(open(raw, 'rb').read(), np.uint8)
    out = []
    if planar:
        row = (w * bits + 7) // 8
        lines = data[:row * spp * h].reshape(h, spp, row)
        for s in range(spp):
            out.append(unpack(np.ascontiguousarray(lines[:, s, :]), w, bits))
    else:
        row = (w * spp * bits + 7) // 8
        v = unpack(data[:row * h].reshape(h, row), w * spp, bits).reshape(h, w, spp)
        out = [v[:, :, s] for s in range(spp)]
    out = [o[y:y + wh, x:x + ww] for o in out]
    if lab:
        top = 1 << (bits - 1)
        for s in (1, 2):
            out[s] = out[s] ^ top
    return out


def main():
    (ours, raw, w, h, spp, bits, planar, lab, x, y, ww, wh, lossy, source) = sys.argv[1:15]
    opts = sys.argv[15:]
    w, h, spp, bits, planar, lab, x, y, ww, wh, lossy = map(int, (w, h, spp, bits, planar, lab, x, y, ww, wh, lossy))
    r = subprocess.run(['tiffinfo', ours], capture_output=True, text=True)
    bad = r.returncode != 0 or r.stderr.strip() != ''
    print('tiffinfo=' + ('ok' if not bad else (r.stderr.strip() or 'exit %d' % r.returncode).replace('\n', ' ')))
    p, segs, tags = segments(ours)
    print('photometric=%d' % tags.get(262, -1))
    print('compression=%d' % tags.get(259, 1))
    print('rps=%d' % tags.get(278, 0))
    print('tiled=%d' % (1 if p.is_tiled else 0))
    with tempfile.TemporaryDirectory() as d:
        plain = os.path.join(d, 'plain.tif')
        r = subprocess.run(['tiffcp', '-c', 'none', ours, plain], capture_output=True, text=True)
        if r.returncode != 0:
            print('samples=tiffcp failed: ' + r.stderr.strip().replace('\n', ' '))
            print('coded=-')
            return
        got = planes_of(plain, spp, bits)
        want = expected(raw, w, h, spp, bits, planar, lab, x, y, ww, wh)
        if lossy:
            a = np.stack(got).astype(float)
            b = np.stack(want).astype(float)
            mse = ((a - b) ** 2).mean() if a.shape == b.shape else 1e9
            print('samples=psnr %.1f' % (99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)))
        else:
            same = len(got) == len(want) and all(g.shape == e.shape and (g == e).all() for g, e in zip(got, want))
            print('samples=' + ('equal' if same else 'differ'))
        if not opts or opts == ['-']:
            print('coded=-')
            return
        theirs = os.path.join(d, 'theirs.tif')
        cmd = ['tiffcp'] + opts
        if p.is_tiled:
            cmd += ['-t', '-w', str(tags[322]), '-l', str(tags[323])]
        else:
            cmd += ['-r', str(tags.get(278, h))]
        cmd += ['-p', 'separate' if tags.get(284, 1) == 2 else 'contig', plain if source == '-' else source, theirs]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            print('coded=tiffcp failed: ' + r.stderr.strip().replace('\n', ' '))
            return
        _, their_segs, their_tags = segments(theirs)
        same = segs == their_segs and tags.get(347) == their_tags.get(347)
        print('coded=' + ('equal' if same else 'differ %d/%d segments' % (
            sum(1 for a, b in zip(segs, their_segs) if a == b), len(segs))))


main()
