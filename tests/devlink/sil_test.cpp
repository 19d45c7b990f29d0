// The SIL library: documents and markers, the message history, the value types and their
// enumerated names, the reader's messages place by place and the writer's output byte for
// byte, over the fixtures in tests/fixtures/sil.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "briskplat.h"
#include "sil.h"
#include "sil_nodes.h"
#include "testsupport.h"

namespace {

// Reads the fixture as raw bytes, so a CR, a NUL or a non-ASCII byte in it reaches the reader as
// stored and comparisons with the writer's output stay exact.
std::string fixture(const std::string& name) {
    const auto bytes = testsupport::read_file(testsupport::source_dir() / "tests/fixtures/sil" / name);
    return std::string(bytes.begin(), bytes.end());
}

// Owns one parser for the length of a test. It cannot be copied because the destructor destroys p,
// and a copy would destroy the same parser twice. The text helpers copy what the library hands out
// into a std::string and give the original back at once, so a test holds no library memory from
// them.
class Sil {
public:
    Sil() : p(sil_create_parser("OrvelScanDriverTemplateSession")) {}
    ~Sil() { sil_destroy_parser(p); }
    Sil(const Sil&) = delete;
    Sil& operator=(const Sil&) = delete;

    // Writes the template as text. A null result becomes the string "(null)", so a failed writing
    // shows up in the comparison that follows rather than crashing it. The library's text must go
    // back through sil_free_text with the parser that made it, hence the copy before the release.
    std::string encode(SilMarker m) {
        char* t = sil_encode_template(p, m);
        std::string s = t != nullptr ? t : "(null)";
        sil_free_text(p, t);
        return s;
    }
    // Joins the five places of the message history, newest first, one message to a line. Building
    // a std::string from sil_message needs a non-null pointer, so this relies on a usable string
    // for index 0 to 4 even when fewer than five messages were recorded.
    std::string history() const {
        std::string all;
        for (int i = 0; i < 5; ++i) all += std::string(sil_message(p, i)) + "\n";
        return all;
    }
    // Looks for a fragment in the whole history, not just the newest message, because one failing
    // call can record several. A message left by an earlier call matches too, so a match is tied
    // to one call only when the parser is fresh or the text is distinctive.
    bool recorded(const std::string& what) const { return history().find(what) != std::string::npos; }
    // Reads the current invocation's value as text. "(null)" covers both an attribute without a
    // value and a failed call; a test that must tell them apart asks sil_result_class.
    std::string value_text(SilMarker t, const char* service, const char* attribute) {
        char* v = sil_get_value_text(p, t, service, attribute);
        std::string s = v != nullptr ? v : "(null)";
        sil_free_text(p, v);
        return s;
    }
    // A template with a plain header and nothing else.
    SilMarker skeleton() { return sil_parse_template(p, "< SIL 4.0.00 ASCII 17 >\n< /SIL >\n"); }

    // Public because the tests pass it straight to the library's calls, and one test walks its
    // entry table.
    SilParser* p;
};

TEST(SilDocuments, MarkersAndEntryReuse) {
    Sil s;
    // The braces hold no attributes but still make one unnamed invocation, so the text fills an
    // entry for the template and more entries for what is inside it.
    const SilMarker t = sil_parse_template(s.p, "[service a]\n{\n}\nend\n");
    EXPECT_EQ(t, -100);  // the template takes the first entry
    // None of these names an entry: -99 lies just above the first marker, 0 is what failing calls
    // return, 1 has the wrong sign, and -103 lies beyond the entries this small template uses.
    for (SilMarker bad : {-99, 0, 1, -103}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(sil_has_service(s.p, bad, "a"), 0);
        // The failing call leaves two messages. The system error is recorded first and the call
        // error after it, so index 0 holds the call error and the other has to be searched for.
        EXPECT_TRUE(s.recorded("SYSTEM ERROR: unknown opaque marker"));
        EXPECT_EQ(std::string(sil_message(s.p, 0)), "CALL ERROR: not a valid handle ...");
    }
    // This marker names a live entry of the wrong kind, which gives a different message from a
    // marker that names nothing.
    EXPECT_EQ(sil_has_service(s.p, -101, "a"), 0);  // the service's marker
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "CALL ERROR: not a template ...");
    EXPECT_EQ(sil_has_service(s.p, t, "A"), 1);
    EXPECT_EQ(sil_release_template(s.p, t), 1);
    // After the release the old marker is refused like an unknown one, so a second release returns
    // 0 instead of freeing anything again.
    EXPECT_EQ(sil_has_service(s.p, t, "a"), 0);
    EXPECT_EQ(sil_release_template(s.p, t), 0);
    // The lowest released entry comes back, and with it the marker.
    EXPECT_EQ(s.skeleton(), -100);
}

TEST(SilDocuments, History) {
    Sil s;
    using devlink::sil::sil_error;
    // Six messages go into a history of five places. Index 0 is the newest, m6, and index 4 the
    // oldest still held, m2. A recorded message is the text, then the data, then " ...".
    for (int i = 1; i <= 6; ++i) sil_error(s.p, ("WARNING: m" + std::to_string(i)).c_str(), "");
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "WARNING: m6 ...");
    EXPECT_EQ(std::string(sil_message(s.p, 4)), "WARNING: m2 ...");  // m1 is gone
    EXPECT_EQ(sil_result_class(s.p), SIL_WARNING);

    // The prefix has 12 characters, so the message has 300. It is cut to its first 255, which
    // leaves no room for the data or the closing " ...". The class is still found, since it comes
    // from the start of the text.
    const std::string long_message = "CALL ERROR: " + std::string(288, 'x');
    EXPECT_EQ(sil_error(s.p, long_message.c_str(), "data"), SIL_CALL_ERROR);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), long_message.substr(0, 255));
    // Here the message is short and the data long. Message and data together are cut at 251
    // characters, 14 of prefix and 237 of data, and the four of " ..." bring the total to 255.
    sil_error(s.p, "MEMORY ERROR: ", std::string(300, 'd').c_str());
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "MEMORY ERROR: " + std::string(251 - 14, 'd') + " ...");
    // Null pointers are written as "(null)" instead of being read, and without a known prefix the
    // class is the catch-all one.
    EXPECT_EQ(sil_error(s.p, nullptr, nullptr), SIL_OTHER_ERROR);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "(null)(null) ...");
    // The class is chosen by the message's prefix, compared with case: "WARNING: x" is a warning
    // while "warning: x" falls to the other class. Changing the wording of a prefix therefore
    // changes what callers get back.
    const struct { const char* m; int cls; } classes[] = {
        {"SYNTAX ERROR: x", SIL_SYNTAX_ERROR}, {"SYSTEM ERROR: x", SIL_SYSTEM_ERROR}, {"MEMORY ERROR: x", SIL_MEMORY_ERROR},
        {"CALL ERROR: x", SIL_CALL_ERROR}, {"WARNING: x", SIL_WARNING}, {"warning: x", SIL_OTHER_ERROR}};
    for (const auto& c : classes) EXPECT_EQ(sil_error(s.p, c.m, ""), c.cls) << c.m;
    // A null parser records nothing and fails every call but its destruction.
    EXPECT_EQ(sil_parse_template(nullptr, "[service a] {} end"), 0);
    EXPECT_EQ(sil_free_text(nullptr, nullptr), 0);
    EXPECT_EQ(sil_destroy_parser(nullptr), 1);
    EXPECT_EQ(sil_create_parser(nullptr), nullptr);
}

TEST(SilDocuments, ServicesInvocationsAttributes) {
    Sil s;
    // A template read from bare header and end markers has no services, so what exists below was
    // added by the calls of this test.
    const SilMarker t = s.skeleton();
    ASSERT_NE(t, 0);
    EXPECT_EQ(sil_add_service(s.p, t, "nosuchtype", "x"), 0);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "SYNTAX ERROR: unknown or invalid type:nosuchtype ...");
    ASSERT_EQ(sil_add_service(s.p, t, "service", "pc_workflow"), 1);
    // Service names ignore case when duplicates are looked for, yet the message repeats the
    // spelling of the refused call, not that of the service already there.
    for (const char* again : {"pc_workflow", "PC_WORKFLOW"}) {
        EXPECT_EQ(sil_add_service(s.p, t, "service", again), 0);
        EXPECT_EQ(std::string(sil_message(s.p, 0)), std::string("SYNTAX ERROR: Trying to save multiple definitions for:") + again + " ...");
    }
    // A service starts without invocations. Attributes belong to the current invocation, so adding
    // one must fail until sil_add_invocation has made one; rewinding an empty service fails as
    // well.
    EXPECT_EQ(sil_add_attribute(s.p, t, "pc_workflow", "string", "A"), 0);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "CALL ERROR: no current invocation ...");
    EXPECT_EQ(sil_rewind_service(s.p, t, "pc_workflow"), 0);
    EXPECT_EQ(sil_rewind_service(s.p, t, "nothere"), 0);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "CALL ERROR: does not exist:nothere ...");
    // No table lists pc_workflow: a warning, and its attributes take the general types.
    EXPECT_EQ(sil_add_invocation(s.p, t, "pc_workflow"), 1);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "WARNING: unknown service:pc_workflow ...");
    ASSERT_EQ(sil_add_attribute(s.p, t, "pc_workflow", "integer", "N"), 1);
    // The result class describes the latest call. The successful add resets it to SIL_OK although
    // the warning before it is still in the history.
    EXPECT_EQ(sil_result_class(s.p), SIL_OK);
    EXPECT_EQ(sil_add_attribute(s.p, t, "pc_workflow", "string", "n"), 0);  // names ignore case
    // Null alone is ambiguous here, since a failed call returns it too. The class staying SIL_OK
    // is what marks an attribute that exists but has no value yet.
    EXPECT_EQ(sil_get_value_text(s.p, t, "pc_workflow", "N"), nullptr);
    EXPECT_EQ(sil_result_class(s.p), SIL_OK);  // no value: nothing recorded
    EXPECT_EQ(sil_set_value(s.p, t, "pc_workflow", "N", "5"), 1);
    // The text is checked in full before the value is replaced: "12a" starts with a number but is
    // refused, and the 5 set before survives.
    EXPECT_EQ(sil_set_value(s.p, t, "pc_workflow", "N", "12a"), 0);
    EXPECT_EQ(s.value_text(t, "pc_workflow", "N"), "5");  // the old value stays
    EXPECT_EQ(sil_set_value(s.p, t, "pc_workflow", "N", nullptr), 0);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "CALL ERROR: value is a NULL pointer ...");
    EXPECT_EQ(sil_has_attribute(s.p, t, "pc_workflow", "n"), 1);
    EXPECT_EQ(sil_has_attribute(s.p, t, "pc_workflow", "m"), 0);
    // The typed value comes back as an untyped pointer whose real type depends on the attribute,
    // an int32_t for integer. The caller has to return it through sil_free_value with the same
    // type name, because that name selects how the value is destroyed.
    auto* v = static_cast<int32_t*>(sil_get_value(s.p, t, "pc_workflow", "N"));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, 5);
    EXPECT_EQ(sil_free_value(s.p, "integer", v, "pc_workflow"), 1);
    EXPECT_EQ(sil_free_value(s.p, "integer", nullptr, "pc_workflow"), 0);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "CALL ERROR: value is null, cannot delete ...");
    // A non-null pointer is needed to get past the null check and reach the checks of the type
    // name. Both calls below fail before destroying anything, so passing the address of a local
    // variable is harmless here.
    int32_t dummy = 0;
    EXPECT_EQ(sil_free_value(s.p, "nosuchtype", &dummy, "pc_workflow"), 0);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "CALL ERROR: no type construct to destroy the value ...");
    // "service" is a type name the library knows, but not one with values to destroy, so it fails
    // with another message than a name found nowhere.
    EXPECT_EQ(sil_free_value(s.p, "service", &dummy, "pc_workflow"), 0);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "SYSTEM ERROR: undefined cmp function forservice ...");
    // An unlisted attribute type is kept by name and its value as text.
    ASSERT_EQ(sil_add_attribute(s.p, t, "pc_workflow", "oddtype", "Odd"), 1);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "WARNING: unknown attribute type:oddtype ...");
    EXPECT_EQ(sil_set_value(s.p, t, "pc_workflow", "Odd", "any thing"), 1);
    EXPECT_EQ(s.value_text(t, "pc_workflow", "Odd"), "any thing");
    // The text form works for the unlisted type, but there is no typed form to hand out, so this
    // call fails with a message instead of returning the text.
    EXPECT_EQ(sil_get_value(s.p, t, "pc_workflow", "Odd"), nullptr);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "CALL ERROR: unknown data typeoddtype ...");
}

TEST(SilDocuments, AddInvocationInsertsAfterTheCursor) {
    Sil s;
    // Two named invocations with different attributes, so that the order of the written text shows
    // where the new one was put.
    const SilMarker t = sil_parse_template(s.p, "[service orv_svc_general] A { integer a = 1; } B { integer b = 2; } end");
    ASSERT_NE(t, 0) << s.history();
    // The cursor is on A, the first invocation read.
    ASSERT_EQ(sil_add_invocation(s.p, t, "orv_svc_general"), 1);
    // The attribute goes to the invocation just added, which shows that adding moves the cursor
    // onto the new one.
    ASSERT_EQ(sil_add_attribute(s.p, t, "orv_svc_general", "integer", "n"), 1);
    ASSERT_EQ(sil_set_value(s.p, t, "orv_svc_general", "n", "3"), 1);
    const std::string text = s.encode(t);
    // Positions in the text stand for the order of the invocations: the new one must come after A,
    // where the cursor was, and before B rather than at the end.
    const size_t a = text.find("a = 1"), n = text.find("n = 3"), b = text.find("b = 2");
    ASSERT_NE(n, std::string::npos) << text;
    EXPECT_TRUE(a < n && n < b) << text;
    // Without the rewind the cursor would still be on the new invocation, which has only n, and
    // the value of a could not be read.
    EXPECT_EQ(sil_rewind_service(s.p, t, "orv_svc_general"), 1);
    EXPECT_EQ(s.value_text(t, "orv_svc_general", "a"), "1");
}

// The example of the writer, built through the calls. A status is set only by reading, so
// the built one lacks the fixture's status clause.
TEST(SilText, ExampleBuiltThroughTheCalls) {
    Sil s;
    // A comment read in the end marker belongs to the template.
    const SilMarker t = sil_parse_template(s.p, "< SIL 4.0.00 ASCII 17 >\n<\n#Scan to folder\n/SIL >\n");
    ASSERT_NE(t, 0) << s.history();
    ASSERT_EQ(sil_add_service(s.p, t, "service", "orv_svc_scan"), 1);
    ASSERT_EQ(sil_add_invocation(s.p, t, "orv_svc_scan"), 1);
    // The rows are in the order of the fixture. The result is compared byte for byte and the
    // writer follows the order of adding, so swapping rows would break the comparison.
    const struct { const char* service; const char* type; const char* name; const char* value; } attrs[] = {
        {"orv_svc_scan", "enum_colormode", "ColorMode", "FULL_COLOR"},
        {"orv_svc_scan", "enum_mediasize", "InputMediaSize", "NA_8.5x11LEF"},
        {"pc_workflow", "string", "PCDestType", "EMAIL"},
        {"pc_workflow", "string", "PCPreview", "ON"},
    };
    for (const auto& a : attrs) {
        // The first service was made above, so this branch runs once, at the third row, when
        // pc_workflow first appears. The fourth row finds it and adds to the same invocation.
        if (!sil_has_service(s.p, t, a.service)) {
            ASSERT_EQ(sil_add_service(s.p, t, "service", a.service), 1);
            ASSERT_EQ(sil_add_invocation(s.p, t, a.service), 1);
        }
        // The order matters: the attribute must exist before it can take a value or a star, and
        // its type decides how the value's text is read.
        ASSERT_EQ(sil_add_attribute(s.p, t, a.service, a.type, a.name), 1) << s.history();
        ASSERT_EQ(sil_set_value(s.p, t, a.service, a.name, a.value), 1) << s.history();
        ASSERT_EQ(sil_set_star(s.p, t, a.service, a.name), 1);
    }
    std::string expected = fixture("example.qtp");
    const std::string status = "(ORV_STATUS_COMPLETED)";
    // The status text must be present in the fixture: erase with a position of npos throws
    // std::out_of_range, which would fail the test here rather than at the comparison.
    expected.erase(expected.find(status), status.size());
    EXPECT_EQ(s.encode(t), expected);
    EXPECT_EQ(sil_clear_star(s.p, t, "pc_workflow", "PCPreview"), 1);
    // Without its star the attribute's line begins with six plain blanks, and the rest of the line
    // stays as it was.
    EXPECT_NE(s.encode(t).find("\n      string PCPreview = \"ON\";"), std::string::npos);
}

TEST(SilText, ParseThenEncodeIsAFixedPoint) {
    for (const char* name : {"example.qtp", "joblog.qtp", "headerless.qtp", "bang.qtp"}) {
        SCOPED_TRACE(name);
        Sil s;
        const std::string text = fixture(name);
        const SilMarker t = sil_parse_template(s.p, text.c_str());
        ASSERT_NE(t, 0) << s.history();
        // A fixture need not be in the writer's own layout, so the first writing may differ from
        // it. What must hold is that reading that writing and writing it again changes nothing.
        const std::string once = s.encode(t);
        const SilMarker again = sil_parse_template(s.p, once.c_str());
        ASSERT_NE(again, 0) << s.history() << once;
        EXPECT_EQ(s.encode(again), once);
        if (std::string(name) == "example.qtp") {
            // A comment between the header's ">" and the first service is the header's,
            // written before the header's marker.
            std::string moved = text;
            // The 16 characters are the 15 of the comment and its line end. Taking both out leaves
            // no blank line behind, so putting the comment in front gives the exact text expected.
            moved.erase(moved.find("#Scan to folder\n"), 16);
            EXPECT_EQ(once, "#Scan to folder\n" + moved);
        }
    }
}

TEST(SilText, ReadingDetails) {
    Sil s;
    // One parser serves this whole test, and t is assigned again for the cases further down, so
    // the checks of this fixture have to come before them.
    SilMarker t = sil_parse_template(s.p, fixture("joblog.qtp").c_str());
    ASSERT_NE(t, 0) << s.history();
    // A status message is the last token of its braces; the block's services are apart.
    const std::string text = s.encode(t);
    EXPECT_NE(text.find("(ORV_STATUS_FILE_TRANSFER_FAILURE{\"disk full\"})"), std::string::npos) << text;
    EXPECT_NE(text.find("\n< ? >\n[service orv_svc_general]"), std::string::npos);
    EXPECT_NE(text.find("#Scan") == std::string::npos, false);
    EXPECT_EQ(text.find("# A job log"), 0u);  // the header's comment comes before its marker
    EXPECT_EQ(s.value_text(t, "orv_svc_general", "JobTemplateCreator"), "alice");
    EXPECT_EQ(s.value_text(t, "orv_svc_scan", "InputMediaSize"), "JIS_b5SEF");
    // The C++ literal doubles its backslashes. The value itself has single ones, with the escapes
    // of the file already removed by the reader.
    EXPECT_EQ(s.value_text(t, "orv_svc_file", "DocumentPath"), "Scans\\alice_PC\\TempImage");

    // Each row gives a text to read and a fragment that its writing must contain. In the row of
    // blanks, {disk full} is two words and the later one replaces the earlier, so only full is
    // written; the quoted message in the fixture above is a single token and stays whole.
    const struct { const char* what; const char* text; const char* expect; } cases[] = {
        {"quoted a,b is one value", "[service s] { string v = \"a,b\"; } end", "string v = \"a,b\";"},
        {"escaped comma is one value", "[service s] { string v = a\\,b; } end", "string v = \"a,b\";"},
        {"a,b unquoted is two", "[service s] { string v = a,b; } end", "string v = \"a\", \"b\";"},
        {"End closes a service", "[service s] { } End", "[service s]\n {\n }\nend\n\n"},
        {"quote in a string", "[service s] { string PCEmailSubject = \"say \\\"hi\\\"\"; } end",
         "PCEmailSubject = \"say \\\"hi\\\"\";"},
        {"status message of blanks", "[service s] { } (ORV_STATUS_ERROR {disk full}) end", " }(ORV_STATUS_ERROR{full})\n"},
        {"no values", "[service s] { integer n; integer m = ; } end", "integer n = ;\n      integer m = ;"},
        {"comment before the first service", "< SIL 4.0.00 ASCII 3 >\n#before\n[service s] { } end < /SIL >",
         "#before\n\n< SIL 4.0.00 ASCII 3 >"},
        {"UTF-8 written back as ASCII", "< SIL 4.0.00 UTF-8 3 > < /SIL >", "< SIL 4.0.00 ASCII 3 >"},
        {"question header without block", "<? SIL 4.0.00 ASCII 5 > < /SIL >", "\n<? SIL 4.0.00 ASCII 5 >\n\n\n< /SIL >\n"},
        {"second header attribute starred", "< SIL 4.0.00 ASCII 5 > string a = x; * string b = y; < /SIL >",
         "string a = \"x\";\n* string b = \"y\";"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        t = sil_parse_template(s.p, c.text);
        ASSERT_NE(t, 0) << s.history();
        EXPECT_NE(s.encode(t).find(c.expect), std::string::npos) << s.encode(t);
    }
    // Quoting makes a token a string, whatever its letters are, so the service is never closed and
    // the reading fails.
    EXPECT_EQ(sil_parse_template(s.p, "[service s] { } \"end\""), 0);  // a string cannot close it
    EXPECT_EQ(sil_parse_template(s.p, ""), 0);
    EXPECT_EQ(sil_parse_template(s.p, "# only a comment\n"), 0);
    // A text without any content returns 0 but is not an error. A caller that wants to tell it
    // from a failed reading must look at the result class, not just the marker.
    EXPECT_EQ(sil_result_class(s.p), SIL_OK);
    // An unexpected version is only warned about; the template is still returned.
    EXPECT_NE(sil_parse_template(s.p, "< SIL 4.1 ASCII 5 > < /SIL >"), 0);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "WARNING: version number mismatch\n ...");
    // The encoding message has the prefix of a syntax error, yet the reading goes on and returns a
    // template. The class of the newest message therefore does not say by itself whether a reading
    // failed.
    EXPECT_NE(sil_parse_template(s.p, "< SIL 4.0.00 UTF-8 5 > < /SIL >"), 0);
    EXPECT_EQ(std::string(sil_message(s.p, 0)), "SYNTAX ERROR: Non ASCII encoding\n ...");
}

// One case a row of the reader's places; each text fails and records the message.
struct MessageCase { const char* text; const char* message; };
// Each text is acceptable up to one token, and the part after "at:" names the token where the
// reader stopped. For instance "integer x , " stops at the comma, because after a name only = or ;
// may follow. The texts after "end" and after "}" look alike but come from different places, and
// their wordings differ in order and blanks, so such rows must not be merged.
const MessageCase message_cases[] = {
    {"x", "while parsing for \"  <  \" at:x"},
    {"< FOO >", "while parsing for \"  ! ? SIL  \" at:FOO"},
    {"<? FOO >", "while parsing for \"  SIL  \" at:FOO"},
    {"< SIL > ", "while parsing for \"  version  \" at:>"},
    {"< SIL 4.0.00 ASCII > ", "while parsing for \"  ID  \" at:>"},
    {"< SIL 4.0.00 ASCII 17 ]", "while parsing for \"  >  \" at:]"},
    {"[service a] { } end (X) ;", "while parsing for \" [ or < \" at:;"},
    {"[ ]", "while parsing for \"  TYPE  \" at:]"},
    {"[service ]", "while parsing for \"  SERVICE NAME  \" at:]"},
    {"[service a {", "while parsing for \" ] \" at:{"},
    {"[service a] ;", "while parsing for \" { or end or a NAME \" at:;"},
    {"[service a] inv ;", "while parsing for \"  {  \" at:;"},
    {"[service a] { = ", "while parsing for \"  * or TYPE or } \" at:="},
    {"[service a] { * ; ", "while parsing for \" TYPE \" at:;"},
    {"[service a] { integer ; ", "while parsing for \" NAME \" at:;"},
    {"[service a] { integer x , ", "while parsing for \" = ; \" at:,"},
    {"[service a] { integer x = , ", "while parsing for \" ; or VALUE \" at:,"},
    {"[service a] { integer x = 1 = ", "while parsing for \" , or ;  \" at:="},
    {"[service a] { integer x = 1 , ; ", "while parsing for \"  VALUE  \" at:;"},
    {"[service a] { integer x = 1 ; = ", "while parsing for \" } or ( or TYPE or *  \" at:="},
    {"[service a] { } ; ", "while parsing for \" { or END or ( \" at:;"},
    {"[service a] { } end ; ", "while parsing for \" [ or EOF or ( or <  \" at:;"},
    {"[service a] { } end ( { ", "while parsing for \" STATUS or ) \" at:{"},
    {"[service a] { } ( { ", "while parsing for \" ) or STATUS \" at:{"},
    {"[service a] { } end ( X ; ", "while parsing for \" { or ) \" at:;"},
    {"[service a] { } ( X ; ", "while parsing for \" ) or { \" at:;"},
    {"[service a] { } end ( X { ; } ) ", "while parsing for \" } or STRING \" at:;"},
    {"[service a] { } ( X { ; } ) ", "while parsing for \" { or STRING \" at:;"},
    {"[service a] { } end ( X { m } ; ", "while parsing for \"  )  \" at:;"},
    {"[service a] { } ( X { m } ; ", "while parsing for \" ) \" at:;"},
    {"<? SIL 4.0.00 ASCII 5 > string x = 1; (ORV_STATUS_ERROR) ]", "while parsing for \"  <  \" at:]"},
    {"<? SIL 4.0.00 ASCII 5 > < ? ]", "while parsing for \"  >  \" at:]"},
    {"<? SIL 4.0.00 ASCII 5 > < ! >", "SYNTAX ERROR: Illegal Block"},
    {"<? SIL 4.0.00 ASCII 5 > < ? > ]", "while parsing for \"  [ <  \" at:]"},
    {"<? SIL 4.0.00 ASCII 5 > < ? > < x", "while parsing for \"  /  \" at:x"},
    {"<? SIL 4.0.00 ASCII 5 > < ? > < / ! >", "SYNTAX ERROR: Illegal Block"},
    {"<? SIL 4.0.00 ASCII 5 > < ? > < / ? ]", "while parsing for \"  >  \" at:]"},
    {"< SIL 4.0.00 ASCII 5 > < x", "while parsing for \"  /SIL  \" at:x"},
    {"< SIL 4.0.00 ASCII 5 > < /SIL ]", "while parsing for \"  >  \" at:]"},
    {"< SIL 4.0.00 ASCII 5 > < /SIL > x", "while parsing for \"  EOF  \" at:x"},
    {"<! SIL 4.0.00 ASCII 5 > < ! > < / ! > ]", "while parsing for \"  <  \" at:]"},
    {"<! SIL 4.0.00 ASCII 5 > < ! > < / ! >", "SYNTAX ERROR: Missing end marker"},
    {"< SIL 4.0.00 ASCII 5 > [service a] { } end", "SYNTAX ERROR: Illegal end of block at"},
    {"[service a] { } end <", "SYNTAX ERROR: Illegal end of block at<"},
    {"[service a] { integer x = 1", "SYNTAX ERROR: Illegal end of block at"},
    {"< SIL 4.0.00 ASCII 5 > string x = 1", "SYNTAX ERROR: decoding attribute at:"},
    {"[foo a] { } end", "SYNTAX ERROR: unknown or invalid type:foo"},
    {"[service a] { } end [service A] { } end", "SYNTAX ERROR: Trying to save multiple definitions for:A"},
    {"[service a] n { } n { } end", "SYNTAX ERROR: Trying to save multiple definitions for:n"},
    {"[service a] { integer x = 12a; } end", "as -- integer --:\n\n12a"},
    {"[service a] { string x = \"abc", "SYNTAX ERROR: unexpected EOF at -->\"abc"},
    {"[service a] { string x = ab\\", "SYNTAX ERROR: unexpected EOF at -->ab\\"},
    {"[service a] { string x = ab\"c\"; } end", "SYNTAX ERROR: quotes inside a string constant at -->"},
    {"[service a] { string x = \"ab\"c; } end", "SYNTAX ERROR: quotes inside a value token at -->"},
};

TEST(SilText, MessagesOfThePlaces) {
    for (const auto& c : message_cases) {
        SCOPED_TRACE(c.text);
        // A new parser for each row keeps messages of earlier rows out of the history, where they
        // could satisfy the search by accident.
        Sil s;
        EXPECT_EQ(sil_parse_template(s.p, c.text), 0);
        EXPECT_TRUE(s.recorded(c.message)) << s.history();
        // A failed reading must give back the entries it took along the way, not only the
        // template's. The loop looks at the parser's table directly, since no marker is returned
        // through which leftovers could be found.
        for (int32_t i = 0; i < s.p->count; ++i) EXPECT_EQ(s.p->table[size_t(i)].get(), nullptr) << i;  // nothing kept
    }
    Sil s;
    // A null text is an error with a message of its own, unlike an empty text, which returns 0 and
    // records nothing.
    EXPECT_EQ(sil_parse_template(s.p, nullptr), 0);
    EXPECT_TRUE(s.recorded("SYSTEM ERROR: the parsing string is uninitialized"));
}

TEST(SilText, Limits) {
    // The lengths count the "#" itself: one character plus 254 is the longest comment accepted,
    // and one more is refused.
    const std::string c255 = "#" + std::string(254, 'c'), c256 = "#" + std::string(255, 'c');
    const std::string q256(256, 'q'), q257(257, 'q');
    // The limits come in pairs, the longest text accepted and the shortest refused. They differ by
    // place: a value may have 256 characters, with quotes not counted, while a name may have only
    // 255, so the same 256 letters pass as a value and fail as a name.
    const struct { const char* what; std::string text; bool ok; const char* message; } cases[] = {
        {"comment of 255", c255 + "\n[service a] { } end", true, ""},
        {"comment of 256", c256 + "\n[service a] { } end", false, "SYNTAX ERROR: comment longer than JT_MAX_TOKEN_LENGTH -->"},
        {"quoted value of 256", "[service a] { string v = \"" + q256 + "\"; } end", true, ""},
        {"quoted value of 257", "[service a] { string v = \"" + q257 + "\"; } end", false,
         "SYNTAX ERROR: token length exceeds JT_MAX_TOKEN_LENGTH (256) + QUOTES --> "},
        {"word of 256", "[service a] { string v = " + q256 + "; } end", true, ""},
        {"word of 257", "[service a] { string v = " + q257 + "; } end", false,
         "SYNTAX ERROR: token is longer than allowable length:"},
        {"word of 600", "[service a] { string v = " + std::string(600, 'w') + "; } end", false,
         "SYNTAX ERROR: token is longer than allowable length:"},
        {"name of 255", "[service a] { string " + std::string(255, 'n') + " = 1; } end", true, ""},
        {"name of 256", "[service a] { string " + q256 + " = 1; } end", false,
         "SYNTAX ERROR: token is longer than allowable length:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sil s;
        const SilMarker t = sil_parse_template(s.p, c.text.c_str());
        EXPECT_EQ(t != 0, c.ok) << s.history();
        if (!c.ok) {
            EXPECT_TRUE(s.recorded(c.message)) << s.history();
        }
        // Every value the reader takes is written back and read again.
        if (c.ok) {
            const std::string once = s.encode(t);
            EXPECT_NE(sil_parse_template(s.p, once.c_str()), 0) << s.history();
        }
    }
    // A value the reader would refuse is not written.
    Sil s;
    const SilMarker t = sil_parse_template(s.p, "[service a] { string v = x; } end");
    // Setting a value does not check its length. The limit is applied at writing, where the whole
    // writing fails with a null result and the same message the reader would give.
    ASSERT_EQ(sil_set_value(s.p, t, "a", "v", q257.c_str()), 1);
    EXPECT_EQ(sil_encode_template(s.p, t), nullptr);
    EXPECT_TRUE(s.recorded("SYNTAX ERROR: token is longer than allowable length:"));
    // The worst case of a value that is written: 256 bytes that all need escaping.
    ASSERT_EQ(sil_set_value(s.p, t, "a", "v", std::string(256, '"').c_str()), 1);
    const std::string text = s.encode(t);
    const SilMarker back = sil_parse_template(s.p, text.c_str());
    ASSERT_NE(back, 0) << s.history();
    EXPECT_EQ(s.value_text(back, "a", "v"), std::string(256, '"'));
}

TEST(SilText, ValuesPastColumn70WrapToColumn25) {
    Sil s;
    // With its two quotes the first value takes 54 columns, and 17 + 54 = 71 is just past the
    // limit of 70. The break comes after the comma and blank, and the second value starts after 25
    // blanks.
    const std::string a(52, 'a'), b(10, 'b');
    const SilMarker t =
        sil_parse_template(s.p, ("[service s] { string v = \"" + a + "\", \"" + b + "\"; } end").c_str());
    ASSERT_NE(t, 0) << s.history();
    // "      string v = " ends at column 17; the first token ends past column 70.
    EXPECT_NE(s.encode(t).find("\"" + a + "\", \n" + std::string(25, ' ') + "\"" + b + "\";"), std::string::npos)
        << s.encode(t);
}

// Values of each type through sil_set_value: accepted with their written form, or refused
// with their message (empty: none recorded).
struct TypeCase { const char* service; const char* type; const char* text; const char* written; const char* message; };
// A null written form means the value must be refused. A null message means messages are not
// checked, and both fields can be set at once: ZZZ is accepted and warned about. Several written
// forms differ from the input on purpose: "13:05" gives "13:5", "9:30pm" loses its suffix, "-"
// reads as 0, and NA_11x9LEF becomes NA_9x11LEF for enum_mediasize. Number rows sit at the edges,
// such as 2147483647 accepted and 2147483648 refused for a 32-bit integer.
const TypeCase type_cases[] = {
    {"g", "integer", "-12", "-12", nullptr}, {"g", "integer", "+7", "7", nullptr}, {"g", "integer", "-", "0", nullptr},
    {"g", "integer", "007", "7", nullptr}, {"g", "integer", "2147483647", "2147483647", nullptr},
    {"g", "integer", "-2147483648", "-2147483648", nullptr},
    {"g", "integer", "2147483648", nullptr, "as -- integer --"}, {"g", "integer", "99999999999", nullptr, "as -- integer --"},
    {"g", "integer", "1.5", nullptr, "as -- integer --:\n\n1.5"}, {"g", "integer", "12a", nullptr, "as -- integer --"},
    {"g", "integer", "", nullptr, ""},
    {"g", "real", "12", "12.000000", nullptr}, {"g", "real", "12.5", "12.500000", nullptr},
    {"g", "real", ".5", "0.500000", nullptr}, {"g", "real", "12.", "12.000000", nullptr},
    {"g", "real", "-1.5", nullptr, "as -- real --"}, {"g", "real", "", nullptr, ""},
    {"g", "boolean", "True", "TRUE", nullptr}, {"g", "boolean", "false", "FALSE", nullptr},
    {"g", "boolean", "yes", nullptr, "as -- boolean --"}, {"g", "boolean", "", nullptr, ""},
    {"g", "string", "", "", nullptr}, {"g", "string", "a b", "a b", nullptr},
    {"g", "ref_collection", "c", "c", nullptr}, {"g", "ref_collection", "", nullptr, ""},
    {"g", "ref_invocation", "a:b:c", "a:b:c", nullptr}, {"g", "ref_invocation", "abc", "abc", nullptr},
    {"g", "timestamp", "2007/08/02/13/05/09", "2007/08/02/13/05/09", nullptr},
    {"g", "timestamp", "2007/8/2/13/5/9", nullptr, "as -- timestamp --"},
    {"g", "timestamp", "2007-08-02/13/05/09", nullptr, ""},
    {"g", "struct_timeofday", "13:05", "13:5", nullptr}, {"g", "struct_timeofday", "9:30pm", "9:30", nullptr},
    {"g", "struct_timeofday", "24:00", nullptr, "as -- struct_timeofday --"},
    {"g", "struct_timeofday", "1305", nullptr, "as -- struct_timeofday --"},
    {"g", "struct_rectangle", "0/0/216/279/MM", "0/0/216/279/MM", nullptr},
    {"g", "struct_rectangle", "0/0/1400/2000/in", "0/0/1400/2000/IN", nullptr},
    {"g", "struct_rectangle", "0/0/24/279/MM", nullptr, "SYNTAX ERROR: Value outside range"},
    {"g", "struct_rectangle", "0/0/216/279/ORV_STATUS_ERROR", nullptr, ""},
    {"g", "struct_rectangle", "0/0/216/279/FOO", nullptr, "SYNTAX ERROR: trying to evaluate as an 'enumerated' type:FOO"},
    {"g", "struct_rectangle", "0/0/216", nullptr, "as -- struct_rectangle --"},
    {"orv_svc_scan", "struct_borders", "10/10/10/10/MM", "10/10/10/10/MM", nullptr},
    {"orv_svc_scan", "struct_borders", "51/0/0/0/MM", nullptr, "SYNTAX ERROR: Value outside range"},
    {"orv_svc_scan", "struct_borders", "1/1/1/1/FOO", nullptr, "WARNING: trying to evaluate as an 'enumerated' type:FOO"},
    {"orv_svc_scan", "struct_gutter", "25/0/MM", "25/0/MM", nullptr},
    {"orv_svc_scan", "struct_gutter", "26/0/MM", nullptr, "SYNTAX ERROR: Value outside range"},
    {"orv_svc_scan", "struct_magnification", "MANISO/100", "MANISO/100", nullptr},
    {"orv_svc_scan", "struct_magnification", "MANANA/50/200", "MANANA/50/200", nullptr},
    {"orv_svc_scan", "struct_magnification", "AUTOISO", "AUTOISO", nullptr},
    {"orv_svc_scan", "struct_magnification", "MANISO/24", nullptr, "SYNTAX ERROR: Value outside the range of 25-400"},
    {"orv_svc_scan", "struct_magnification", "MANANA/50", nullptr, "as -- struct_magnification --"},
    {"orv_svc_scan", "struct_magnification", "PHOTO", nullptr, "as -- struct_magnification --"},
    {"orv_svc_scan", "enum_mediasize", "NA_11x9LEF", "NA_9x11LEF", nullptr},
    {"orv_svc_scan", "enum_mediasize", "NA_10x8LEF", "NA_8x10LEF", nullptr},
    {"orv_document", "enum_outputsize", "NA_8x10LEF", "NA_10x8LEF", nullptr},
    {"orv_document", "enum_outputsize", "NA_229x234LEF", "NA_229x234LEF", nullptr},
    {"orv_svc_scan", "enum_mediasize", "jis_b5sef", "JIS_b5SEF", nullptr},
    {"orv_svc_scan", "enum_mediasize", "ZZZ", "ZZZ", "WARNING: trying to evaluate as an 'enumerated' type:ZZZ"},
};

TEST(SilTypes, TextForms) {
    for (const auto& c : type_cases) {
        SCOPED_TRACE(std::string(c.type) + " \"" + c.text + "\"");
        Sil s;
        const SilMarker t = s.skeleton();
        ASSERT_EQ(sil_add_service(s.p, t, "service", c.service), 1);
        ASSERT_EQ(sil_add_invocation(s.p, t, c.service), 1);
        ASSERT_EQ(sil_add_attribute(s.p, t, c.service, c.type, "a"), 1);
        // Adding the invocation may have warned about a service without a table. This checks that
        // the attribute's type itself is known, since an unlisted type would leave a warning here.
        EXPECT_EQ(sil_result_class(s.p), SIL_OK) << s.history();
        const int ok = sil_set_value(s.p, t, c.service, "a", c.text);
        EXPECT_EQ(ok, c.written != nullptr ? 1 : 0) << s.history();
        if (c.written != nullptr) {
            EXPECT_EQ(s.value_text(t, c.service, "a"), c.written);
        }
        // An empty message stands for a silent refusal: the call returns 0 while the result class
        // stays SIL_OK, so callers cannot rely on the class alone to notice it.
        if (c.message != nullptr && *c.message == 0) {
            EXPECT_EQ(sil_result_class(s.p), SIL_OK) << s.history();
        } else if (c.message != nullptr) {
            EXPECT_TRUE(s.recorded(c.message)) << s.history();
        }
    }
    // An unlisted name is kept and written back, with a call error at writing.
    Sil s;
    // The same unlisted name now comes in through the reader, which warns but keeps the template,
    // as sil_set_value does for a single value.
    const SilMarker t = sil_parse_template(s.p, "[service orv_svc_scan] { enum_mediasize m = ZZZ; } end");
    ASSERT_NE(t, 0);
    EXPECT_TRUE(s.recorded("WARNING: trying to evaluate as an 'enumerated' type:ZZZ"));
    EXPECT_NE(s.encode(t).find("enum_mediasize m = ZZZ;"), std::string::npos);
    EXPECT_TRUE(s.recorded("CALL ERROR: Unknown enumerated valueZZZ"));
}

// Gives the number behind an enumerated name by setting the name as text and reading it back as a
// typed value. -999 means the name was refused and -998 that no typed value came back; both differ
// from -1, the code of a name that was kept though unlisted. The results of the setup calls are
// not checked, as a failure there surfaces as -999.
int32_t code_of(const char* service, const char* type, const char* name) {
    Sil s;
    const SilMarker t = s.skeleton();
    sil_add_service(s.p, t, "service", service);
    sil_add_invocation(s.p, t, service);
    sil_add_attribute(s.p, t, service, type, "a");
    if (!sil_set_value(s.p, t, service, "a", name)) return -999;
    auto* v = static_cast<int32_t*>(sil_get_value(s.p, t, service, "a"));
    const int32_t code = v != nullptr ? *v : -998;
    sil_free_value(s.p, type, v, service);
    return code;
}

TEST(SilTypes, EnumeratedCodes) {
    // A code has meaning only within its service and type: URGENT, 144_BPS and PRINT are all 3.
    // Lower case "mm" finds its entry, as the lookup ignores case. These numbers are what callers
    // receive from sil_get_value, so reordering a table would change results for them.
    const struct { const char* service; const char* type; const char* name; int32_t code; } cases[] = {
        {"g", "orv_enum_status", "ORV_STATUS_COMPLETED", 5}, {"g", "enum_units", "mm", 20},
        {"g", "enum_systemidalgorithm", "PROPRIETARY", 24}, {"g", "orv_enum_status", "ORV_STATUS_WARNING", 19},
        {"orv_svc_file", "enum_filingprotocol", "SMB", 9}, {"orv_svc_file", "enum_filingpolicy", "NEW_AUTO_GENERATE", 28},
        {"orv_svc_file", "enum_namespace", "OS/2", 20}, {"orv_svc_email", "enum_jobpriority", "URGENT", 3},
        {"orv_svc_fax", "enum_transmissionmode", "144_BPS", 3}, {"orv_svc_general", "enum_confmethod", "PRINT", 3},
        {"orv_svc_general", "enum_encoding", "UTF-8", 29}, {"orv_svc_general", "enum_type", "ZxsmgOxbavpUpirkemj_7", 31},
        {"orv_dscrpt_metadata", "enum_maskingrequired", "MASK_ONLY", 2},
        {"orv_svc_validation", "enum_validationtimeoutpolicy", "SUBMIT_WITHOUT_VALIDATION", 2},
        {"orv_svc_print", "enum_printfinish", "STAPLE_TOP_RIGHT", 8},
        {"orv_svc_scan", "enum_magnification", "MANANA", 103}, {"orv_svc_scan", "enum_magnification", "NONE", 99},
        // any name of a service's table serves each of its enumerated types
        {"orv_svc_file", "enum_type", "SMB", 9}, {"orv_svc_scan", "enum_mediasize", "ZZZ", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(c.service, c.type, c.name), c.code) << c.name;
    // Both spellings of the size share one code, which is why the first is written back as the
    // second: the value holds the number, not the text it came from.
    EXPECT_EQ(code_of("orv_svc_scan", "enum_mediasize", "NA_11x9LEF"), code_of("orv_svc_scan", "enum_mediasize", "NA_9x11LEF"));
    // Only the presence of the name in the table is checked here, as -1 would mean it is unlisted.
    // The number itself is left open.
    EXPECT_NE(code_of("orv_svc_ocr", "enum_conversionlanguage", "ZULU"), -1);
    EXPECT_NE(code_of("orv_svc_ocr", "enum_conversionlanguage", "WORD"), -1);  // one table for both groups
}

// Each writing keeps its own column: parsers in several threads write what one writes
// alone.
TEST(SilText, WritingsInThreadsKeepTheirOwnColumn) {
    const std::string text = fixture("joblog.qtp");
    std::string alone;
    {
        Sil s;
        // The reference is made before any thread starts and is only read afterwards, so the
        // threads can share it without a lock.
        alone = s.encode(sil_parse_template(s.p, text.c_str()));
    }
    std::vector<std::thread> threads;
    // One counter for each thread, and a thread touches only its own element, so no lock is
    // needed. The element type matters: in a std::vector<bool> neighbouring elements may share a
    // byte, and writing them from different threads would be a data race.
    std::vector<int> same(4, 0);
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            // The parser belongs to one thread. What is tested is that separate parsers do not
            // disturb each other, not that one parser can be shared.
            Sil s;
            for (int i = 0; i < 40; ++i) {
                const SilMarker t = sil_parse_template(s.p, text.c_str());
                // The comparison binds tighter than +=, so each identical writing adds 1 and a
                // thread without any difference ends at 40.
                same[size_t(k)] += s.encode(t) == alone;
                // Releasing in each round lets the next reading take the same entry again instead
                // of filling the parser's table with 40 templates.
                sil_release_template(s.p, t);
            }
        });
    // The threads hold references to locals of this function, so they must be finished before the
    // counters are read and before the function returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(same, std::vector<int>(4, 40));
}

// A Shift JIS value whose trail bytes are 0x5C: read and written unescaped. Python's cp932
// codec makes the bytes and judges what comes back.
TEST(SilText, ShiftJisTrailBytesSurvive) {
    testsupport::TempDir dir;
    // The script stands in double quotes for the shell and uses single quotes inside. Writing the
    // last character as chr(92) avoids a backslash that C++, the shell and Python would each treat
    // in their own way.
    const std::string make = testsupport::python() + " -c \"import sys; sys.stdout.buffer.write(('表ソ能' + chr(92)).encode('cp932'))\"";
    std::string bytes;
    ASSERT_EQ(testsupport::run(make, &bytes), 0);
    // Three characters of two bytes each and one plain backslash make seven bytes. This and the
    // next check confirm the input before the library is blamed for a difference.
    ASSERT_EQ(bytes.size(), 7u);
    ASSERT_EQ(bytes[1], '\\');  // 表 is 0x95 0x5C
    // Selects code page 932 for the process. It has to be set while reading and while writing,
    // since both must know which 0x5C is the second half of a character and which is a real
    // backslash. It is removed after the writing so that later tests are not affected.
    setenv("BRISKPLAT_ACP", "932", 1);
    Sil s;
    // Eight bytes go in and seven must come out: the three trail bytes stay as they are, and only
    // the doubled backslash at the end shrinks to one. A reader working byte by byte would take
    // the trail bytes for escapes.
    const std::string value = bytes.substr(0, 6) + "\\\\";  // the last is an escaped backslash
    const SilMarker t = sil_parse_template(s.p, ("[service pc_workflow] { string v = \"" + value + "\"; } end").c_str());
    ASSERT_NE(t, 0) << s.history();
    EXPECT_EQ(s.value_text(t, "pc_workflow", "v"), bytes);
    const std::string text = s.encode(t);
    unsetenv("BRISKPLAT_ACP");
    const size_t q = text.find('"');
    ASSERT_NE(q, std::string::npos);
    // Cuts out what stands between the opening quote and the quote followed by a semicolon, still
    // in its escaped form. It must equal the input's form, so no trail byte may have been doubled
    // by the writer.
    const std::string written = text.substr(q + 1, text.find("\";", q) - q - 1);
    EXPECT_EQ(written, value);
    // Leaves out the last two bytes, the escaped backslash, so that the file holds just the six
    // bytes of the three characters for Python to decode.
    testsupport::write_file(dir / "v.bin", std::vector<unsigned char>(written.begin(), written.end() - 2));
    std::string judged;
    ASSERT_EQ(testsupport::run(testsupport::python() + " -c \"import sys; print(open(sys.argv[1],'rb').read().decode('cp932') == '表ソ能')\" " +
                                   (dir / "v.bin").string(),
                               &judged),
              0);
    // The line end comes from Python's print, and run returns the output with it still attached.
    EXPECT_EQ(judged, "True\n");
}

}  // namespace
