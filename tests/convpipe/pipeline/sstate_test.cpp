// The layered-image context, its settings file and the small XML reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pipeline/qcfg_xml.h"
#include "pipeline/sstate.h"
#include "testsupport.h"

namespace {

// unique_ptr skips its deleter on a null pointer, so fclose is never given one, even if fmemopen
// fails.
struct FileClose {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// fmemopen reads the text in place; the string outlives the file.
struct TextFile {
    // The text must be declared before the file: members are destroyed in reverse, so the stream
    // closes while its buffer still exists. Don't move a TextFile either, since a short string
    // keeps its characters inside the object and the stream would go on pointing at the old place.
    std::string text;
    FilePtr file;
    explicit TextFile(std::string t) : text(std::move(t)) {
        file.reset(fmemopen(text.data(), text.size(), "r"));
    }
};

std::string fixture_text() {
    auto bytes = testsupport::read_file(testsupport::source_dir() /
                                        "tests/convpipe/pipeline/fixtures/zizazuZEjpgSettings.cfg");
    // Braces pick the iterator-range constructor here, because vector iterators cannot convert to
    // char.
    return {bytes.begin(), bytes.end()};
}

// Swaps the first occurrence alone. If the wanted text is missing, the test is marked failed but
// goes on with the string unchanged, so an edit to the fixture shows up here instead of as a
// puzzling load result.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Callback for both messages and info. The data pointer is the string to append to, so all reports
// of a run pile up in order and the tests search them with find.
void collect(void* data, const char* text) { *static_cast<std::string*>(data) += text; }

struct ContextDeleter {
    void operator()(SState* ss) const noexcept { SState_Destroy(ss); }
};
using ContextPtr = std::unique_ptr<SState, ContextDeleter>;

// Runs one load and keeps its outcome. A null text means no settings file at all, which is a
// different case from a file lacking entries. The strings stand before the context because it
// holds their addresses and may still report into them while being destroyed.
struct Load {
    std::string messages, info;
    ContextPtr ss;
    int32_t result = -1;
    explicit Load(const std::string* text) {
        SState* out = nullptr;
        if (text) {
            // The stream lives only for this block; the context is used long after it is closed,
            // so settings are checked without the file.
            TextFile f(*text);
            result = SState_CreateWithSettings(nullptr, nullptr, collect, &messages, collect,
                                               &info, nullptr, f.file.get(), &out);
        } else {
            result = SState_CreateWithSettings(nullptr, nullptr, collect, &messages, collect,
                                               &info, nullptr, nullptr, &out);
        }
        ss.reset(out);
    }
};

TEST(SStateSettings, NoFileGivesTheDefaults) {
    Load l(nullptr);
    ASSERT_EQ(l.result, 1);
    ASSERT_TRUE(l.ss);
    const SStateSettings& s = l.ss->settings;
    const int32_t ints[] = {s.LumFilter, s.EnClrFilter, s.SegLumHiConThr, s.SegLumLoConThr,
                            s.SegClrConThr, s.TECFilterEn, s.MinArea, s.MaxAspect,
                            s.MinDensityPcnt, s.MaxDimension, s.MaxWtArea, s.MaxWtAreaWtThr,
                            s.Blob2EnhClrVarLim, s.NbrMaxContext, s.ClusterBinSizeLg,
                            s.ClusterMrgClrDist, s.ClusterMrgClrDistBW, s.ClusterMarkedPctLim,
                            s.ClusterWeightMin, s.BgdScl, s.BgdCss, s.GrayOnly, s.GrayDelta,
                            s.JPQuality};
    const int32_t want[] = {3, 1, 60, 100, 40, 1, 20, 128, 10, 512, 100000, 224, 420,
                            60, 8, 256, 60, 36, 500, 2, 2, 0, 3, 25};
    // The two lists are matched by position, so a new setting must go into both at the same index;
    // a failure prints that index.
    for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(ints[i], want[i]) << i;
    EXPECT_EQ(s.NbrDistFac, 2.0);
    EXPECT_EQ(s.NonLinSrcTrc, nullptr);
    EXPECT_EQ(s.T2BTECTab, nullptr);
    // Derived from the percentage, scaled to 256 and cut to an integer: 36 * 256 / 100 = 92.16,
    // giving 92. The fixture's 50 gives exactly 128.
    EXPECT_EQ(s.ClusterMarkedPctLim256, 92);
}

TEST(SStateSettings, FixtureReadsBack) {
    const std::string text = fixture_text();
    Load l(&text);
    ASSERT_EQ(l.result, 1) << l.messages;
    const SStateSettings& s = l.ss->settings;
    EXPECT_EQ(s.LumFilter, 4) << "text trimmed";
    EXPECT_EQ(s.EnClrFilter, 0);
    EXPECT_EQ(s.MaxWtArea, 100001);
    EXPECT_EQ(s.NbrDistFac, 2.5);
    EXPECT_EQ(s.ClusterMarkedPctLim, 50);
    EXPECT_EQ(s.ClusterMarkedPctLim256, 128);
    EXPECT_EQ(s.JPQuality, 75);
    ASSERT_NE(s.NonLinSrcTrc, nullptr);
    EXPECT_EQ(s.NonLinSrcTrc[1], 85);
    EXPECT_EQ(s.NonLinSrcTrc[3], 255);
    ASSERT_NE(s.T2BTECTab, nullptr) << "bare attribute values";
    // The fixture's table has CfgSiz=3 but two children, 7 and 8, so index 2 has no child to fill
    // it.
    EXPECT_EQ(s.T2BTECTab[0], 7);
    EXPECT_EQ(s.T2BTECTab[2], 0) << "entries past the children stay zero";
    EXPECT_EQ(l.messages, "") << "no residue when freed";
}

TEST(SStateSettings, MissingKeyLeavesNoContext) {
    const std::string text =
        replaced(fixture_text(), "<JPQuality><I>75</I></JPQuality>", "<JPQuality></JPQuality>");
    Load l(&text);
    EXPECT_EQ(l.result, 0);
    EXPECT_FALSE(l.ss);
    EXPECT_NE(l.messages.find("  QCfg_GetInt: NO CONTENT I in NLAY.JPQuality\n"),
              std::string::npos)
        << l.messages;
    const std::string gone = replaced(fixture_text(), "<JPQuality><I>75</I></JPQuality>", "");
    Load g(&gone);
    EXPECT_EQ(g.result, 0);
    EXPECT_FALSE(g.ss);
    EXPECT_NE(g.info.find("  Info: JPQuality not found in NLAY\n"), std::string::npos) << g.info;
}

TEST(SStateSettings, NoNlayGivesZeroSettings) {
    const std::string text = "<Settings><Other><I>1</I></Other></Settings>";
    Load l(&text);
    // Result 0 does not by itself mean a null context: without an NLAY element the caller still
    // gets one to destroy. Its settings are zeros, not the defaults, so LumFilter is 0 where
    // loading without a file gives 3.
    EXPECT_EQ(l.result, 0);
    ASSERT_TRUE(l.ss);
    EXPECT_EQ(l.ss->settings.LumFilter, 0);
    EXPECT_EQ(l.ss->settings.JPQuality, 0);
    EXPECT_EQ(l.ss->settings.NbrDistFac, 0.0);
}

struct TableCase {
    const char* what;
    const char* table;
    bool loads;
};
// CfgSiz may exceed the number of children (4096 with one loads) but may not fall short of it (1
// with two fails). Leaving the whole table out is allowed, unlike leaving out JPQuality.
const TableCase table_cases[] = {
    {"quoted CfgSiz", R"(<T2BTECTab CfgSiz="2" CfgMin="0" CfgMax="9"><v>1</v><v>2</v></T2BTECTab>)", true},
    {"more children than CfgSiz", "<T2BTECTab CfgSiz=1 CfgMin=0 CfgMax=9><v>1</v><v>2</v></T2BTECTab>", false},
    {"children without CfgSiz", "<T2BTECTab CfgMin=0 CfgMax=9><v>1</v></T2BTECTab>", false},
    {"CfgSiz 0 with children", "<T2BTECTab CfgSiz=0 CfgMin=0 CfgMax=9><v>1</v></T2BTECTab>", false},
    {"no CfgMax", "<T2BTECTab CfgSiz=2 CfgMin=0><v>1</v></T2BTECTab>", false},
    {"CfgMax 256", "<T2BTECTab CfgSiz=2 CfgMin=0 CfgMax=256><v>1</v></T2BTECTab>", false},
    {"negative CfgMin", "<T2BTECTab CfgSiz=2 CfgMin=-1 CfgMax=9><v>1</v></T2BTECTab>", false},
    {"CfgSiz beyond any table", "<T2BTECTab CfgSiz=2147483647 CfgMin=0 CfgMax=9><v>1</v></T2BTECTab>", false},
    {"CfgSiz past its children", "<T2BTECTab CfgSiz=4096 CfgMin=0 CfgMax=9><v>1</v></T2BTECTab>", true},
    {"no table", "", true},
};

TEST(SStateSettings, ByteTables) {
    for (const auto& c : table_cases) {
        SCOPED_TRACE(c.what);
        // The searched text must match the fixture character for character, or every case would
        // load the fixture's own table.
        const std::string text = replaced(
            fixture_text(), "<T2BTECTab CfgSiz=3 CfgMin=0 CfgMax=200><v>7</v><v>8</v></T2BTECTab>",
            c.table);
        Load l(&text);
        EXPECT_EQ(l.result, c.loads ? 1 : 0) << l.messages;
        EXPECT_EQ(bool(l.ss), c.loads);
    }
}

// The reader alone, over a context that collects its messages.
struct Parsed {
    std::string messages, info;
    // Initialised after the strings whose addresses it takes. It also outlives the document, which
    // the destructor body frees before any member goes.
    ContextPtr ss{SState_Create(0, nullptr, nullptr, collect, &messages, collect, &info, nullptr)};
    XmlElement* root = nullptr;
    explicit Parsed(std::string text) {
        ss->guardedLoad = 1;
        TextFile f(std::move(text));
        root = XML_Parse(ss.get(), f.file.get());
    }
    // The root is null after a failed parse, so this call has to accept null.
    ~Parsed() { XML_FreeDocument(root); }
};

TEST(XmlReader, TextAttributesAndChildren) {
    Parsed p("<r a = \"x y\" b=4>one<c> two </c> three \n<d/>  </r>");
    ASSERT_NE(p.root, nullptr) << p.messages;
    // Text comes in pieces, "one" and then " three \n" trimmed to "three"; the blanks between d
    // and the end tag do not replace it.
    EXPECT_STREQ(p.root->text, "three") << "the last text piece";
    EXPECT_STREQ(XML_FindAttribute(p.root, "a"), "x y");
    EXPECT_STREQ(XML_FindAttribute(p.root, "b"), "4");
    ASSERT_NE(XML_FindElement(p.root, "c"), nullptr);
    EXPECT_STREQ(XML_FindElement(p.root, "c")->text, "two");
    EXPECT_NE(XML_FindElement(p.root, "d"), nullptr);
    char* path = XML_PathNameFrom(XML_FindElement(p.root, "c"), nullptr);
    EXPECT_STREQ(path, "r/c");
    // The path is allocated from the context and belongs to the caller, who hands it back through
    // SState_Free.
    SState_Free(p.ss.get(), path);
    // The second argument is the element the path starts from. Here it is a child of the first,
    // not an ancestor, so there is no path and the info callback says why.
    EXPECT_EQ(XML_PathNameFrom(p.root, XML_FindElement(p.root, "c")), nullptr);
    EXPECT_NE(p.info.find("XML_PathNameFrom: r NOT IN r/c"), std::string::npos);
}

struct ErrorCase {
    const char* what;
    const char* text;
    const char* message;
};
// Each message ends with the token that stopped the parser, or NULL when the input ran out. In the
// declaration the closing ? is taken as an attribute name, so > arrives where = is due.
const ErrorCase error_cases[] = {
    {"a declaration", "<?xml version=\"1.0\"?>\n<r></r>",
     "  XML_ParseError in line: 1\n  XML_ParseAttributes: Expecting:=  >\n"},
    {"a wrong end tag", "<r>\n<a>\n</b></r>",
     "  XML_ParseError in line: 3\n  XML_ParseElement: Wrong Name  b\n"},
    {"no start", "r", "  XML_Parse: Expecting:<  r\n"},
    {"no name", "<", "  XML_Parse: Expecting name  NULL\n"},
    {"early end", "<r><a>", "  XMLTStm_Next: Unexpected EOF  NULL\n"},
    {"a tag in a tag", "<r <a>", "  XML_ParseAttributes: Unexpected:<  <\n"},
    {"a slash without >", "<r/ x>", "  XML_ParseAttributes: Expecting:>  x\n"},
};

TEST(XmlReader, ParseErrors) {
    for (const auto& c : error_cases) {
        SCOPED_TRACE(c.what);
        Parsed p(c.text);
        EXPECT_EQ(p.root, nullptr);
        EXPECT_NE(p.messages.find(c.message), std::string::npos) << p.messages;
        // The context counts itself as one live block, so 1 means a failed parse has released
        // every element it had built.
        EXPECT_EQ(p.ss->liveBlocks, 1) << "nothing left";
    }
}

TEST(XmlReader, NestingIsBounded) {
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<e>";
        for (int i = 0; i < depth; ++i) s += "</e>";
        return s;
    };
    // 64 open elements is the deepest nesting accepted; one more fails the parse and gives no
    // root.
    Parsed ok(nested(64));
    EXPECT_NE(ok.root, nullptr) << ok.messages;
    Parsed deep(nested(65));
    EXPECT_EQ(deep.root, nullptr);
    EXPECT_NE(deep.messages.find("Nested too deeply"), std::string::npos) << deep.messages;
}

TEST(XmlReader, GettersWithoutContent) {
    Parsed p("<r><NLAY><LumFilter></LumFilter><Ok><I> 7 </I></Ok></NLAY></r>");
    ASSERT_NE(p.root, nullptr);
    XmlElement* nlay = XML_FindElement(p.root, "NLAY");
    EXPECT_EQ(QCfg_GetInt(nlay, "Ok"), 7);
    // Checked before the failing getter below, which sets the flag; a returned 0 alone cannot be
    // told from a real zero.
    EXPECT_EQ(p.ss->loadFailed, 0);
    EXPECT_EQ(QCfg_GetInt(nlay, "LumFilter"), 0);
    EXPECT_NE(p.messages.find("  QCfg_GetInt: NO CONTENT I in NLAY.LumFilter\n"),
              std::string::npos);
    EXPECT_EQ(p.ss->loadFailed, 1);
    // Starts at the root and steps through NLAY to Ok. It still returns the value although
    // loadFailed is already set.
    EXPECT_EQ(QCfg_GetInt(p.root, "NLAY_Ok"), 7) << "'_' separates path steps";
}

TEST(SStateContext, ResidueAndErrorExit) {
    std::string messages;
    SState* ss = SState_Create(0, nullptr, nullptr, collect, &messages, nullptr, nullptr, nullptr);
    ASSERT_NE(ss, nullptr);
    void* a = SState_Malloc(ss, 10);
    void* b = SState_Calloc(ss, 3, 5);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    b = SState_Realloc(ss, b, 100);
    // The context, a and b. Realloc replaces a block, so the count stays the same.
    EXPECT_EQ(ss->liveBlocks, 3);
    EXPECT_EQ(SState_ErrorExit(ss, "f.cpp", 7, -1), SSTATE_EXIT_FAILED) << "returns, no jump";
    EXPECT_NE(messages.find("  ERROR File:f.cpp Line:7 Err:-1\n"), std::string::npos);
    // The product does not fit in size_t, so the request must be refused and not wrapped to a
    // smaller size. The count stays at 3.
    EXPECT_EQ(SState_Calloc(ss, SIZE_MAX / 2, 3), nullptr);
    EXPECT_NE(messages.find("  ERROR: Allocation of"), std::string::npos);
    // Cleared so that what is found below can only come from destroying the context.
    messages.clear();
    SState_Destroy(ss);
    // a and b are left unfreed on purpose. The residue of 3 includes the context itself, while the
    // 2 residual allocations are just these blocks.
    EXPECT_NE(messages.find("residue: 3\n"), std::string::npos) << messages;
    EXPECT_NE(messages.find("freeing 2 residual allocs.\n"), std::string::npos) << messages;
    // With a null context there is no callback to report through, so the message goes to stderr
    // and has to be captured there.
    testing::internal::CaptureStderr();
    EXPECT_EQ(SState_ErrorExit(nullptr, "f", 1, -1), SSTATE_EXIT_FAILED);
    EXPECT_EQ(SState_Malloc(nullptr, 4), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SState_Validate: SState NULL"),
              std::string::npos);
}

}  // namespace
