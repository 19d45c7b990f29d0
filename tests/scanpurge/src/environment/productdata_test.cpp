// Product data: ampersand escapes (against a Python model of the escape table), the command
// file's tags, map files and their lookups, and the object over a printer whose product
// cabinet gcab made: identification, unpacking on first need, nested cabinets, sharing.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fake_product_printer.h"
#include "gcab_cabinet.h"
#include "scanpurge_machine.h"

namespace fs = std::filesystem;
using scanpurge_test::bs;

namespace {

// Two lower-case digits a byte with no separator, so expected values can be written as plain
// strings: the bytes 1b 45 read "1b45".
std::string hex(const ByteBuffer& b) {
    std::string out;
    // Room for two digits and the terminating null that snprintf writes. The loop variable is
    // unsigned, so a byte such as 0xe9 prints as "e9" and is not sign-extended.
    char two[3];
    for (unsigned char c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// A false result becomes "-", which no hex text can be, so a refused conversion stays distinct
// from one that succeeds with no bytes. The Python model has to answer in this same notation,
// because its lines are compared with this result directly.
std::string convert(const CYString& text) {
    ByteBuffer out;
    return ProductDataProbe::ConvertAmpCommands(text, out) ? hex(out) : "-";
}

// Gives the expected hex for text that should come through byte for byte, so the rows can show the
// text itself. The length is passed along and no terminating null gets into the result.
std::string ascii_hex(const std::string& s) {
    return hex(ByteBuffer(reinterpret_cast<const unsigned char*>(s.data()), DWORD(s.size())));
}

}  // namespace

// Numeric escapes come out as the number's bytes, lowest first and without leading zero bytes: 256
// is 0x0100 and gives "0001", 27 gives "1b". No digits at all count as zero, one byte "00". A name
// that is unknown, differs in case or lacks its ';' passes through as text, and so does a lone
// '&'.
TEST(ProductDataPdl, EscapeRows) {
    struct Row {
        const char16_t* text;
        // In the notation of convert: hex digits, or "-" where the conversion returns false, as it
        // does for the empty command.
        std::string bytes;
    };
    // The largest 64-bit number fills eight ff bytes, and one more than it falls back to the
    // literal text. The two rows with leading zeros separate the limit on digits from the limit on
    // value: both mean 1, yet only the 20-digit one converts.
    const Row rows[] = {
        {u"&esc;E", "1b45"},
        {u"&amp;#27;E", "1b45"},
        {u"&amp;#256;", "0001"},
        {u"&amp;#;", "00"},
        {u"&amp;#", "00"},
        {u"a & b", "6120262062"},
        {u"&AMP;", ascii_hex("&AMP;")},
        {u"x&esc", ascii_hex("x&esc")},
        {u"&lt;&gt;&quot;&nbsp;&amp;&amp", "3c3e222026" + ascii_hex("&amp")},
        {u"&eacute;&yuml;&AElig;&raquo;&nul;&lf;&cr;", "e9ffc6bb000a0d"},
        {u"\u0141\u20AC", "41ac"},  // characters above 255 by their low byte
        {u"", "-"},
        // Only a ';' goes with the digits; the next character is the command's own.
        {u"&amp;#27E", "1b45"},
        {u"&amp;#18446744073709551615;", "ffffffffffffffff"},
        {u"&amp;#00000000000000000001;", "01"},  // 20 digits
        // Past 2^64 - 1, or more than 20 digits: the text as written.
        {u"&amp;#18446744073709551616;", ascii_hex("&amp;#18446744073709551616;")},
        {u"&amp;#000000000000000000001;", ascii_hex("&amp;#000000000000000000001;")},
        {u"&amp;#99999999999999999999999999;x", ascii_hex("&amp;#99999999999999999999999999;x")},
    };
    for (const Row& r : rows) EXPECT_EQ(convert(CYString(r.text)), r.bytes) << scanpurge_test::u8(r.text);
}

// Random commands from the table's names, their beginnings, numeric forms of any length and
// plain characters, converted here and by the model of tests/scanpurge/pdl_model.py.
TEST(ProductDataPdl, EscapesMatchThePythonModel) {
    // Whole escapes stand beside ones cut short or in the wrong case, so that joining pieces at
    // random can complete or spoil an escape across a boundary: "&amp" followed by ";" forms a
    // valid one.
    const char16_t* pieces[] = {u"&esc;", u"&esc", u"&amp;", u"&amp;#", u"&amp", u"&", u"&&", u"&lt;", u"&gt",
                                u"&quot;", u"&nbsp;", u"&Ccedil;", u"&ccedil", u"&THORN;", u"&yuml;", u"&frac34;",
                                u"&sup3;", u"&raquo;", u"&nul;", u"&lf;", u"&cr;", u"&AMP;", u"&Esc;", u";", u"E",
                                u"(s0B", u"\"", u" ", u"\u00e9", u"\u0141", u"\uFFFF", u"&#27;", u"&amp;#;"};
    // The fixed seed makes each run produce the same commands, so the command number in a failure
    // message can be found again.
    std::mt19937 rng(146);
    std::vector<std::u16string> commands;
    for (int i = 0; i < 3000; ++i) {
        std::u16string c;
        // Zero to seven parts. Zero leaves an empty command, which covers the "-" answer.
        const int parts = int(rng() % 8);
        for (int p = 0; p < parts; ++p) {
            if (rng() % 4 == 0) {
                c += u"&amp;#";
                // Zero to 25 digits reaches both sides of the 20-digit limit, and of the largest
                // 64-bit value, which itself has 20 digits.
                const int digits = int(rng() % 26);
                for (int d = 0; d < digits; ++d) c += char16_t(u'0' + rng() % 10);
                // About half the numbers go without their ';', so whatever piece comes next
                // directly follows the digits.
                if (rng() % 2) c += u';';
            } else {
                c += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
            }
        }
        commands.push_back(c);
    }
    const fs::path dir = testsupport::work_dir() / "productdata";
    fs::create_directories(dir);
    {
        // Each UTF-16 unit is written as four hex digits and each command as one line, so quotes,
        // U+FFFF and unpaired oddities need no text encoding, and an empty command is still a
        // line. The enclosing block closes the stream, which puts all of it on disk before the
        // model reads it.
        std::ofstream in(dir / "commands");
        char unit[5];
        for (const auto& c : commands) {
            for (char16_t u : c) {
                std::snprintf(unit, sizeof unit, "%04x", unsigned(u));
                in << unit;
            }
            in << "\n";
        }
    }
    std::string out;
    // The model reads the commands from standard input and its answers are collected in out. A
    // nonzero exit stops the test here, since there would be nothing sound to compare.
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + (testsupport::source_dir() / "tests/scanpurge/pdl_model.py").string() +
                                   " < '" + (dir / "commands").string() + "'",
                               &out),
              0);
    std::istringstream model(out);
    std::string expected;
    size_t n = 0;
    for (const auto& c : commands) {
        // The answers are matched to the commands by position alone, one line each. Stopping at
        // the first line that fails to arrive keeps the rest from being compared with an old value
        // of expected.
        ASSERT_TRUE(std::getline(model, expected)) << "the model answered " << n << " lines";
        EXPECT_EQ(convert(CYString(c.c_str())), expected) << "command " << n << ": " << scanpurge_test::u8(c.c_str());
        ++n;
    }
}

namespace {

// A command file typed after the shape the driver's files have.
const char command_file[] =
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
    "</Features>\n";

}  // namespace

// The parser fills the object's own list and FindPDLInstruction then searches it by feature,
// option and language. The rows therefore check both the parsing of the tags and the lookup.
TEST(ProductDataPdl, CommandFileTags) {
    ProductData data;
    // A reference, not a copy: what ParsePDLText adds through it is what data finds below.
    auto& list = ProductDataProbe::Instructions(data);
    ProductDataProbe::ParsePDLText(CYString(command_file), list);
    struct Row {
        const char16_t *feature, *option;
        ProductData::PdlType language;
        const char* bytes;  // null: no command
    };
    // In the Off row the escape &amp;#13; yields one \r and the line ending adds \r\n, hence
    // "off\r\r\n". The language there is written XL, which is not a known name, so the command is
    // filed under PDL_UNKNOWN. Apart from the PCL5 row, each command found ends in \r\n.
    const Row rows[] = {
        {u"Duplex", u"On", ProductData::PCL5, "\x1b&l1S"},  // PCL 5: no line ending, trimmed
        {u"Duplex", u"On", ProductData::PS, "<< /Duplex true >> setpagedevice\r\n"},  // quotes gone
        {u"Duplex", u"On", ProductData::PCL, "@PJL SET DUPLEX=ON\r\n"},  // PJL is PCL's 0
        // An item without a name keeps the one before; inner quotes go too.
        {u"Duplex", u"On", ProductData::PCL6, "say two sides"},
        {u"Duplex", u"Off", ProductData::PDL_UNKNOWN, "off\r\r\n"},
        {u"Duplex", u"", ProductData::PCL5, nullptr},   // the feature's own command is unreachable
        {u"Staple", u"", ProductData::PS, nullptr},     // a feature without items has none
        // The first description of a set names the feature, even an item's.
        {u"", u"Lost", ProductData::PS, nullptr},
        {u"Lost", u"Lost", ProductData::PS, "lost\r\n"},
        {u"Duplex", u"on", ProductData::PCL5, nullptr}, // names compare exactly
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(scanpurge_test::u8(r.feature) + "/" + scanpurge_test::u8(r.option) + "/" + std::to_string(r.language));
        // Starts with a marker byte. A lookup that fails has to leave it alone, so the buffer
        // still reads "55", while one that succeeds has to replace it.
        ByteBuffer out{0x55};
        EXPECT_EQ(data.FindPDLInstruction(CYString(r.feature), CYString(r.option), r.language, out), r.bytes != nullptr);
        EXPECT_EQ(hex(out), r.bytes ? ascii_hex(r.bytes) : "55");
    }
    // Four commands for Duplex/On, counting the one in the unnamed item, one for Duplex/Off and
    // one for Lost/Lost. The commands placed directly under Duplex and Staple are not in the list
    // at all.
    EXPECT_EQ(list.size(), 6u);
    // Language names match regardless of case, unlike the feature and option names above. The
    // file's lower-case "ps" relies on this as well.
    EXPECT_EQ(ProductDataProbe::GetPDLType(CYString(u"pcl6")), ProductData::PCL6);
    EXPECT_EQ(ProductDataProbe::GetPDLType(CYString(u"")), ProductData::PDL_UNKNOWN);
}

// Model lines in a row open a block, and the "KEY: value" lines after them are added to each of
// its models as "KEY=value;". Expected results are vectors of pairs, so the order of the models
// counts as well as their text.
TEST(ProductDataMaps, BlocksModelsAndComments) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::pair<std::string, std::string>> models;
    };
    // In the first case PMM under ALL_MODELS reaches A, B and C, but not D, which is named later.
    // In the second, X goes to B and, through ALL_MODELS, to the already known A. Naming A again
    // continues its old entry with Z and makes no second one.
    const Case cases[] = {
        {"two models share a block; ALL_MODELS appends; a line without ':' ends the file",
         "Model: A\nModel: B\nPDL: p.xml\nHLK: h.xml\ncomment; Model: Z\n\nModel: C\nModel: ALL_MODELS\nPMM: m.xml\n"
         "Model: D\nRATEDSPEED:  45 ppm  \r\nno colon here\nModel: E\nPDL: e.xml\n",
         {{"A", "PDL=p.xml;HLK=h.xml;PMM=m.xml;"},
          {"B", "PDL=p.xml;HLK=h.xml;PMM=m.xml;"},
          {"C", "PMM=m.xml;"},
          {"D", "RATEDSPEED=45 ppm;"}}},
        {"ALL_MODELS before another name appends to those known then",
         "Model: A\nPDL: a\nModel: ALL_MODELS\nModel: B\nX: y\nModel: A\nZ: z\n",
         {{"A", "PDL=a;X=y;Z=z;"}, {"B", "X=y;"}}},
        {"an empty value ends the file", "Model: A\nPDL: a\nHLK:\nPMM: m\n", {{"A", "PDL=a;"}}},
        {"entries before any model apply to none", "PDL: a\nModel: A\n", {{"A", ""}}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& [model, text] : ProductDataProbe::ParseMapText(CYString(c.text)))
            got.emplace_back(scanpurge_test::u8(model), scanpurge_test::u8(text));
        EXPECT_EQ(got, c.models);
    }
}

// These helpers take plain strings and need no printer, so their edge cases can be checked without
// the fake machine.
TEST(ProductDataMaps, LookupsAndValues) {
    const CYString mapping(u"APMM=b.xml;PMM=a.xml;PDL=p.xml");
    // The first occurrence of the key text decides, even within a longer key: PMM is found inside
    // APMM, which gives b.xml and not a.xml.
    EXPECT_EQ(scanpurge_test::u8(ProductDataProbe::FindMappingValue(mapping, CYString(u"PMM"))), "b.xml");
    EXPECT_EQ(scanpurge_test::u8(ProductDataProbe::FindMappingValue(mapping, CYString(u"PDL"))), "p.xml");
    EXPECT_EQ(scanpurge_test::u8(ProductDataProbe::FindMappingValue(mapping, CYString(u"HLK"))), "");
    // A key with no '=' after it has no value, and the answer is the same empty string as for a
    // key that is absent.
    EXPECT_EQ(scanpurge_test::u8(ProductDataProbe::FindMappingValue(CYString(u"PDL"), CYString(u"PDL"))), "");
    const std::vector<CYString> installed = {CYString(u"Color Printer 45"), CYString(u"Printer 45"), CYString(u"Laser 45")};
    // The result is an index into installed, or -1 for no match. "Printer 45" stands whole inside
    // the requested name and gives 1; "Color Printer 45" does not, because of its first word.
    EXPECT_EQ(ProductDataProbe::MatchInstalledModel(CYString(u"Laser Printer 45 ps"), installed), 1);
    EXPECT_EQ(ProductDataProbe::MatchInstalledModel(CYString(u"Printer 46"), installed), -1);
    // The leading number is taken and the unit ignored. A number too large for an int stops at
    // INT_MAX and does not wrap.
    EXPECT_EQ(ProductDataProbe::RatedSpeedOf(CYString(u"45 ppm")), 45);
    EXPECT_EQ(ProductDataProbe::RatedSpeedOf(CYString(u"99999999999")), INT_MAX);
    EXPECT_DOUBLE_EQ(ProductDataProbe::PlatformVersionOf(CYString(u"2.5")), 2.5);
    // Text that does not begin with a number gives zero, with no search for digits further on.
    EXPECT_DOUBLE_EQ(ProductDataProbe::PlatformVersionOf(CYString(u"v2")), 0.0);
    // Each language named contributes one bit: two names give 0x240, which is 0x200 and 0x40, and
    // three give 0x580, which is 0x400, 0x100 and 0x80. Commas and blanks both work as separators.
    EXPECT_EQ(ProductDataProbe::SupportedPDLsOf(CYString(u"PCL6, PScript")), 0x240u);
    EXPECT_EQ(ProductDataProbe::SupportedPDLsOf(CYString(u"PCL5 QRaster XPS")), 0x580u);
}

namespace {

// A driver whose data folder lies below the machine's program-files folder, and a product
// cabinet (made by gcab) holding the map file, the command file and a nested cabinet for
// the model folder.
class ProductDataObject : public scanpurge_test::MachineTest {
protected:
    // Only the driver folder is created, not the data folder below it, so every test starts with
    // no product data on disk and the first load has to deal with that. MakeMachine comes first
    // because the paths are built on the root it provides.
    void SetUp() override {
        MakeMachine("productdata");
        settings("");
        const fs::path driver = root_ / "Program Files" / "Orvel" / "Driver";
        fs::create_directories(driver);
        printer_ = std::make_shared<FakeProductPrinter>();
        printer_->data_folder = bs(driver / "Orvel");
        printer_->driver_folder = bs(driver);
        // Where the files of the model have to end up. The last two parts, V5.0 and QX42, are also
        // the leading folders of the cabinet's members, so unpacking under the folder above them
        // lands here.
        model_folder_ = driver / "Orvel" / "Product Data" / "dvQX42ZT" / "V5.0" / "QX42";
    }
    // Builds the inner cabinet first, because its finished bytes become a member of the outer one.
    // Tests that do not call this have a printer with no product cabinet to offer.
    void product_cabinet() {
        IMGF_REQUIRE_JUDGE("gcab");
        const fs::path inner = root_ / "inner.cab", outer = root_ / "product.cab";
        ASSERT_TRUE(gcab_cabinet::make(inner, {{"extra.txt", "from the nested cabinet"}}));
        // Built from a pair of iterators, so the zero bytes a cabinet contains are kept and do not
        // end the string early.
        const std::string inner_bytes = [&] {
            const auto b = testsupport::read_file(inner);
            return std::string(b.begin(), b.end());
        }();
        ASSERT_TRUE(gcab_cabinet::make(outer, {{"V5.0\\models.map", "Model: Orvel QX 42\nPDL: QX42\\pdl.xml\nRATEDSPEED: 42 ppm\n"},
                                               {"V5.0\\QX42\\pdl.xml", command_file},
                                               {"V5.0\\QX42\\inner.cab", inner_bytes}}));
        // The printer hands out its files by number, and 28 is the entry productprobe.cpp fills
        // for its own printer too.
        printer_->driver_files[28] = bs(outer);
    }
    // Shared with the objects under test, so a test can change the printer's data after set-up and
    // read its counters after each call.
    std::shared_ptr<FakeProductPrinter> printer_;
    fs::path model_folder_;
};

}  // namespace

// With the printer's own identifier emptied, Initialize fails even though the caller passes a
// product identifier as text.
TEST_F(ProductDataObject, InitializeWithoutAProductIdentifierThrows) {
    printer_->product_id.Empty();
    ProductData data;
    try {
        data.Initialize(printer_, CYString(u"x"), ProductData::PRODUCT_ID);
        ADD_FAILURE() << "no exception";
    } catch (const ExceptionPrinterFailure& e) {
        EXPECT_EQ(scanpurge_test::u8(e.GetExceptionTypeByNumericCode()), "013:000");
    }
    // The exception undoes nothing here: the object counts as initialised afterwards, so this flag
    // alone does not show that Initialize succeeded.
    EXPECT_TRUE(data.IsInitialized());
}

// The type decides where the model name and the identifier come from: the caller's text, an
// installed model found by that text, or the printer itself. Only MAPPED_MODEL reports through its
// result whether the model has a mapping.
TEST_F(ProductDataObject, ModelTypes) {
    // The one installed model of this test. Its FAMPATH supplies the identifier QX45 when
    // MODEL_OR_INSTALLED matches it.
    printer_->SetPrinterDataString(CYString(u"PDMap-Printer 45"), CYString(u"FAMPATH=QX45;"));
    struct Case {
        ProductData::_ModelType type;
        const char16_t* text;
        bool result;
        const char *model, *id;
    };
    // "Other" matches no installed model and falls back to the printer's own name and identifier.
    // MODEL_NAME keeps the caller's name but takes the printer's identifier. MAPPED_MODEL leaves
    // the identifier empty even where the mapping has a FAMPATH.
    const Case cases[] = {
        {ProductData::PRODUCT_ID, u"ID7", true, "", "ID7"},
        {ProductData::MODEL_OR_INSTALLED, u"Laser Printer 45 ps", true, "Printer 45", "QX45"},
        {ProductData::MODEL_OR_INSTALLED, u"Other", true, "Orvel QX 42", "QX42"},
        {ProductData::MODEL_NAME, u"Mine", true, "Mine", "QX42"},
        {ProductData::FROM_DRIVER, u"", true, "Orvel QX 42", "QX42"},
        {ProductData::MAPPED_MODEL, u"Printer 45", true, "Printer 45", ""},
        {ProductData::MAPPED_MODEL, u"Unmapped", false, "Unmapped", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(scanpurge_test::u8(c.text));
        // A new object for each case, so no name or identifier carries over from the row before.
        ProductData data;
        EXPECT_EQ(data.Initialize(printer_, CYString(c.text), c.type), c.result);
        EXPECT_EQ(scanpurge_test::u8(data.GetModelName()), c.model);
        EXPECT_EQ(scanpurge_test::u8(data.GetPrinterProductUniqueId()), c.id);
    }
}

// Outside the spooler the product cabinet is unpacked once, on the first file missing, and
// the maps are not registered (10502).
TEST_F(ProductDataObject, LoadFileUnpacksTheProductCabinetOnce) {
    product_cabinet();
    // The mapping is written by hand because this program does not register the cabinet's maps.
    // HLK deliberately names a file that the cabinet does not hold, for the failing load further
    // down.
    printer_->SetPrinterDataString(CYString(u"PDMap-Orvel QX 42"), CYString(u"PDL=QX42\\pdl.xml;HLK=QX42\\none.xml;"));
    ProductData data(printer_, CYString(), ProductData::FROM_DRIVER);
    ByteBuffer bytes;
    // The mapping gives the path, the file is not there yet, the cabinet is fetched and unpacked,
    // and only then is the file read.
    ASSERT_TRUE(data.LoadFile(ProductData::PDL, bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), command_file);
    EXPECT_EQ(printer_->cabinet_asks, 1);
    // Nested cabinets of the model folder are unpacked there and removed.
    EXPECT_TRUE(fs::exists(model_folder_ / "extra.txt"));
    EXPECT_FALSE(fs::exists(model_folder_ / "inner.cab"));
    // The single entry is the mapping this test stored itself.
    EXPECT_EQ(printer_->data.size(), 1u) << "maps registered outside the spooler";
    // Present now: no second unpack; a file no cabinet brings unpacks once more, in vain.
    ASSERT_TRUE(data.LoadFile(ProductData::PDL, bytes));
    EXPECT_EQ(printer_->cabinet_asks, 1);
    EXPECT_FALSE(data.LoadFile(ProductData::HLK, bytes));
    EXPECT_EQ(printer_->cabinet_asks, 2);
    // The second unpacking brought the nested cabinet out again, so it has to be removed again as
    // well.
    EXPECT_FALSE(fs::exists(model_folder_ / "inner.cab"));
    // A key without a mapping asks for nothing.
    EXPECT_FALSE(data.LoadFile(ProductData::QCAP, bytes));
    EXPECT_EQ(printer_->cabinet_asks, 2);
    // The commands come from the file the cabinet brought.
    ByteBuffer command;
    // Goes the whole way from file to bytes: the command file is loaded, parsed and searched, and
    // the escape is converted.
    ASSERT_TRUE(data.GetPDLCommand(CYString(u"Duplex"), CYString(u"On"), ProductData::PCL5, command));
    EXPECT_EQ(hex(command), ascii_hex("\x1b&l1S"));
}

// Event 10500 registers the map files of the versioned folder as printer data.
TEST_F(ProductDataObject, UnpackingForAnInstallRegistersTheMaps) {
    product_cabinet();
    ProductData data(printer_, CYString(), ProductData::FROM_DRIVER);
    // Asked for directly, with no load before it. No mapping was stored by the test, so whatever
    // is found below came from models.map.
    EXPECT_TRUE(data.UnpackProductCabFile(10500, false));
    EXPECT_EQ(scanpurge_test::u8(printer_->GetPrinterDataString(CYString(u"PDMap-Orvel QX 42"))),
              "PDL=QX42\\pdl.xml;RATEDSPEED=42 ppm;");
    // Read back from the registered text "42 ppm", so it also depends on the maps having been
    // stored.
    EXPECT_EQ(data.GetRatedSpeed(), 42);
    std::vector<CYString> models;
    // The models are found through their PDMap- entries, and the prefix is not part of the name
    // returned.
    data.EnumerateInstalledDriverModels(models);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(scanpurge_test::u8(models[0]), "Orvel QX 42");
}

TEST_F(ProductDataObject, AssignmentSharesThePrinterAndKeepsItsCommands) {
    ProductData a(printer_, CYString(u"ID7"), ProductData::PRODUCT_ID), b;
    // Gives b a command that a does not have. If assignment copied the list, b would end up with
    // none.
    ProductDataProbe::Instructions(b).push_back({CYString(u"F"), CYString(u"O"), ProductData::PS, CYString(u"x")});
    b = a;
    EXPECT_EQ(b.GetAssociatedPrinterHandle(), a.GetAssociatedPrinterHandle());
    // No new handle was opened: both objects use the same one. CopyFromAnother below, with both
    // flags set, opens exactly one for the copy.
    EXPECT_EQ(printer_->handles_made, 0);
    EXPECT_EQ(scanpurge_test::u8(b.GetPrinterProductUniqueId()), "ID7");
    EXPECT_EQ(ProductDataProbe::Instructions(b).size(), 1u);
    ProductData c;
    c.CopyFromAnother(a, true, true);
    EXPECT_EQ(printer_->handles_made, 1);
    EXPECT_NE(c.GetAssociatedPrinterHandle(), a.GetAssociatedPrinterHandle());
}

// The same first load in the spooler registers the maps the cabinet brought (10503); in
// another program it does not (10502).
TEST_F(ProductDataObject, MapsAreRegisteredOnlyInTheSpooler) {
    product_cabinet();
    struct Row {
        const char* program;
        const char* map;
    };
    // Both runs begin with the mapping the probe stores itself, which holds just the PDL entry.
    // RATEDSPEED appears only where the cabinet's models.map was registered over it.
    const Row rows[] = {
        {"Windows/System32/spoolsv.exe", "PDL=QX42\\pdl.xml;RATEDSPEED=42 ppm;"},
        {"Program Files/Orvel/app.exe", "PDL=QX42\\pdl.xml;"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.program);
        // Removes what the previous row unpacked. Otherwise the second program would find the
        // command file in place and never ask for the cabinet.
        fs::remove_all(root_ / "Program Files" / "Orvel" / "Driver" / "Orvel");
        const fs::path probe = root_ / r.program;
        fs::create_directories(probe.parent_path());
        // The same program is placed under each name, so its path on the fake machine is the one
        // thing that differs between the rows.
        fs::copy_file(PRODUCTPROBE_PATH, probe, fs::copy_options::overwrite_existing);
        std::string out;
        // The single quotes keep the shell from treating the backslashes and blanks in these paths
        // as its own syntax.
        ASSERT_EQ(testsupport::run("'" + probe.string() + "' '" + scanpurge_test::u8(printer_->driver_files[28]) + "' '" +
                                       scanpurge_test::u8(printer_->driver_folder) + "'",
                                   &out),
                  0);
        // Each search includes the line's end, so "asks 1" cannot match "asks 10", nor a mapping
        // one that merely begins the same way.
        EXPECT_NE(out.find("loaded 1\n"), std::string::npos) << out;
        EXPECT_NE(out.find("asks 1\n"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("map ") + r.map + "\n"), std::string::npos) << out;
    }
}

// A nested cabinet's members go through the same checks as the product cabinet's.
TEST_F(ProductDataObject, NestedCabinetMembersStayInTheModelFolder) {
    IMGF_REQUIRE_JUDGE("gcab");
    const fs::path inner = root_ / "inner.cab", outer = root_ / "product.cab";
    // Four steps up from the model folder is the driver's data folder, so the first member would
    // land outside the place being unpacked to. The second is an ordinary member and shows that
    // the rest is still unpacked.
    ASSERT_TRUE(gcab_cabinet::make(inner, {{"..\\..\\..\\..\\evil.txt", "evil", true}, {"fine.txt", "fine"}}));
    const auto b = testsupport::read_file(inner);
    ASSERT_TRUE(gcab_cabinet::make(outer, {{"V5.0\\QX42\\inner.cab", std::string(b.begin(), b.end())}}));
    printer_->driver_files[28] = bs(outer);
    ProductData data(printer_, CYString(), ProductData::FROM_DRIVER);
    // A refused member does not make the whole call fail.
    EXPECT_TRUE(data.UnpackProductCabFile(10502, false));
    EXPECT_TRUE(fs::exists(model_folder_ / "fine.txt"));
    EXPECT_FALSE(fs::exists(model_folder_ / "inner.cab"));
    // Searches the whole machine, not just the one folder the name points to, so the member is
    // noticed wherever it might have been written.
    for (const auto& e : fs::recursive_directory_iterator(root_))
        EXPECT_NE(e.path().filename(), "evil.txt") << e.path();
}

// Product data are read only from the driver's folder below program files: a copy in the
// user's temporary folder, which every local user writes, is never taken.
TEST_F(ProductDataObject, NothingIsReadFromTheTemporaryFolder) {
    WCHAR temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    std::string posix = scanpurge_test::u8(temp);
    for (char& c : posix)
        if (c == '\\') c = '/';
    // The same path below Orvel as in the driver's folder, so the planted file would be found if
    // the temporary folder were searched in the same way.
    const fs::path planted = fs::path(posix) / "Orvel" / "Product Data" / "dvQX42ZT" / "V5.0" / "QX42" / "pdl.xml";
    fs::create_directories(planted.parent_path());
    std::ofstream(planted) << "planted";
    // With a mapping in place the load knows which file it wants, so its failure comes from the
    // file not being found and not from an unknown key.
    printer_->SetPrinterDataString(CYString(u"PDMap-Orvel QX 42"), CYString(u"PDL=QX42\\pdl.xml;"));
    ProductData data(printer_, CYString(), ProductData::FROM_DRIVER);
    ByteBuffer bytes;
    EXPECT_FALSE(data.LoadFile(ProductData::PDL, bytes));
    EXPECT_TRUE(bytes.empty());
    // Takes the planted tree away again, so that no later test meets it.
    fs::remove_all(fs::path(posix) / "Orvel");
}

// An object never initialised has no printer: every request fails or does nothing.
TEST(ProductDataEmpty, RequestsWithoutAPrinterFailQuietly) {
    ProductData data;
    // Filled beforehand, so the checks can tell an output left alone from one that was cleared.
    CYString path(u"kept"), value(u"kept");
    ByteBuffer out{1};
    std::vector<CYString> models;
    EXPECT_FALSE(data.IsInitialized());
    EXPECT_EQ(data.GetAssociatedPrinterHandle(), nullptr);
    EXPECT_FALSE(data.GetPath(ProductData::PDL, path));
    EXPECT_FALSE(data.GetInfo(ProductData::RATEDSPEED, value));
    EXPECT_EQ(scanpurge_test::u8(path) + scanpurge_test::u8(value), "keptkept");
    EXPECT_FALSE(data.LoadFile(ProductData::PDL, out));
    EXPECT_FALSE(data.GetPDLCommand(CYString(u"Duplex"), CYString(u"On"), ProductData::PS, out));
    // Still the one byte put in at the start, after two requests that failed.
    EXPECT_EQ(out.size(), 1u);
    // With no printer there is nothing to unpack, and these calls report that as success, unlike
    // the loads above.
    EXPECT_TRUE(data.UnpackProductCabFile(10500, false));
    EXPECT_TRUE(data.UnpackDtdCabFile(0, false));
    EXPECT_TRUE(data.UnpackJarCabFile(0, false));
    data.EnumerateInstalledDriverModels(models);
    EXPECT_TRUE(models.empty());
    EXPECT_EQ(data.GetRatedSpeed(), 0);
    // The value given when no printer can be asked. Callers get this number and not zero, as they
    // do for the speed and the languages.
    EXPECT_EQ(data.GetControllerFamily(), 5001);
    EXPECT_EQ(data.GetSupportedPDLS(), 0u);
    EXPECT_TRUE(data.GetPrinterModelProductDataFolder().IsEmpty());
    // Has no result to check; the test asks only that the call returns without an exception.
    data.UpdateRegistryWithProductDataValues();
}
