/*
 * Tests the argument vectors that carry named values as machine words: an entry is a name word
 * such as "n:i", its value words and a null word, and the end word closes the vector. Parsing
 * takes groups of a specifier, an optional present flag and as many destinations as the codes
 * after the colon need, either as variadic arguments or as an array of words. A table covers the
 * codes one at a time. Further tests cover several groups in one call, refused input, forced
 * allocation failures, building, appending and removing entries, and random input. Copied texts
 * and lists belong to the caller, so the tests free them.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/text/argv.h"
#include "core/memory.h"
#include "qeng_argv.h"
#include "qeng_memory.h"

namespace {

using imgforge::memory_testing::fail_allocation;

// Closes both a vector and a variadic list of groups.
constexpr QEngWord end = QENG_ARGV_END;
// A typed zero for variadic calls: a plain 0 would be passed as an int, which need not be as wide
// as the word the callee reads.
constexpr QEngWord null_word = 0;

// Turns an address into a word, so that names, values and destinations can be written in one
// initializer list.
QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// Values the vectors point at.
struct Values {
    // Numbers go into a vector by address, so these must outlive it. Texts and window arrays are
    // passed as the pointer itself.
    int i1 = 7, i2 = -3, i3 = 42;
    double d1 = 1.5, d2 = -2.25;
    const char* text1 = "hello";
    const char* text2 = "C:\\temp\\x";
    int win_i[4] = {1, 2, 3, 4};
    double win_f[4] = {0.125, 0.25, 0.5, 1.0};
    int target = 0;
    // The vector holds the address of int_ptr, and parsing must yield what int_ptr holds, &target.
    // That is one level of pointer less than it was given.
    int* int_ptr = &target;  // a pointer variable for the "p" forms
};

// Where QEngParseArgs stores; each field is filled by one case.
struct Dest {
    // The starting values -99 and -9 appear in no vector, so a destination that still holds one
    // was not written.
    int i = -99;
    double d = -99;
    char* text = nullptr;
    void* ptr = nullptr;
    QEngWin win{-9, -9, -9, -9};
    QEngFWin fwin{-9, -9, -9, -9};
    int count = -99;
    void* array = nullptr;
    // Text and array are the fields that parsing allocates. ptr receives an address taken from the
    // vector, which is not this struct's to free.
    ~Dest() {
        qeng_internal_free(text);
        qeng_internal_free(array);
    }
};

struct BindCase {
    const char* what;
    // A function, not a finished vector, because its words are addresses inside the Values made
    // afresh for each case.
    std::function<std::vector<QEngWord>(Values&)> vector;
    const char* spec;
    std::function<std::vector<void*>(Dest&)> dests;
    int result;
    // 1 for an entry found, 0 for one that is absent, and -5 where a malformed specifier must
    // leave the flag unwritten.
    int present;
    std::function<void(const Values&, const Dest&)> check;
};

// A variadic call cannot be built from a vector, so each number of destinations has its own call.
// The default branch reads d[0] and d[1], so a case may have two destinations at most.
int parse_one(QEngArgv argv, const char* spec, int* present, const std::vector<void*>& d) {
    switch (d.size()) {
        case 0: return QEngParseArgs(argv, spec, present, end);
        case 1: return QEngParseArgs(argv, spec, present, d[0], end);
        default: return QEngParseArgs(argv, spec, present, d[0], d[1], end);
    }
}

std::vector<void*> int_dest(Dest& d) { return {&d.i}; }
std::vector<void*> real_dest(Dest& d) { return {&d.d}; }
std::vector<void*> text_dest(Dest& d) { return {&d.text}; }
std::vector<void*> ptr_dest(Dest& d) { return {&d.ptr}; }
// The order matters: a "#" code takes the address of the count first and that of the array second.
std::vector<void*> list_dests(Dest& d) { return {&d.count, &d.array}; }
std::vector<void*> no_dests(Dest&) { return {}; }
// For cases where the result and the present flag say enough.
void nothing(const Values&, const Dest&) {}

// The first case shows the pattern: {"n:i", &i1, 0, end} is a name, one value and the null that
// closes the entry, then the end word. Specifier "n:i" finds it, returns 1, sets present to 1 and
// stores 7. Names match whatever their case, but the codes are part of the name, so "input" is not
// "input:h".
const BindCase bind_cases[] = {
    {"i", [](Values& v) { return std::vector<QEngWord>{w("n:i"), w(&v.i1), 0, end}; },
     "n:i", int_dest, 1, 1, [](const Values&, const Dest& d) { EXPECT_EQ(d.i, 7); }},
    {"b, letters in capitals", [](Values& v) { return std::vector<QEngWord>{w("on:B"), w(&v.i2), 0, end}; },
     "ON:b", int_dest, 1, 1, [](const Values&, const Dest& d) { EXPECT_EQ(d.i, -3); }},
    {"f", [](Values& v) { return std::vector<QEngWord>{w("tangent:f"), w(&v.d2), 0, end}; },
     "tangent:f", real_dest, 1, 1, [](const Values&, const Dest& d) { EXPECT_EQ(d.d, -2.25); }},
    {"s is a copy", [](Values& v) { return std::vector<QEngWord>{w("path:s"), w(v.text2), 0, end}; },
     "path:s", text_dest, 1, 1,
     [](const Values& v, const Dest& d) {
         // Ends this lambda only; the test goes on to its remaining checks.
         ASSERT_NE(d.text, nullptr);
         // The copy must have its own address, since Dest frees it while the vector's text is a
         // literal.
         EXPECT_NE(d.text, v.text2);
         EXPECT_STREQ(d.text, v.text2);
     }},
    {"h passes the word", [](Values& v) { return std::vector<QEngWord>{w("input:h"), w(&v.target), 0, end}; },
     "input:h", ptr_dest, 1, 1, [](const Values& v, const Dest& d) { EXPECT_EQ(d.ptr, &v.target); }},
    {"v passes the word", [](Values&) { return std::vector<QEngWord>{w("cb:v"), 0x1230, 0, end}; },
     "cb:v", ptr_dest, 1, 1, [](const Values&, const Dest& d) { EXPECT_EQ(w(d.ptr), 0x1230); }},
    {"ps passes the word", [](Values& v) { return std::vector<QEngWord>{w("t:ps"), w(v.text1), 0, end}; },
     "t:ps", ptr_dest, 1, 1, [](const Values& v, const Dest& d) { EXPECT_EQ(d.ptr, v.text1); }},
    {"pv passes the word", [](Values& v) { return std::vector<QEngWord>{w("t:PV"), w(&v.i3), 0, end}; },
     "t:pv", ptr_dest, 1, 1, [](const Values& v, const Dest& d) { EXPECT_EQ(d.ptr, &v.i3); }},
    {"pi takes the pointer held", [](Values& v) { return std::vector<QEngWord>{w("buf:pi"), w(&v.int_ptr), 0, end}; },
     "buf:pi", ptr_dest, 1, 1, [](const Values& v, const Dest& d) { EXPECT_EQ(d.ptr, &v.target); }},
    {"pb", [](Values& v) { return std::vector<QEngWord>{w("buf:pb"), w(&v.int_ptr), 0, end}; },
     "buf:pb", ptr_dest, 1, 1, [](const Values& v, const Dest& d) { EXPECT_EQ(d.ptr, &v.target); }},
    {"pf", [](Values& v) { return std::vector<QEngWord>{w("buf:pF"), w(&v.int_ptr), 0, end}; },
     "buf:pf", ptr_dest, 1, 1, [](const Values& v, const Dest& d) { EXPECT_EQ(d.ptr, &v.target); }},
    {"wi", [](Values& v) { return std::vector<QEngWord>{w("win:wi"), w(v.win_i), 0, end}; },
     "win:wi", [](Dest& d) { return std::vector<void*>{&d.win}; }, 1, 1,
     [](const Values&, const Dest& d) {
         // The four ints behind the single value word fill the window in the order x, y, width,
         // height.
         EXPECT_EQ(d.win.x, 1);
         EXPECT_EQ(d.win.y, 2);
         EXPECT_EQ(d.win.width, 3);
         EXPECT_EQ(d.win.height, 4);
     }},
    {"wf", [](Values& v) { return std::vector<QEngWord>{w("win:WF"), w(v.win_f), 0, end}; },
     "win:wf", [](Dest& d) { return std::vector<void*>{&d.fwin}; }, 1, 1,
     [](const Values&, const Dest& d) {
         // These fractions are powers of two and exact in binary, so plain equality is enough.
         EXPECT_EQ(d.fwin.x, 0.125);
         EXPECT_EQ(d.fwin.y, 0.25);
         EXPECT_EQ(d.fwin.width, 0.5);
         EXPECT_EQ(d.fwin.height, 1.0);
     }},
    {"#i", [](Values& v) { return std::vector<QEngWord>{w("seps:#i"), w(&v.i1), w(&v.i2), w(&v.i3), 0, end}; },
     "seps:#i", list_dests, 1, 1,
     [](const Values&, const Dest& d) {
         // The three words before the null are counted. The array holds the ints themselves, not
         // their addresses.
         ASSERT_EQ(d.count, 3);
         const int* a = static_cast<const int*>(d.array);
         EXPECT_EQ(a[0], 7);
         EXPECT_EQ(a[1], -3);
         EXPECT_EQ(a[2], 42);
     }},
    {"#b", [](Values& v) { return std::vector<QEngWord>{w("on:#b"), w(&v.i3), 0, end}; },
     "on:#b", list_dests, 1, 1,
     [](const Values&, const Dest& d) {
         // "#b" gives an array of ints, as "#i" does.
         ASSERT_EQ(d.count, 1);
         EXPECT_EQ(static_cast<const int*>(d.array)[0], 42);
     }},
    {"#f", [](Values& v) { return std::vector<QEngWord>{w("k:#f"), w(&v.d1), w(&v.d2), 0, end}; },
     "k:#F", list_dests, 1, 1,
     [](const Values&, const Dest& d) {
         ASSERT_EQ(d.count, 2);
         EXPECT_EQ(static_cast<const double*>(d.array)[0], 1.5);
         EXPECT_EQ(static_cast<const double*>(d.array)[1], -2.25);
     }},
    {"#v ends with null", [](Values&) { return std::vector<QEngWord>{w("p:#v"), 0x10, 0x20, 0, end}; },
     "p:#v", list_dests, 1, 1,
     [](const Values&, const Dest& d) {
         // "#v" stores the words as they are; 0x10 is no valid address and must not be followed.
         ASSERT_EQ(d.count, 2);
         const QEngWord* a = static_cast<const QEngWord*>(d.array);
         EXPECT_EQ(a[0], 0x10);
         EXPECT_EQ(a[1], 0x20);
         // The array has one word more than the count, a null that lets a caller walk it without
         // the count.
         EXPECT_EQ(a[2], 0);
     }},
    {"#s without values: only the null", [](Values&) { return std::vector<QEngWord>{w("n:#s"), 0, end}; },
     "n:#s", list_dests, 1, 1,
     [](const Values&, const Dest& d) {
         // An empty "#s" list is a success with an array that holds just the null, whereas an
         // empty "#i" or "#f" list returns 0.
         EXPECT_EQ(d.count, 0);
         ASSERT_NE(d.array, nullptr);
         EXPECT_EQ(static_cast<char* const*>(d.array)[0], nullptr);
     }},
    {"#v without values", [](Values&) { return std::vector<QEngWord>{w("n:#v"), 0, end}; },
     "n:#v", list_dests, 1, 1,
     [](const Values&, const Dest& d) {
         EXPECT_EQ(d.count, 0);
         ASSERT_NE(d.array, nullptr);
     }},
    {"#i without values fails", [](Values&) { return std::vector<QEngWord>{w("seps:#i"), 0, end}; },
     "seps:#i", list_dests, 0, 1,
     [](const Values&, const Dest& d) {
         // The entry was found, so present is 1 although the call failed. The count is written as
         // 0 and no array is made.
         EXPECT_EQ(d.count, 0);
         EXPECT_EQ(d.array, nullptr);
     }},
    {"#f without values fails", [](Values&) { return std::vector<QEngWord>{w("k:#f"), 0, end}; },
     "k:#f", list_dests, 0, 1, [](const Values&, const Dest& d) { EXPECT_EQ(d.count, 0); }},
    {"# list runs into the end word", [](Values& v) { return std::vector<QEngWord>{w("seps:#i"), w(&v.i1), w(&v.i2), end}; },
     "seps:#i", list_dests, -1, 1,
     [](const Values&, const Dest& d) {
         EXPECT_EQ(d.count, 2);  // the count so far
         // The list never reached its null, so there is no array for the caller to free.
         EXPECT_EQ(d.array, nullptr);
     }},
    {"flag present", [](Values&) { return std::vector<QEngWord>{w("mask:"), 0, end}; },
     "mask:", no_dests, 1, 1, nothing},
    {"flag absent", [](Values&) { return std::vector<QEngWord>{w("other:"), 0, end}; },
     "mask:", no_dests, 1, 0, nothing},
    {"entry name in capitals", [](Values& v) { return std::vector<QEngWord>{w("INPUT:H"), w(&v.i1), 0, end}; },
     "input:h", ptr_dest, 1, 1, [](const Values& v, const Dest& d) { EXPECT_EQ(d.ptr, &v.i1); }},
    {"name without codes is another name", [](Values& v) { return std::vector<QEngWord>{w("input"), w(&v.i1), 0, end}; },
     "input:h", ptr_dest, 1, 0, [](const Values&, const Dest& d) { EXPECT_EQ(d.ptr, nullptr); }},
    {"longer name is another name", [](Values& v) { return std::vector<QEngWord>{w("input:hh"), w(&v.i1), 0, end}; },
     "input:h", ptr_dest, 1, 0, nothing},
    {"first of two entries", [](Values& v) { return std::vector<QEngWord>{w("n:i"), w(&v.i1), 0, w("n:i"), w(&v.i2), 0, end}; },
     "n:i", int_dest, 1, 1, [](const Values&, const Dest& d) { EXPECT_EQ(d.i, 7); }},
    {"value words are no names", [](Values&) {
         // The value word points at text equal to the specifier; only names are matched.
         return std::vector<QEngWord>{w("cb:v"), w("n:i"), 0, end}; },
     "n:i", int_dest, 1, 0, nothing},
    {"entry after extra null words", [](Values& v) { return std::vector<QEngWord>{w("a:"), 0, 0, 0, w("n:i"), w(&v.i3), 0, end}; },
     "n:i", int_dest, 1, 1, [](const Values&, const Dest& d) { EXPECT_EQ(d.i, 42); }},
    {"surplus values ignored", [](Values& v) { return std::vector<QEngWord>{w("n:i"), w(&v.i2), w(&v.i3), 0, end}; },
     "n:i", int_dest, 1, 1, [](const Values&, const Dest& d) { EXPECT_EQ(d.i, -3); }},
    {"letters that are no code take nothing", [](Values& v) { return std::vector<QEngWord>{w("n:xiz"), w(&v.i3), 0, end}; },
     "n:xiz", int_dest, 1, 1, [](const Values&, const Dest& d) { EXPECT_EQ(d.i, 42); }},
    {"value missing: null", [](Values&) { return std::vector<QEngWord>{w("n:i"), 0, end}; },
     "n:i", int_dest, -1, 1, [](const Values&, const Dest& d) { EXPECT_EQ(d.i, -99); }},
    {"value missing: end word", [](Values&) { return std::vector<QEngWord>{w("n:s"), end}; },
     "n:s", text_dest, -1, 1, [](const Values&, const Dest& d) { EXPECT_EQ(d.text, nullptr); }},
    {"code after a # list finds no value", [](Values& v) { return std::vector<QEngWord>{w("n:#ii"), w(&v.i1), 0, w("x:"), 0, end}; },
     "n:#ii", [](Dest& d) { return std::vector<void*>{&d.count, &d.array}; }, -1, 1, nothing},
    {"empty vector", [](Values&) { return std::vector<QEngWord>{end}; },
     "n:i", int_dest, 1, 0, nothing},
    {"no colon", [](Values& v) { return std::vector<QEngWord>{w("n"), w(&v.i1), 0, end}; },
     "n", no_dests, 0, -5, nothing},
    {"# last", [](Values&) { return std::vector<QEngWord>{end}; }, "n:i#", no_dests, 0, -5, nothing},
    {"p last", [](Values&) { return std::vector<QEngWord>{end}; }, "n:p", no_dests, 0, -5, nothing},
    {"w last", [](Values&) { return std::vector<QEngWord>{end}; }, "n:W", no_dests, 0, -5, nothing},
    {"w with another letter", [](Values&) { return std::vector<QEngWord>{end}; }, "n:ws", no_dests, 0, -5, nothing},
};

// Runs each table row with fresh values and destinations, so nothing stored by one case can
// satisfy the next.
TEST(ArgvParse, EveryCode) {
    for (const auto& c : bind_cases) {
        SCOPED_TRACE(c.what);
        Values v;
        Dest d;
        // The words point into v, so v has to live until the checks are done.
        std::vector<QEngWord> vec = c.vector(v);
        int present = -5;  // -5: never written
        EXPECT_EQ(parse_one(vec.data(), c.spec, &present, c.dests(d)), c.result);
        EXPECT_EQ(present, c.present);
        // Must come before the texts are freed below and before Dest's destructor frees the rest.
        c.check(v, d);
        if (c.present == 0) {  // an absent entry leaves its destinations alone
            EXPECT_EQ(d.i, -99);
            EXPECT_EQ(d.count, -99);
        }
        if (std::strstr(c.spec, "#s") && d.array)  // texts of a #s list are the caller's
            for (char** t = static_cast<char**>(d.array); *t; ++t) qeng_internal_free(*t);
    }
}

TEST(ArgvParse, SeveralValuesAndGroups) {
    Values v;
    int xres = 0, yres = 0, third = -1;
    double sx = 0, sy = 0, sz = 0;
    int count = -1;
    char** names = nullptr;
    int have_res = -1, have_scale = -1, have_names = -1, have_mask = -1, have_gone = -1;
    QEngWord vec[32];
    // "aresolution:ii" gets three values for its two codes. The third must be passed over without
    // being taken for the next entry's name.
    ASSERT_EQ(QEngBuildArgs(vec, "aresolution:ii", &v.i1, &v.i2, &v.i3, null_word,
                            "scale:fff", &v.d1, &v.d2, &v.d1, null_word,
                            "names:#s", v.text1, v.text2, null_word, "mask:", null_word, end),
              1);
    // An absent "#" group steps over two destinations and a window group over one, so the
    // groups after them still bind their own variables.
    QEngWin win{};
    // The first two groups have no entry. If "gone:#i" stepped over one destination instead of
    // two, the second &third would be read as a specifier.
    EXPECT_EQ(QEngParseArgs(vec, "gone:#i", &have_gone, &third, &third,
                            "gonewin:wi", nullptr, &win,
                            "aresolution:ii", &have_res, &xres, &yres,
                            "scale:fff", &have_scale, &sx, &sy, &sz,
                            "NAMES:#S", &have_names, &count, &names,
                            "mask:", &have_mask, end),
              1);
    EXPECT_EQ(have_gone, 0);
    // The destinations of an absent group keep what they held.
    EXPECT_EQ(third, -1);
    EXPECT_EQ(have_res, 1);
    EXPECT_EQ(xres, 7);
    EXPECT_EQ(yres, -3);  // the third value is surplus
    EXPECT_EQ(have_scale, 1);
    EXPECT_EQ(sx, 1.5);
    EXPECT_EQ(sy, -2.25);
    EXPECT_EQ(sz, 1.5);
    EXPECT_EQ(have_mask, 1);
    // Stops the test here, because the lines below read the list and its texts.
    ASSERT_EQ(have_names, 1);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "hello");
    EXPECT_STREQ(names[1], "C:\\temp\\x");
    EXPECT_EQ(names[2], nullptr);
    // The texts were allocated one by one, so each is freed, and before the list that holds their
    // addresses.
    for (int i = 0; i < count; ++i) qeng_internal_free(names[i]);
    qeng_internal_free(names);
}

TEST(ArgvParse, IgnoredCodesKeepGroupsAligned) {
    // "#q" and "pq" make no code: they take no destination whether the entry is there or
    // not, so the next group's words are read as its own.
    Values v;
    // Both states matter: with the entry there its codes are worked through, and without it they
    // are only stepped over. The two ways must agree on the number of destinations.
    for (bool present : {true, false}) {
        SCOPED_TRACE(present ? "present" : "absent");
        QEngWord vec[16];
        if (present)
            ASSERT_EQ(QEngBuildArgs(vec, "odd:#qpq", null_word, "n:i", &v.i3, null_word, end), 1);
        else
            ASSERT_EQ(QEngBuildArgs(vec, "n:i", &v.i3, null_word, end), 1);
        int have_odd = -1, have_n = -1, n = 0;
        // If "#q" or "pq" took a destination, the word "n:i" would be used up as one and n would
        // stay 0.
        EXPECT_EQ(QEngParseArgs(vec, "odd:#qpq", &have_odd, "n:i", &have_n, &n, end), 1);
        EXPECT_EQ(have_odd, present ? 1 : 0);
        EXPECT_EQ(have_n, 1);
        EXPECT_EQ(n, 42);
    }
}

TEST(ArgvParse, StopsAndBadArguments) {
    Values v;
    QEngWord vec[] = {w("n:i"), w(&v.i1), 0, end};
    int n = 0, m = 0, have = -1;
    EXPECT_EQ(QEngParseArgs(nullptr, "n:i", &have, &n, end), -1);
    // A null vector is refused before any present flag is written.
    EXPECT_EQ(have, -1);
    // A null specifier gives 0, not the -1 of a null vector.
    EXPECT_EQ(QEngParseArgs(vec, static_cast<const char*>(nullptr), &have, end), 0);
    // A malformed specifier stops the call: groups after it are untouched.
    EXPECT_EQ(QEngParseArgs(vec, "bad", &have, "n:i", nullptr, &n, end), 0);
    // Had the second group been reached, n would be 7.
    EXPECT_EQ(n, 0);
    // Null present flags and null destinations are skipped.
    EXPECT_EQ(QEngParseArgs(vec, "n:i", nullptr, nullptr, "n:i", nullptr, &m, end), 1);
    // The null destination of the first group still takes up its place, or the second group would
    // start at the wrong argument.
    EXPECT_EQ(m, 7);
    int count = -1;
    QEngWord list[] = {w("l:#i"), w(&v.i1), w(&v.i2), 0, end};
    EXPECT_EQ(QEngParseArgs(list, "l:#i", nullptr, &count, nullptr, end), 1);
    EXPECT_EQ(count, 2);  // counted, no array made (LeakSanitizer checks)
}

// Every group finds the first entry of its own name, whatever the order of the groups and
// entries, among names of one length that differ in one letter only, and with a decoded
// list of the specifiers as without one.
TEST(ArgvParse, EachGroupFindsItsFirstEntry) {
    Values v;
    QEngWord vec[32];
    // Four names of one length: "mode:s", "MODE:I", "node:i" and "mode:i". The second and the last
    // are the same name apart from case, and the earlier one must win.
    ASSERT_EQ(QEngBuildArgs(vec, "mode:s", v.text1, null_word, "MODE:I", &v.i3, null_word, "node:i", &v.i2,
                            null_word, "mode:i", &v.i1, null_word, "model:i", &v.i1, null_word, end),
              1);
    const char* const specs[] = {"mode:i", "node:i", "mode:i", "modf:i", "mode:", nullptr};
    // Made once from the null-terminated list of specifiers and passed in the second round, which
    // must give the same results as the first.
    const imgforge::DecodedSpecs decoded(specs);
    for (bool with_list : {false, true}) {
        SCOPED_TRACE(with_list ? "decoded list" : "decoded per call");
        // modf and the two flags start at -1, so a flag that reads 0 afterwards was written by the
        // call.
        int mode = 0, node = 0, again = 0, modf = -1, have_modf = -1, have_flag = -1;
        // The array form has the layout of the variadic one but no end word; its length comes from
        // the word count. The last group, "mode:", has no codes and so ends after its flag.
        const QEngWord groups[] = {w(specs[0]), 0,         w(&mode), w(specs[1]), 0, w(&node),
                                   w(specs[2]), 0,         w(&again), w(specs[3]), w(&have_modf), w(&modf),
                                   w(specs[4]), w(&have_flag)};
        const imgforge::ArgsBinding b =
            imgforge::bind_arg_groups(vec, {groups, sizeof groups / sizeof groups[0]}, with_list ? &decoded : nullptr);
        EXPECT_EQ(b.result, 1);
        EXPECT_EQ(mode, 42);   // "MODE:I" comes before "mode:i"
        EXPECT_EQ(again, 42);  // a second group of the same name binds the same entry
        EXPECT_EQ(node, -3);
        EXPECT_EQ(have_modf, 0);
        EXPECT_EQ(modf, -1);
        EXPECT_EQ(have_flag, 0);  // "mode:" names no entry: "mode:s" and "mode:i" are others
    }
}

TEST(ArgvParse, ArrayGroupsCutShort) {
    Values v;
    QEngWord vec[] = {w("n:ii"), w(&v.i1), w(&v.i2), 0, end};
    int a = 0, b = 0;
    // Four words make the whole group: the specifier, a null present flag and two destinations.
    const QEngWord whole[] = {w("n:ii"), 0, w(&a), w(&b)};
    EXPECT_EQ(imgforge::parse_args(vec, {whole, 4}), 1);
    // The full group binds, so the failures below come from its length alone.
    EXPECT_EQ(b, -3);
    // Cut to 1 the group lacks its flag, to 2 both destinations and to 3 the second one. Each must
    // return 0 and not read past the words given.
    for (std::size_t cut = 1; cut < 4; ++cut) EXPECT_EQ(imgforge::parse_args(vec, {whole, cut}), 0) << cut;
    EXPECT_EQ(imgforge::parse_args(vec, {whole, 0}), 1);  // no groups at all
}

TEST(ArgvParse, OutOfMemory) {
    Values v;
    QEngWord vec[16];
    ASSERT_EQ(QEngBuildArgs(vec, "path:s", v.text1, null_word, "n:i", &v.i3, null_word,
                            "names:#s", v.text1, v.text2, v.text1, null_word,
                            "seps:#i", &v.i1, null_word, end), 1);
    // A failed text copy leaves null and the groups after it still bind.
    char* text = reinterpret_cast<char*>(&v);
    int n = 0;
    fail_allocation(1);
    EXPECT_EQ(QEngParseArgs(vec, "path:s", nullptr, &text, "n:i", nullptr, &n, end), 0);
    fail_allocation(0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(n, 42);
    // Each allocation of a text list in turn: 0, no list, nothing leaked.
    for (long nth = 1; nth <= 4; ++nth) {
        // The list needs four allocations: the array, then its three texts. With nth = 3 the first
        // text is already copied when the second fails, so both that copy and the array must be
        // given back.
        SCOPED_TRACE(nth);
        int count = -1;
        char** names = reinterpret_cast<char**>(&v);
        fail_allocation(nth);
        EXPECT_EQ(QEngParseArgs(vec, "names:#s", nullptr, &count, &names, end), 0);
        fail_allocation(0);
        // The count is 0 and not the three values found, so a caller that loops over it touches
        // nothing.
        EXPECT_EQ(count, 0);
        EXPECT_EQ(names, nullptr);
    }
    int count = -1;
    // Points at n for the same reason as text above: the null seen below must come from the call.
    int* seps = &n;
    fail_allocation(1);
    EXPECT_EQ(QEngParseArgs(vec, "seps:#i", nullptr, &count, &seps, end), 0);
    fail_allocation(0);
    EXPECT_EQ(seps, nullptr);
}

// The engine's own binding tells memory running out from a malformed specifier, which
// QEngParseArgs reports as 0 alike.
TEST(ArgvParse, BindingTellsMemoryFromMalformed) {
    Values v;
    QEngWord vec[8];
    ASSERT_EQ(QEngBuildArgs(vec, "path:s", v.text1, null_word, "names:#s", v.text1, v.text2, null_word, end), 1);
    char* text = nullptr;
    int count = 0;
    char** names = nullptr;
    // The 0 in second place is a null present flag.
    const QEngWord text_group[] = {w("path:s"), 0, w(&text)};
    const QEngWord list_group[] = {w("names:#s"), 0, w(&count), w(&names)};
    // The "#" has no letter after it. The specifier is refused for its form, with no allocation
    // made to fail.
    const QEngWord malformed[] = {w("names:#"), 0, w(&count), w(&names)};
    // words is the length of the group, and fail is the number of the allocation that fails, with
    // 0 for none.
    struct Case { const char* what; const QEngWord* groups; std::size_t words; long fail; int result; bool memory; };
    // In "list text fails" allocation 1 is the array, 2 the first text and 3 the second, so the
    // failure comes with one copy already made.
    const Case cases[] = {
        {"text bound", text_group, 3, 0, 1, false},
        {"text copy fails", text_group, 3, 1, 0, true},
        {"list array fails", list_group, 4, 1, 0, true},
        {"list text fails", list_group, 4, 3, 0, true},
        {"malformed specifier", malformed, 4, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fail_allocation(c.fail);
        const imgforge::ArgsBinding b = imgforge::bind_arg_groups(vec, {c.groups, c.words});
        // Turned off before the checks, so that nothing after the binding can meet the forced
        // failure.
        fail_allocation(0);
        EXPECT_EQ(b.result, c.result);
        EXPECT_EQ(b.out_of_memory, c.memory);
        qeng_internal_free(text);
        // Cleared because the next case may fail without writing it, and the freed address would
        // then be freed again.
        text = nullptr;
        // names is tested first because count may still hold a value from an earlier case. When
        // the list cases fail as expected, names is null and the loop does not run.
        for (int k = 0; names != nullptr && k < count; ++k) qeng_internal_free(names[k]);
        qeng_internal_free(names);
        names = nullptr;
    }
}

TEST(ArgvVectors, BuildAppendRemove) {
    Values v;
    QEngWord vec[32];
    // A null vector is refused with 0 by all three functions, even when there is nothing to build,
    // append or remove.
    EXPECT_EQ(QEngBuildArgs(nullptr, end), 0);
    EXPECT_EQ(QEngAppendArgs(nullptr, end), 0);
    EXPECT_EQ(QEngRemoveArgs(nullptr, end), 0);

    // Appending to the empty vector gives exactly the appended words.
    ASSERT_EQ(QEngBuildArgs(vec, end), 1);
    ASSERT_EQ(QEngAppendArgs(vec, "input:h", &v.target, null_word, end), 1);
    // The fourth word is compared too: the old end word is overwritten and a new one closes the
    // vector.
    EXPECT_EQ(std::vector<QEngWord>(vec, vec + 4),
              (std::vector<QEngWord>{w("input:h"), w(&v.target), 0, end}));
    ASSERT_EQ(QEngAppendArgs(vec, "mask:", null_word, end), 1);
    // Three words for "input:h", two for "mask:" and the end word, which is counted: 3 + 2 + 1 =
    // 6.
    EXPECT_EQ(imgforge::argv_word_count(vec), 6u);

    // Removing "mask:" leaves the rest, whatever the case of the name.
    ASSERT_EQ(QEngRemoveArgs(vec, "MASK:", end), 1);
    EXPECT_EQ(std::vector<QEngWord>(vec, vec + 4),
              (std::vector<QEngWord>{w("input:h"), w(&v.target), 0, end}));

    // Every entry of a removed name goes, with its values and extra null words; kept
    // entries keep theirs.
    ASSERT_EQ(QEngBuildArgs(vec, "a:i", &v.i1, null_word, null_word, "b:ii", &v.i2, &v.i3,
                            null_word, "a:i", &v.i3, null_word, "c:", null_word, null_word,
                            "d:s", v.text1, null_word, end), 1);
    // The null name is skipped and does not end the list, as "d:s" after it is still removed.
    // "zz:" matches no entry, and that is no error.
    ASSERT_EQ(QEngRemoveArgs(vec, "a:i", static_cast<const char*>(nullptr), "d:s", "zz:", end), 1);
    // Both "a:i" entries go, the first with its extra null. "b:ii" keeps four words and "c:" its
    // two nulls, which with the end word makes 8.
    EXPECT_EQ(std::vector<QEngWord>(vec, vec + 8),
              (std::vector<QEngWord>{w("b:ii"), w(&v.i2), w(&v.i3), 0, w("c:"), 0, 0, end}));
    int have_a = -1, b1 = 0, b2 = 0;
    // b1 is passed to both groups. "a:i" is absent and leaves it alone, so "b:ii" alone writes it.
    EXPECT_EQ(QEngParseArgs(vec, "a:i", &have_a, &b1, "b:ii", nullptr, &b1, &b2, end), 1);
    EXPECT_EQ(have_a, 0);
    EXPECT_EQ(b2, 42);
    ASSERT_EQ(QEngRemoveArgs(vec, "b:ii", "c:", end), 1);
    // Removing the last entries leaves a valid empty vector: just the end word.
    EXPECT_EQ(vec[0], end);
    EXPECT_EQ(imgforge::find_arg_entry(vec, "b:ii"), nullptr);

    // Null words ahead of the first entry belong to none and stay.
    QEngWord lead[] = {0, w("a:"), 0, w("b:"), 0, end};
    ASSERT_EQ(QEngRemoveArgs(lead, "a:", end), 1);
    EXPECT_EQ(std::vector<QEngWord>(lead, lead + 4),
              (std::vector<QEngWord>{0, w("b:"), 0, end}));
    // The result points at the entry's name word. With "a:" gone, "b:" stands right after the
    // leading null, at index 1.
    EXPECT_EQ(imgforge::find_arg_entry(lead, "B:"), lead + 1);
}

// Random vectors and specifiers, both well and badly formed: binding never reads or
// writes outside what it was given and leaks nothing (the sanitizers judge), and the
// variadic and array forms agree.
TEST(ArgvParse, RandomVectorsAndSpecifiers) {
    // 32 bytes, aligned to 8, hold four doubles, the most that a code in the table below reads or
    // writes. Any cell can therefore serve as the value or destination of any code.
    struct alignas(8) Cell { unsigned char bytes[32]; };
    std::vector<Cell> cells(8);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        std::memset(cells[i].bytes, 0, sizeof cells[i].bytes);
        // Odd cells hold "text" with its terminator. Even ones stay zero and read as an empty
        // text, the number 0 or a null pointer.
        if (i % 2) std::memcpy(cells[i].bytes, "text", 5);
    }
    // dests is the number of destinations the specifier takes: 2 for a "#" list, 0 for malformed
    // ones and for "#q". It must be right for a new row, since both the call and the freeing below
    // rely on it.
    struct Spec { const char* text; int dests; };
    const Spec specs[] = {{"a:i", 1},  {"a:ii", 2}, {"a:#i", 2}, {"a:#s", 2}, {"b:f", 1},
                          {"b:#f", 2}, {"b:s", 1},  {"b:wi", 1}, {"c:wf", 1}, {"c:#v", 2},
                          {"c:pi", 1}, {"c:pv", 1}, {"d:", 0},   {"d:h", 1},  {"e:#q", 0},
                          {"e:w", 0},  {"e:p", 0},  {"e:ws", 0}, {"e", 0},    {"A:I", 1},
                          {"B:#S", 2}, {"f:hh", 2}};
    const std::size_t n_specs = sizeof specs / sizeof specs[0];
    // The seed is fixed, so each run makes the same vectors and a failing round can be repeated.
    std::mt19937 rng(1103);
    for (int round = 0; round < 3000; ++round) {
        // Entries of random names, 0 to 3 values and 1 or 2 nulls; the last entry may
        // lose its null, so lists and values run into the end word.
        std::vector<QEngWord> vec;
        const int entries = static_cast<int>(rng() % 4);
        for (int e = 0; e < entries; ++e) {
            vec.push_back(w(specs[rng() % n_specs].text));
            for (int k = static_cast<int>(rng() % 4); k > 0; --k)
                vec.push_back(w(&cells[rng() % cells.size()]));
            // Entries before the last need at least one null, or the next name would be read as
            // one of their values. The last gets 0 to 2.
            const int nulls = (e == entries - 1) ? static_cast<int>(rng() % 3) : 1 + static_cast<int>(rng() % 2);
            for (int k = 0; k < nulls; ++k) vec.push_back(0);
        }
        vec.push_back(end);
        const Spec& chosen = specs[rng() % n_specs];
        const char* spec = chosen.text;
        // Zeroed for each round, so that a slot nobody wrote reads as null when it is freed or
        // compared.
        std::vector<Cell> slots(2);
        for (auto& s : slots) std::memset(s.bytes, 0, sizeof s.bytes);
        int present = -1;
        const int r = chosen.dests == 0 ? QEngParseArgs(vec.data(), spec, &present, end)
                      : chosen.dests == 1
                          ? QEngParseArgs(vec.data(), spec, &present, &slots[0], end)
                          : QEngParseArgs(vec.data(), spec, &present, &slots[0], &slots[1], end);
        // Random input may succeed, fail or lack a value, but no result outside -1 to 1 is
        // allowed.
        ASSERT_GE(r, -1);
        ASSERT_LE(r, 1);
        // Free what binding made: texts and lists live in the slots of their codes.
        auto slot_ptr = [&](int i) { void* p; std::memcpy(&p, slots[i].bytes, sizeof p); return p; };
        // Empty for "e", which has no colon, so nothing is freed for it.
        const std::string codes = std::strchr(spec, ':') ? std::strchr(spec, ':') + 1 : "";
        if (present == 1) {
            std::string lower;
            for (char ch : codes) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // A lone "s" is the one single-value code in the table that allocates. A new row such
            // as "ss" would need freeing of its own here.
            if (lower == "s") qeng_internal_free(slot_ptr(0));
            // "#q" takes no destination, so slot 1 does not belong to it. The size test keeps
            // lower[1] within the text.
            if (lower.rfind("#", 0) == 0 && lower.size() > 1 && lower[1] != 'q') {
                void* array = slot_ptr(1);
                // The array is null when the list failed, and the walk to the closing null must
                // not start then.
                if ((lower[1] == 's') && array)
                    for (char** t = static_cast<char**>(array); *t; ++t) qeng_internal_free(*t);
                qeng_internal_free(array);
            }
        }
        // Specifiers with "#" or "s" are left out: their slots hold addresses of fresh copies,
        // which differ between two calls even when the contents agree.
        if (r == 1 && std::string(spec).find_first_of("#s") == std::string::npos) {
            std::vector<Cell> again(2);
            for (auto& s : again) std::memset(s.bytes, 0, sizeof s.bytes);
            // Always four words; n below cuts the group to the specifier, the flag and as many
            // destinations as the row says.
            const QEngWord groups[] = {w(spec), 0, w(&again[0]), w(&again[1])};
            const std::size_t n = 2 + static_cast<std::size_t>(chosen.dests);
            EXPECT_EQ(imgforge::parse_args(vec.data(), {groups, n}), 1) << spec;
            // Compares the whole cell, unwritten bytes included, which both rounds of zeroing made
            // equal.
            EXPECT_EQ(std::memcmp(again[0].bytes, slots[0].bytes, 32), 0) << spec;
        }
    }
}

}  // namespace
