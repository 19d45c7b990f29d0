#!/usr/bin/python3
"""Makes the seeds of the qitext fuzz target in seeds/qitext/: planes in the toolkit's text
form as its saver writes them ("%f" samples, ',' between, a line feed after each row), and
cut or reshaped copies that the loader must refuse.

Run from tests/fuzz: /usr/bin/python3 make_qitext_seeds.py
"""
import os


def text(rows):
    return "".join(",".join("%f" % v for v in row) + "\n" for row in rows).encode()


def main():
    out = "seeds/qitext"
    os.makedirs(out, exist_ok=True)
    seeds = {
        "saved-2x2.txt": text([[1, 2], [3, 4]]),
        "saved-7x3.txt": text([[(x - 3.25) * (y + 1) / 3 for x in range(7)] for y in range(3)]),
        "saved-1x1-negative.txt": text([[-1e30]]),
        "saved-9x1.txt": text([[x * 28.5 for x in range(9)]]),
        "refused-no-line-end.txt": b"1,2,3",
        "refused-cut-mid-number.txt": text([[1, 2], [3, 4]])[:-7],
        "refused-rows-2-3-1.txt": b"1,2\n3,4,5\n6\n",
        "loose-blanks.txt": b" -1.5, 2e1,+3\n inf,-0.25,1e-50\n",
        "empty.txt": b"",
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
