#!/usr/bin/env python3
"""The case files that the operation tests and their NumPy models share.

A case file is a sequence of cases. Each case is one header line, then raw byte blocks:

  opcase<TAB>key=value<TAB>key=value ...<TAB>data=in:351,out:351<LF>
  <351 bytes of block "in"><351 bytes of block "out">

The line starts with the word "opcase"; fields are separated by one tab; a value escapes
a backslash as "\\\\", a tab as "\\t" and a line end as "\\n". The "data" field names the blocks
that follow the line, in order, each with its size in bytes (it may be empty). Lists are
comma-separated ("depths=8,8,16"). Numbers are plain decimal. Keys are the model's and
test's own; by custom "name" names the case in any failure, and the input rows are in "in",
what the operation must make of them in "out", both as the engine lays lines out.

The C++ side reads and writes the same files (tests/support/optest.h, read_cases and
write_cases), so a model may make its cases itself or take inputs a test wrote, and in
either case writes what it expects in one way:

  import opcases
  cases = [opcases.Case(name="pad 8 bits", pixels=10, depths=[8], data={"in": rows})]
  case.data["out"] = model(case)
  opcases.write(path, cases)
  for case in opcases.read(path): ...
"""
import sys


class Case:
    """One case: text fields (str, int or lists of them) and named byte blocks."""

    def __init__(self, data=None, **fields):
        self.fields = dict(fields)
        self.data = dict(data or {})

    def __getitem__(self, key):
        return self.fields[key]

    def __setitem__(self, key, value):
        self.fields[key] = value

    def __contains__(self, key):
        return key in self.fields

    def get(self, key, default=None):
        return self.fields.get(key, default)

    def number(self, key):
        return int(self.fields[key])

    def numbers(self, key):
        v = self.fields[key]
        if isinstance(v, (list, tuple)):
            return [int(x) for x in v]
        return [int(x) for x in str(v).split(",") if x != ""]

    def words(self, key):
        v = self.fields[key]
        if isinstance(v, (list, tuple)):
            return [str(x) for x in v]
        return [x for x in str(v).split(",") if x != ""]


def _escape(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def _unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            i += 1
            c = {"t": "\t", "n": "\n"}.get(text[i], text[i])
        out.append(c)
        i += 1
    return "".join(out)


def _text(value):
    if isinstance(value, (list, tuple)):
        return ",".join(_text(v) for v in value)
    if isinstance(value, bool):
        return "1" if value else "0"
    return str(value)


def write(path, cases):
    """Writes the cases (Case objects) to path."""
    with open(path, "wb") as f:
        for case in cases:
            fields = ["opcase"]
            for key in sorted(case.fields):
                if key == "data" or "\t" in key or "=" in key:
                    raise ValueError(f"bad field name {key!r}")
                fields.append(f"{key}={_escape(_text(case.fields[key]))}")
            fields.append("data=" + ",".join(f"{k}:{len(v)}" for k, v in case.data.items()))
            f.write(("\t".join(fields) + "\n").encode("utf-8"))
            for block in case.data.values():
                f.write(bytes(block))


def read(path):
    """The cases of the file at path; field values stay text (see Case.number, numbers)."""
    cases = []
    with open(path, "rb") as f:
        while True:
            line = f.readline()
            if not line:
                return cases
            fields = line.decode("utf-8").rstrip("\n").split("\t")
            if fields[0] != "opcase":
                raise ValueError(f"{path}: case {len(cases) + 1} does not start with 'opcase'")
            case, blocks = Case(), []
            for field in fields[1:]:
                key, _, value = field.partition("=")
                if key == "data":
                    for b in value.split(","):
                        if b:
                            name, _, size = b.rpartition(":")
                            blocks.append((name, int(size)))
                else:
                    case.fields[key] = _unescape(value)
            for name, size in blocks:
                block = f.read(size)
                if len(block) != size:
                    raise ValueError(f"{path}: data block {name} is cut short")
                case.data[name] = block
            cases.append(case)


def answer_all(answer, argv=None):
    """The main of a model that answers a test's cases: reads the case file argv[1], lets
    answer(case) add its findings to each case, and writes them all to argv[2]."""
    argv = sys.argv if argv is None else argv
    cases = read(argv[1])
    for case in cases:
        answer(case)
    write(argv[2], cases)
