// Node parameters: conversion into argument vectors by specifiers and scopes, the reverse
// conversion, and the references a graph describes itself with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flow/params.h"
#include "qeng_memory.h"
#include "qeng_argv.h"

using namespace imgforge::flow;

namespace {

// The closing nullptr ends the list. The array has static storage, so the pointer a descriptor
// takes from it stays valid after make_desc returns. A changed name here also changes the
// near-miss rows of the table below: "siz" and "sizes" are refused only because "size" is the
// declared name.
const char* const specs[] = {"size:i", "gain:f", "mode:s", "on:b", "win:wi", "fwin:wf",
                             "list:#i", "names:#s", "ptr:v", "ptrs:#v", "hdr:h",
                             "quiet:", "width:i", "scale:fff", "ten:iiiiiiiiii", nullptr};

QEngFuncDesc make_desc() {
    QEngFuncDesc d{};
    d.name = "t";
    d.argSpecs = specs;
    return d;
}

// The scope: width = 640, list = 10 20 30 40, p = a pointer.
int scope_int = 0;
// The numbers are locals, yet the tests read 640 and 10 to 40 after this returns, so the store
// must hold its own copies of them. The pointer entry is different: render compares it with the
// address of scope_int, which is why that variable lives outside the function.
QFlowArgStore make_scope() {
    std::int32_t w = 640;
    std::int32_t l[4] = {10, 20, 30, 40};
    // Each entry is a specifier, one address for each code, then a 0; the end mark closes the
    // vector. "list:iiii" therefore needs four addresses before its 0, while "p:v" passes the
    // pointer itself.
    QEngWord argv[] = {reinterpret_cast<QEngWord>("width:i"), reinterpret_cast<QEngWord>(&w), 0,
                       reinterpret_cast<QEngWord>("list:iiii"),
                       reinterpret_cast<QEngWord>(&l[0]), reinterpret_cast<QEngWord>(&l[1]),
                       reinterpret_cast<QEngWord>(&l[2]), reinterpret_cast<QEngWord>(&l[3]), 0,
                       reinterpret_cast<QEngWord>("p:v"), reinterpret_cast<QEngWord>(&scope_int), 0,
                       QENG_ARGV_END};
    auto s = QFlowArgStoreFromArgv(argv);
    EXPECT_TRUE(s);
    return std::move(*s);
}

// Renders a vector as text: specifier names, values by the specifier's codes, "0" for nulls.
std::string render(const std::vector<QEngWord>& v) {
    std::string out;
    // codes points just past the colon of the current specifier and code indexes into it. Together
    // they decide whether the next non-null word is a name or a value; the empty string at the
    // start makes the first word a name.
    const char* codes = "";
    std::size_t code = 0;
    for (QEngWord w : v) {
        if (!out.empty()) out += ' ';
        if (w == QENG_ARGV_END) { out += "END"; break; }
        // A null leaves codes and code alone. After a plain entry the codes are used up, so the
        // next word reads as a name; after an array they are not, so an array has to be the last
        // entry of a rendered vector.
        if (w == 0) { out += "0"; continue; }
        // The first test also covers a flag: "quiet:" has no codes, so the word after its null is
        // a name again.
        if (!*codes || codes[code] == '\0') {
            // A name word.
            const char* spec = reinterpret_cast<const char*>(w);
            out += std::string("[") + spec + "]";
            // Relies on every specifier holding a colon, since strchr would give null without one.
            codes = std::strchr(spec, ':') + 1;
            code = 0;
            continue;
        }
        char c = codes[code];
        bool array = c == '#';
        // For '#' the element type is the next character, while code itself stays on the '#', so
        // each further element is read the same way.
        if (array) c = codes[code + 1];
        const void* p = reinterpret_cast<const void*>(w);
        switch (c) {
            case 'i': case 'b': out += std::to_string(*static_cast<const int*>(p)); break;
            // "%g" drops trailing zeros, which is why the table can expect 1.5 and 0.25, and a
            // plain 1 for a whole double.
            case 'f': { char b[32]; std::snprintf(b, sizeof b, "%g", *static_cast<const double*>(p)); out += b; break; }
            case 's': out += std::string("'") + static_cast<const char*>(p) + "'"; break;
            // Prints a fixed word instead of the address, which would differ between runs.
            case 'v': out += p == &scope_int ? "&scope" : "ptr"; break;
            // One word stands for a whole window: it points at four values in a row, ints for "wi"
            // and doubles for "wf".
            case 'w': {
                for (int k = 0; k < 4; ++k) {
                    if (k) out += ',';
                    if (codes[code + 1] == 'i') out += std::to_string(static_cast<const int*>(p)[k]);
                    else { char b[32]; std::snprintf(b, sizeof b, "%g", static_cast<const double*>(p)[k]); out += b; }
                }
                break;
            }
        }
        // A window uses up two characters, so for "win:wi" code goes from 0 to 2 and meets the
        // terminator. Stepping by one would take the 'i' for another value.
        if (!array) code += c == 'w' ? 2 : 1;
    }
    return out;
}

struct ParamCase {
    const char* what;
    const char* name;
    const char* value;
    bool with_scope;
    // Null and "END" are different results: null means that no vector is made at all, "END" that
    // the conversion succeeds but leaves the parameter out.
    const char* expect;  // rendered vector, or null when the conversion fails
};

// List indices count from 0. With the scope's 10 20 30 40, "%list[1]:#" takes 20 30 40 and
// "%list[2]:2" takes 30 40, while "%list[2]:3" would need index 4 and is dropped. An array ends in
// two nulls, one for the elements and one for the entry, so an empty array is its name followed by
// 0 0.
const ParamCase param_cases[] = {
    {"integer", "size", "3", false, "[size:i] 3 0 END"},
    {"integer with sign", "size", "+7", false, "[size:i] 7 0 END"},
    {"double", "gain", "1.5", false, "[gain:f] 1.5 0 END"},
    {"text", "mode", "fast", false, "[mode:s] 'fast' 0 END"},
    {"quoted text keeps spaces", "mode", "\"a b\"", false, "[mode:s] 'a b' 0 END"},
    {"escaped quote", "mode", "x%\"y", false, "[mode:s] 'x\"y' 0 END"},
    {"bool by word", "on", "True", false, "[on:b] 1 0 END"},
    {"bool false word", "on", "false", false, "[on:b] 0 0 END"},
    {"bool by number", "on", "5", false, "[on:b] 1 0 END"},
    {"integer window", "win", "0 0 100 50", false, "[win:wi] 0,0,100,50 0 END"},
    {"double window", "fwin", "0 0.5 1 0.25", false, "[fwin:wf] 0,0.5,1,0.25 0 END"},
    {"window short of four", "win", "0 0 100", false, nullptr},
    {"window with a later reference", "win", "0 %width 1 1", true, nullptr},
    {"array of quoted words", "names", "'a b' c", false, "[names:#s] 'a b' 'c' 0 0 END"},
    {"empty array", "names", "", false, "[names:#s] 0 0 END"},
    {"array ends at a bad value", "list", "1 2 x 4", false, "[list:#i] 1 2 0 0 END"},
    {"reference in scope", "width", "%width", true, "[width:i] 640 0 END"},
    {"braced reference", "width", "%{width}", true, "[width:i] 640 0 END"},
    {"reference missing from scope drops", "width", "%height", true, "END"},
    {"reference without scope drops", "width", "%width", false, "END"},
    {"list reference from index", "list", "%list[1]:#", true, "[list:#i] 20 30 40 0 0 END"},
    {"list reference counted", "list", "%list[2]:2", true, "[list:#i] 30 40 0 0 END"},
    {"list reference too long drops", "list", "%list[2]:3", true, "END"},
    {"count on a single value", "size", "%list:2", true, nullptr},
    {"reference of another type drops", "gain", "%width", true, "END"},
    {"unclosed brace", "width", "%{width", true, nullptr},
    {"zero count", "list", "%list:0", true, nullptr},
    {"bad start index", "list", "%list[x]", true, nullptr},
    {"%% is a literal", "mode", "%%x", true, "[mode:s] '%x' 0 END"},
    {"flag", "quiet", "", false, "[quiet:] 0 END"},
    {"flag with present reference", "quiet", "%width", true, "[quiet:] 0 END"},
    {"flag with absent reference drops", "quiet", "%nothing", true, "END"},
    {"three doubles", "scale", "1 2 3", false, "[scale:fff] 1 2 3 0 END"},
    {"three doubles short", "scale", "1 2", false, nullptr},
    {"bad integer", "size", "x", false, nullptr},
    {"missing value", "size", "", false, nullptr},
    {"unknown name", "nosuch", "1", false, nullptr},
    {"name a specifier's prefix", "siz", "1", false, nullptr},
    {"name a specifier's name and more", "sizes", "1", false, nullptr},
    {"name with the specifier's codes", "size:i", "1", false, nullptr},
    {"ten codes", "ten", "1 2 3 4 5 6 7 8 9 10", false, "[ten:iiiiiiiiii] 1 2 3 4 5 6 7 8 9 10 0 END"},
    {"ten codes short of one", "ten", "1 2 3 4 5 6 7 8 9", false, nullptr},
    {"pointer from text is refused", "ptr", "0x1234", false, nullptr},
    {"pointer array from text is refused", "ptrs", "0x1234 0x10", false, nullptr},
    {"pointer by reference", "ptr", "%p", true, "[ptr:v] &scope 0 END"},
    {"header from text", "hdr", "x", false, nullptr},
};

}  // namespace

TEST(FlowParams, ConversionTable) {
    const QEngFuncDesc desc = make_desc();
    // One scope serves all rows, so a conversion has to leave it unchanged: several rows read
    // width and list and expect the same values.
    QFlowArgStore scope = make_scope();
    for (const auto& c : param_cases) {
        SCOPED_TRACE(c.what);
        QFParams p;
        QFParams_Init(&p);
        // Adding succeeds even for rows with unknown names or bad values; these are refused only
        // in the conversion, where the descriptor is known.
        ASSERT_EQ(QFParams_AddFixed(&p, c.name, c.value), 0);
        auto argv = QFlowParamsToArgv(&p, c.with_scope ? &scope : nullptr, &desc);
        if (!c.expect) {
            EXPECT_FALSE(argv);
        } else {
            ASSERT_TRUE(argv);
            EXPECT_EQ(render(argv->argv), c.expect);
        }
        QFParams_Cleanup(&p);
    }
}

// The numbers of one conversion share blocks: a block that a dropped parameter made goes
// with it, and the parameters after it keep their own values past a block's room.
TEST(FlowParams, ManyNumbersAfterADroppedParameter) {
    const QEngFuncDesc desc = make_desc();
    QFlowArgStore scope = make_scope();
    QFParams p;
    QFParams_Init(&p);
    // The 1 and 2 convert before the reference fails, since indices 2, 3 and 4 are asked of a list
    // of four. None of the parameter may remain in the result, not even those two numbers.
    ASSERT_EQ(QFParams_AddFixed(&p, "list", "1 2 %list[2]:3"), 0);  // the reference is too long
    std::string expect;
    // Row k holds 10k+1 to 10k+10, so the fifty integers run from 1 to 50 without a repeat, and a
    // value overwritten or read from the wrong slot shows in the text. Repeating the name gives
    // five separate entries.
    for (int k = 0; k < 5; ++k) {
        std::string text;
        for (int v = 1; v <= 10; ++v) text += std::to_string(10 * k + v) + " ";
        ASSERT_EQ(QFParams_AddFixed(&p, "ten", text.c_str()), 0);
        // The value was added with its trailing space, which the conversion accepts; the expected
        // text must not have it doubled.
        text.pop_back();
        expect += "[ten:iiiiiiiiii] " + text + " 0 ";
    }
    // Four doubles after fifty ints check that numbers of another size and alignment can follow in
    // the same conversion.
    ASSERT_EQ(QFParams_AddFixed(&p, "fwin", "0 0.5 1 0.25"), 0);
    expect += "[fwin:wf] 0,0.5,1,0.25 0 END";
    auto argv = QFlowParamsToArgv(&p, &scope, &desc);
    ASSERT_TRUE(argv);
    EXPECT_EQ(render(argv->argv), expect);
    QFParams_Cleanup(&p);
}

TEST(FlowParams, VectorBindsThroughParseArgs) {
    // What the converter makes must read back through the engine's own binder.
    const QEngFuncDesc desc = make_desc();
    QFParams p;
    QFParams_Init(&p);
    ASSERT_EQ(QFParams_AddFixed(&p, "size", "3"), 0);
    ASSERT_EQ(QFParams_AddFixed(&p, "names", "a 'b c'"), 0);
    auto argv = QFlowParamsToArgv(&p, nullptr, &desc);
    ASSERT_TRUE(argv);
    int have_size = 0, size = 0, have_names = 0, count = 0;
    char** names = nullptr;
    // The result is the 1 expected on success. A single value takes a presence flag and a target;
    // an array takes a flag, a count and a pointer to the elements.
    ASSERT_EQ(QEngParseArgs(argv->argv.data(), "size:i", &have_size, &size, "names:#s",
                            &have_names, &count, &names, QENG_ARGV_END), 1);
    EXPECT_EQ(size, 3);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[1], "b c");
    // The binder hands over the array and each string in it, so the strings are freed first, then
    // the array that holds their pointers.
    for (int i = 0; i < count; ++i) qeng_internal_free(names[i]);
    qeng_internal_free(names);
    QFParams_Cleanup(&p);
}

TEST(FlowParams, AppendArgsFormatsValues) {
    QFParams p;
    QFParams_Init(&p);
    double gain = 1.5;
    int win[4] = {1, 2, 3, 4};
    int a = 5, b = 6;
    // The nulls are written QEngWord{0} because a plain 0 would go through the variable arguments
    // as an int, not as a word wide enough for a pointer. The array "l:#i" needs two: one ends its
    // elements, the other the entry.
    ASSERT_EQ(QFParams_AppendArgs(&p, "gain:f", &gain, QEngWord{0}, "mode:s", "fast", QEngWord{0},
                                  "win:wi", win, QEngWord{0}, "l:#i", &a, &b, QEngWord{0},
                                  QEngWord{0}, "q:", QEngWord{0}, QENG_ARGV_END), 0);
    ASSERT_EQ(QFParams_GetCount(&p), 5);
    // Doubles come out with six decimals and strings in quotes, the form in which the conversion
    // table reads a text with spaces back as one value. A flag gives an empty value.
    const char* expect[][2] = {{"gain", "1.500000"}, {"mode", "\"fast\""}, {"win", "1 2 3 4"},
                               {"l", "5 6"}, {"q", ""}};
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(QFParams_Get(&p, i)->name, expect[i][0]);
        EXPECT_STREQ(QFParams_Get(&p, i)->value, expect[i][1]);
    }
    // Codes the reverse conversion does not know, and entries without their null.
    EXPECT_EQ(QFParams_AppendArgs(&p, "on:b", &a, QEngWord{0}, QENG_ARGV_END), 1);
    EXPECT_EQ(QFParams_AppendArgs(&p, "nocolon", QEngWord{0}, QENG_ARGV_END), 1);
    // "x:i" has one code, so the word after &a has to be the null; &b in its place makes the call
    // fail.
    EXPECT_EQ(QFParams_AppendArgs(&p, "x:i", &a, &b, QEngWord{0}, QENG_ARGV_END), 1);
    QFParams_Cleanup(&p);
}

TEST(FlowParams, AddCopyAndLimits) {
    QFParams p, q;
    QFParams_Init(&p);
    QFParams_Init(&q);
    EXPECT_EQ(QFParams_Add(&p, "n", "%d-%s", 7, "x"), 0);
    std::string long_text(5000, 'a');
    EXPECT_EQ(QFParams_Add(&p, "long", "%s", long_text.c_str()), 0);
    EXPECT_EQ(std::strlen(QFParams_Get(&p, 1)->value), 5000u);
    std::string too_long(9000, 'a');
    // Formatted text of 5000 characters fits and 9000 is refused. The count of 2 below shows that
    // the refused call adds no pair.
    EXPECT_EQ(QFParams_Add(&p, "toolong", "%s", too_long.c_str()), 1);
    EXPECT_EQ(QFParams_GetCount(&p), 2);
    // The target starts with more pairs than the source, so the count of 2 and the null at index 2
    // show that a copy replaces the old list instead of adding to it.
    for (int i = 0; i < 25; ++i) ASSERT_EQ(QFParams_AddFixed(&q, "old", "v"), 0);
    ASSERT_EQ(QFParams_Copy(&q, &p), 0);
    ASSERT_EQ(QFParams_GetCount(&q), 2);
    EXPECT_STREQ(QFParams_Get(&q, 0)->value, "7-x");
    EXPECT_EQ(QFParams_Get(&q, 2), nullptr);
    EXPECT_EQ(QFParams_AddFixed(nullptr, "a", "b"), 1);
    EXPECT_EQ(QFParams_GetCount(nullptr), 0);
    // A pair holds its texts with it; a null value reads as "", and a text pointed since
    // at memory of its own is freed with the list (the leak checker judges).
    ASSERT_EQ(QFParams_AddFixed(&p, "", nullptr), 0);
    EXPECT_STREQ(QFParams_Get(&p, 2)->name, "");
    EXPECT_STREQ(QFParams_Get(&p, 2)->value, "");
    QFParamPair* first = QFParams_Get(&q, 0);
    EXPECT_STREQ(first->name, "n");
    // Four bytes hold "own" and its terminator. The memory comes from the engine's allocator
    // because the list's cleanup is what frees it.
    first->value = static_cast<char*>(qeng_internal_malloc(4));
    std::strcpy(first->value, "own");
    QFParams_Cleanup(&p);
    QFParams_Cleanup(&q);
}

// A copy's pairs share one block: each reads back whole, whatever the lengths of the texts
// before it (UBSan judges the alignment), a copy of a copy and pairs added after it stand
// alone, a later pair's text pointed elsewhere is freed with it, and a copy whose
// allocation fails leaves a short list that frees cleanly (the leak checker judges).
TEST(FlowParams, CopiesShareOneBlock) {
    QFParams src, a, b;
    QFParams_Init(&src);
    QFParams_Init(&a);
    QFParams_Init(&b);
    // With terminators the names take 2, 5, 6, 2 and 10 bytes, so pairs packed straight behind
    // their texts would start at odd offsets. The empty and null values must both read back as "".
    const char* names[] = {"a", "bits", "parts", "w", "memhandle"};
    const char* values[] = {"1", "", "1 0 0", nullptr, "%ref"};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(QFParams_AddFixed(&src, names[i], values[i]), 0);
    ASSERT_EQ(QFParams_Copy(&a, &src), 0);
    ASSERT_EQ(QFParams_AddFixed(&a, "after", "x"), 0);
    ASSERT_EQ(QFParams_Copy(&b, &a), 0);
    ASSERT_EQ(QFParams_GetCount(&b), 6);
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(QFParams_Get(&b, i)->name, names[i]);
        EXPECT_STREQ(QFParams_Get(&b, i)->value, values[i] ? values[i] : "");
        // Equal text is not enough here: different addresses show that the second copy does not
        // borrow the first one's storage.
        EXPECT_NE(QFParams_Get(&b, i)->value, QFParams_Get(&a, i)->value);
    }
    EXPECT_STREQ(QFParams_Get(&b, 5)->value, "x");
    QFParamPair* third = QFParams_Get(&a, 2);
    third->name = static_cast<char*>(qeng_internal_malloc(6));
    std::strcpy(third->name, "parts");
    // Copying a list onto itself is refused, and the cleanup that follows must still find the list
    // whole, including the name replaced above.
    ASSERT_EQ(QFParams_Copy(&a, &a), 1);
    QFParams_Cleanup(&a);
    EXPECT_EQ(QFParams_GetCount(&a), 0);
    // A cleaned list can be filled again without another init.
    ASSERT_EQ(QFParams_Copy(&a, &b), 0);
    EXPECT_STREQ(QFParams_Get(&a, 4)->value, "%ref");
    // Makes the first, second and third allocation of a copy fail in turn. The copy still returns
    // 0, so a caller can notice the loss only by the count; the pairs that did arrive must match
    // the start of the source in order.
    for (long nth = 1; nth <= 3; ++nth) {
        QFParams c;
        QFParams_Init(&c);
        imgforge::memory_testing::fail_allocation(nth);
        EXPECT_EQ(QFParams_Copy(&c, &b), 0);
        // Switched off before the checks, so that no later allocation is made to fail.
        imgforge::memory_testing::fail_allocation(0);
        const int got = QFParams_GetCount(&c);
        EXPECT_LE(got, 6);
        for (int i = 0; i < got; ++i) EXPECT_STREQ(QFParams_Get(&c, i)->name, QFParams_Get(&b, i)->name);
        QFParams_Cleanup(&c);
    }
    QFParams_Cleanup(&src);
    QFParams_Cleanup(&a);
    QFParams_Cleanup(&b);
}

TEST(FlowParams, StoreRefusesMixedTypesAndHeaders) {
    int i = 1;
    double f = 2;
    // One entry with an int and a double is refused, whereas "list:iiii" in make_scope, with one
    // type throughout, is accepted.
    QEngWord mixed[] = {reinterpret_cast<QEngWord>("m:if"), reinterpret_cast<QEngWord>(&i),
                        reinterpret_cast<QEngWord>(&f), 0, QENG_ARGV_END};
    EXPECT_FALSE(QFlowArgStoreFromArgv(mixed));
    QEngWord header[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(&i), 0,
                         QENG_ARGV_END};
    EXPECT_FALSE(QFlowArgStoreFromArgv(header));
    // A null vector counts as an empty one: the result is a store without entries, not a failure.
    auto empty = QFlowArgStoreFromArgv(nullptr);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
}

TEST(FlowParams, SignatureFromReferences) {
    const char* const op_specs[] = {"count:i", "labels:#s", "win:wi", "quiet:", "more:#i", nullptr};
    QEngFuncDesc d{};
    d.argSpecs = op_specs;
    QFParams p;
    QFParams_Init(&p);
    QFParams_AddFixed(&p, "count", "%n");
    QFParams_AddFixed(&p, "labels", "%names:#");
    QFParams_AddFixed(&p, "quiet", "%flag");
    QFParams_AddFixed(&p, "more", "%x[1]:3");
    QFParams_AddFixed(&p, "more", "%x");
    std::vector<ArgRef> refs;
    ASSERT_TRUE(QFlowCollectArgRefs(&p, &d, refs));
    // References come in order of first use, typed by the parameter they feed. "%x[1]:3" reads
    // indices 1 to 3, so x needs at least four values and becomes "iiii"; the later bare "%x" adds
    // nothing to that. "%names:#" sets no length and stays "#s", and a flag's reference has no
    // codes.
    const std::vector<std::string> expect = {"n:i", "names:#s", "flag:", "x:iiii"};
    EXPECT_EQ(QFlowSignatureFromRefs(refs), expect);
    // The same name used as two types is refused.
    QFParams_AddFixed(&p, "labels", "%n");
    // Starts again from an empty list, so the refusal comes from the parameters alone and not from
    // references left by the first call.
    refs.clear();
    EXPECT_FALSE(QFlowCollectArgRefs(&p, &d, refs));
    QFParams_Cleanup(&p);
}
