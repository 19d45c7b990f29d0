/*
 * Checks how command words and command strings become tagged argument vectors of QEngWord, and how
 * the caller's own options are bound in the same call. A descriptor supplies the operation's
 * specifiers, QEngCmdLnToArgv or QEngStrToArgv fills a vector and a block list, and render() walks
 * the vector back into text that can be compared. The vector's entries point into memory held by
 * the list, so tests read a vector or a bound pointer before they free the list. The last fixture
 * passes such vectors to real operations and compares the output with that of hand-built ones.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../codecs/op_runner.h"
#include "core/memory.h"
#include "qeng_argv.h"
#include "qeng_cmdline.h"
#include "qeng_env.h"
#include "qeng_layout.h"
#include "qflow.h"

namespace {

// Ends two things: the filled vector, and the variable argument list of caller options. A call
// without caller options therefore passes it right after the list pointer.
constexpr QEngWord end = QENG_ARGV_END;
QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// An operation's specifiers as a descriptor lists them.
const char* const specs[] = {"infile:s", "quality:i", "quiet:",   "sample:#i", "scale:#f",
                             "label:s",  "size:i",    "sizes:#i", "flags:#b",  "win:wi",
                             "fwin:wf",  "words:#s",  "input:h",  "ptr:v",     "ptrs:#v",
                             nullptr};
// The specs array is static and ends with a null, so the descriptor returned by value can keep
// pointing at it. Its first entry, "infile:s", is the one that takes a bare first word such as
// "in.tif".
QEngFuncDesc descriptor() {
    QEngFuncDesc d{};
    d.name = "cmdline-test";
    d.argSpecs = specs;
    return d;
}

// The vector as text: each entry's specifier and its values as its codes say.
std::string render(const QEngWord* v) {
    std::string out;
    char num[64];
    while (*v != end) {
        const char* name = reinterpret_cast<const char*>(*v++);
        out += name;
        // Relies on each specifier holding a colon, as strchr would otherwise give null. For a
        // flag such as "quiet:" the codes are empty, the loop below does nothing and v already
        // stands on the entry's null.
        const char* codes = std::strchr(name, ':') + 1;
        for (const char* c = codes; *c; ++c) {
            if (*c == '#') {
                ++c;
                out += " [";
                // A list holds one pointer per value, so a value of zero doesn't end it; a null
                // word does. "-flags t F 0 7" thus renders as [1 0 0 1].
                for (bool first = true; *v != 0; ++v, first = false) {
                    if (!first) out += ' ';
                    if (*c == 'f') std::snprintf(num, sizeof num, "%g", *reinterpret_cast<const double*>(*v));
                    else if (*c == 's') std::snprintf(num, sizeof num, "%s", reinterpret_cast<const char*>(*v));
                    else std::snprintf(num, sizeof num, "%d", *reinterpret_cast<const int*>(*v));
                    out += num;
                }
                ++v;  // the list's null
                out += ']';
            } else if (*c == 'w') {
                ++c;
                // A window is one word pointing at four consecutive numbers, so v moves on once
                // after the loop, not four times.
                for (int k = 0; k < 4; ++k) {
                    if (*c == 'f') std::snprintf(num, sizeof num, " %g", reinterpret_cast<const double*>(*v)[k]);
                    else std::snprintf(num, sizeof num, " %d", reinterpret_cast<const int*>(*v)[k]);
                    out += num;
                }
                ++v;
            } else {
                if (*c == 'f') std::snprintf(num, sizeof num, " %g", *reinterpret_cast<const double*>(*v));
                else if (*c == 's') std::snprintf(num, sizeof num, " %s", reinterpret_cast<const char*>(*v));
                else std::snprintf(num, sizeof num, " %d", *reinterpret_cast<const int*>(*v));
                out += num;
                ++v;
            }
        }
        // This null belongs to the entry and comes on top of a list's own null. "sample:#i [2 1]"
        // is laid out as name, pointer to 2, pointer to 1, null, null.
        EXPECT_EQ(*v, 0) << "entry " << name << " not ended by a null";
        ++v;
        out += '|';
    }
    return out;
}

// Also called with a null list, which is what a failed conversion leaves behind.
void free_list(QFBlockList* list) { QFBlockListFree(reinterpret_cast<QEngSmartObject*>(list)); }

// The vector text is filled in for a result of 1 and is empty otherwise.
struct Parsed {
    int result;
    std::string vector;
    std::string messages;
};

Parsed parse(std::vector<const char*> words) {
    const QEngFuncDesc d = descriptor();
    std::vector<char*> argv_words;
    for (const char* s : words) argv_words.push_back(const_cast<char*>(s));
    // The largest case, flags with words and quiet, takes 7 + 5 + 2 words and the end mark, 15 of
    // these 64.
    QEngWord argv[64];
    QFBlockList* list = nullptr;
    testing::internal::CaptureStderr();
    const int r = QEngCmdLnToArgv(static_cast<int>(argv_words.size()), argv_words.data(), &d,
                                  argv, &list, end);
    // Braced initializers run left to right, so the vector is rendered while the list still owns
    // its blocks, and the capture ends after that.
    Parsed p{r, r == 1 ? render(argv) : std::string(), testing::internal::GetCapturedStderr()};
    if (r != 1) {
        // A failed call must hand back nothing to free and a vector that reads as empty, with the
        // end mark in its first slot.
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(argv[0], end);
    }
    free_list(list);
    return p;
}

// Names match by prefix and without regard to case, and messages count words from 1. A dash
// doesn't by itself end a numeric list: "-5" and "-.5" are taken as values, while "-x" is looked
// up as an option. A missing value is reported at the option's own position, so "-win 1 2 3" names
// item 1.
TEST(CmdLine, OperationOptions) {
    struct Case {
        std::vector<const char*> words;
        int result;
        const char* vector;
        const char* message;
    };
    const Case cases[] = {
        {{"-qua", "80"}, 1, "quality:i 80|", ""},
        {{"-QUAL", "5", "-quiet"}, 1, "quality:i 5|quiet:|", ""},
        {{"-qu"}, 0, "", "Command item <1> - Argument error or ambiguous name <-qu>\n"},
        {{"-size", "3"}, 1, "size:i 3|", ""},                 // exact beats "sizes"
        {{"-sample", "2", "1"}, 1, "sample:#i [2 1]|", ""},
        {{"-scale", "-5", "-.5", "-x"}, 0, "", "Command item <4> - Argument unknown <-x>\n"},
        {{"-scale", "-5", "2.5", "-quiet"}, 1, "scale:#f [-5 2.5]|quiet:|", ""},
        {{"-scale"}, 1, "scale:#f []|", ""},
        {{"in.tif", "-quiet"}, 1, "infile:s in.tif|quiet:|", ""},
        {{"-flags", "t", "F", "0", "7", "-words", "a", "b c", "-quiet"}, 1,
         "flags:#b [1 0 0 1]|words:#s [a b c]|quiet:|", ""},
        {{"-win", "1", "2", "3", "4", "-fwin", "0.5", "1", "2", "4"}, 1,
         "win:wi 1 2 3 4|fwin:wf 0.5 1 2 4|", ""},
        {{"-win", "1", "2", "3"}, 0, "", "Command Item <1> - Argument <-win> missing value\n"},
        {{"-quiet", "-quality"}, 0, "", "Command Item <2> - Argument <-quality> missing value\n"},
        {{"-quality", "abc"}, 0, "", "Command Item <1> - Argument <-quality> missing value\n"},
        {{"-zzz"}, 0, "", "Command item <1> - Argument unknown <-zzz>\n"},
        {{"-quiet", "stray"}, 0, "", "Command item <2> - Argument unknown <stray>\n"},
        {{"-label", "-a:b"}, 1, "label:s -a:b|", ""},
        // Words never become pointers or headers.
        {{"-input", "0x1000"}, 0, "", ""},
        {{"-ptr", "0x1000"}, 0, "", ""},
        {{"-ptrs", "0x1000", "0x2000"}, 0, "", ""},
        {{}, 1, "", ""},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const char* s : c.words) joined += std::string(s) + ' ';
        // Names the words of the failing case, since the checks in this loop are shared by the
        // whole table.
        SCOPED_TRACE(joined);
        const Parsed p = parse(c.words);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.vector, c.vector);
        EXPECT_EQ(p.messages, c.message);
    }
}

TEST(CmdLine, ListEntryLayout) {
    const QEngFuncDesc d = descriptor();
    char a[] = "-sample", b[] = "2", c[] = "1";
    char* words[] = {a, b, c};
    QEngWord argv[16];
    QFBlockList* list = nullptr;
    ASSERT_EQ(QEngCmdLnToArgv(3, words, &d, argv, &list, end), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(argv[0]), "sample:#i");
    // CmdLineOps::run depends on this copy: it frees its descriptor before it uses the vector.
    EXPECT_NE(reinterpret_cast<const char*>(argv[0]), specs[3]);  // a copy
    EXPECT_EQ(*reinterpret_cast<const int*>(argv[1]), 2);
    EXPECT_EQ(*reinterpret_cast<const int*>(argv[2]), 1);
    EXPECT_EQ(argv[3], 0);  // the list's null
    EXPECT_EQ(argv[4], 0);  // the entry's null
    EXPECT_EQ(argv[5], end);
    // A second call adds its blocks to the same list; one free releases both.
    char q[] = "-quality", n[] = "9";
    char* more[] = {q, n};
    QEngWord argv2[8];
    ASSERT_EQ(QEngCmdLnToArgv(2, more, &d, argv2, &list, end), 1);
    EXPECT_EQ(render(argv2), "quality:i 9|");
    EXPECT_EQ(render(argv), "sample:#i [2 1]|");
    free_list(list);
}

// Each caller option is a specifier, then a pointer to a presence flag, then a count pointer if it
// is a list, then the value pointer; a flag option stops after the presence pointer. The starting
// values of -1 tell an untouched variable from one set to 0, as unused_p must be.
TEST(CmdLine, CallerOptions) {
    int level_p = -1, level = 0, tags_p = -1, tags_n = -1, names_p = -1, names_n = -1;
    int gain_p = -1, gain_n = -1, label_p = -1, quality_p = -1, quality = 0, unused_p = -1;
    int* tags = nullptr;
    double* gain = nullptr;
    char** names = nullptr;
    char* label = nullptr;
    char sentinel[] = "left";
    // The descriptor and the vector die when this lambda returns. What the caller reads afterwards
    // are the captured variables, whose arrays and strings live in the list.
    auto run = [&](std::vector<const char*> words, QFBlockList** list) {
        const QEngFuncDesc d = descriptor();
        std::vector<char*> v;
        for (const char* s : words) v.push_back(const_cast<char*>(s));
        QEngWord argv[64];
        // Serves as a recognizable address, compared but not dereferenced, to show whether the
        // call wrote to names. It is set again on each run because an earlier run may have changed
        // it.
        names = reinterpret_cast<char**>(sentinel);
        return QEngCmdLnToArgv(static_cast<int>(v.size()), v.data(), &d, argv, list,
                               w("level:i"), &level_p, &level,
                               w("tags:#i"), &tags_p, &tags_n, &tags,
                               w("names:#s"), &names_p, &names_n, &names,
                               w("gain:#f"), &gain_p, &gain_n, &gain,
                               w("labelcaller:s"), &label_p, &label,
                               w("quality:I"), &quality_p, &quality,
                               w("unused:"), &unused_p, end);
    };
    QFBlockList* list = nullptr;
    testing::internal::CaptureStderr();
    // Items 1 and 2 are "-lev 4", 3 to 5 "-tags 3 -1", and 6 to 8 "-gain 1.5 -2", which makes
    // "inf" item 9.
    ASSERT_EQ(run({"-lev", "4", "-tags", "3", "-1", "-gain", "1.5", "-2", "inf", "-labelc",
                   "x y", "-quality", "70"},
                  &list),
              0);  // "inf" ends the caller's list and is then a stray word
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Command item <9> - Argument unknown <inf>\n");
    EXPECT_EQ(label, nullptr);  // bound before the failure, freed with the list
    EXPECT_EQ(tags, nullptr);
    EXPECT_EQ(list, nullptr);

    ASSERT_EQ(run({"-lev", "4", "-tags", "3", "-1", "-gain", "1.5", "-2", "-labelc", "x y",
                   "-quality", "70", "-names"},
                  &list),
              1);
    EXPECT_EQ(level_p, 1);
    EXPECT_EQ(level, 4);
    ASSERT_EQ(tags_n, 2);
    EXPECT_EQ(tags[0], 3);
    EXPECT_EQ(tags[1], -1);
    ASSERT_EQ(gain_n, 2);
    EXPECT_EQ(gain[0], 1.5);
    EXPECT_EQ(gain[1], -2.0);
    EXPECT_STREQ(label, "x y");
    EXPECT_EQ(quality_p, 1);  // bound on both sides: codes equal without regard to case
    EXPECT_EQ(quality, 70);
    EXPECT_EQ(names_p, 1);  // "#s" without values: count 0, array left as it was
    EXPECT_EQ(names_n, 0);
    EXPECT_EQ(names, reinterpret_cast<char**>(sentinel));
    EXPECT_EQ(unused_p, 0);
    free_list(list);
    list = nullptr;

    // The operation's own "-scale" accepts an empty numeric list in OperationOptions, but a
    // caller's numeric list needs at least one value. In the next line "x" is not a number, so
    // that list is empty too.
    EXPECT_EQ(run({"-tags"}, &list), 0);  // "#i" without values
    EXPECT_EQ(run({"-tags", "x"}, &list), 0);
    ASSERT_EQ(run({"-names", "a", "b", "-tags", "1"}, &list), 1);
    ASSERT_EQ(names_n, 2);
    EXPECT_STREQ(names[0], "a");
    EXPECT_STREQ(names[1], "b");
    // The array carries a null after its names_n strings.
    EXPECT_EQ(names[2], nullptr);
    free_list(list);
    list = nullptr;
    // "-qu" starts a caller option too, but the operation's two names make it ambiguous.
    testing::internal::CaptureStderr();
    EXPECT_EQ(run({"-qu"}, &list), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Command item <1> - Argument error or ambiguous name <-qu>\n");
}

TEST(CmdLine, OutOfMemoryLeavesNothing) {
    // Every allocation in turn fails; each failure frees the list it had (the sanitizer's
    // leak check at exit sees the rest).
    const QEngFuncDesc d = descriptor();
    char a[] = "-sample", b[] = "2", c[] = "1", e[] = "-label", f[] = "x";
    char* words[] = {a, b, c, e, f};
    // Moves the failing allocation one further each round, until the conversion finishes before
    // reaching it. That first success ends the sweep.
    for (long nth = 1; nth < 40; ++nth) {
        QEngWord argv[32];
        QFBlockList* list = nullptr;
        char* text = nullptr;
        int present = 0;
        imgforge::memory_testing::fail_allocation(nth);
        const int r = QEngCmdLnToArgv(5, words, &d, argv, &list, w("label:s"), &present, &text, end);
        // Set back to 0 before the checks, so that the setting covers the conversion alone.
        imgforge::memory_testing::fail_allocation(0);
        if (r == 1) {
            // The text lives in the list's blocks, so it is compared before the free.
            EXPECT_STREQ(text, "x");
            free_list(list);
            break;
        }
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(text, nullptr);
    }
}

TEST(CmdLine, CodesMustAgreeAndGroupsNeedColons) {
    const QEngFuncDesc d = descriptor();
    char q[] = "-quality", n[] = "9";
    char* words[] = {q, n};
    QEngWord argv[8];
    QFBlockList* list = nullptr;
    int p = 0;
    double f = 0;
    // The descriptor says "quality:i", so binding the same name as a double is refused. A
    // difference in case alone, as with "quality:I" in CallerOptions, is accepted.
    EXPECT_EQ(QEngCmdLnToArgv(2, words, &d, argv, &list, w("quality:f"), &p, &f, end), 0);
    EXPECT_EQ(QEngCmdLnToArgv(2, words, &d, argv, &list, w("nocolon"), &p, end), 0);
    EXPECT_EQ(QEngCmdLnToArgv(-1, words, &d, argv, &list, end), 0);
    EXPECT_EQ(list, nullptr);
}

// With no descriptor and no vector, the caller's options are all there is to match. The bare word
// goes to "file:s" just as "infile:s" takes one from a descriptor.
TEST(CmdLine, ImpliedCallerOptionWithoutDescriptor) {
    char f[] = "a.tif";
    char* words[] = {f};
    char* file = nullptr;
    int present = 0;
    QFBlockList* list = nullptr;
    ASSERT_EQ(QEngCmdLnToArgv(1, words, nullptr, nullptr, &list, w("file:s"), &present, &file,
                              end),
              1);
    EXPECT_EQ(present, 1);
    EXPECT_STREQ(file, "a.tif");
    free_list(list);
}

class StrToArgv : public optest::RegisteredEngineTest {};

// Spaces and tabs separate words, quotes group text and are removed, and touching pieces join, so
// "x"y becomes xy. Blank text fails, whereas QEngCmdLnToArgv given zero words succeeds with an
// empty vector.
TEST_F(StrToArgv, ExpandsAndSplits) {
    ASSERT_EQ(QEngSetenv("IMGF_CMDLINE_Q", "75"), 1);
    const QEngFuncDesc d = descriptor();
    struct Case {
        const char* text;
        int result;
        const char* vector;
    };
    const Case cases[] = {
        {"-quality ${IMGF_CMDLINE_Q} -words 'a  b' \"c d\" e", 1,
         "quality:i 75|words:#s [a  b c d e]|"},
        {"-label 'it''s'", 1, "label:s its|"},
        {"-label don't stop", 0, ""},  // the unpaired quote is dropped: "dont", then "stop"
        {"-label \"x\"y", 1, "label:s xy|"},
        {"  in.tif\t-quiet ", 1, "infile:s in.tif|quiet:|"},
        {"   ", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QEngWord argv[64];
        QFBlockList* list = nullptr;
        testing::internal::CaptureStderr();
        const int r = QEngStrToArgv(c.text, &d, argv, &list, end);
        // The text is dropped, but the capture must still be closed, as gtest allows one stderr
        // capture at a time.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        if (r == 1) {
            EXPECT_EQ(render(argv), c.vector);
        }
        free_list(list);
    }
    QEngWord argv[8];
    EXPECT_EQ(QEngStrToArgv("-quiet", nullptr, argv, nullptr, end), 0);
    QEngSetenv("IMGF_CMDLINE_Q", nullptr);
}

TEST_F(StrToArgv, LongTextFails) {
    const QEngFuncDesc d = descriptor();
    std::string text = "-words";
    for (int i = 0; i < 1023; ++i) text += " w";
    // The text that fits needs the name, 1023 pointers, two nulls and the end mark, 1027 words in
    // all.
    std::vector<QEngWord> argv(2100);
    QFBlockList* list = nullptr;
    ASSERT_EQ(QEngStrToArgv(text.c_str(), &d, argv.data(), &list, end), 1);  // 1024 words
    free_list(list);
    list = nullptr;
    // This makes 1025 words, one more than the longest text accepted above.
    text += " w";
    EXPECT_EQ(QEngStrToArgv(text.c_str(), &d, argv.data(), &list, end), 0);
    EXPECT_EQ(list, nullptr);
}

// Vectors made from words run the engine's own operations, bound by their QEngParseArgs.
class CmdLineOps : public optest::RegisteredEngineTest {
protected:
    // The words' vector with "input:h" appended, run over image; the output bytes.
    optest::OpResult run(const char* op, const char* text, QEngHeaderStruct* header,
                         const std::vector<unsigned char>& image, std::size_t line_bytes) {
        // The specifiers come from the operation's registered descriptor here, not from the specs
        // table above.
        QEngFuncDesc* d = QEngAllocFuncDesc();
        EXPECT_EQ(QEngFindAndReadFuncDesc(op, d), 1);
        QEngWord argv[64];
        QFBlockList* list = nullptr;
        EXPECT_EQ(QEngStrToArgv(text, d, argv, &list, end), 1);
        QEngFreeFuncDesc(d);
        // The runner adds "input:h" itself; it takes the words' entries.
        std::vector<QEngWord> entries;
        // This copies pointers, not the values behind them, and leaves out the end mark. The list
        // must therefore stay alive until run_op has returned.
        for (const QEngWord* p = argv; *p != end; ++p) entries.push_back(*p);
        optest::OpResult r = optest::run_op(op, entries, header, image, line_bytes, 0);
        free_list(list);
        return r;
    }
};

TEST_F(CmdLineOps, ConvertAndCcittByName) {
    // convert: 8-bit samples to 4 bits, against the same call from a hand-built vector.
    QEngGenericHeader h8 = optest::raster(8, 1, 4, 2);
    // Two rows of four one-byte samples, hence the line size of 4 passed below.
    const std::vector<unsigned char> image = {0x00, 0x11, 0xFF, 0x80, 0x7F, 0x10, 0x20, 0x30};
    const optest::OpResult words = run("convert", "-to 4", optest::hs(h8), image, 4);
    ASSERT_EQ(words.init, 1) << words.message;
    // The hand-built vector holds the address of this variable, so it must outlive the run_op
    // call.
    int four = 4;
    // The two zeros are the list's null and the entry's null. There is no end mark, matching the
    // entries that run() passes on.
    const optest::OpResult hand =
        optest::run_op("convert", {w("to:#i"), w(&four), 0, 0}, optest::hs(h8), image, 4, 0);
    ASSERT_EQ(hand.init, 1);
    EXPECT_EQ(words.out, hand.out);
    EXPECT_EQ(words.header.bitsPerSample[0], 4u);

    // ccitt: a bilevel image coded G4 from words equals the hand-built vector's coding.
    QEngGenericHeader h1 = optest::raster(1, 1, 16, 4);
    // Four rows of 16 one-bit pixels, two bytes to a row.
    const std::vector<unsigned char> bits = {0xFF, 0x00, 0x0F, 0xF0, 0xAA, 0x55, 0x00, 0xFF};
    const optest::OpResult g4 = run("ccitt", "-g4", optest::hs(h1), bits, 2);
    ASSERT_EQ(g4.init, 1) << g4.message;
    const optest::OpResult g4_hand =
        optest::run_op("ccitt", {w("g4:"), 0}, optest::hs(h1), bits, 2, 0);
    ASSERT_EQ(g4_hand.init, 1);
    // Keeps the comparison below from passing on two empty outputs.
    EXPECT_FALSE(g4.out.empty());
    EXPECT_EQ(g4.out, g4_hand.out);
    // The "input:h" option cannot come from words.
    QEngFuncDesc* d = QEngAllocFuncDesc();
    ASSERT_EQ(QEngFindAndReadFuncDesc("ccitt", d), 1);
    QEngWord argv[16];
    EXPECT_EQ(QEngStrToArgv("-g4 -input 0x1234", d, argv, nullptr, end), 0);
    QEngFreeFuncDesc(d);
}

}  // namespace
