/*
 * Checks a text format of items, sections, keys and values, from single tokens up to whole trees.
 * The token tests flatten what read_token delivers into one string per text; the set tests let
 * read_set build a QEngUserCMData tree, look up or edit nodes in it, and compare what write_set
 * prints with the expected form. Edits return the root to use from then on, so each result is
 * stored back into the owner that frees it. The stream functions are run against memory streams
 * that can refuse output. Tests that make allocations fail arm a counter before the call and set
 * it to 0 again before judging the result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "core/text/textdata.h"
#include "memstream.h"
#include "testsupport.h"

using namespace imgforge;
using namespace imgforge::textdata;

namespace {

// Serves a string byte by byte and keeps returning -1 once it is used up.
class Bytes final : public ByteSource {
public:
    explicit Bytes(std::string s) : s_(std::move(s)) {}
    // The cast keeps byte 0xFF at 255; as a negative char it would look like the end of the input.
    int get() override { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }

private:
    std::string s_;
    std::size_t pos_ = 0;
};

// Every token of a text as "kind:text" joined by "|".
std::string tokens(const std::string& text, bool old_form = false) {
    Bytes in(text);
    std::string out, t;
    // Bounds the loop in case the reader never reports an end or an error.
    for (int guard = 0; guard < 100; ++guard) {
        const int k = read_token(in, t, old_form);
        if (k == QENG_UCM_END) break;
        if (!out.empty()) out += '|';
        // Token kinds are character codes, so they print as they are: l is a key, n a section, x
        // an item, p a bare value, s a quoted string, d data, a an assignment and E an error.
        out += static_cast<char>(k);
        out += ':';
        if (k == QENG_UCM_ERROR) break;  // the text of an error is undefined
        out += t;
    }
    return out;
}

// Frees the tree when the scope ends, also when a failed ASSERT leaves the test early. A null root
// is fine, as freeing null is allowed.
struct SetOwner {
    QEngUserCMData* root = nullptr;
    ~SetOwner() { QEngFreeUserCMData(root); }
};

using testsupport::MemStream;

}  // namespace

TEST(TextTokens, CaseTable) {
    struct Case { const char* what; std::string text; std::string expect; };
    // A quoted string starts with a head in which backslashes stay, except before a quote. The
    // head ends at a colon or after 31 bytes, and from then on a backslash yields the byte behind
    // it. So "C:\temp\x" keeps C: and then loses both backslashes, giving C:tempx, while "a\b\c"
    // has no colon and stays whole.
    const Case cases[] = {
        {"key and value with trailing blanks", "key: word  \n", "l:key|p:word  "},
        {"equals ends a section", "[a=b]", "n:a|p:b]"},
        {"item", "<Page 1>", "x:Page 1"},
        {"Windows path: head stops at the colon", "\"C:\\temp\\x\"", "s:C:tempx"},
        {"short string keeps its backslashes", "\"a\\b\\c\"", "s:a\\b\\c"},
        {"escaped backslash and quote after the head", "\"k:\\\\d\\\"q\"", "s:k:\\d\"q"},
        {"quote escaped in the head", "\"say \\\"hi\\\"\"", "s:say \"hi\""},
        {"backslash closing a short string", "\"dir\\\"\n", "s:dir\\"},
        {"head of 31 then escapes", "\"" + std::string(31, 'h') + "\\x\"", "s:" + std::string(31, 'h') + "x"},
        {"unterminated string ends with the input", "\"abc", "s:abc"},
        {"data, one byte", "\"<<<<Base64Data:QQ==>>>>\"", "d:A"},
        {"data, two bytes", "\"<<<<Base64Data:QUI=>>>>\"", "d:AB"},
        {"data, three bytes", "\"<<<<Base64Data:QUJD>>>>\"", "d:ABC"},
        {"data, four bytes", "\"<<<<base64data:QUJDRA==>>>>\"", "d:ABCD"},
        {"data ending inside a group", "\"<<<<Base64Data:QUJ", "E:"},
        {"brace block", "{a {b} c}\nnext", "p:{a {b} c}|p:next"},
        {"brace block at the end of input", "{a {b} c}", "E:"},
        {"unbalanced brace", "{a {b}", "E:"},
        {"comment line", "# note: x\nk: v\n", "l:k|p:v"},
        {"colon inside a comment ends a key", "a#x:y\n", "l:a|p:y"},
        {"comment ends a value", "v # note\n", "p:v "},
        {"backslash makes a colon ordinary", "a\\:b\n", "p:a:b"},
        {"quoted stretch in a word", "x \"a:b\nc\" y\n", "p:x \"a:b\nc\" y"},
        {"carriage returns dropped", "k\r: v\r\n", "l:k|p:v"},
        {"assignment", "w=1\n", "a:w|p:1"},
        {"empty input", "  \n# only a comment", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.expect) << c.what;
}

TEST(TextTokens, OldForm) {
    struct Case { const char* what; std::string text; std::string expect; };
    // The old form knows single quotes, but gives no meaning to an equals sign, a brace or the
    // data marker. The same [a=b] that splits in the table above is one section name here.
    const Case cases[] = {
        {"single quotes", "'a\\'b' \"c:\\\"d\"", "s:a'b|s:c:\"d"},
        {"equals is ordinary", "[a=b] w=1\n", "n:a=b|p:w=1"},
        {"no brace blocks", "{a}\n", "p:{a}"},
        {"no data blocks", "\"<<<<Base64Data:QQ==>>>>\"", "s:<<<<Base64Data:QQ==>>>>"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens(c.text, true), c.expect) << c.what;
}

TEST(TextTokens, HugeTokenIsAnErrorNotAnAllocation) {
    // This source never reports an end, so only the reader's own size limit can stop the token.
    class Endless final : public ByteSource {
    public:
        int get() override { return 'a'; }
    } in;
    std::string t;
    EXPECT_EQ(read_token(in, t, false), QENG_UCM_ERROR);
    EXPECT_LE(t.size(), max_token_bytes);
}

TEST(TextTokens, StreamFront) {
    // AAE= decodes to the bytes 0 and 1, which puts a zero byte into the output.
    MemStream in("[Sec]\nk: \"<<<<Base64Data:AAE=>>>>\"\n");
    MemStream out;
    EXPECT_EQ(QEngReadUserCM(&in.io, &out.io), QENG_UCM_SECTION);
    EXPECT_EQ(QEngReadUserCM(&in.io, &out.io), QENG_UCM_KEY);
    EXPECT_EQ(QEngReadUserCM(&in.io, &out.io), QENG_UCM_DATA);
    EXPECT_EQ(QEngReadUserCM(&in.io, &out.io), QENG_UCM_END);
    // The token texts are written one after another with nothing between them; their kinds come
    // only from the return values. The explicit length is needed because of the zero byte.
    EXPECT_EQ(out.data, std::string("Seck\0\1", 6));
    MemStream refusing;
    // A sink that takes no bytes turns a readable token into an error.
    refusing.accept = 0;
    MemStream again("word\n");
    EXPECT_EQ(QEngReadUserCM(&again.io, &refusing.io), QENG_UCM_ERROR);
    EXPECT_EQ(QEngReadUserCM(nullptr, &out.io), QENG_UCM_ERROR);
}

namespace {
// Sections, comments, carriage returns, trailing blanks, strings with backslashes and
// quotes, data of 1 to 4 bytes and brace blocks, in a loose hand-written form.
const char fixture[] =
    "# header of a test image\r\n"
    "[ID]\r\n"
    "format: internal   \n"
    "\n"
    "[Paths]\n"
    "input: \"C:\\\\temp\\\\x\"\n"
    "note: \"say \\\"hi\\\" to C:\\\\\"\n"
    "share: \"\\\\server\\share\\\"\n"
    "[Data]\n"
    "one: \"<<<<Base64Data:/w==>>>>\"\n"
    "two: \"<<<<Base64Data:AP8=>>>>\"\n"
    "three: \"<<<<Base64Data:AAEC>>>>\"\n"
    "four: \"<<<<Base64Data:AAECAw==>>>>\"\n"
    "[Shape]\n"
    "window: {0 0 {640 480}}\n"
    "list: a\n"
    "  b  \n"
    "[ID]\n"
    "version: 2\n";

// What the fixture must look like once written: comments and carriage returns are gone, the second
// [ID] is merged into the first, and an empty line separates sections. Blanks before a value are
// dropped, but those behind it belong to it, as in "b  ".
const char canonical[] =
    "[ID]\n"
    "format: internal   \n"
    "version: 2\n"
    "\n"
    "[Paths]\n"
    "input: \"C:\\\\temp\\\\x\"\n"
    "note: \"say \\\"hi\\\" to C:\\\\\"\n"
    "share: \"\\\\server\\share\\\"\n"
    "\n"
    "[Data]\n"
    "one: \"<<<<Base64Data:/w==>>>>\"\n"
    "two: \"<<<<Base64Data:AP8=>>>>\"\n"
    "three: \"<<<<Base64Data:AAEC>>>>\"\n"
    "four: \"<<<<Base64Data:AAECAw==>>>>\"\n"
    "\n"
    "[Shape]\n"
    "window: {0 0 {640 480}}\n"
    "list: a\n"
    "b  \n";
}  // namespace

TEST(TextDataSet, FixtureWritesBackCanonically) {
    SetOwner s;
    // The last argument asks for the header check, which the fixture passes because it begins with
    // [ID].
    ASSERT_EQ(read_set(fixture, &s.root, true), 1);
    bool ok = false;
    const std::string text = write_set(s.root, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, canonical);

    // Names are found whatever their case. In the file this value has doubled backslashes, because
    // the colon after C ends the head and escapes apply from there.
    EXPECT_STREQ(QEngGetParam(s.root, nullptr, "paths", "INPUT"), "C:\\temp\\x");
    EXPECT_STREQ(QEngGetParam(s.root, nullptr, "Paths", "note"), "say \"hi\" to C:\\");
    // This value has no colon and is shorter than 31 bytes, so its backslashes stand undoubled in
    // the file, even the one right before the closing quote.
    EXPECT_STREQ(QEngGetParam(s.root, nullptr, "Paths", "share"), "\\\\server\\share\\");
    EXPECT_STREQ(QEngGetParam(s.root, nullptr, "ID", "version"), "2");
    const unsigned char* data = nullptr;
    int len = 0;
    // The explicit lengths keep the zero bytes. One to four bytes cover both kinds of Base64
    // padding, none at all, and a second group.
    const std::vector<std::pair<const char*, std::string>> blocks = {
        {"one", "\xff"}, {"two", std::string("\0\xff", 2)}, {"three", std::string("\0\1\2", 3)},
        {"four", std::string("\0\1\2\3", 4)}};
    for (const auto& [key, bytes] : blocks) {
        ASSERT_EQ(QEngGetData(s.root, nullptr, "Data", key, &data, &len), 1) << key;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)), bytes) << key;
    }
    // Asking for data where a string is stored gives 0 and also clears the pointer left from the
    // previous call.
    EXPECT_EQ(QEngGetData(s.root, nullptr, "Paths", "input", &data, &len), 0);
    EXPECT_EQ(data, nullptr);
    char** list = nullptr;
    // The return value counts the entries; the array has one more, a null that ends it. Freeing
    // the list also clears the caller's pointer.
    EXPECT_EQ(QEngGetUserCMList(s.root, nullptr, "Shape", "list", &list), 2);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "a");
    EXPECT_STREQ(list[1], "b  ");
    EXPECT_EQ(list[2], nullptr);
    QEngFreeUserCMList(&list);
    EXPECT_EQ(list, nullptr);

    // The canonical form is a fixed point.
    SetOwner again;
    ASSERT_EQ(read_set(text, &again.root, true), 1);
    EXPECT_EQ(write_set(again.root, &ok), canonical);
}

TEST(TextDataSet, StringsComeBackWhateverTheyHold) {
    // Backslashes and quotes are written differently in the head of a string and behind it. The
    // rows with 30 and 31 letters therefore place them right at the limit of 31 bytes.
    const std::string texts[] = {
        "C:\\temp\\x", "\\\\server\\share\\", "ends in \\", "a\"b", "\"quoted\" word",
        "x:\"y\"", "k:\\", std::string(31, 'a') + "\\\"" + "tail", std::string(30, 'a') + "\\",
        std::string(30, 'a') + "\\\"z", "", "#not a comment", "line\nbreak", "tab\there",
        std::string(200, '\\')};
    for (const auto& t : texts) {
        SetOwner s;
        // Passing a null set creates a new one, and the section and key come into being with the
        // value.
        s.root = QEngSetString(nullptr, nullptr, "S", "k", t.c_str());
        bool ok = false;
        const std::string text = write_set(s.root, &ok);
        EXPECT_TRUE(ok) << t;
        SetOwner back;
        ASSERT_EQ(read_set(text, &back.root, false), 1) << text;
        const char* got = QEngGetParam(back.root, nullptr, "S", "k");
        ASSERT_NE(got, nullptr) << text;
        EXPECT_EQ(got, t) << "written as " << text;
    }
    // Bare values and keys keep the bytes that would end them.
    SetOwner b;
    // Unlike QEngSetString, this call parses its value as text of the format: \: is stored as a
    // plain colon and \" as a plain quote. Writing has to put the backslashes back, or the second
    // read would split the value.
    b.root = QEngSetParam(nullptr, nullptr, "S", "k", "a\\:b\\=c\\#d \\\"e", -1);
    // The key is unescaped as well, so it is later found as k:2. The backslash before the blank
    // keeps a leading space that would otherwise be dropped.
    b.root = QEngSetParam(b.root, nullptr, "S", "k\\:2", "\\ lead", -1);
    EXPECT_STREQ(QEngGetParam(b.root, nullptr, "S", "k"), "a:b=c#d \"e");
    bool ok = false;
    SetOwner back;
    ASSERT_EQ(read_set(write_set(b.root, &ok), &back.root, false), 1);
    EXPECT_TRUE(ok);
    EXPECT_STREQ(QEngGetParam(back.root, nullptr, "S", "k"), "a:b=c#d \"e");
    EXPECT_STREQ(QEngGetParam(back.root, nullptr, "S", "k:2"), " lead");
}

TEST(TextDataSet, UnwritableStringsAreReported) {
    // The last text begins like a data block, and the reader accepts that marker in either case,
    // so it would not come back as a string.
    const char* texts[] = {"\"", "a\" b", "end\"", "cr\r", "<<<<base64DATA:QQ=="};
    for (const char* t : texts) {
        SetOwner s;
        s.root = QEngSetString(nullptr, nullptr, "S", "k", t);
        MemStream out;
        // The -1 comes after part of the set has been written, so output being present says
        // nothing about success.
        EXPECT_EQ(QEngWriteUserCMData(s.root, &out.io), -1) << t;
        EXPECT_FALSE(out.data.empty());
    }
}

TEST(TextDataSet, ReaderRules) {
    // A result of 1 means the text was accepted, 0 that no set is left, and -1 that reading
    // stopped early but the tree built so far stays with the caller.
    struct Case { const char* what; const char* text; bool header; int expect; const char* written; };
    // With the header check on, the text must open with an ID section or an item. An end section
    // or item stops reading with success: it stays in the tree and whatever follows is ignored.
    // Merged sections keep the spelling seen first, so [A] adds its key to [a].
    const Case cases[] = {
        {"section, key, two values", "[S]\nk: one\ntwo\n", false, 1, "[S]\nk: one\ntwo\n"},
        {"header must start with ID", "[Raster]\nk: v\n", true, 0, ""},
        {"header of items", "<id>\n[S]\n", true, 1, "<id>\n[S]\n"},
        {"empty header", "", true, 0, ""},
        {"header starting with a key", "ID: 1\n", true, 0, ""},
        {"small end stays and stops", "[a]\n[end]\n[b]\n", false, 1, "[a]\n\n[end]"},
        {"End item", "<A>\n[s]\nk: v\n<End>\n<B>\n", false, 1, "<A>\n[s]\nk: v\n\n<End>"},
        {"sections merge", "[a]\nk: 1\n[b]\n[A]\nk: 2\n", false, 1, "[a]\nk: 1\nk: 2\n\n[b]\n"},
        {"keys at the top level", "k: 1\nj: 2\n", false, 1, "k: 1\nj: 2\n"},
        {"values at the top level", "v\n\"s\"\n", false, 1, "v\n\"s\"\n"},
        {"section after keys has no place", "k: 1\n[S]\n", false, -1, "k: 1\n"},
        {"value after a new section has no key", "[S]\nk: 1\n[T]\nv\n", false, -1, "[S]\nk: 1\n\n[T]\n"},
        {"token error frees the set", "[S]\nk: {open\n", false, 0, ""},
        {"assignments make no node", "[S]\nw=1\n", false, -1, "[S]\n"},
    };
    for (const auto& c : cases) {
        SetOwner s;
        EXPECT_EQ(read_set(c.text, &s.root, c.header), c.expect) << c.what;
        bool ok = false;
        // Writing works for every outcome, including a set that was freed, which prints as empty
        // text.
        EXPECT_EQ(write_set(s.root, &ok), c.written) << c.what;
    }
}

TEST(TextDataSet, LookUpsAndEdits) {
    SetOwner s;
    ASSERT_EQ(read_set("<A>\n[S]\nk: 1\nk: 2\n[T]\n<B>\n[S]\nk: 3\n", &s.root, false), 1);
    // Returns the text of the first child if there is one, otherwise the node's own. A key thus
    // shows its first value, while an empty section or a key without a value shows its name.
    auto param = [&](const char* item, int ii, const char* sec, int si, const char* key, int ki) -> std::string {
        QEngUserCMData* n = QEngIndexedGetUserCMData(s.root, item, ii, sec, si, key, ki);
        if (n == nullptr) return "null";
        return n->child != nullptr ? n->child->text : n->text;
    };
    // Indexes count from zero among nodes of the same name, so 1 picks the second k, and 2 below
    // finds nothing.
    EXPECT_EQ(param("a", 0, "s", 0, "K", 1), "2");
    EXPECT_EQ(param("B", 0, "S", 0, "k", 0), "3");
    EXPECT_EQ(param("A", 0, "T", 0, nullptr, 0), "T");
    EXPECT_EQ(param("A", 0, "S", 0, "k", 2), "null");
    EXPECT_EQ(param("A", -1, "S", 0, "k", 0), "null");
    EXPECT_EQ(param("S", 0, nullptr, 0, nullptr, 0), "null");  // a section asked for as item
    EXPECT_EQ(param(nullptr, 0, nullptr, 0, nullptr, 0), "null");

    QEngUserCMData* last = nullptr;
    // Creates the levels that do not exist yet and hands back the deepest node.
    s.root = QEngMergeUserCMData(s.root, "B", "New", "key", &last);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->text, "key");
    s.root = QEngMergeUserCMData(s.root, nullptr, "Top", nullptr, &last);
    EXPECT_EQ(last, nullptr);  // the top level holds items
    s.root = QEngSetString(s.root, "B", "New", "key", "v1");
    // Setting a key that exists adds another key of that name and replaces nothing. With the bare
    // one from the merge there are now three: index 0 has no value, 1 holds v1 and 2 holds v2.
    s.root = QEngSetString(s.root, "B", "New", "key", "v2");
    EXPECT_EQ(param("B", 0, "New", 0, "key", 0), "key");  // made by the merge, no value
    EXPECT_EQ(param("B", 0, "New", 0, "key", 2), "v2");
    s.root = QEngSetString(s.root, "B", "S", nullptr, "lost?");
    EXPECT_EQ(param("B", 0, "S", 0, "k", 0), "3");  // a section's keys are never replaced
    // Data is passed with its length because it may contain zero bytes.
    s.root = QEngSetData(s.root, "A", "T", "bin", "\0\1", 2);
    const unsigned char* d = nullptr;
    int len = 0;
    EXPECT_EQ(QEngGetData(s.root, "A", "T", "bin", &d, &len), 1);
    EXPECT_EQ(len, 2);
    // Inner quotes and braces do not split a bare value, so the list has a single entry.
    s.root = QEngSetParam(s.root, "A", "T", "many", "x \"y\" {z}\n", -1);
    char** list = nullptr;
    EXPECT_EQ(QEngGetUserCMList(s.root, "A", "T", "many", &list), 1);
    QEngFreeUserCMList(&list);
    s.root = QEngSetParam(s.root, "A", "T", "broken", "{unclosed", -1);
    EXPECT_NE(QEngGetUserCMData(s.root, "A", "T", "bin"), nullptr);  // a bad value loses nothing

    // Removes just the first match, which moves the key holding 2 up to index 0.
    s.root = QEngDeleteParam(s.root, "A", "S", "K");
    EXPECT_EQ(param("A", 0, "S", 0, "k", 0), "2");
    // Deleting the first item makes the next one the root, so the old root pointer must be
    // replaced by the return value.
    s.root = QEngDeleteUserCMData(s.root, "A", nullptr, nullptr);
    EXPECT_STREQ(s.root->text, "B");
    // With item and section both null, the name is matched against the top level itself. Removing
    // the last node leaves a null root.
    s.root = QEngDeleteParam(s.root, nullptr, nullptr, "b");
    EXPECT_EQ(s.root, nullptr);

    EXPECT_EQ(QEngFreeUserCMData(nullptr), 0);
    EXPECT_EQ(QEngUserCMDupData(nullptr), nullptr);
}

TEST(TextDataSet, OutOfMemoryLeavesNothingHalfMade) {
    SetOwner s;
    ASSERT_EQ(read_set(fixture, &s.root, true), 1);
    bool ok = false;
    const std::string want = write_set(s.root, &ok);
    int failures = 0;
    // Fails the first allocation, then the second, and so on, until n exceeds the number a full
    // copy needs and the copy succeeds. Each earlier round must give null and not a partial tree.
    for (long n = 1;; ++n) {
        memory_testing::fail_allocation(n);
        QEngUserCMData* copy = QEngUserCMDupData(s.root);
        // Disarms the counter before anything else runs; in the round that succeeds it has not
        // fired yet and would hit a later allocation.
        memory_testing::fail_allocation(0);
        if (copy != nullptr) {
            EXPECT_EQ(write_set(copy, &ok), want);
            QEngFreeUserCMData(copy);
            break;
        }
        ++failures;
    }
    // Shows that the loop really met many separate points of failure and did not succeed at once.
    EXPECT_GT(failures, 20);
    for (long n = 1; n < 200; ++n) {
        memory_testing::fail_allocation(n);
        SetOwner r;
        const int res = read_set(fixture, &r.root, true);
        memory_testing::fail_allocation(0);
        // Running out of memory must give -1 and never 0, which would blame the text. The owner
        // frees whatever tree was built by then.
        EXPECT_TRUE(res == -1 || res == 1) << n;
        if (res == 1) break;
    }
}

TEST(TextDataSet, TruncationAndFlipsNeverCrash) {
    const std::string text = fixture;
    // Cuts at every position, from the empty text up to and including the full one. Writing the
    // result afterwards makes sure that a partly built tree can still be walked.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        SetOwner s;
        const int r = read_set(text.substr(0, cut), &s.root, true);
        EXPECT_TRUE(r == 0 || r == 1 || r == -1);
        bool ok = false;
        write_set(s.root, &ok);
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        std::string t = text;
        // Replaces one byte by the low eight bits of a random number. The header check is off
        // here, so damage to the first section does not end the read early.
        t[rng() % t.size()] = static_cast<char>(rng());
        SetOwner s;
        read_set(t, &s.root, false);
    }
}

TEST(TextDataSet, StreamFrontsAndAnIndependentBase64Judge) {
    MemStream in(fixture);
    QEngUserCMData* set = nullptr;
    ASSERT_EQ(QEngReadUserCMData(&in.io, &set, 1), 1);
    MemStream out;
    EXPECT_EQ(QEngWriteUserCMData(set, &out.io), 1);
    EXPECT_EQ(out.data, canonical);
    MemStream short_out;
    short_out.accept = 10;
    // A sink that stops accepting gives -1, while having no sink at all gives 0.
    EXPECT_EQ(QEngWriteUserCMData(set, &short_out.io), -1);
    EXPECT_EQ(QEngWriteUserCMData(set, nullptr), 0);

    // The data blocks we write decode with coreutils' base64 to the bytes we stored.
    if (!testsupport::have_tool("base64")) {
        // GTEST_FAIL returns from the test, so the set has to be freed before it.
        QEngFreeUserCMData(set);
        GTEST_FAIL() << testsupport::missing_judge("base64");
    }
    std::string bytes;
    // The factor 37 is odd, so modulo 256 each byte value occurs exactly once among the 256.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i * 37 + 11);
    // The lengths leave remainders 1, 2 and 0 when divided by 3, which covers each form of
    // padding; 256 adds a long text.
    for (std::size_t n : {1u, 2u, 3u, 4u, 256u}) {
        const std::string enc = base64_encode(bytes.substr(0, n));
        testsupport::TempDir dir;
        testsupport::write_file(dir / "b64", std::vector<unsigned char>(enc.begin(), enc.end()));
        std::string decoded;
        ASSERT_EQ(testsupport::run("base64 -d " + (dir / "b64").string(), &decoded), 0);
        EXPECT_EQ(decoded, bytes.substr(0, n)) << n;
    }
    QEngFreeUserCMData(set);

    // The input ends in the middle of a Base64 group, so the data token is an error and reading
    // gives 0.
    MemStream bad("[S]\nk: \"<<<<Base64Data:QU");
    QEngUserCMData* kept = QEngSetParam(nullptr, nullptr, "Old", "k", "v", -1);
    EXPECT_EQ(QEngReadUserCMData(&bad.io, &kept, 0), 0);
    EXPECT_EQ(kept, nullptr);  // the set passed in is freed too
}
