// Library state: creation and destruction through the allocator sets, the chains of error
// lines through the message callback, and the accessors.
#include "../ipshared/counting_alloc.h"
#include "ip_depth.h"
#include "ipband.h"
#include "ipwstate.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using iptest::Budget;
using iptest::CountingSet;

// Collects the text a state reports. The address of a Messages travels as the callback's user
// data, so it must outlive the state. Each text is copied into a string, because the pointer is
// only relied on during the call.
struct Messages {
    std::vector<std::string> lines;
    static void take(void* u, const char* text) {
        static_cast<Messages*>(u)->lines.emplace_back(text);
    }
};

// The two sets point at the budget held in the same object, so a Sets has to stay where it was
// built for as long as a state uses it.
struct Sets {
    Budget budget;
    CountingSet set0, set1;
    Sets() { set0.budget = set1.budget = &budget; }
};

// The library takes the sets from high to low, so set 1 goes before set 0 here. Set 2 is not among
// the arguments and gets the defaults. The state keeps the addresses of the sets as user data, so
// s must live until the state is destroyed. The 7 is the yield parameter that a later test reads
// back.
IPErrorCode create(Sets& s, Messages* msgs, const char* settings, IPWState** out) {
    return ipwCreateState(CountingSet::do_malloc, CountingSet::do_calloc, CountingSet::do_realloc,
                          CountingSet::do_free, &s.set1, CountingSet::do_malloc,
                          CountingSet::do_calloc, CountingSet::do_realloc, CountingSet::do_free,
                          &s.set0, msgs ? Messages::take : nullptr, msgs, 7, nullptr, nullptr,
                          settings, out);
}

// The leading slash makes the compared ending start at a folder name, not in the middle of one.
std::string source(const char* rel) { return std::string("/convpipe/suppliers/voveru/") + rel; }

// The line a wrapper of `file` gives for `code`, whatever its line number. The File field
// is the source's path as compiled: absolute, or relative where the build rewrites paths
// (a compiler cache's base folder), so only its end is fixed.
void expect_line(const std::string& line, const std::string& file, long code) {
    std::smatch m;
    // regex_match has to cover the whole text, so the closing newline is part of the form and any
    // extra text fails. The code group allows a minus sign.
    const std::regex form("--RIDozo Error-- File:(.*) Line:([0-9]+) Error: (-?[0-9]+)\n");
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    const std::string path = m[1].str();
    // The size is tested first because the subtraction would wrap for a path shorter than file.
    // The comparison is strict, so a path equal to the bare ending also fails: some folder must
    // come before it.
    EXPECT_TRUE(path.size() > file.size() &&
                path.compare(path.size() - file.size(), file.size(), file) == 0)
        << path << " does not name " << file;
    EXPECT_GT(std::stol(m[2].str()), 0);
    EXPECT_EQ(std::stol(m[3].str()), code);
}

// Creation must work with no routine, callback or settings file at all.
TEST(IpwState, DefaultsWhenEveryRoutineIsNull) {
    IPWState* st = nullptr;
    ASSERT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                             nullptr, &st),
              IPS_OK);
    ASSERT_NE(st, nullptr);
    // Every set gets its own full group of default routines, so a later allocation through any
    // index finds something to call.
    for (int i = 0; i < IP_ALLOCATOR_SETS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(st->allocMalloc[i], &ipDefaultMalloc);
        EXPECT_EQ(st->allocCalloc[i], &ipDefaultCalloc);
        EXPECT_EQ(st->allocRealloc[i], &ipDefaultRealloc);
        EXPECT_EQ(st->allocFree[i], &ipDefaultFree);
    }
    EXPECT_EQ(st->wideKernels, 1);
    EXPECT_EQ(st->zeroFill, 0);
    EXPECT_NE(st->bandCacheA, nullptr);
    EXPECT_NE(st->bandCacheB, nullptr);
    EXPECT_EQ(st->settings, nullptr);
    // With no callback a failure produces no message and nothing breaks.
    EXPECT_EQ(ipwGetWideKernels(st, nullptr), IPW_NULL_POINTER);
    // Destruction takes the address of the caller's pointer and sets it to null on success, which
    // leaves no stale pointer behind.
    EXPECT_EQ(ipwDestroyState(&st), IPS_OK);
    EXPECT_EQ(st, nullptr);
}

TEST(IpwState, GeneralMemoryComesFromSetZeroOnly) {
    Sets s;
    IPWState* st = nullptr;
    ASSERT_EQ(create(s, nullptr, nullptr, &st), IPS_OK);
    // The record, the two band-cache records and the strel manager with its slot table;
    // no pixel memory yet.
    EXPECT_EQ(s.set0.live.size(), 5u);
    EXPECT_NE(st->strelManager, nullptr);
    // The state is itself a block of set 0, so destruction has to read the free routine out of the
    // record before it releases the record.
    EXPECT_TRUE(s.set0.live.count(st));
    // Set 1 is registered but must not be asked for anything, neither now nor during destruction,
    // as the last line of the test checks again.
    EXPECT_EQ(s.set1.requests(), 0);
    EXPECT_EQ(st->allocUserData[1], &s.set1);
    // create passes sets 1 and 0 only, so set 2 shows the default routine and no user data.
    EXPECT_EQ(st->allocMalloc[2], &ipDefaultMalloc);
    EXPECT_EQ(st->allocUserData[2], nullptr);
    EXPECT_EQ(st->yieldParam, 7);
    EXPECT_EQ(st->yieldParamCopy, 7);
    EXPECT_EQ(ipwDestroyState(&st), IPS_OK);
    EXPECT_TRUE(s.set0.live.empty());
    EXPECT_EQ(s.set1.requests(), 0);
}

// Fails request n for n = 1, 2, 3 and so on until creation succeeds. If creation makes k requests,
// rounds 1 to k must fail and round k + 1 succeeds, which leaves needed = k.
TEST(IpwState, EachFailedAllocationGivesNoMemoryAndLeaksNothing) {
    testsupport::TempDir dir;
    // A name past 64 bytes makes the name buffer grow through realloc.
    const std::string path = (dir / "settings.txt").string();
    // Three entries, the middle one with a name of 150 characters.
    const std::string text = "a=1\n" + std::string(150, 'n') + "=\"long value\"\nc=3\n";
    testsupport::write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
    long needed = 0;
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // New sets and a new budget in every round, so that counting starts again from the first
        // request.
        Sets s;
        s.budget.fail_at = n;
        Messages msgs;
        IPWState* st = nullptr;
        const IPErrorCode rc = create(s, &msgs, path.c_str(), &st);
        if (rc == IPS_OK) {
            needed = n - 1;
            ASSERT_EQ(ipwDestroyState(&st), IPS_OK);
            EXPECT_TRUE(s.set0.live.empty());
            break;
        }
        EXPECT_EQ(rc, IPS_NO_MEMORY);
        EXPECT_EQ(st, nullptr);
        EXPECT_TRUE(s.set0.live.empty()) << s.set0.live.size() << " blocks left";
        // Ends the loop if creation never succeeds, which would otherwise run for ever.
        ASSERT_LT(n, 100);
    }
    // With three entries the bound is 3 + 9 = 12. A lower count would mean that the walk ended
    // without going through the settings.
    EXPECT_GE(needed, 3 + 3 * 3);  // record, cache, then a node and two texts per entry
}

// Caller code that throws (here the allocator sets) stops at its call: the library answers
// its own codes and frees what it made, as for an allocator that returns null.
TEST(IpwState, ThrowingAllocatorGivesNoMemoryAndLeaksNothing) {
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        Sets s;
        s.budget.fail_at = n;
        s.budget.throws = true;
        Messages msgs;
        IPWState* st = nullptr;
        // Starts at a code that neither branch accepts, so an exception that escapes before the
        // assignment cannot pass for a result.
        IPErrorCode rc = IPS_INTERNAL;
        EXPECT_NO_THROW(rc = create(s, &msgs, nullptr, &st));
        if (rc == IPS_OK) {
            // The first request must already have failed; success at n = 1 would mean the throwing
            // budget was never reached.
            EXPECT_GT(n, 1);
            ASSERT_EQ(ipwDestroyState(&st), IPS_OK);
            break;
        }
        EXPECT_EQ(rc, IPS_NO_MEMORY);
        EXPECT_EQ(st, nullptr);
        EXPECT_TRUE(s.set0.live.empty());
        ASSERT_LT(n, 100);
    }
}

TEST(IpwState, ThrowingMessageAndYieldCallbacksStopAtTheCall) {
    IPWState* st = nullptr;
    ASSERT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr,
                             [](void*, const char*) { throw std::runtime_error("message"); },
                             nullptr, 0, [](void*) -> int { throw std::runtime_error("yield"); },
                             nullptr, nullptr, &st),
              IPS_OK);
    IPErrorCode rc = IPS_OK;
    // The null output makes the wrapper report a line, and so call the throwing message callback.
    // The caller must still get the code of the original failure.
    EXPECT_NO_THROW(rc = ipwGetWideKernels(st, nullptr));
    EXPECT_EQ(rc, IPW_NULL_POINTER);
    // 1024 rows of 4 pixels in a 32-pixel frame: the map polls the yield callback, whose
    // throw asks to stop.
    constexpr std::int32_t fw = 4 + 64, fh = 1024 + 64;
    std::vector<std::uint8_t> src(std::size_t{fw} * fh), dst(src.size());
    std::uint8_t map[256] = {};
    EXPECT_NO_THROW(rc = ipMapBytes8(st, src.data(), fw, fh, fw, dst.data(), fw, map));
    // Only a failure is required here, not a particular code.
    EXPECT_NE(rc, IPS_OK);
    EXPECT_EQ(ipwDestroyState(&st), IPS_OK);
}

TEST(IpwState, CreationRefusesAnOccupiedOutput) {
    Sets s;
    IPWState* st = nullptr;
    ASSERT_EQ(create(s, nullptr, nullptr, &st), IPS_OK);
    IPWState* held = st;
    // The request count is compared after the refusal to show that the output is checked before
    // anything is allocated.
    const long before = s.set0.requests();
    // A non-null output is taken as a state still in use. Overwriting it would lose the only
    // pointer to that state, so it must come back unchanged.
    EXPECT_EQ(create(s, nullptr, nullptr, &st), IPS_BAD_PARAMETER);
    EXPECT_EQ(st, held);
    EXPECT_EQ(s.set0.requests(), before);
    EXPECT_EQ(create(s, nullptr, nullptr, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(ipwDestroyState(&st), IPS_OK);
}

TEST(IpwState, DestroyWithoutAStateFreesNothing) {
    IPWState* none = nullptr;
    // A null state and a null address of the state give the same code.
    EXPECT_EQ(ipwDestroyState(&none), IPW_NULL_POINTER);
    EXPECT_EQ(ipwDestroyState(nullptr), IPW_NULL_POINTER);
}

TEST(IpwState, ChainOfLinesFromTheInnermostWrapperOut) {
    Sets s;
    Messages msgs;
    IPWState* st = nullptr;
    testsupport::TempDir dir;
    // The folder is newly made and nothing is written to it, so the settings file cannot be
    // opened.
    const std::string missing = (dir / "no-such-settings").string();
    EXPECT_EQ(create(s, &msgs, missing.c_str(), &st), IPF_READ_ERROR);
    EXPECT_EQ(st, nullptr);
    EXPECT_TRUE(s.set0.live.empty());
    // The settings reader reports first, then the creation wrapper that called it, both with the
    // same code.
    ASSERT_EQ(msgs.lines.size(), 2u);
    expect_line(msgs.lines[0], source("ridozo/ipwsettings.cpp"), IPF_READ_ERROR);
    expect_line(msgs.lines[1], source("ridozo/ipwstate.cpp"), IPF_READ_ERROR);
}

TEST(IpwState, InnerFailuresAreSilentWrappersReportOnce) {
    Sets s;
    Messages msgs;
    IPWState* st = nullptr;
    ASSERT_EQ(create(s, &msgs, nullptr, &st), IPS_OK);
    // The ip functions return their code without a message, while the ipw functions around them
    // add one line per failure. The same two mistakes are made through both layers.
    EXPECT_EQ(ipGetZeroFill(st, nullptr), IPW_NULL_POINTER);
    // Index 3 is one past the last set and -1, used below, is one before the first.
    EXPECT_EQ(ipSetAllocator(st, 3, nullptr, nullptr, nullptr, nullptr, nullptr), IPS_BAD_PARAMETER);
    EXPECT_TRUE(msgs.lines.empty());
    EXPECT_EQ(ipwGetZeroFill(st, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(ipwSetAllocator(st, -1, nullptr, nullptr, nullptr, nullptr, nullptr),
              IPS_BAD_PARAMETER);
    ASSERT_EQ(msgs.lines.size(), 2u);
    expect_line(msgs.lines[0], source("ridozo/ipwstate.cpp"), IPW_NULL_POINTER);
    expect_line(msgs.lines[1], source("ridozo/ipwstate.cpp"), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipwDestroyState(&st), IPS_OK);
}

TEST(IpwState, FailedCacheMakesNoState) {
    // The third request is the second band-cache record.
    Sets s;
    s.budget.fail_at = 3;
    Messages msgs;
    IPWState* st = nullptr;
    EXPECT_EQ(create(s, &msgs, nullptr, &st), IPS_NO_MEMORY);
    EXPECT_EQ(st, nullptr);
    EXPECT_TRUE(s.set0.live.empty());
    // There is a single line, and it names the state's source: the cache creation that failed adds
    // none of its own.
    ASSERT_EQ(msgs.lines.size(), 1u);
    expect_line(msgs.lines[0], source("ridozo/ipwstate.cpp"), IPS_NO_MEMORY);
}

TEST(IpwState, DestroyFailsAndKeepsAStateWithoutCache) {
    Sets s;
    Messages msgs;
    IPWState* st = nullptr;
    ASSERT_EQ(create(s, &msgs, nullptr, &st), IPS_OK);
    // Removes the cache behind the state's back. Destruction then refuses and leaves the pointer
    // as it was, so the caller can repair the state and try again.
    ASSERT_EQ(ipDestroyBandCache(st), IPS_OK);
    EXPECT_EQ(ipwDestroyState(&st), IPW_NULL_POINTER);
    EXPECT_NE(st, nullptr);
    ASSERT_EQ(msgs.lines.size(), 1u);
    // With the cache back, the same call succeeds and set 0 ends up empty.
    ASSERT_EQ(ipCreateBandCache(st), IPS_OK);
    EXPECT_EQ(ipwDestroyState(&st), IPS_OK);
    EXPECT_TRUE(s.set0.live.empty());
}

TEST(IpInitState, CallerRecordAndItsSize) {
    size_t size = 0;
    ASSERT_EQ(ipGetStateSize(&size), IPS_OK);
    EXPECT_EQ(size, sizeof(IPWState));
    EXPECT_EQ(ipGetStateSize(nullptr), IPW_NULL_POINTER);

    // The braces clear the record. Initialisation refuses a record whose cache pointers are not
    // null, so an uncleared one could be turned away at random.
    IPWState rec{};
    // One byte short of the real size is enough for a refusal, and it must come before any field
    // is written.
    EXPECT_EQ(ipInitState(&rec, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, 0, nullptr, nullptr, size - 1),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(rec.allocMalloc[0], nullptr);  // nothing stored
    EXPECT_EQ(ipInitState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, 0, nullptr, nullptr, size),
              IPW_NULL_IPWSTATE);

    CountingSet s2;
    // The first group of four routines and its user data belong to set 2; only the malloc is
    // given.
    ASSERT_EQ(ipInitState(&rec, CountingSet::do_malloc, nullptr, nullptr, nullptr, &s2, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, 0, nullptr, nullptr, size),
              IPS_OK);
    EXPECT_EQ(rec.allocMalloc[2], &CountingSet::do_malloc);
    EXPECT_EQ(rec.allocCalloc[2], &ipDefaultCalloc);  // a missing routine gets the default
    EXPECT_EQ(rec.allocUserData[2], &s2);
    // A second initialisation would lose the cache.
    EXPECT_EQ(ipInitState(&rec, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, 0, nullptr, nullptr, size),
              IPW_EXPECTED_NULL);
    // Releases the buffers but not the record, which belongs to the caller. The cache pointer
    // becomes null, and that is how the second call knows there is nothing to free.
    EXPECT_EQ(ipFreeStateBuffers(&rec), IPS_OK);
    EXPECT_EQ(rec.bandCacheA, nullptr);
    EXPECT_EQ(ipFreeStateBuffers(&rec), IPW_NULL_POINTER);
}

// Needed for its address: the test below stores it and reads it back.
int yield_five(void*) { return 5; }

TEST(IpwState, AccessorsStoreAndReturn) {
    IPWState* st = nullptr;
    ASSERT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                             nullptr, &st),
              IPS_OK);
    int u = 0;
    ASSERT_EQ(ipwSetYieldCallback(st, 42, yield_five, &u), IPS_OK);
    intptr_t param = 0;
    IPYieldFn fn = nullptr;
    void* data = nullptr;
    ASSERT_EQ(ipwGetYieldCallback(st, &param, &fn, &data), IPS_OK);
    EXPECT_EQ(param, 42);
    EXPECT_EQ(st->yieldParamCopy, 42);
    EXPECT_EQ(fn, &yield_five);
    EXPECT_EQ(data, &u);
    // The user data output may be left out, but the function output may not.
    EXPECT_EQ(ipwGetYieldCallback(st, &param, &fn, nullptr), IPS_OK);
    EXPECT_EQ(ipwGetYieldCallback(st, &param, nullptr, nullptr), IPW_NULL_POINTER);

    ASSERT_EQ(ipwSetZeroFill(st, 1), IPS_OK);
    ASSERT_EQ(ipwSetUserOption2(st, 99), IPS_OK);
    intptr_t opt = 0;
    ASSERT_EQ(ipwGetUserOption2(st, &opt), IPS_OK);
    EXPECT_EQ(opt, 99);  // its own word, not zeroFill
    ASSERT_EQ(ipSetUserOption1(st, 3), IPS_OK);
    ASSERT_EQ(ipGetUserOption1(st, &opt), IPS_OK);
    EXPECT_EQ(opt, 3);
    // Starts at a value that was never stored, so the 0 below must come from the getter.
    int wide = -1;
    ASSERT_EQ(ipwSetWideKernels(st, 0), IPS_OK);
    ASSERT_EQ(ipwGetWideKernels(st, &wide), IPS_OK);
    EXPECT_EQ(wide, 0);

    // Setters store a null routine as given.
    ASSERT_EQ(ipwSetAllocator(st, 2, nullptr, nullptr, nullptr, nullptr, &u), IPS_OK);
    EXPECT_EQ(st->allocMalloc[2], nullptr);
    EXPECT_EQ(st->allocUserData[2], &u);

    // Both outputs start non-null, so the null read back proves that the getter wrote it. The
    // state was created without a callback.
    IPMessageFn cb = Messages::take;
    void* cbdata = &u;
    ASSERT_EQ(ipwGetMessageCallback(st, &cb, &cbdata), IPS_OK);
    EXPECT_EQ(cb, nullptr);
    EXPECT_EQ(ipwGetMessageCallback(st, &cb, nullptr), IPW_NULL_POINTER);

    // Every accessor refuses a null state first.
    EXPECT_EQ(ipwSetZeroFill(nullptr, 1), IPW_NULL_IPWSTATE);
    EXPECT_EQ(ipGetWideKernels(nullptr, &wide), IPW_NULL_IPWSTATE);
    EXPECT_EQ(ipSetMessageCallback(nullptr, nullptr, nullptr), IPW_NULL_IPWSTATE);
    // Set 2 now has no routines, yet destruction succeeds because the state's own memory came from
    // set 0.
    EXPECT_EQ(ipwDestroyState(&st), IPS_OK);
}

}  // namespace
