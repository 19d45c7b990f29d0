#!/usr/bin/env python3
"""Model of the bilevel resolution enhancement "qet", run by qet_test.cpp.

Usage: qet_model.py CASES OUT. Each case (tests/support/opcases.py) gives "in" (rows of
ceil(w / 8) bytes, most significant bit first), "w" x "h" and the factor "f". The model
writes "out" (f·h rows of ceil(f·w / 8) bytes) and "trace", the debug text.

It does the work in the order the rules give it, per input line: f expanded rows (the
padding bits of the last input byte expanded too), then every row whose lower neighbour is
written is decided by a 3 x 3 majority (a tie is clear), then every row whose lower
neighbour is decided is corrected: a pixel that differs from its decision takes, in rows
r-1, r, r+1 and columns c-1, c, c+1 in that order, the first neighbour of the other value
whose decision is its own value, and the two exchange. After the last line the remaining
rows are decided and corrected.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def model(case):
    w, h, f = case.number("w"), case.number("h"), case.number("f")
    in_bpl = (w + 7) // 8
    out_bpl = (f * w + 7) // 8
    L = out_bpl * 8
    rows = f * h
    bits = np.unpackbits(np.frombuffer(case.data["in"], dtype=np.uint8).reshape(h, in_bpl), axis=1)
    wide = np.repeat(bits, f, axis=1)[:, :L]
    E = np.zeros((rows, L), dtype=np.int64)
    D = np.zeros((rows, L), dtype=np.int64)
    trace = []
    state = {"written": 0, "decided": 0, "corrected": 0}

    def decide(r):
        r0, r1 = max(r - 1, 0), min(r + 2, rows)
        column = np.pad(E[r0:r1].sum(axis=0), 1)
        on = column[:-2] + column[1:-1] + column[2:]
        cols = np.full(L, 3)
        cols[0] -= 1
        cols[-1] -= 1
        D[r] = (2 * on > cols * (r1 - r0)).astype(np.int64)

    def correct(r):
        line = []
        for c in range(L):
            v = E[r, c]
            line.append("." if v == D[r, c] else ("+" if v else "-"))
            if v == D[r, c]:
                continue
            done = False
            for rr in (r - 1, r, r + 1):
                if done or rr < 0 or rr >= rows:
                    continue
                for cc in (c - 1, c, c + 1):
                    if 0 <= cc < L and E[rr, cc] != v and D[rr, cc] == v:
                        E[r, c], E[rr, cc] = E[rr, cc], E[r, c]
                        done = True
                        break
        trace.append("".join(line) + "\n")

    def advance(all_rows):
        to = state["written"] if all_rows else state["written"] - 1
        while state["decided"] < to:
            decide(state["decided"])
            state["decided"] += 1
        to = state["decided"] if all_rows else state["decided"] - 1
        while state["corrected"] < to:
            correct(state["corrected"])
            state["corrected"] += 1

    for y in range(h):
        for _ in range(f):
            E[state["written"]] = wide[y]
            state["written"] += 1
        advance(False)
    advance(True)
    case["trace"] = "".join(trace)
    return np.packbits(E.astype(np.uint8), axis=1).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = model(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
