/*
 * Checks how operation descriptors are registered, looked up, copied, read from text and bound to
 * init points. Descriptors made here borrow their texts and lists, while those handed back by the
 * engine own theirs and must be freed. Registrations outlive the call that made them, so tests
 * unregister their handles, and the fixture keeps the engine lock alive around each test and runs
 * leftover clean-ups before destroying it. The memory tests move a forced allocation failure
 * forward one step at a time until the operation succeeds, which visits each point where it can
 * fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/lock.h"
#include "core/memory.h"
#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_env.h"
#include "qeng_io.h"
#include "qeng_state.h"
#include "testsupport.h"

using imgforge::memory_testing::fail_allocation;

namespace {

// The lock exists (as in a started engine); clean-ups left behind are run at the end.
struct Descriptors : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(imgforge::lock_sections_create()); }
    // The clean-ups run first, while the lock they may need still exists.
    void TearDown() override {
        imgforge::run_cleanup_functions();
        imgforge::lock_sections_destroy();
    }
};

int init_a(QEngArgv, QEngState** s) { return QEngAllocState(s, sizeof(QEngState)); }
// The flags are written only once the allocation has succeeded, because *s can't be relied on
// before that.
int init_b(QEngArgv, QEngState** s) {
    if (QEngAllocState(s, sizeof(QEngState)) != 1) return 0;
    (*s)->flags = 77;  // tells this init point from init_a
    return 1;
}

// The descriptor only points at the given texts, so they must outlive it; the tests pass literals.
// Fields not set here stay zero: the lists are null and synchronous is 0.
QEngFuncDesc make(const char* name, QEngInitPoint init, const char* description) {
    QEngFuncDesc d{};
    d.name = name;
    d.initFunc = init;
    d.description = description;
    d.numInputs = d.numOutputs = 1;
    d.interleaveMask = QENG_DESC_ANY_INTERLEAVE;
    return d;
}

// The description of the newest descriptor of that name, or "absent".
std::string found(const char* name) {
    // Three outcomes stay apart: a description, "(none)" for a descriptor without one, and
    // "absent" for no descriptor. The text is copied into r before the descriptor that owns it is
    // freed.
    QEngFuncDesc* d = QEngAllocFuncDesc();
    std::string r = QEngFindAndReadFuncDesc(name, d) == 1
                        ? (d->description != nullptr ? d->description : "(none)")
                        : "absent";
    QEngFreeFuncDesc(d);
    return r;
}

// Reads a descriptor file held in text; the result of the read, the descriptor in *out.
int read_text(std::string text, QEngFuncDesc** out) {
    QEngIO* io = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    *out = QEngAllocFuncDesc();
    const int r = QEngReadFuncDesc(io, *out);
    io->close(io);
    return r;
}

// The list ends at -1. A null list also gives an empty vector, so tests that care about the
// difference check the pointer itself.
std::vector<int> depths(const QEngFuncDesc* d) {
    std::vector<int> v;
    if (d->bitDepths != nullptr)
        for (const int* p = d->bitDepths; *p != -1; ++p) v.push_back(*p);
    return v;
}

// Stops at the null entry. Null and empty lists both come back as an empty vector.
std::vector<std::string> texts(const char* const* list) {
    std::vector<std::string> v;
    if (list != nullptr)
        for (; *list != nullptr; ++list) v.push_back(*list);
    return v;
}

}  // namespace

TEST_F(Descriptors, NewestRegistrationWinsAndUnregisteringRestoresTheEarlier) {
    const QEngFuncDesc scale1 = make("scale", init_a, "first scale");
    const QEngFuncDesc crop1 = make("crop", init_a, "first crop");
    const QEngFuncDesc scale2 = make("scale", init_b, "second scale");
    // Registration lists end with a null entry. Each list gets one handle, which later removes all
    // of its descriptors together.
    const QEngFuncDesc* const first[] = {&scale1, &crop1, nullptr};
    const QEngFuncDesc* const second[] = {&scale2, nullptr};
    QEngFuncDescHandle h1 = 0, h2 = 0;
    ASSERT_EQ(QEngRegisterFuncDescList(first, &h1), 1);
    ASSERT_EQ(QEngRegisterFuncDescList(second, &h2), 1);
    EXPECT_NE(h1, h2);
    // Both registrations hold a "scale", and the later one is found. The earlier one is hidden,
    // not replaced, which is why removing h2 below brings it back.
    EXPECT_EQ(found("scale"), "second scale");

    QEngInitPoint init = nullptr;
    ASSERT_EQ(QEngLoadInitPointByName("scale", &init), 1);
    EXPECT_EQ(init, &init_b);

    ASSERT_EQ(QEngUnregisterFuncDesc(h2), 1);
    EXPECT_EQ(found("scale"), "first scale");
    EXPECT_EQ(found("crop"), "first crop");  // another registration's descriptor stays
    // A handle already removed removes nothing, even after new registrations.
    QEngFuncDescHandle h3 = 0;
    ASSERT_EQ(QEngRegisterFuncDescList(second, &h3), 1);
    // h2 was removed before h3 was made, so this call must not remove the new registration, which
    // holds the very same descriptor. It still returns 1, while the handle 0 is refused.
    EXPECT_EQ(QEngUnregisterFuncDesc(h2), 1);
    EXPECT_EQ(found("scale"), "second scale");

    EXPECT_EQ(QEngUnregisterFuncDescList(h3), 1);
    EXPECT_EQ(QEngUnregisterFuncDesc(h1), 1);
    EXPECT_EQ(found("scale"), "absent");
    EXPECT_EQ(found("crop"), "absent");
    EXPECT_EQ(QEngUnregisterFuncDesc(0), 0);
}

TEST_F(Descriptors, NamesMatchExactlyAndBadArgumentsFail) {
    const QEngFuncDesc d = make("Blur", init_a, "blur");
    QEngFuncDescHandle h = 0;
    ASSERT_EQ(QEngRegisterFuncDesc(&d, &h), 1);
    EXPECT_EQ(found("Blur"), "blur");
    EXPECT_EQ(found("blur"), "absent");
    // Starts out non-null so that the check below shows a failed lookup clearing the pointer, not
    // just leaving it alone.
    QEngInitPoint init = &init_b;
    EXPECT_EQ(QEngLoadInitPointByName("blur", &init), 0);
    EXPECT_EQ(init, nullptr);
    EXPECT_EQ(QEngUnregisterFuncDesc(h), 1);

    const QEngFuncDesc unnamed = make(nullptr, init_a, "x");
    // A descriptor without a name can't be registered, nor can a null descriptor or a null list.
    EXPECT_EQ(QEngRegisterFuncDesc(&unnamed, &h), 0);
    EXPECT_EQ(QEngRegisterFuncDesc(nullptr, &h), 0);
    EXPECT_EQ(QEngRegisterFuncDescList(nullptr, &h), 0);
    EXPECT_EQ(QEngFindAndReadFuncDesc(nullptr, nullptr), 0);
    EXPECT_EQ(QEngFindAllFuncDesc(nullptr), 0);
}

TEST_F(Descriptors, ListsAreDeepCopiesOfEveryDescriptor) {
    static const char* const args[] = {"input:h", "scale:fff", nullptr};
    static const int bits[] = {1, 8, 16, -1};
    QEngFuncDesc a = make("alpha", init_a, "A");
    a.argSpecs = args;
    a.bitDepths = bits;
    const QEngFuncDesc b = make("beta", init_a, "B");
    const QEngFuncDesc* const list[] = {&a, &b, nullptr};
    QEngFuncDescHandle h = 0;
    ASSERT_EQ(QEngRegisterFuncDescList(list, &h), 1);

    QEngFuncDesc** all = nullptr;
    ASSERT_EQ(QEngFindAllFuncDesc(&all), 1);
    std::vector<std::string> names;
    for (QEngFuncDesc** p = all; *p != nullptr; ++p) {
        names.push_back((*p)->name);
        EXPECT_NE((*p)->name, a.name);  // copies own their texts
        if (std::strcmp((*p)->name, "alpha") == 0) {
            EXPECT_EQ(texts((*p)->argSpecs), (std::vector<std::string>{"input:h", "scale:fff"}));
            EXPECT_EQ(depths(*p), (std::vector<int>{1, 8, 16}));
            EXPECT_NE((*p)->argSpecs, a.argSpecs);
        }
    }
    // The listing's order is not part of what is checked, so the names are sorted before
    // comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
    // One call releases the array together with the copies in it; none of them is freed
    // separately.
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(all));

    // Registered outside any library's register entry: listed under the null library.
    ASSERT_EQ(QEngGetAllLibraryFuncDesc(nullptr, &all), 1);
    EXPECT_EQ(QEngGetArraySize(reinterpret_cast<QEngArray>(all)), 2);
    // The copy method in the head copies like QEngCopyFuncDesc.
    QEngSmartObject* again = all[0]->head.copy(&all[0]->head);
    ASSERT_NE(again, nullptr);
    again->free(again);
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(all));
    EXPECT_EQ(QEngUnregisterFuncDesc(h), 1);
}

TEST_F(Descriptors, CopiesFailCleanlyWhenMemoryRunsOut) {
    static const char* const args[] = {"input:h", "x:i", nullptr};
    static const char* const cats[] = {"codec", nullptr};
    static const int bits[] = {8, -1};
    QEngFuncDesc a = make("alpha", init_a, "A");
    a.initSymbol = "lib!sym";
    a.argSpecs = args;
    a.categories = cats;
    a.bitDepths = bits;
    a.documentation = "doc";
    // Walk the failure across every allocation of one copy; each must give null and leak
    // nothing (the leak checker judges).
    for (long n = 1;; ++n) {
        // fail_allocation(n) makes the nth allocation from here fail and 0 switches that off
        // again. It is switched off straight after the copy, so that the checks and the free run
        // normally.
        SCOPED_TRACE(n);
        fail_allocation(n);
        QEngFuncDesc* c = QEngCopyFuncDesc(&a);
        fail_allocation(0);
        if (c != nullptr) {
            EXPECT_STREQ(c->documentation, "doc");
            QEngFreeFuncDesc(c);
            EXPECT_EQ(n, 3);  // the record, then one block for its texts and lists
            break;
        }
        // Ends the test if the copy never succeeds, since the loop has no other limit.
        ASSERT_LT(n, 50);
    }
}

// A copy holds its texts and lists in one block. Every field reads as the source's, the
// copy owns none of the source's memory, and a field pointed since at memory of its own
// (as a reader or caller may) is freed with the copy, while the rest are not freed twice
// (the address and leak checkers judge).
TEST_F(Descriptors, CopiesHoldEveryFieldAndFreeFieldsSetSince) {
    static const char* const args[] = {"input:h", "x:i", "names:#s", nullptr};
    // An empty list is not the same as no list: the copy must hold a list whose first entry is
    // null, where a null pointer would mean the field is not set. The empty documentation text
    // below makes the same point for texts.
    static const char* const spaces[] = {nullptr};
    static const char* const tests[] = {"blur -size 3 3", nullptr};
    static const char* const formats[] = {"image(8)", nullptr};
    static const char* const cats[] = {"filter", "codec", nullptr};
    static const int bits[] = {1, 8, 16, -1};
    QEngFuncDesc a = make("alpha", init_a, "A");
    a.initSymbol = "lib!sym";
    a.documentation = "";
    a.argSpecs = args;
    a.colorSpaces = spaces;
    a.tests = tests;
    a.formats = formats;
    a.categories = cats;
    a.bitDepths = bits;
    a.numInputs = -1;
    a.numOutputs = 2;
    a.synchronous = 0;
    a.interleaveMask = QENG_DESC_PIXEL;
    QEngFuncDesc* c = QEngCopyFuncDesc(&a);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "alpha");
    EXPECT_STREQ(c->initSymbol, "lib!sym");
    EXPECT_STREQ(c->description, "A");
    EXPECT_STREQ(c->documentation, "");
    EXPECT_EQ(c->initFunc, &init_a);
    EXPECT_EQ(texts(c->argSpecs), (std::vector<std::string>{"input:h", "x:i", "names:#s"}));
    // texts() returns an empty vector for null and for an empty list alike, so the pointer and its
    // first entry are checked directly.
    ASSERT_NE(c->colorSpaces, nullptr);
    EXPECT_EQ(c->colorSpaces[0], nullptr);
    EXPECT_EQ(texts(c->tests), (std::vector<std::string>{"blur -size 3 3"}));
    EXPECT_EQ(texts(c->formats), (std::vector<std::string>{"image(8)"}));
    EXPECT_EQ(texts(c->categories), (std::vector<std::string>{"filter", "codec"}));
    EXPECT_EQ(depths(c), (std::vector<int>{1, 8, 16}));
    EXPECT_EQ(c->numInputs, -1);
    EXPECT_EQ(c->numOutputs, 2);
    EXPECT_EQ(c->synchronous, 0);
    EXPECT_EQ(c->interleaveMask, QENG_DESC_PIXEL);
    EXPECT_NE(c->name, a.name);
    EXPECT_NE(c->argSpecs, a.argSpecs);

    // A copy of the copy, then fields of the first pointed at memory of their own.
    QEngFuncDesc* again = reinterpret_cast<QEngFuncDesc*>(c->head.copy(&c->head));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(texts(again->categories), (std::vector<std::string>{"filter", "codec"}));
    // Allocates from the engine's own allocator, because the descriptor will release the text with
    // the matching free.
    auto own_text = [](const char* t) {
        char* p = static_cast<char*>(qeng_internal_malloc(std::strlen(t) + 1));
        return std::strcpy(p, t);
    };
    c->description = own_text("replaced");
    // Two zeroed slots: the first takes the text and the second is already the null that ends the
    // list.
    auto** list = static_cast<const char**>(qeng_internal_calloc(2, sizeof(char*)));
    list[0] = own_text("y:i");
    c->argSpecs = list;
    // Must free the new description, the new list and its text one by one, and the shared block
    // just once. The old description and list lie inside that block and go with it.
    QEngFreeFuncDesc(c);
    EXPECT_STREQ(again->description, "A");

    // Read over a record that holds a copy: what it held goes, the newest takes its place.
    const QEngFuncDesc b = make("alpha", init_b, "B");
    QEngFuncDescHandle h = 0;
    ASSERT_EQ(QEngRegisterFuncDesc(&b, &h), 1);
    // The descriptor being filled is in use already, so its former contents have to be released.
    // Nothing of them may shine through: b has no argument list, so argSpecs must become null, not
    // keep the earlier one.
    ASSERT_EQ(QEngFindAndReadFuncDesc("alpha", again), 1);
    EXPECT_STREQ(again->description, "B");
    EXPECT_EQ(again->argSpecs, nullptr);
    EXPECT_EQ(again->initFunc, &init_b);
    again->head.free(&again->head);
    QEngUnregisterFuncDesc(h);
}

TEST_F(Descriptors, ReadsDescriptorFiles) {
    QEngFuncDesc* d = nullptr;
    // Repeated keys are treated by kind. init and input keep their first value, so QEngOther and 5
    // are dropped, while arg lines add up to a list. Unknown keys are skipped, and reading stops
    // at the next section.
    ASSERT_EQ(read_text("# an operation\n"
                        "[scale]\n"
                        "init: QEngScale\n"
                        "init: QEngOther\n"
                        "description: Scales an image  \n"
                        "arg: \"input:h\"\n"
                        "arg: \"afactor:ff\"\n"
                        "test: scale -afactor 2 2\n"
                        "format: image(8) mask(*)\n"
                        "cspace: RGB gray\n"
                        "categories: transformer geometry\n"
                        "bits: 1 8 16\n"
                        "interleave: frame unknownword pixel\n"
                        "input: 2\n"
                        "input: 5\n"
                        "output: -1\n"
                        "synchronous: yes\n"
                        "unknownkey: whatever\n"
                        "[second]\n"
                        "init: NotRead\n",
                        &d),
              1);
    EXPECT_STREQ(d->name, "scale");
    EXPECT_STREQ(d->initSymbol, "QEngScale");  // the first occurrence counts
    // The blanks at the end of the line are trimmed.
    EXPECT_STREQ(d->description, "Scales an image");
    EXPECT_EQ(texts(d->argSpecs), (std::vector<std::string>{"input:h", "afactor:ff"}));
    EXPECT_EQ(texts(d->tests), (std::vector<std::string>{"scale -afactor 2 2"}));
    // A format line stays one entry, blanks included, whereas cspace and categories are split into
    // one entry for each word.
    EXPECT_EQ(texts(d->formats), (std::vector<std::string>{"image(8) mask(*)"}));
    EXPECT_EQ(texts(d->colorSpaces), (std::vector<std::string>{"RGB", "gray"}));
    EXPECT_EQ(texts(d->categories), (std::vector<std::string>{"transformer", "geometry"}));
    EXPECT_EQ(depths(d), (std::vector<int>{1, 8, 16}));
    EXPECT_EQ(d->bitDepths[3], -1);
    // frame and pixel are two of the four bits in the full mask 15. The case table below gives 9
    // for scanline with compression, which leaves 15 - 9 = 6 for these two. The unknown word
    // between them adds nothing.
    EXPECT_EQ(d->interleaveMask, 6);
    EXPECT_EQ(d->numInputs, 2);
    EXPECT_EQ(d->numOutputs, -1);
    EXPECT_EQ(d->synchronous, 1);
    // Reading stores only the symbol; no init point is bound at this stage.
    EXPECT_EQ(d->initFunc, nullptr);
    QEngFreeFuncDesc(d);
}

TEST_F(Descriptors, DescriptorFileValueRules) {
    struct Case {
        const char* what;
        const char* text;
        int synchronous, mask;
        bool depths_null, cspace_null;
    };
    // Unlike init and input, these keys let the last line count: "bits: 8" followed by "bits: any"
    // leaves no restriction, which is stored as a null list. "anything" is accepted as any, and
    // the plural keys interleaves and cspaces work like the singular ones. Without any line the
    // mask is 15 and synchronous is 1.
    const Case cases[] = {
        {"defaults", "[x]\n", 1, 15, true, true},
        {"synchronous no", "[x]\nsynchronous: no\n", 0, 15, true, true},
        {"synchronous True, last counts", "[x]\nsynchronous: 0\nsynchronous: True\n", 1, 15, true, true},
        {"bits any", "[x]\nbits: 8\nbits: any\n", 1, 15, true, true},
        {"cspace any", "[x]\ncspace: anything\n", 1, 15, true, true},
        {"interleave any", "[x]\ninterleave: scanline\ninterleaves: any\n", 1, 15, true, true},
        {"interleave words", "[x]\ninterleave: scanline compression\n", 1, 9, true, true},
        {"cspace words", "[x]\ncspaces: CMYK\n", 1, 15, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngFuncDesc* d = nullptr;
        ASSERT_EQ(read_text(c.text, &d), 1);
        EXPECT_EQ(d->synchronous, c.synchronous);
        EXPECT_EQ(d->interleaveMask, c.mask);
        EXPECT_EQ(d->bitDepths == nullptr, c.depths_null);
        EXPECT_EQ(d->colorSpaces == nullptr, c.cspace_null);
        EXPECT_EQ(d->numInputs, 1);
        QEngFreeFuncDesc(d);
    }
}

TEST_F(Descriptors, BrokenDescriptorFilesFail) {
    // The lengths sit on the limits: substr(1) drops one byte, so 2047 bytes pass and 2048 fail,
    // and a key of 512 bytes is too long. A key without a value fails at the end of the text but
    // is accepted when another section follows.
    const std::string long_value(2048, 'v');
    const std::string long_key(512, 'k');
    struct Case { const char* what; std::string text; int expect; };
    const Case cases[] = {
        {"value missing at the end", "[x]\ninit:", 0},
        {"value of 2047 bytes", "[x]\ndescription: " + long_value.substr(1) + "\n", 1},
        {"value of 2048 bytes", "[x]\ndescription: " + long_value + "\n", 0},
        {"key of 512 bytes", "[x]\n" + long_key + ": v\n", 0},
        {"unterminated brace block", "[x]\ndescription: {open", 0},
        {"key without value before a section", "[x]\ninit:\n[y]\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngFuncDesc* d = nullptr;
        EXPECT_EQ(read_text(c.text, &d), c.expect);
        // The descriptor exists even when reading failed, so it is freed in every case.
        QEngFreeFuncDesc(d);
    }
    EXPECT_EQ(QEngReadFuncDesc(nullptr, nullptr), 0);
}

TEST_F(Descriptors, ReadingFailsCleanlyWhenMemoryRunsOut) {
    const std::string text =
        "[x]\ninit: a\narg: \"input:h\"\narg: \"s:i\"\nbits: 1 2\ncspace: RGB\ncategories: c\n";
    for (long n = 1;; ++n) {
        SCOPED_TRACE(n);
        // Each round gets a fresh buffer, as the stream works on writable memory.
        std::string copy = text;
        QEngIO* io = QEngIO_Str(copy.data(), static_cast<intptr_t>(copy.size()));
        QEngFuncDesc* d = QEngAllocFuncDesc();
        ASSERT_NE(io, nullptr);
        ASSERT_NE(d, nullptr);
        // The stream and the descriptor are made before the failure is armed, so n counts only the
        // allocations made while reading. The failure is switched off again before anything is
        // closed or freed.
        fail_allocation(n);
        const int r = QEngReadFuncDesc(io, d);
        fail_allocation(0);
        io->close(io);
        // Runs before the loop can end, so a partly filled descriptor from a failed read is
        // released as well as the complete one.
        QEngFreeFuncDesc(d);
        if (r == 1) break;
        EXPECT_EQ(r, 0);
        ASSERT_LT(n, 100);
    }
}

TEST_F(Descriptors, BindingBySymbolUsesTheEngineModule) {
    // The engine's own entry points are found by name, also behind a library that cannot be
    // loaded before '!' (the default library takes its place).
    QEngFuncDesc d = make("selfbound", nullptr, "bound by symbol");
    // The part before '!' names the library and the part after it the symbol.
    d.initSymbol = "no-such-library-qeng!QEngineVersion";
    QEngFuncDesc missing = make("unbound", nullptr, "symbol absent");
    missing.initSymbol = "QEngNoSuchInitPoint";
    const QEngFuncDesc* const list[] = {&d, &missing, nullptr};
    QEngFuncDescHandle h = 0;
    ASSERT_EQ(QEngRegisterFuncDescList(list, &h), 1);
    QEngInitPoint init = nullptr;
    ASSERT_EQ(QEngLoadInitPointByName("selfbound", &init), 1);
    // The addresses are only compared, through a common function type. The bound function is never
    // called here, as it isn't an init point.
    EXPECT_EQ(reinterpret_cast<QEngFunc>(init), reinterpret_cast<QEngFunc>(QEngineVersion));
    EXPECT_EQ(QEngLoadInitPointByName("unbound", &init), 0);
    EXPECT_EQ(init, nullptr);
    QEngState* s = nullptr;
    // A null argument list is refused by itself, so some non-null pointer is passed to make the
    // missing symbol the cause of the failure. No init point runs, so nothing reads it as
    // arguments.
    EXPECT_EQ(QEngCallInitByName("unbound", reinterpret_cast<QEngArgv>(&d), &s), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(QEngUnregisterFuncDesc(h), 1);
}

TEST_F(Descriptors, CallInitByNameRunsTheBoundInitPoint) {
    const QEngFuncDesc d = make("marker", init_b, "marks");
    QEngFuncDescHandle h = 0;
    ASSERT_EQ(QEngRegisterFuncDesc(&d, &h), 1);
    QEngWord argv[] = {QENG_ARGV_END};
    QEngState* s = nullptr;
    ASSERT_EQ(QEngCallInitByName("marker", argv, &s), 1);
    ASSERT_NE(s, nullptr);
    // 77 is set by init_b alone, so the registered init point really ran on this state.
    EXPECT_EQ(s->flags, 77);
    EXPECT_EQ(QEngCallEnd(s), 1);
    // An unknown name, a null name and a null argument list each give 0. Only the first call above
    // made a state, and it has already been ended.
    EXPECT_EQ(QEngCallInitByName("absent-op", argv, &s), 0);
    EXPECT_EQ(QEngCallInitByName(nullptr, argv, &s), 0);
    EXPECT_EQ(QEngCallInitByName("marker", nullptr, &s), 0);
    EXPECT_EQ(QEngUnregisterFuncDesc(h), 1);
}

TEST_F(Descriptors, DescriptorFileIsFoundUnderTheRelease) {
    testsupport::TempDir release;
    std::filesystem::create_directories(release / "data" / "qeng");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the lookup starts.
    std::ofstream(release / "data" / "qeng" / "qengfindme.dot") << "[qengfindme]\ninit: X\n";
    ASSERT_EQ(QEngSetenv("QE_RELEASE", release.path().c_str()), 1);
    char* path = QEngFuncDescFileName("qengfindme");
    EXPECT_EQ(QEngFuncDescFileName("qengnotthere"), nullptr);
    // The variable is reset before the first ASSERT, because a failing ASSERT leaves the test at
    // once and would pass the setting on to later tests.
    QEngSetenv("QE_RELEASE", nullptr);
    ASSERT_NE(path, nullptr);
    // The name is turned into data/qeng/<name>.dot below the release directory. The returned path
    // belongs to the caller and is freed once the file is open.
    EXPECT_EQ(std::filesystem::path(path), release / "data" / "qeng" / "qengfindme.dot");
    QEngIO* in = QEngIO_FileName(path, "rb");
    qeng_internal_free(path);
    ASSERT_NE(in, nullptr);
    QEngFuncDesc* d = QEngAllocFuncDesc();
    EXPECT_EQ(QEngReadFuncDesc(in, d), 1);
    in->close(in);
    EXPECT_STREQ(d->name, "qengfindme");
    QEngFreeFuncDesc(d);
}
