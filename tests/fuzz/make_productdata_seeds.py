#!/usr/bin/python3
# Writes the seeds of the mapfile and pdlcmd fuzz targets into seeds/mapfile/ and
# seeds/pdlcmd/: the map files and the command file of the product data tests
# (tests/scanpurge/src/environment/productdata_test.cpp) and its escape rows. A pdlcmd
# seed's first byte is the target's mode: 0 a command file, 1 one command as UTF-16LE.
import os

here = os.path.dirname(os.path.abspath(__file__))

MAPS = {
    "blocks.map": "Model: A\nModel: B\nPDL: p.xml\nHLK: h.xml\ncomment; Model: Z\n\nModel: C\nModel: ALL_MODELS\n"
                  "PMM: m.xml\nModel: D\nRATEDSPEED:  45 ppm  \r\nno colon here\nModel: E\nPDL: e.xml\n",
    "all-models-first.map": "Model: A\nPDL: a\nModel: ALL_MODELS\nModel: B\nX: y\nModel: A\nZ: z\n",
    "product.map": "Model: Orvel QX 42\nModel: Laser Printer 45 ps\nPDL: QX42\\pdl.xml\nRATEDSPEED: 42 ppm\n"
                   "PRINTERLANG: PCL6, PScript\nPLATFORMVERSION: 2.5\nFAMPATH: QX42\nAPMM: b.xml\nPMM: a.xml\n",
}

COMMAND_FILE = (
    "<Features>\n"
    "<FeatureSet><Description>Duplex</Description>\n"
    "  <PDLSet><PDL>PCL5</PDL><Instruction>&esc;&amp;l0S</Instruction></PDLSet>\n"
    "  <FeatureItem><Description>On</Description>\n"
    "    <PDLSet><PDL>PCL5</PDL><Instruction> &esc;&amp;l1S </Instruction></PDLSet>\n"
    "    <PDLSet><PDL>ps</PDL><Instruction>\"&lt;&lt; /Duplex true &gt;&gt; setpagedevice\"</Instruction></PDLSet>\n"
    "    <PDLSet><PDL>PJL</PDL><Instruction>@PJL SET DUPLEX=ON</Instruction></PDLSet>\n"
    "  <FeatureItem>\n"
    "    <PDLSet><PDL>PCL6</PDL><Instruction>say \"two\" sides</Instruction></PDLSet>\n"
    "  <FeatureItem><Description>Off</Description>\n"
    "    <PDLSet><PDL>XL</PDL><Instruction>off&amp;#13;</Instruction></PDLSet>\n"
    "  </FeatureItem>\n"
    "</FeatureSet>\n"
    "<FeatureSet><Description>Staple</Description>\n"
    "  <PDLSet><PDL>PS</PDL><Instruction>staple</Instruction></PDLSet>\n"
    "</FeatureSet>\n"
    "<FeatureSet><FeatureItem><Description>Lost</Description>\n"
    "    <PDLSet><PDL>PS</PDL><Instruction>lost</Instruction></PDLSet></FeatureItem>\n"
    "</FeatureSet>\n"
    "</Features>\n")

ESCAPES = {
    "esc.bin": "&esc;E&amp;#27;E",
    "numeric.bin": "&amp;#256;&amp;#;&amp;#27E&amp;#18446744073709551615;&amp;#18446744073709551616;",
    "long-digits.bin": "&amp;#000000000000000000001;&amp;#00000000000000000001;",
    "names.bin": "a & b&AMP;&lt;&gt;&quot;&nbsp;&amp;&eacute;&yuml;&AElig;&raquo;&nul;&lf;&cr;x&esc",
    "wide.bin": "\u0141\u20ac&frac34;&sup3;",
}

os.makedirs(os.path.join(here, "seeds", "mapfile"), exist_ok=True)
for name, text in MAPS.items():
    with open(os.path.join(here, "seeds", "mapfile", name), "wb") as f:
        f.write(text.encode("latin-1"))
os.makedirs(os.path.join(here, "seeds", "pdlcmd"), exist_ok=True)
with open(os.path.join(here, "seeds", "pdlcmd", "commands.bin"), "wb") as f:
    f.write(bytes([0]) + COMMAND_FILE.encode("latin-1"))
for name, text in ESCAPES.items():
    with open(os.path.join(here, "seeds", "pdlcmd", name), "wb") as f:
        f.write(bytes([1]) + text.encode("utf-16-le"))
