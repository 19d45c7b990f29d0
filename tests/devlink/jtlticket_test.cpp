// The template mapper: every mapped property both ways, the size codes, loading a
// template or job log (the PCPreview and EMAIL rules), and writing a template over the
// fixture default.qtp, with a write that fails under a file-size limit leaving the old
// file whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "briskplat.h"
#include "jtlticket.h"
#include "records.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using devlink::CJTLticket;

namespace {

// UTF-8 text never has fewer bytes than its UTF-16 form has units, so one unit for each byte plus
// a terminator is room enough. The count the conversion returns then becomes the length of the
// string.
std::u16string wide(const std::string& s) {
    std::u16string w(s.size() + 1, u'\0');
    w.resize(BpUtf8ToWide(s.c_str(), w.data(), w.size()));
    return w;
}

// A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
// units, so three bytes a unit plus a terminator hold any text.
std::string utf8(const WCHAR* s) {
    std::string out(BpWcsLen(s) * 3 + 1, '\0');
    out.resize(BpWideToUtf8(s, out.data(), out.size()));
    return out;
}

// Binary mode keeps the bytes as they lie on disk, which the Shift JIS and the unchanged-file
// comparisons depend on. A file that cannot be opened reads as an empty text.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The stream is a temporary that closes at the end of the statement, so the whole text is in the
// file before the caller's next line reads it. An existing file is replaced.
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

fs::path default_qtp() { return testsupport::source_dir() / "tests/fixtures/sil/default.qtp"; }

// Turns the member names of the case tables into the members themselves, so that one loop can
// check them all. The pointer leads into the ticket and lives only as long as it does.
// BitsPerPixel is not in the list because it is an integer.
const WCHAR* field(const CJTLticket& t, const std::string& n) {
    const struct { const char* name; const WCHAR* value; } all[] = {
        {"JobTemplateName", t.JobTemplateName}, {"UserNetworkFilingLoginName", t.UserNetworkFilingLoginName},
        {"DocumentPath", t.DocumentPath}, {"RepositoryName", t.RepositoryName}, {"FilingProtocol", t.FilingProtocol},
        {"DocumentFilingPolicy", t.DocumentFilingPolicy}, {"RepositoryVolume", t.RepositoryVolume},
        {"DocumentObjectName", t.DocumentObjectName}, {"SuppressJobLog", t.SuppressJobLog},
        {"ConfirmationMethod", t.ConfirmationMethod}, {"JobTemplateCreator", t.JobTemplateCreator},
        {"Resolution", t.Resolution}, {"DocumentFormat", t.DocumentFormat}, {"InputMediaSize", t.InputMediaSize},
        {"ColorMode", t.ColorMode}, {"SidesToScan", t.SidesToScan}, {"DocumentImageMode", t.DocumentImageMode},
        {"Compression", t.Compression}, {"PCDestType", t.PCDestType}, {"PCDocBaseName", t.PCDocBaseName},
        {"PCNamePolicy", t.PCNamePolicy}, {"PCPreview", t.PCPreview}, {"PCFolderPath", t.PCFolderPath},
        {"PCBaseFileName", t.PCBaseFileName}, {"PCSaveCopyQZU", t.PCSaveCopyQZU}, {"PCEmailFrom", t.PCEmailFrom},
        {"PCEmailTo", t.PCEmailTo}, {"PCEmailCC", t.PCEmailCC}, {"PCEmailSubject", t.PCEmailSubject},
        {"PCEmailMessage", t.PCEmailMessage},
    };
    for (const auto& f : all)
        if (n == f.name) return f.value;
    // An unknown name marks the test as failed but does not stop it, so the caller still gets a
    // valid text to compare.
    ADD_FAILURE() << "no member " << n;
    return u"";
}

// A property of an integer or a text value.
struct Prop {
    DeviceProperty p{};
    Prop(uint32_t id, int32_t v) {
        p.dwPropID = id;
        p.pvCurrentValue.vt = VT_I4;
        p.pvCurrentValue.u.lVal = v;
    }
    // The property holds an allocated BSTR. FillProperties may put another text in its place, and
    // the destructor hands whatever is there at the end to clear_property.
    Prop(uint32_t id, const std::string& text) {
        p.dwPropID = id;
        p.pvCurrentValue.vt = VT_BSTR;
        p.pvCurrentValue.u.bstrVal = SysAllocString(wide(text).c_str());
    }
    ~Prop() { devlink::clear_property(&p); }
    // A copied Prop would hold the same BSTR pointer, and both destructors would then clear it.
    Prop(const Prop&) = delete;
    Prop& operator=(const Prop&) = delete;
};

// One row a case: the property's value, the member it gives, and the value the member
// gives back (for texts the text itself).
struct CodeCase { uint32_t id; int32_t value; const char* member; const char* text; int32_t back; };
// Where value and back differ, the row pins the fallback for a code without a text of its own.
// Resolution 9, for example, becomes RES_200X200, which reads back as 1, and DocumentFormat 8
// becomes PDF, which reads back as 3.
const CodeCase code_cases[] = {
    {4103, 3, "ColorMode", "FULL_COLOR", 3}, {4103, 2, "ColorMode", "GRAYSCALE", 2},
    {4103, 7, "ColorMode", "BLACK_AND_WHITE", 0},
    {6147, 0, "Resolution", "RES_100X100", 0}, {6147, 2, "Resolution", "RES_300X300", 2},
    {6147, 3, "Resolution", "RES_400X400", 3}, {6147, 4, "Resolution", "RES_600X600", 4},
    {6147, 5, "Resolution", "RES_150X150", 5}, {6147, 6, "Resolution", "RES_72X72", 6},
    {6147, 9, "Resolution", "RES_200X200", 1},
    {38917, 99, "InputMediaSize", "AUTO", 20},
    {38918, 1, "SidesToScan", "TWO_SIDED", 1}, {38918, 2, "SidesToScan", "SECOND_SIDE_ROTATION", 2},
    {38918, 5, "SidesToScan", "ONE_SIDED", 0},
    {38920, 1, "DocumentImageMode", "TEXT", 1}, {38920, 2, "DocumentImageMode", "PHOTO", 2},
    {38920, 3, "DocumentImageMode", "GRAPHICS", 3}, {38920, 9, "DocumentImageMode", "MIXED", 0},
    {38921, 0, "ConfirmationMethod", "PRINT", 0}, {38921, 5, "ConfirmationMethod", "NONE", 1},
    {38926, 0, "FilingProtocol", "SMB", 0}, {38927, 0, "DocumentFilingPolicy", "NEW_AUTO_GENERATE", 0},
    {38930, 1, "SuppressJobLog", "FALSE", 1}, {38930, 0, "SuppressJobLog", "TRUE", 0},
    {38933, 0, "DocumentFormat", "JFIF_JPEG", 0}, {38933, 1, "DocumentFormat", "QSM_TIFF_V6", 1},
    {38933, 2, "DocumentFormat", "TIFF_V6", 2}, {38933, 3, "DocumentFormat", "PDF", 3},
    {38933, 4, "DocumentFormat", "GIF", 4}, {38933, 5, "DocumentFormat", "BMP", 5}, {38933, 8, "DocumentFormat", "PDF", 3},
    {38936, 1, "PCDestType", "FOLDER", 1}, {38936, 2, "PCDestType", "EMAIL", 2}, {38936, 7, "PCDestType", "NONE", 0},
    {38938, 1, "PCNamePolicy", "DATE", 1}, {38938, 2, "PCNamePolicy", "TIME", 2}, {38938, 3, "PCNamePolicy", "DATETIME", 3},
    {38938, 4, "PCNamePolicy", "AUTOINCREMENT", 4}, {38938, 9, "PCNamePolicy", "NONE", 0},
    {38949, 0, "PCPreview", "ON", 0}, {38949, 1, "PCPreview", "OFF", 1},
    {38953, 1, "PCSaveCopyQZU", "OFF", 1}, {38953, 0, "PCSaveCopyQZU", "ON", 0},
};

// No value column is needed here, since the test builds each text from the member's name. Two ids
// mapped to each other's member would therefore show up as a wrong text.
struct TextCase { uint32_t id; const char* member; };
const TextCase text_cases[] = {
    {38925, "RepositoryName"}, {38928, "DocumentPath"}, {38929, "RepositoryVolume"}, {38931, "DocumentObjectName"},
    {38932, "UserNetworkFilingLoginName"}, {38937, "PCDocBaseName"}, {38939, "PCFolderPath"}, {38940, "PCEmailTo"},
    {38941, "PCEmailFrom"}, {38942, "PCEmailCC"}, {38943, "PCEmailSubject"}, {38944, "PCEmailMessage"},
    {38951, "JobTemplateName"}, {38952, "PCBaseFileName"},
};

TEST(TemplateMapping, PropertiesBothWays) {
    for (const auto& c : code_cases) {
        SCOPED_TRACE(std::to_string(c.id) + " = " + std::to_string(c.value));
        // Each row gets its own ticket, so a member set by an earlier row cannot make a later one
        // pass.
        CJTLticket t;
        Prop in(c.id, c.value);
        ASSERT_EQ(t.ApplyProperties(&in.p, 1), S_OK);
        EXPECT_EQ(utf8(field(t, c.member)), c.text);
        // No row expects -5 back, so a FillProperties that succeeds without writing the value is
        // caught.
        Prop out(c.id, -5);
        ASSERT_EQ(t.FillProperties(&out.p, 1), S_OK);
        EXPECT_EQ(out.p.pvCurrentValue.u.lVal, c.back);
        EXPECT_EQ(out.p.pvCurrentValue.vt, VT_I4);
    }
    for (const auto& c : text_cases) {
        SCOPED_TRACE(c.member);
        CJTLticket t;
        Prop in(c.id, std::string("text of ") + c.member);
        ASSERT_EQ(t.ApplyProperties(&in.p, 1), S_OK);
        EXPECT_EQ(utf8(field(t, c.member)), std::string("text of ") + c.member);
        Prop out(c.id, "old");
        ASSERT_EQ(t.FillProperties(&out.p, 1), S_OK);
        EXPECT_EQ(utf8(out.p.pvCurrentValue.u.bstrVal), std::string("text of ") + c.member);
        // An empty member leaves the property's text.
        CJTLticket empty;
        // The property still holds the text filled in just above, so finding it again shows that
        // the empty member did not overwrite it.
        ASSERT_EQ(empty.FillProperties(&out.p, 1), S_OK);
        EXPECT_EQ(utf8(out.p.pvCurrentValue.u.bstrVal), std::string("text of ") + c.member);
    }
}

TEST(TemplateMapping, UnchangedAndOneWayRows) {
    CJTLticket t;
    // Codes the device has no text for leave the member; texts it does not know, the property.
    Prop protocol(38926, 3), policy(38927, 1), auth(38924, 1);
    // These are plain copies of the structs, which is harmless because the values are integers and
    // own nothing.
    DeviceProperty props[3] = {protocol.p, policy.p, auth.p};
    ASSERT_EQ(t.ApplyProperties(props, 3), S_OK);
    EXPECT_EQ(utf8(t.FilingProtocol), "");
    EXPECT_EQ(utf8(t.DocumentFilingPolicy), "");
    // The members are set by hand to texts that no code in the table above gives, so that only the
    // way from member to property is tested.
    BpWcsCopy(t.FilingProtocol, 256, u"FTP");
    BpWcsCopy(t.Compression, 256, u"g4");
    BpWcsCopy(t.ColorMode, 256, u"SEPIA");
    t.BitsPerPixel = 8;
    // The start values are chosen to tell a kept value from a written one: FTP must leave the 7
    // and SEPIA the 2, while g4 must turn 0 into 4 and BitsPerPixel must turn 1 into 8.
    Prop p_protocol(38926, 7), p_compression(4107, 0), p_colour(4103, 2), p_bpp(4104, 1), p_auth(38924, 1);
    ASSERT_EQ(t.FillProperties(&p_protocol.p, 1), S_OK);
    EXPECT_EQ(p_protocol.p.pvCurrentValue.u.lVal, 7);
    ASSERT_EQ(t.FillProperties(&p_compression.p, 1), S_OK);
    EXPECT_EQ(p_compression.p.pvCurrentValue.u.lVal, 4);  // compared ignoring case
    ASSERT_EQ(t.FillProperties(&p_colour.p, 1), S_OK);
    EXPECT_EQ(p_colour.p.pvCurrentValue.u.lVal, 2);
    ASSERT_EQ(t.FillProperties(&p_bpp.p, 1), S_OK);
    EXPECT_EQ(p_bpp.p.pvCurrentValue.u.lVal, 8);
    // The ticket gives nothing back for 38924, so the call succeeds and the 1 put in at the start
    // remains.
    ASSERT_EQ(t.FillProperties(&p_auth.p, 1), S_OK);
    EXPECT_EQ(p_auth.p.pvCurrentValue.u.lVal, 1);
    // One property is refilled in every round, so the value checked after the loop is the one for
    // the last text, G3.
    for (const char* c : {"MIXED", "LZW", "JPEG", "G3"}) {
        BpWcsCopy(t.Compression, 256, wide(c).c_str());
        ASSERT_EQ(t.FillProperties(&p_compression.p, 1), S_OK);
    }
    EXPECT_EQ(p_compression.p.pvCurrentValue.u.lVal, 3);
    EXPECT_EQ(t.FillProperties(nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(t.ToTicketInfo(nullptr), E_INVALIDARG);
    EXPECT_EQ(t.FromStoredItem(nullptr), E_INVALIDARG);
}

TEST(TemplateMapping, SizeCodes) {
    // The position in the array is the code: 0 is MIXED, 17 is JIS_B5SEF and 20 is AUTO. Inserting
    // a name anywhere but at the end shifts the codes after it.
    const char* sizes[] = {"MIXED", "NA_5.5x8.5LEF", "NA_5.5x8.5SEF", "NA_8.5x11LEF", "NA_8.5x11SEF", "NA_8.5x13SEF",
                           "NA_8.5x14SEF", "NA_11x17SEF", "ISO_a5LEF", "ISO_a5SEF", "ISO_a4LEF", "ISO_a4SEF",
                           "ISO_a3SEF", "NA_7.25x10.5SEF", "NA_7.25x10.5LEF", "ISO_B5SEF", "ISO_B5LEF", "JIS_B5SEF",
                           "JIS_B5LEF", "JIS_B4SEF", "AUTO", "NA_5.5x7LEF", "NA_5.5x7SEF"};
    for (int32_t code = 0; code < 23; ++code) {
        CJTLticket t;
        Prop in(38917, code);
        ASSERT_EQ(t.ApplyProperties(&in.p, 1), S_OK);
        EXPECT_EQ(utf8(t.InputMediaSize), sizes[code]);
        Prop out(38917, -1);
        ASSERT_EQ(t.FillProperties(&out.p, 1), S_OK);
        EXPECT_EQ(out.p.pvCurrentValue.u.lVal, code);
    }
    CJTLticket t;
    // Differs from the table's JIS_B5SEF in the case of one letter. It must still give 17, and not
    // the 15 of ISO_B5SEF, so the comparison ignores case but keeps the prefix.
    BpWcsCopy(t.InputMediaSize, 256, u"JIS_b5SEF");  // as the scan table writes it
    Prop out(38917, -1);
    ASSERT_EQ(t.FillProperties(&out.p, 1), S_OK);
    EXPECT_EQ(out.p.pvCurrentValue.u.lVal, 17);
}

TEST(TemplateMapping, LoadFromTicketCutsTheName) {
    TicketInfo ticket{};
    // With 300 characters the name is longer than its member. It is cut to 255 and the load still
    // succeeds, unlike a property text that is too long, which returns an error further down.
    const std::u16string name(300, u'n');
    ticket.bstrTicketName = SysAllocString(name.c_str());
    // A path of 259 characters must arrive whole, so this member has to be larger than the one for
    // the name.
    Prop folder(38939, std::string(259, 'f'));
    ticket.pProps = &folder.p;
    ticket.lNumProps = 1;
    CJTLticket t;
    EXPECT_EQ(t.LoadFromTicket(&ticket), S_OK);
    EXPECT_EQ(t.initialised, 1);
    EXPECT_EQ(BpWcsLen(t.JobTemplateName), 255u);
    EXPECT_EQ(BpWcsLen(t.PCFolderPath), 259u);
    // A text longer than its member is cut and fails the walk.
    Prop too_long(38925, std::string(300, 'r'));
    EXPECT_EQ(t.ApplyProperties(&too_long.p, 1), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    // The cut text stays in the member although the call failed, so a caller cannot take an error
    // to mean that nothing changed.
    EXPECT_EQ(BpWcsLen(t.RepositoryName), 254u);
    // The name still belongs to the test after the load, as does the property that pProps points
    // to, which its Prop clears.
    SysFreeString(ticket.bstrTicketName);
    EXPECT_EQ(t.LoadFromTicket(nullptr), E_INVALIDARG);
    // The earlier load had set the flag to 1, so a failed load takes the ticket back to
    // uninitialised.
    EXPECT_EQ(t.initialised, 0);
}

// A job log spreads its values over several services and mixes quoted and bare ones. The size is
// written with a small b, which the test follows from the file through the member to code 17.
const char kJobLog[] =
    "< SIL 4.0.00 ASCII 7 >\n"
    "[service orv_svc_general] { string JobTemplateName = \"Invoice\"; enum_confmethod ConfirmationMethod = PRINT; } end\n"
    "[service orv_svc_scan] { enum_mediasize InputMediaSize = JIS_b5SEF; enum_colormode ColorMode = GRAYSCALE; } end\n"
    "[service orv_document] { integer BitsPerPixel = 8; enum_compression Compression = JPEG; } end\n"
    "< /SIL >\n";

TEST(TemplateMapping, LoadingTemplatesAndJobLogs) {
    testsupport::TempDir dir;
    write_text(dir / "log.qtp", kJobLog);
    CJTLticket t;
    ASSERT_EQ(t.Initialize(testsupport::backslash_path(dir / "log.qtp").c_str()), S_OK);
    EXPECT_EQ(t.initialised, 1);
    EXPECT_EQ(t.loaded, 1);
    EXPECT_EQ(utf8(t.JobTemplateName), "Invoice");
    EXPECT_EQ(utf8(t.InputMediaSize), "JIS_b5SEF");
    EXPECT_EQ(t.BitsPerPixel, 8);
    EXPECT_EQ(utf8(t.PCPreview), "ON");  // no pc_workflow
    EXPECT_EQ(utf8(t.PCDestType), "");
    Prop size(38917, 0), bpp(4104, 1), compression(4107, 0);
    // FillProperties works on these copies, so the results are read from the array and the three
    // Props keep their start values.
    DeviceProperty props[3] = {size.p, bpp.p, compression.p};
    ASSERT_EQ(t.FillProperties(props, 3), S_OK);
    EXPECT_EQ(props[0].pvCurrentValue.u.lVal, 17);
    EXPECT_EQ(props[1].pvCurrentValue.u.lVal, 8);
    EXPECT_EQ(props[2].pvCurrentValue.u.lVal, 5);

    // PCPreview decides whether the folder path and the copy flag are read, and PCDestType whether
    // the mail members are. The row with a small "off" shows that the switch is compared ignoring
    // case.
    const struct { const char* what; const char* pc; const char* member; const char* expect; } rules[] = {
        {"ON hides the folder path", "string PCPreview = ON; string PCFolderPath = x;", "PCFolderPath", ""},
        {"OFF reads the folder path", "string PCPreview = OFF; string PCFolderPath = x;", "PCFolderPath", "x"},
        {"OFF reads the copy", "string PCPreview = off; string PCSaveCopyQZU = ON;", "PCSaveCopyQZU", "ON"},
        {"FOLDER hides the mail", "string PCDestType = FOLDER; string PCEmailTo = a;", "PCEmailTo", ""},
        {"EMAIL reads the mail", "string PCDestType = EMAIL; string PCEmailTo = a;", "PCEmailTo", "a"},
        {"names always", "string PCDocBaseName = b;", "PCDocBaseName", "b"},
    };
    for (const auto& r : rules) {
        SCOPED_TRACE(r.what);
        write_text(dir / "pc.qtp", std::string("[service pc_workflow] { ") + r.pc + " } end");
        CJTLticket c;
        ASSERT_EQ(c.Initialize(testsupport::backslash_path(dir / "pc.qtp").c_str()), S_OK);
        EXPECT_EQ(utf8(field(c, r.member)), r.expect);
    }
    // BitsPerPixel of another type than integer is read from its text or left alone.
    write_text(dir / "bpp.qtp", "[service orv_document] { string BitsPerPixel = \"\"; } end");
    CJTLticket odd;
    EXPECT_EQ(odd.Initialize(testsupport::backslash_path(dir / "bpp.qtp").c_str()), S_OK);
    EXPECT_EQ(odd.BitsPerPixel, 0);

    CJTLticket f;
    EXPECT_EQ(f.Initialize(nullptr), E_INVALIDARG);
    // A missing file gives the same result as a null path, while a file that exists but does not
    // parse, such as the unclosed service below, gives E_FAIL.
    EXPECT_EQ(f.Initialize(testsupport::backslash_path(dir / "none.qtp").c_str()), E_INVALIDARG);
    write_text(dir / "bad.qtp", "[service orv_svc_scan] {");
    EXPECT_EQ(f.Initialize(testsupport::backslash_path(dir / "bad.qtp").c_str()), E_FAIL);
    EXPECT_EQ(f.initialised, 0);
    write_text(dir / "empty.qtp", "");
    // Initialize does not clear the members first: one that the file says nothing about keeps its
    // earlier value, so a ticket used twice can carry texts over.
    BpWcsCopy(f.ColorMode, 256, u"KEPT");
    EXPECT_EQ(f.Initialize(testsupport::backslash_path(dir / "empty.qtp").c_str()), S_OK);
    EXPECT_EQ(utf8(f.ColorMode), "KEPT");
}

TEST(TemplateMapping, WritingATemplate) {
    testsupport::TempDir dir;
    const std::u16string folder = testsupport::backslash_path(dir.path()), base = testsupport::backslash_path(default_qtp());
    CJTLticket t;
    EXPECT_EQ(t.WriteTemplate(folder.c_str(), nullptr, nullptr), E_INVALIDARG);  // no name
    t.SetTemplateName(u"Invoice");
    EXPECT_EQ(t.WriteTemplate(folder.c_str(), nullptr, nullptr), E_INVALIDARG);  // no file, no base
    // The refused calls must not leave a file behind, or the write below would update that one and
    // not start from the base.
    EXPECT_FALSE(fs::exists(dir / "Invoice.qtp"));

    Prop size(38917, 21), format(38933, 4), joblog(38930, 1), dest(38936, 2), subject(38943, "say \"hi\""),
        login(38932, "ORVEL\\alice");
    // The array shares its BSTR pointers with the Props, which have to outlive it and remain the
    // ones to clear them.
    DeviceProperty props[] = {size.p, format.p, joblog.p, dest.p, subject.p, login.p};
    ASSERT_EQ(t.ApplyProperties(props, 6), S_OK);
    // With no file name given, the name comes from the template name plus .qtp. That file does not
    // exist yet, so the base supplies the content.
    ASSERT_EQ(t.WriteTemplate(folder.c_str(), nullptr, base.c_str()), S_OK);
    const std::string text = read_text(dir / "Invoice.qtp");
    // Traced from the codes above: size 21 gives NA_5.5x7LEF, format 4 gives GIF, job log 1 gives
    // FALSE and destination 2 gives EMAIL. Quotes and backslashes are escaped in the file, and
    // PCPreview is written as ON though no property set it.
    for (const char* expect : {"string JobTemplateName = \"Invoice\";", "* enum_mediasize InputMediaSize = NA_5.5x7LEF;",
                               "* enum_docformat DocumentFormat = GIF;", "boolean SuppressJobLog = FALSE;",
                               "string UserNetworkFilingLoginName = \"ORVEL\\\\alice\";",
                               "string RepositoryName = \"\";",  // empty member: as it was
                               "* string PCEmailSubject = \"say \\\"hi\\\"\";", "* string PCPreview = \"ON\";",
                               "* string PCDestType = \"EMAIL\";", "#The base of every new template"})
        EXPECT_NE(text.find(expect), std::string::npos) << expect << "\n" << text;
    EXPECT_NE(text.find("[service pc_workflow]\n {\n"), std::string::npos);
    EXPECT_EQ(read_text(default_qtp()).find("Invoice"), std::string::npos);  // the base is untouched

    // Read back, the members come again.
    CJTLticket back;
    ASSERT_EQ(back.Initialize(testsupport::backslash_path(dir / "Invoice.qtp").c_str()), S_OK);
    EXPECT_EQ(utf8(back.PCEmailSubject), "say \"hi\"");
    EXPECT_EQ(utf8(back.InputMediaSize), "NA_5.5x7LEF");
    EXPECT_EQ(utf8(back.UserNetworkFilingLoginName), "ORVEL\\alice");

    // A second write updates the file in place of copying the base.
    Prop colour(4103, 3);
    ASSERT_EQ(back.ApplyProperties(&colour.p, 1), S_OK);
    // A null base is accepted here because the named file already exists.
    ASSERT_EQ(back.WriteTemplate(folder.c_str(), u"Invoice.qtp", nullptr), S_OK);
    const std::string again = read_text(dir / "Invoice.qtp");
    EXPECT_NE(again.find("ColorMode = FULL_COLOR;"), std::string::npos);
    EXPECT_NE(again.find("PCEmailSubject"), std::string::npos);
    // The second search starts one character after the first hit, so finding nothing means that
    // the service was updated and not added again.
    EXPECT_EQ(again.find("[service pc_workflow]", again.find("[service pc_workflow]") + 1), std::string::npos);
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().extension(), ".qtp") << e.path();  // no temporary left

    // Folder and base are valid, so the name alone can cause the refusal. Two dots in a row are
    // refused even inside a name, as in a..b, while the single dot in a.b is allowed.
    for (const char16_t* bad : {u"", u"a/b", u"..\\x", u"a\\b", u"a:b", u"a*", u"a?", u"a\"b", u"a<b", u"a>b", u"a|b",
                                u"x\x01", u"..", u"a..b"}) {
        CJTLticket n;
        n.SetTemplateName(bad);
        EXPECT_EQ(n.WriteTemplate(folder.c_str(), nullptr, base.c_str()), E_INVALIDARG) << utf8(bad);
        EXPECT_FALSE(devlink::valid_template_name(bad));
    }
    EXPECT_TRUE(devlink::valid_template_name(u"a.b"));
    EXPECT_TRUE(devlink::valid_template_name(u"Rechnung März"));
    CJTLticket longname;
    longname.SetTemplateName(std::u16string(255, u'l').c_str());
    // The 255 letters are all allowed and fit the name member, so a name too long for the write
    // has a different result from one with bad characters.
    EXPECT_EQ(longname.WriteTemplate(folder.c_str(), nullptr, base.c_str()), E_OUTOFMEMORY);
}

// Writing in a child whose file-size limit is smaller than the new text: the write fails
// with the disk-full result and the old template stays whole.
TEST(TemplateMapping, FailedWriteLeavesTheOldFile) {
    testsupport::TempDir dir;
    const std::u16string folder = testsupport::backslash_path(dir.path());
    fs::copy_file(default_qtp(), dir / "Keep.qtp");
    const std::string before = read_text(dir / "Keep.qtp");
    // The limit is set in a child process because it holds for the whole process, and a lowered
    // hard limit cannot be raised again without privilege. The other tests would run under it too.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process at the first write past the limit. Ignored, it
        // lets the write return an error that WriteTemplate can report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        CJTLticket t;
        t.SetTemplateName(u"Keep");
        // The subject alone has 200 characters against a limit of 64 bytes, so the new text cannot
        // fit.
        Prop subject(38943, std::string(200, 's'));
        (void)t.ApplyProperties(&subject.p, 1);
        const HRESULT hr = t.WriteTemplate(folder.c_str(), nullptr, nullptr);
        // Leaving with _exit runs no destructors or exit handlers in the child's copy of the test
        // program and does not flush inherited output twice. The exit code carries the verdict to
        // the parent.
        _exit(hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so this comes before the check of the
    // status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text(dir / "Keep.qtp"), before);
    size_t files = 0;
    // Each regular file adds one, and a total of 1 means that the failed write left no partial
    // file beside Keep.qtp.
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// Texts pass in the ANSI code page: a Shift JIS template reads into UTF-16 and back.
TEST(TemplateMapping, ShiftJisMembers) {
    testsupport::TempDir dir;
    std::string sjis;
    // Python writes the encoded bytes straight to its output, so they reach sjis without another
    // conversion. Each of the three characters takes two bytes in this code page.
    ASSERT_EQ(testsupport::run(testsupport::python() + " -c \"import sys; sys.stdout.buffer.write('請求書'.encode('cp932'))\"", &sjis), 0);
    // The code page has to be set for both the load and the write, since each converts between the
    // file's bytes and UTF-16.
    setenv("BRISKPLAT_ACP", "932", 1);
    write_text(dir / "j.qtp", "[service orv_svc_general] { string JobTemplateName = \"" + sjis + "\"; } end");
    CJTLticket t;
    // EXPECT lets the test run on to unsetenv after a failure. ASSERT would return from here and
    // leave the code page set for the tests that follow.
    EXPECT_EQ(t.Initialize(testsupport::backslash_path(dir / "j.qtp").c_str()), S_OK);
    EXPECT_EQ(utf8(t.JobTemplateName), "請求書");
    EXPECT_EQ(t.WriteTemplate(testsupport::backslash_path(dir.path()).c_str(), u"j.qtp", nullptr), S_OK);
    unsetenv("BRISKPLAT_ACP");
    // The file is searched for the original bytes, so a template written back in UTF-8 would fail
    // even though it shows the same characters.
    EXPECT_NE(read_text(dir / "j.qtp").find("\"" + sjis + "\""), std::string::npos);
}

}  // namespace
