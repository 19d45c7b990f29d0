#!/usr/bin/python3
"""The lxml side of the XML tests.

  dump FILE...        parses each file with lxml and writes FILE.lxml, the tree of its
                      document element in the tests' dump form; exits 1 when one fails
  make DIR COUNT SEED writes COUNT random documents DIR/lxml_N.xml serialised by lxml
                      (UTF-8 text, CDATA sections, character references, an internal DTD
                      with entities and attribute defaults) and, beside each, the tree lxml
                      reads from it (resolving entities, completing defaults, no network)

Dump form: one line per item, depth first, two blanks of indentation per level:
"E name a=v ...", "T text", "C text", "P target text". Whitespace-only texts are dropped
(the engine's reader drops them by rule) and processing-instruction texts lose their
leading whitespace. Bytes: backslash, line feed and bytes below 32 are escaped.
"""
import random
import sys

from lxml import etree

WS = " \t\n\r"


def esc(text):
    out = bytearray()
    for b in text.encode("utf-8"):
        if b == 0x5C:
            out += b"\\\\"
        elif b == 0x0A:
            out += b"\\n"
        elif b < 32:
            out += b"\\x%02x" % b
        else:
            out.append(b)
    return bytes(out)


def dump(el, depth, out):
    pad = b"  " * depth
    line = pad + b"E " + esc(el.tag)
    for k, v in el.attrib.items():
        line += b" " + esc(k) + b"=" + esc(v)
    out.append(line)
    inner = b"  " * (depth + 1)

    def text(t):
        if t is not None and t.strip(WS) != "":
            out.append(inner + b"T " + esc(t))

    text(el.text)
    for child in el:
        if isinstance(child, etree._Comment):
            out.append(inner + b"C " + esc(child.text or ""))
        elif isinstance(child, etree._ProcessingInstruction):
            out.append(inner + b"P " + esc(child.target) + b" " + esc((child.text or "").lstrip(WS)))
        elif isinstance(child, etree._Entity):
            raise ValueError("unresolved entity")
        else:
            dump(child, depth + 1, out)
        text(child.tail)


def tree_bytes(root):
    out = []
    dump(root, 0, out)
    return b"".join(line + b"\n" for line in out)


def parser():
    return etree.XMLParser(resolve_entities=True, attribute_defaults=True, no_network=True,
                           load_dtd=True, strip_cdata=True, remove_blank_text=False)


def cmd_dump(files):
    ok = True
    for name in files:
        try:
            with open(name, "rb") as f:
                root = etree.fromstring(f.read(), parser())
            data = tree_bytes(root)
        except Exception as e:  # noqa: BLE001 - any failure is the verdict
            print("%s: %s" % (name, e))
            ok = False
            data = b""
        with open(name + ".lxml", "wb") as f:
            f.write(data)
    return 0 if ok else 1


WORDS = ["a", "b", "item", "Page", "x_1", "n.2", "k-3"]
TEXTS = ["plain", "caf\u00e9 \u20ac", "a < b", "x & y", "q\"uote", "it's", "gt >", "]]>", "tab\there",
         "two\nlines", " spaced "]


def rand_text(r):
    return "".join(r.choice(TEXTS) for _ in range(r.randint(1, 3)))


def rand_value(r):
    # tabs and line feeds in values read back as blanks in the engine, by rule
    return rand_text(r).replace("\t", " ").replace("\n", " ")


DTD = ('<!DOCTYPE {root} [\n'
       '<!ENTITY who "World">\n'
       '<!ENTITY nested "[&who;]">\n'
       '<!ENTITY mark "x<em>y</em>z">\n'
       '<!ATTLIST {root} version CDATA "1.0" kind NMTOKEN "  plain  ">\n'
       '<!ATTLIST item state (on|off) "off" note CDATA #IMPLIED>\n'
       ']>')


def fill(el, r, depth):
    for _ in range(r.randint(0, 4)):
        kind = r.randint(0, 9)
        if kind <= 3 and depth < 5:
            child = etree.SubElement(el, r.choice(WORDS))
            for _ in range(r.randint(0, 2)):
                child.set(r.choice(["id", "name", "v"]), rand_value(r))
            fill(child, r, depth + 1)
        elif kind == 4:
            el.append(etree.Comment(" note %d " % r.randint(0, 99)))
        elif kind == 5:
            el.append(etree.ProcessingInstruction("job", "step=%d" % r.randint(0, 9)))
        elif kind == 6:
            el.append(etree.Entity(r.choice(["who", "nested", "mark"])))
        elif kind == 7:
            el.append(etree.Entity("#%d" % r.choice([65, 38, 60, 10, 32, 0x7A])))
        else:
            # texts go where lxml keeps them: the element's text or the last child's tail
            t = rand_text(r)
            if len(el):
                el[-1].tail = (el[-1].tail or "") + t
            else:
                el.text = (el.text or "") + t
    if r.randint(0, 4) == 0 and len(el) == 0:
        el.text = etree.CDATA("cdata <&> " + rand_text(r).replace("]]>", "]]"))


def cmd_make(folder, count, seed):
    r = random.Random(seed)
    for i in range(count):
        root = etree.Element(r.choice(["job", "doc"]))
        root.set("id", str(i))
        item = etree.SubElement(root, "item")
        item.text = "first"
        fill(root, r, 0)
        doc = etree.tostring(root, encoding="UTF-8", xml_declaration=True,
                             doctype=DTD.format(root=root.tag))
        name = "%s/lxml_%d.xml" % (folder, i)
        with open(name, "wb") as f:
            f.write(doc)
        with open(name + ".lxml", "wb") as f:
            f.write(tree_bytes(etree.fromstring(doc, parser())))
    return 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "dump":
        return cmd_dump(argv[2:])
    if len(argv) == 5 and argv[1] == "make":
        return cmd_make(argv[2], int(argv[3]), int(argv[4]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
