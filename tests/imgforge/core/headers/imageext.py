"""An independent reader and writer of "image-ext" 1.0 streams, kept apart from the engine.

A stream is a text header ("[ID]" ... "[End]"), the end mark FF LF, then chunks, each a
16-byte frame of four 32-bit words (bytes, lines, frame word, flags) in the order that
ID.architecture names ("type 1" big-endian, "type 2" little-endian), then its bytes.
Samples of 9 to 16 bits are 16-bit words, in that order too.

Both commands use the case files of tests/support/opcases.py:

  imageext.py read CASES OUT
      decodes each case's one-part 16-bit stream (block "stream") and writes the case
      with its "width", "height" and "chunks" and its samples as little-endian bytes
      (block "out")
  imageext.py make CASES
      writes one-part 16-bit scanline streams of random samples (block "stream") with the
      expected little-endian bytes (block "out"); "order" (big, little),
      "lines_per_chunk", "width", "height" and "seed" name each
"""
import io
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def write_stream(f, samples, order, lines_per_chunk):
    height, width = samples.shape
    arch = "type 1" if order == "big" else "type 2"
    text = (
        "[ID]\nformat: image-ext\nversion: 1.0\narchitecture: %s\n\n"
        "[Raster]\npixels: %d\nscanlines: %d\n\n"
        "[Encoding]\nimageParts: 1 0 0\nbits/sample: 16\nbytes/sl: %d\ninterleave: scanline\n\n"
        "[End]" % (arch, width, height, 2 * width)
    )
    word = ">u4" if order == "big" else "<u4"
    sample = ">u2" if order == "big" else "<u2"
    f.write(text.encode("ascii") + b"\x0c\n")
    for top in range(0, height, lines_per_chunk):
        rows = samples[top:top + lines_per_chunk].astype(sample).tobytes()
        lines = min(lines_per_chunk, height - top)
        last = 1 if top + lines >= height else 0
        f.write(np.array([len(rows), lines, 0, last], dtype=word).tobytes())
        f.write(rows)


def parse_header(data):
    end = data.index(b"[End]")
    ff = data.index(b"\x0c", end)
    lf = data.index(b"\n", ff)
    fields, section = {}, None
    for line in data[:end].decode("latin-1").splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
        elif ":" in line and section is not None:
            key, value = line.split(":", 1)
            fields[(section.lower(), key.strip().lower())] = value.strip()
    return fields, lf + 1


def read_stream(data):
    fields, pos = parse_header(data)
    assert fields[("id", "format")] == "image-ext", fields
    order = ">" if fields.get(("id", "architecture"), "type 2").lower() in ("type 1", "big") else "<"
    width = int(fields[("raster", "pixels")])
    height = int(fields[("raster", "scanlines")])
    assert int(fields[("encoding", "bits/sample")].split()[0]) == 16
    rows, chunks = [], 0
    while pos < len(data):
        nbytes, lines, _, flags = np.frombuffer(data[pos:pos + 16], dtype=order + "u4")
        pos += 16
        body = data[pos:pos + nbytes]
        assert len(body) == nbytes, "short chunk"
        assert nbytes == lines * 2 * width, (nbytes, lines, width)
        pos += nbytes
        chunks += 1
        rows.append(np.frombuffer(body, dtype=order + "u2").reshape(lines, width))
        if flags & 1:
            break
    samples = np.concatenate(rows) if rows else np.zeros((0, width), np.uint16)
    assert samples.shape == (height, width), samples.shape
    return samples, chunks


def main():
    cmd = sys.argv[1]
    if cmd == "read":
        cases = opcases.read(sys.argv[2])
        for case in cases:
            samples, chunks = read_stream(case.data["stream"])
            case["width"], case["height"], case["chunks"] = samples.shape[1], samples.shape[0], chunks
            case.data["out"] = samples.astype("<u2").tobytes()
        opcases.write(sys.argv[3], cases)
    elif cmd == "make":
        cases = []
        # 37 pixels, 11 lines in chunks of 4: odd sizes cross every boundary.
        for order, lpc, width, height, seed in [("big", 4, 37, 11, 5)]:
            rng = np.random.default_rng(seed)
            samples = rng.integers(0, 65536, size=(height, width), dtype=np.uint16)
            stream = io.BytesIO()
            write_stream(stream, samples, order, lpc)
            cases.append(opcases.Case(name="%s-endian %dx%d by %d" % (order, width, height, lpc), order=order,
                                      lines_per_chunk=lpc, width=width, height=height, seed=seed,
                                      data={"stream": stream.getvalue(), "out": samples.astype("<u2").tobytes()}))
        opcases.write(sys.argv[2], cases)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
