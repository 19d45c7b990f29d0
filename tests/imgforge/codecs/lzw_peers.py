"""Independent peers for the LZW tests.

  gif-pixels GIF OUT          Pillow decodes GIF; OUT gets its palette indices
  make-gif RAW W H GIF DATA   Pillow codes the W x H 8-bit image RAW as GIF; DATA gets the
                              image's LZW data (root code size byte, sub-blocks, terminator)
                              and GIF.idx the indices Pillow itself reads back
  encode EARLY RAW OUT        a plain model coder: LZW, most significant bit first, early
                              change EARLY (0 or 1), as PDF LZWDecode reads it
"""
import sys
from PIL import Image


def gif_pixels(path, out):
    im = Image.open(path)
    im.load()
    open(out, "wb").write(im.tobytes())


def image_data(gif):
    """The LZW data of the first image in a GIF file."""
    pos = 13
    flags = gif[10]
    if flags & 0x80:
        pos += 3 << ((flags & 7) + 1)
    while True:
        kind = gif[pos]
        if kind == 0x21:  # extension: label, then sub-blocks
            pos += 2
            while gif[pos]:
                pos += gif[pos] + 1
            pos += 1
        elif kind == 0x2C:
            flags = gif[pos + 9]
            pos += 10
            if flags & 0x80:
                pos += 3 << ((flags & 7) + 1)
            start = pos
            pos += 1
            while gif[pos]:
                pos += gif[pos] + 1
            return gif[start:pos + 1]
        else:
            raise SystemExit("unexpected GIF block %#x" % kind)


def make_gif(raw, w, h, gif, data):
    im = Image.frombytes("L", (int(w), int(h)), open(raw, "rb").read())
    im.save(gif, format="GIF", interlace=False)  # rows in order, as our bytes are
    open(data, "wb").write(image_data(open(gif, "rb").read()))
    gif_pixels(gif, gif + ".idx")


def encode(early, raw, out):
    early = int(early)
    data = open(raw, "rb").read()
    codes = []
    table = {}

    def reset():
        table.clear()
        table.update({bytes([i]): i for i in range(256)})

    reset()
    width, free = 9, 258
    acc, nbits, res = 0, 0, bytearray()

    def put(code):
        nonlocal acc, nbits
        acc = (acc << width) | code
        nbits += width
        while nbits >= 8:
            nbits -= 8
            res.append((acc >> nbits) & 0xFF)

    put(256)
    w = b""
    for b in data:
        wc = w + bytes([b])
        if wc in table:
            w = wc
            continue
        put(table[w])
        table[wc] = free
        free += 1
        w = bytes([b])
        # a decoder adds its entry one code later, so its width lags by one code
        if free + early >= 4096:
            put(256)
            reset()
            width, free = 9, 258
        elif free + early > (1 << width):
            width += 1
    if w:
        put(table[w])
    put(257)
    if nbits:
        res.append((acc << (8 - nbits)) & 0xFF)
    open(out, "wb").write(res)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    {"gif-pixels": gif_pixels, "make-gif": make_gif, "encode": encode}[cmd](*args)
