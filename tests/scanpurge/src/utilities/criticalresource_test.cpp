// Named locks: readers sharing a guarded resource across threads (the last reader may be
// another thread than the first), writers against readers, a writer's re-entry, a reader
// resource destroyed with readers inside, and the ownership bookkeeping's combinations.
// Waits are on conditions the other thread sets, never on time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bpui.h"
#include "criticalresource.h"
#include "scanpurge_machine.h"

// The private bookkeeping of OwnedCriticalResource, reached as a friend.
struct OwnedCriticalResourceProbe {
    static void record(CriticalResource& r, const WCHAR* owner, unsigned line) {
        OwnedCriticalResource::recordNewOwnershipInfo(r, CYString(owner), line);
    }
    static void remove(CriticalResource& r, const WCHAR* owner, unsigned line) {
        OwnedCriticalResource::removeRecordedOwnershipInfo(r, CYString(owner), line);
    }
    static void reset() {
        OwnedCriticalResource::m_vsOwnershipInfo.clear();
        OwnedCriticalResource::m_vvcsOwnedResourceCombinations.clear();
    }
};

namespace {

using scanpurge_test::u8;

// A one-way signal between threads.
class Flag {
public:
    void set() {
        std::lock_guard<std::mutex> hold(m_);
        on_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> hold(m_);
        cv_.wait(hold, [this] { return on_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool on_ = false;
};

// Whether a writer can take the resource now: a thread tries and reports whether it got in
// before the caller lets it go. The writer's attempt is asked on its own thread, since the
// asking thread may itself be a reader.
class Writer {
public:
    explicit Writer(CriticalResource& r) : r_(r) {
        thread_ = std::thread([this] {
            OwnedCriticalResource hold(r_, CYString(u"writer"), __LINE__);
            inside_ = true;
            entered_.set();
        });
    }
    ~Writer() { join(); }
    void wait_inside() { entered_.wait(); }
    bool inside() const { return inside_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    CriticalResource& r_;
    std::thread thread_;
    std::atomic<bool> inside_{false};
    Flag entered_;
};

TEST(CriticalResource, NameAndReentryOfTheOwningThread) {
    CriticalResource r(CYString(u"Printers"));
    EXPECT_EQ(u8(r.getDebugDisplayName()), "Printers");
    r.acquireOwnership();
    {
        OwnedCriticalResource again(r, CYString(u"nested"), 1);  // the owner enters again
    }
    // One release of two entries: still held, a writer waits.
    Writer w(r);
    EXPECT_FALSE(w.inside());
    r.releaseOwnership();
    w.wait_inside();
    w.join();
    EXPECT_TRUE(w.inside());
}

TEST(CriticalResource, TwoReadersOnTwoThreadsTheSecondLeavingLast) {
    CriticalResource guarded(CYString(u"Data"));
    ReadOnlyResource readers(guarded, CYString(u"Data readers"));
    Flag first_in, second_in, first_out, second_may_leave;
    std::thread second;
    std::unique_ptr<Writer> writer;
    std::thread first([&] {
        OwnedReadOnlyResource r(readers, CYString(u"first"), __LINE__);
        first_in.set();
        second_in.wait();
    });
    first_in.wait();
    second = std::thread([&] {
        OwnedReadOnlyResource r(readers, CYString(u"second"), __LINE__);
        second_in.set();
        second_may_leave.wait();
    });
    first.join();  // the first reader, which took the guarded resource, has left
    writer = std::make_unique<Writer>(guarded);
    // The second reader is still inside: no writer yet.
    EXPECT_FALSE(writer->inside());
    second_may_leave.set();
    second.join();  // the last reader, on another thread, lets the resource go
    writer->wait_inside();
    writer->join();
    EXPECT_TRUE(writer->inside());
}

TEST(CriticalResource, FirstReaderWaitsForTheWriter) {
    CriticalResource guarded(CYString(u"Data"));
    ReadOnlyResource readers(guarded, CYString(u"Data readers"));
    std::atomic<bool> reading{false};
    Flag reader_in;
    guarded.acquireOwnership();
    std::thread reader([&] {
        OwnedReadOnlyResource r(readers, CYString(u"reader"), __LINE__);
        reading = true;
        reader_in.set();
    });
    EXPECT_FALSE(reading);
    guarded.releaseOwnership();
    reader_in.wait();
    reader.join();
    EXPECT_TRUE(reading);
}

TEST(CriticalResource, DestroyedReaderResourceReleasesOnce) {
    CriticalResource guarded(CYString(u"Data"));
    {
        ReadOnlyResource readers(guarded, CYString(u"Data readers"));
        readers.acquireOwnership();
        readers.acquireOwnership();  // two readers counted, the resource taken once
    }
    // Released once: a writer gets in, and takes it again (released once, not twice over).
    Writer w(guarded);
    w.wait_inside();
    w.join();
    EXPECT_TRUE(w.inside());
    Writer again(guarded);
    again.wait_inside();
}

TEST(CriticalResource, ReadersAndWritersOnManyThreadsKeepTheCountRight) {
    CriticalResource guarded(CYString(u"Data"));
    ReadOnlyResource readers(guarded, CYString(u"Data readers"));
    std::atomic<int> inside_readers{0};
    std::atomic<bool> bad{false};
    long shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            const CYString owner(u"worker");
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 7 == 0) {
                    OwnedCriticalResource w(guarded, owner, __LINE__);
                    if (inside_readers.load() != 0) bad = true;
                    ++shared;
                } else {
                    OwnedReadOnlyResource r(readers, owner, __LINE__);
                    inside_readers.fetch_add(1);
                    const volatile long seen = shared;  // read while no writer may change it
                    (void)seen;
                    inside_readers.fetch_sub(1);
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad);
    long writes = 0;
    for (int t = 0; t < 6; ++t)
        for (int i = 0; i < 2000; ++i) writes += (i + t) % 7 == 0;
    EXPECT_EQ(shared, writes);
}

TEST(CriticalResource, CombinationOfTwoThreadsRecordedOnce) {
    OwnedCriticalResourceProbe::reset();
    CriticalResource a(CYString(u"A")), b(CYString(u"B"));
    OwnedCriticalResourceProbe::record(a, u"one.cpp", 10);
    char first[32];
    snprintf(first, sizeof first, "0x%lx:A", static_cast<unsigned long>(GetCurrentThreadId()));
    // Every step of B on one thread, whose id its records carry.
    std::thread([&] {
        char second[32];
        snprintf(second, sizeof second, "0x%lx:B", static_cast<unsigned long>(GetCurrentThreadId()));
        OwnedCriticalResourceProbe::record(b, u"two.cpp", 20);
        const auto& known = OwnedCriticalResource::m_vvcsOwnedResourceCombinations;
        ASSERT_EQ(known.size(), 2u);  // [A], then [A, B]
        ASSERT_EQ(known[0].size(), 1u);
        ASSERT_EQ(known[1].size(), 2u);
        EXPECT_EQ(u8(known[1][0]), first);
        EXPECT_EQ(u8(known[1][1]), second);
        // The same sets again add nothing: B let go ([A] is known) and taken again ([A, B]);
        // removing a record that is not there (another line) changes nothing.
        OwnedCriticalResourceProbe::remove(b, u"two.cpp", 20);
        EXPECT_EQ(OwnedCriticalResource::m_vsOwnershipInfo.size(), 1u);
        OwnedCriticalResourceProbe::record(b, u"two.cpp", 20);
        OwnedCriticalResourceProbe::remove(b, u"two.cpp", 21);
        EXPECT_EQ(OwnedCriticalResource::m_vsOwnershipInfo.size(), 2u);
        EXPECT_EQ(known.size(), 2u);
    }).join();
    OwnedCriticalResourceProbe::reset();
}

}  // namespace
