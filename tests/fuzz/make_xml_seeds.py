"""Makes the seeds of the XML reader and graph-file fuzz targets: documents written by
lxml (UTF-8, CDATA, character references, an internal DTD with entities and defaults),
small documents of the reader's edge cases, deep nesting, entity bombs in content and in
attribute values, and graph files in both forms (the replay driver adds the cuts).

    python3 tests/fuzz/make_xml_seeds.py tests/fuzz/seeds
"""
import os
import sys

from lxml import etree

DTD = ('<!DOCTYPE job [\n<!ENTITY who "World">\n<!ENTITY mark "x<em>y</em>z">\n'
       '<!ATTLIST job version CDATA "1.0" kind NMTOKEN "  plain  ">\n]>')


def lxml_docs():
    root = etree.Element("job", id="7")
    page = etree.SubElement(root, "page", name="caf\u00e9 & <co>")
    page.text = etree.CDATA("raw <&> ]]")
    note = etree.SubElement(root, "note")
    note.text = "t\u20ac "
    note.append(etree.Entity("who"))
    note.append(etree.Entity("#65"))
    note.append(etree.Entity("mark"))
    note.append(etree.Comment(" c "))
    note.append(etree.ProcessingInstruction("step", "n=1"))
    yield "lxml_job.xml", etree.tostring(root, encoding="UTF-8", xml_declaration=True, doctype=DTD)
    yield "lxml_plain.xml", etree.tostring(etree.fromstring("<a><b x='1'>t</b><c/></a>"))


def bomb(use, body):
    s = "<!ENTITY e0 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'>"
    for i in range(1, 10):
        s += "<!ENTITY e%d '%s'>" % (i, ("&e%d;" % (i - 1)) * 10)
    return ("<!DOCTYPE a [" + s + use + "]>" + body).encode()


EDGE = {
    "blank.xml": b"<a>  </a>",
    "cdata.xml": b"<a>x<![CDATA[&amp;]]>y</a>",
    "refused-refs.xml": b"<a b='&#65;&lt;'>&#65;&lt;&#1;</a>",
    "decl.xml": b"<?xml version='1.0' encoding='UTF-8' standalone='yes'?>\r\n<!--c--><a/>\r\n<?p x?>",
    "attlist.xml": b"<!DOCTYPE a [<!ATTLIST a b NMTOKEN '  x   y  ' c CDATA '  x  '>"
                   b"<!ELEMENT a (b,(c|d)*)+><!ENTITY e '<b/>'><!NOTATION n SYSTEM 'n'>"
                   b"<!ENTITY u SYSTEM 'u' NDATA n><!ENTITY % p 'x'>%p;]><a>&e;</a>",
    "external.xml": b"<!DOCTYPE a SYSTEM '/etc/passwd' [<!ENTITY f SYSTEM '/etc/passwd'>]><a>&f;</a>",
    "refused-malformed_entity.xml": b"<!DOCTYPE r [<!ENTITY e '</a><a>'>]><r><a>&e;</a></r>",
    "refused-deep.xml": b"<d>" * 300 + b"</d>" * 300,
    "deep_ok.xml": b"<d>" * 256 + b"x" + b"</d>" * 256,
    "refused-bomb_content.xml": bomb("", "<a b='&e8;'>&e9;</a>"),
    "refused-chain.xml": ("<!DOCTYPE a [" + "".join("<!ENTITY c%d '&c%d;'>" % (i, i + 1) for i in range(70))
                  + "<!ENTITY c70 'x'>]><a>&c0;</a>").encode(),
}

STANDARD = b"""<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<!DOCTYPE DAG>
<!-- seed -->
<DAG FORMAT="STANDARD">
    <PARAMETERS>
        <ARG LABEL="g" SIGNATURE="f"/>
    </PARAMETERS>
    <NODES>
        <NODE IDENT="gamma1" ENGINE="gamma" AUTOFORMAT="true" X="100" Y="40">
            <PARAM NAME="gamma" VALUE="%g"/>
        </NODE>
        <NODE IDENT="odd one" ENGINE="unregistered" X="200" Y="80">
            <PARAM NAME="text" VALUE="a&amp;b&lt;c>&quot;d'e ]]> caf\xc3\xa9"/>
        </NODE>
    </NODES>
    <LINKS>
        <SRC PORT="0" LINKREF="in">
            <DST IDENT="gamma1" INPUT="0" THRESHOLD="1" THREADBREAK="false"/>
        </SRC>
        <SRC PORT="1">
            <DST PORT="2" THRESHOLD="3" THREADBREAK="true"/>
        </SRC>
        <SRC IDENT="gamma1" OUTPUT="0" LINKREF="g&lt;out>">
            <DST IDENT="odd one" INPUT="0" LINKREF="oin" THRESHOLD="5" THREADBREAK="true"/>
            <DST PORT="1" THRESHOLD="4294967295" THREADBREAK="false"/>
        </SRC>
    </LINKS>
</DAG>
"""

COMPACT = b"""<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<!DOCTYPE DAG>
<!-- seed -->
<DAG FORMAT="COMPACT">
    <ARG>Zzpm====</ARG>
    <ROOT>00000000</ROOT>
    <NODE ENG="Z2FtbWEx====-Z2FtbWE=-00000001-00000001">
        <PARAM>Z2FtbWE=-JWc=</PARAM>
    </NODE>
    <NODE ENG="b2RkIG9uZQ==-dW5yZWdpc3RlcmVk====-00000000-00000002">
        <PARAM>dGV4dA==-YSZiPGM+ImQnZSBdXT4gY2Fmw6k=</PARAM>
        <PARAM>ZW1wdHk=-====</PARAM>
    </NODE>
    <LINK>00000000-00000000-00000001-00000000-00000001-00000000</LINK>
    <LINK>00000000-00000001-00000000-00000002-00000003-00000001</LINK>
    <LINK>00000001-00000000-00000002-00000000-00000005-00000001</LINK>
    <LINK>00000001-00000000-00000000-00000001-ffffffff-00000000</LINK>
    <LINK>00000002-00000000-00000000-00000000-00000002-00000000</LINK>
</DAG>
"""

DAG = {
    "standard.xml": STANDARD,
    "compact.xml": COMPACT,
    "refused-compact_serials.xml": b"<DAG FORMAT='COMPACT'><ROOT>00000005</ROOT>"
                           b"<NODE ENG='YQ==-dHBhc3M=-00000000-00000007'/>"
                           b"<NODE ENG='Yg==-dHBhc3M=-00000000-00000005'/>"
                           b"<LINK>00000005-00000000-00000007-00000000-00000001-00000000</LINK></DAG>",
    "refused-stray.xml": b"<DAG><PARAM NAME='x'/><LINKS><DST PORT='0'/></LINKS></DAG>",
}


def main(out):
    for sub, files in (("xml", dict(EDGE, **dict(lxml_docs()))), ("dagload", DAG)):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(out, sub, name), "wb") as f:
                f.write(data)
    # the graph files are XML documents too
    for name, data in DAG.items():
        with open(os.path.join(out, "xml", "dag_" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
