// devlink's device events and its folder-watch thread: the subscription list and event
// queue typed from their rules, then real changes in a filing folder on disk reported
// through the watch thread, its start and stop by the count of watch subscriptions and
// its lines in the debugger output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "briskplat.h"
#include "device.h"
#include "devlink.h"
#include "events.h"
#include "workdir.h"

namespace fs = std::filesystem;
using devlink::COrvEventList;
using devlink::Device;
using devlink::DeviceEvent;

namespace {

std::string utf8(const WCHAR* s) {
    char out[2048];
    BpWideToUtf8(s, out, sizeof out);
    return out;
}

// UTF-16 needs no more units than UTF-8 has bytes, so size + 1 units are enough with the
// terminator. The block comes from GlobalAlloc because an event's data is released with
// GlobalFree, either by whoever takes the event or by the queue's owner.
WCHAR* global_text(const std::string& s) {
    auto* t = static_cast<WCHAR*>(GlobalAlloc(GPTR, (s.size() + 1) * sizeof(WCHAR)));
    BpUtf8ToWide(s.c_str(), t, s.size() + 1);
    return t;
}

// A file that does not exist reads as an empty string, so a test can expect no debug output
// whether or not the file was ever created.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count_of(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// Each test gets one device, used through its function table as a client would. device_ reaches
// behind the table to the subscription list, the event queue and the record of the watch thread.
class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = testsupport::work_dir() / "events" / name;
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "filing");
        std::ofstream(dir_ / "accounts") << "computer OrvelPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                            "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
        ASSERT_EQ(BpLoadAccounts((dir_ / "accounts").c_str()), ERROR_SUCCESS);
        ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-1001"));
        // Set before the device exists, so the watch thread's lines go to this test's own file.
        setenv("BRISKPLAT_DEBUG_OUTPUT", (dir_ / "debug.txt").c_str(), 1);
        // Read before the device is made and compared after it is released, so what the device
        // still held at the end is covered as well.
        blocks_ = BpGlobalLiveBlocks();
        std::string filing = (dir_ / "filing").string();
        for (char& c : filing)
            if (c == '/') c = '\\';
        std::string escaped;
        for (char c : filing) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        std::ofstream(dir_ / "hive") << "[Dev]\n\"FriendlyName\" = \"Scanner One\"\n[Dev\\DeviceData]\n"
                                        "\"FilingPath\" = \"" + escaped + "\"\n";
        ASSERT_EQ(BpRegOpenHive((dir_ / "hive").c_str(), &root_), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyExW(root_, u"Dev", KEY_READ, &key_), ERROR_SUCCESS);
        table_ = InitDeviceInterface(key_);
        ASSERT_NE(table_, nullptr);
        device_ = devlink::device_of(table_);
        // Auto-reset events, not signalled at first: a successful wait consumes the signal, and
        // the next wait needs a new one.
        for (HANDLE& h : handles_) h = CreateEventW(nullptr, 0, 0, nullptr);
    }
    void TearDown() override {
        // The device goes first because its watch thread may still be setting these handles and
        // reading from the keys' owner. The table can be null if SetUp stopped at an earlier
        // assertion.
        if (table_ != nullptr) ReleaseDeviceInterface(table_);
        for (HANDLE h : handles_) CloseHandle(h);
        RegCloseKey(key_);
        RegCloseKey(root_);
        BpSetThreadIdentity(nullptr);
        EXPECT_EQ(BpGlobalLiveBlocks(), blocks_);
        unsetenv("BRISKPLAT_DEBUG_OUTPUT");
    }
    HRESULT subscribe(uint32_t mask, HANDLE h, uint32_t* id) {
        return table_->SubscribeEvent(table_->hDevice, mask, reinterpret_cast<uintptr_t>(h), id);
    }
    HRESULT unsubscribe(uint32_t id) { return table_->UnSubscribeEvent(table_->hDevice, id); }
    // GetNextEvent takes no position, so the list keeps the cursor itself and two walks cannot be
    // mixed. Returning copied identifiers lets a caller unsubscribe while it loops over them.
    std::vector<int32_t> subscription_ids() {
        std::vector<int32_t> ids;
        COrvEventList& list = device_->subscriptions();
        for (DeviceEvent* e = list.GetFirstEvent(); e != nullptr; e = list.GetNextEvent()) ids.push_back(e->identifier);
        return ids;
    }
    fs::path filing() const { return dir_ / "filing"; }

    fs::path dir_;
    HKEY root_ = nullptr, key_ = nullptr;
    DeviceInterface* table_ = nullptr;
    Device* device_ = nullptr;
    HANDLE handles_[4] = {};  // one per type: added, deleted, job started, job ended
    long blocks_ = 0;
};

// ---- Subscriptions and the queue -------------------------------------------------------

TEST_F(EventsTest, IdentifiersAreTheSmallestFreeAndStayInOrder) {
    uint32_t id = 0;
    for (uint32_t want : {1u, 2u, 3u}) {
        ASSERT_EQ(subscribe(29, handles_[0], &id), S_OK);  // several types: no thread
        EXPECT_EQ(id, want);
    }
    // Identifier 2 becomes free between 1 and 3, so the next subscription gets 2 and stands
    // between them. With 1, 2 and 3 taken the one after gets 4.
    EXPECT_EQ(unsubscribe(2), S_OK);
    ASSERT_EQ(subscribe(29, handles_[0], &id), S_OK);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(subscription_ids(), (std::vector<int32_t>{1, 2, 3}));
    ASSERT_EQ(subscribe(29, handles_[0], &id), S_OK);
    EXPECT_EQ(id, 4u);
    // Now 1 and 2 are both free, and the smaller one is handed out. The list reads 1, 3, 4, so a
    // new entry is placed by its identifier and not at the end.
    EXPECT_EQ(unsubscribe(1), S_OK);
    EXPECT_EQ(unsubscribe(2), S_OK);
    ASSERT_EQ(subscribe(29, handles_[0], &id), S_OK);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(subscription_ids(), (std::vector<int32_t>{1, 3, 4}));
    // An identifier of no subscription removes nothing.
    EXPECT_EQ(unsubscribe(7), S_OK);
    EXPECT_EQ(subscription_ids(), (std::vector<int32_t>{1, 3, 4}));
    EXPECT_FALSE(device_->watch_thread_recorded());
}

TEST_F(EventsTest, MasksOutsideTheSupportedEventsAreRefused) {
    // A marker value, which must still be there after the three refusals.
    uint32_t id = 77;
    // Bit 2 is missing from the supported 29, 0 asks for nothing, and 32 lies above the highest
    // supported bit.
    EXPECT_EQ(subscribe(2, handles_[0], &id), E_INVALIDARG);
    EXPECT_EQ(subscribe(0, handles_[0], &id), E_INVALIDARG);
    EXPECT_EQ(subscribe(32, handles_[0], &id), E_INVALIDARG);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(subscribe(1, handles_[0], nullptr), E_INVALIDARG);
    EXPECT_TRUE(subscription_ids().empty());
    // Mask 29 is kept, counted by no type and never signalled.
    ASSERT_EQ(subscribe(29, handles_[0], &id), S_OK);
    EXPECT_EQ(device_->subscriptions().GetEventCount(29), 0);
    device_->subscriptions().SignalSubscribers(1);
    // A timeout of 0 only looks at the handle and returns at once.
    EXPECT_EQ(WaitForSingleObject(handles_[0], 0), WAIT_TIMEOUT);
    EXPECT_FALSE(device_->watch_thread_recorded());
    EXPECT_EQ(read_all(dir_ / "debug.txt"), "");
}

TEST_F(EventsTest, AnItemDeletedEventDropsTheOthersQueued) {
    COrvEventList& queue = device_->signalled_events();
    // The texts come out in the order they went in: j, a, b. The second deletion, c, is not handed
    // out, because a deletion was already ahead of it in the queue.
    const std::pair<uint32_t, const char*> queued[] = {{8, "j"}, {4, "a"}, {1, "b"}, {4, "c"}};
    for (const auto& [type, text] : queued) {
        DeviceEvent e;
        e.type = type;
        e.data = global_text(text);
        ASSERT_EQ(queue.EnQueueEvent(e), S_OK);
    }
    for (const char* want : {"j", "a", "b"}) {
        uint32_t id = 0;
        WCHAR* data = nullptr;
        ASSERT_EQ(table_->GetLastEventData(table_->hDevice, &id, &data), S_OK);
        // The identifier returned is this fixed value for all three events, not the type they were
        // queued with.
        EXPECT_EQ(id, 0xFFFFFFFFu);
        EXPECT_EQ(utf8(data), want);
        // The caller owns the text it received and frees it.
        GlobalFree(data);
    }
    uint32_t id = 5;
    WCHAR* data = nullptr;
    // An empty queue gives E_FAIL and leaves both outputs as they were.
    EXPECT_EQ(table_->GetLastEventData(table_->hDevice, &id, &data), E_FAIL);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(table_->GetLastEventData(table_->hDevice, nullptr, &data), E_INVALIDARG);
    // Events still queued when the device goes are freed with it (TearDown counts).
    DeviceEvent e;
    e.type = 1;
    e.data = global_text("left");
    ASSERT_EQ(queue.EnQueueEvent(e), S_OK);
}

TEST_F(EventsTest, TheWatchThreadRunsWhileOneTypeIsSubscribed) {
    uint32_t ended = 0, deleted = 0, several = 0;
    // A mask of several types is stored but does not start the thread. Only the masks 16 and 4
    // below count, and the thread stops when the second of them goes, although this subscription
    // remains.
    ASSERT_EQ(subscribe(29, handles_[0], &several), S_OK);
    EXPECT_FALSE(device_->watch_thread_recorded());
    ASSERT_EQ(subscribe(16, handles_[3], &ended), S_OK);
    EXPECT_TRUE(device_->watch_thread_recorded());
    ASSERT_EQ(subscribe(4, handles_[1], &deleted), S_OK);
    EXPECT_EQ(unsubscribe(ended), S_OK);
    EXPECT_TRUE(device_->watch_thread_recorded());
    EXPECT_EQ(unsubscribe(deleted), S_OK);
    EXPECT_FALSE(device_->watch_thread_recorded());
    // One thread ran, and was stopped through its cancelled read.
    const std::string debug = read_all(dir_ / "debug.txt");
    // One opening line and one closing line mean that the second single-type subscription started
    // no second thread. The file is read straight after the unsubscribe, so that call must have
    // waited for the thread's last line.
    EXPECT_EQ(debug, "< RunNotifications >\r\n    > Wait event was signaled\r\n");
    // A stop asked of no thread does not end the next one at once.
    EXPECT_EQ(unsubscribe(several), S_OK);
    ASSERT_EQ(subscribe(8, handles_[2], &ended), S_OK);
    // Gives a wrongly ended thread time to write its line. The count must stay at the one line of
    // the first thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count_of(read_all(dir_ / "debug.txt"), "signaled"), 1u);
}

TEST_F(EventsTest, AThreadWithoutItsFolderEndsAndIsRecordedUntilTheStop) {
    // Removed before subscribing, so the thread has nothing to open. It ends by itself without a
    // wait line, yet it stays recorded until the last subscription goes and the stop clears it.
    fs::remove_all(filing());
    uint32_t id = 0;
    ASSERT_EQ(subscribe(1, handles_[0], &id), S_OK);
    EXPECT_TRUE(device_->watch_thread_recorded());
    EXPECT_EQ(unsubscribe(id), S_OK);
    EXPECT_FALSE(device_->watch_thread_recorded());
    EXPECT_EQ(read_all(dir_ / "debug.txt"), "< RunNotifications >\r\n");
}

TEST_F(EventsTest, StartAndStopCycles) {
    for (int i = 0; i < 100; ++i) {
        uint32_t id = 0;
        // The shift gives 1, 4 and 16 in turn, each a single type, so every round starts a thread
        // and stops it again.
        ASSERT_EQ(subscribe(1u << (2 * (i % 3)), handles_[0], &id), S_OK);
        ASSERT_EQ(unsubscribe(id), S_OK);
    }
    const std::string debug = read_all(dir_ / "debug.txt");
    EXPECT_EQ(count_of(debug, "< RunNotifications >\r\n"), 100u);
    // Only the start of the line is matched, so it does not matter how the wait ended. One such
    // line per round shows that no thread was stopped before it reported a wait.
    EXPECT_EQ(count_of(debug, "    > Wait "), 100u);
}

// ---- The folder watch ------------------------------------------------------------------

struct Seen {
    uint32_t type;
    std::string text;
    // Lets whole vectors of events be compared, order included; the stream operator below makes a
    // mismatch readable.
    bool operator==(const Seen& o) const { return type == o.type && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << "{" << s.type << ", " << s.text << "}"; }

// A test makes its folders and the sentinel file first, calls watch(), makes its changes, and then
// reads events_until_now(). The sentinel has to exist beforehand, or its own creation would be
// reported among the changes.
class WatchTest : public EventsTest {
protected:
    // Subscribes the types of the mask (each with its own handle) and waits until the
    // watch sees changes: a probe file made and removed until its deletion is queued. Each
    // try has a name of its own, so a late try's events cannot pass for the last one's and
    // none is left queued behind it.
    void watch(uint32_t mask) {
        // The order matches handles_, so deletions signal handles_[1]. The mask must contain 4,
        // since the probe is recognised by its deletion.
        const uint32_t types[4] = {1, 4, 8, 16};
        for (int i = 0; i < 4; ++i)
            if (mask & types[i]) {
                uint32_t id = 0;
                ASSERT_EQ(subscribe(types[i], handles_[i], &id), S_OK);
            }
        // 200 tries of 50 milliseconds give the watch about 10 seconds to start.
        for (int k = 0; k < 200; ++k) {
            const std::string probe = "probe" + std::to_string(k);
            std::ofstream(filing() / probe);
            fs::remove(filing() / probe);
            if (drain_until(probe, 50)) return;
        }
        FAIL() << "the watch never started";
    }
    // Queued events until the deletion of sentinel (kept out of the result).
    bool drain_until(const std::string& sentinel, int wait_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            // Taking an event hands over its text, which is converted first and then freed here.
            while (auto e = device_->signalled_events().DeQueueEvent()) {
                const Seen s{e->type, utf8(e->data)};
                GlobalFree(e->data);
                // The type is compared too, because the creation of a probe carries the same text
                // and must not end the wait.
                if (s.type == 4 && s.text == sentinel) return true;
                seen_.push_back(s);
            }
            // Checked after the queue has been emptied, so what is already queued is seen even
            // when the time is up.
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Only sets the pace. The queue is read again whether the deletion handle was set or
            // the 10 milliseconds passed.
            WaitForSingleObject(handles_[1], 10);
        }
    }
    // Everything queued up to now, by removing a sentinel file made beforehand.
    std::vector<Seen> events_until_now() {
        // Drops what the probes left in the list while the watch was starting.
        seen_.clear();
        fs::remove(filing() / "sentinel");
        EXPECT_TRUE(drain_until("sentinel", 10000));
        return seen_;
    }
    std::vector<Seen> seen_;
};

// The expected events must match exactly and in order. Since act is a plain function pointer, the
// lambdas in the table cannot capture anything and get the filing folder as their argument.
struct WatchCase {
    const char* what;
    uint32_t mask;
    std::vector<const char*> before;  // made before the watch: folders end in '/'
    void (*act)(const fs::path& filing);
    std::vector<Seen> expect;
};

const WatchCase watch_cases[] = {
    {"a lock folder starts and ends its job", 29, {"u/Documents/"},
     [](const fs::path& f) {
         // The lock is reported under the job's name: j.lck becomes j.qsm, as type 8 when it
         // appears and type 16 when it goes, with no added or deleted event beside them.
         fs::create_directory(f / "u/Documents/j.lck");
         fs::remove(f / "u/Documents/j.lck");
     },
     {{8, "u\\Documents\\j.qsm"}, {16, "u\\Documents\\j.qsm"}}},
    {"the lock's letter case is ignored", 29, {"u/Documents/"},
     [](const fs::path& f) {
         // Only the extension is replaced, and the new one is in small letters: J.LCK gives J.qsm,
         // with the J kept.
         fs::create_directory(f / "u/Documents/J.LCK");
         fs::remove(f / "u/Documents/J.LCK");
     },
     {{8, "u\\Documents\\J.qsm"}, {16, "u\\Documents\\J.qsm"}}},
    {"j.lck.old is an item", 29, {"u/Documents/"},
     [](const fs::path& f) {
         // The name contains .lck but does not end with it, so the folder counts as an ordinary
         // item.
         fs::create_directory(f / "u/Documents/j.lck.old");
         fs::remove(f / "u/Documents/j.lck.old");
     },
     {{1, "u\\Documents\\j.lck.old"}, {4, "u\\Documents\\j.lck.old"}}},
    {"job logs and thumbnails go silently", 29,
     {"u/Documents/j.qsm/a.qtp", "u/Documents/j.qsm/a_pdf.tmb", "u/Documents/j.qsm/a.pdf"},
     [](const fs::path& f) {
         // Three files are deleted and only a.pdf is reported. It goes last, so the expected list
         // also shows that the two before it queued nothing.
         fs::remove(f / "u/Documents/j.qsm/a.qtp");
         fs::remove(f / "u/Documents/j.qsm/a_pdf.tmb");
         fs::remove(f / "u/Documents/j.qsm/a.pdf");
     },
     {{4, "u\\Documents\\j.qsm\\a.pdf"}}},
    {"additions are not filtered", 29, {"u/Documents/j.qsm/"},
     [](const fs::path& f) {
         // The same endings that are left out on deletion are reported when the files appear.
         std::ofstream(f / "u/Documents/j.qsm/a.qtp");
         std::ofstream(f / "u/Documents/j.qsm/a_pdf.tmb");
     },
     {{1, "u\\Documents\\j.qsm\\a.qtp"}, {1, "u\\Documents\\j.qsm\\a_pdf.tmb"}}},
    {"a rename inside a folder is silent", 29, {"u/Documents/x.pdf", "u/Documents/old/"},
     [](const fs::path& f) {
         // Neither rename is reported, but the later event names the folder new, so the watch has
         // to update the path it keeps for a renamed folder.
         fs::rename(f / "u/Documents/x.pdf", f / "u/Documents/y.pdf");
         fs::rename(f / "u/Documents/old", f / "u/Documents/new");
         std::ofstream(f / "u/Documents/new/z.pdf");  // the renamed folder is still watched
     },
     {{1, "u\\Documents\\new\\z.pdf"}}},
    {"only the subscribed types are queued", 4, {"u/Documents/"},
     [](const fs::path& f) {
         std::ofstream(f / "u/Documents/a.pdf");
         // The lock would be reported as types 8 and 16, which are not subscribed, and it does not
         // turn into a plain deletion either.
         fs::create_directory(f / "u/Documents/k.lck");
         fs::remove(f / "u/Documents/k.lck");
         fs::remove(f / "u/Documents/a.pdf");
     },
     {{4, "u\\Documents\\a.pdf"}}},
    {"a new job folder is watched at once", 29, {"u/Documents/"},
     [](const fs::path& f) {
         // Two folder levels and a file appear in quick succession, possibly before the watch has
         // reached the inner folder. Each must still be reported exactly once, parents first.
         fs::create_directories(f / "u/Documents/n.qsm/sub");
         std::ofstream(f / "u/Documents/n.qsm/sub/p.tif");
     },
     {{1, "u\\Documents\\n.qsm"}, {1, "u\\Documents\\n.qsm\\sub"}, {1, "u\\Documents\\n.qsm\\sub\\p.tif"}}},
};

TEST_F(WatchTest, CaseTable) {
    for (const auto& c : watch_cases) {
        SCOPED_TRACE(c.what);
        // Removing the watched folder is possible here because the previous case has ended its
        // thread.
        fs::remove_all(filing());
        fs::create_directories(filing());
        for (const char* p : c.before) {
            const std::string path = p;
            if (path.back() == '/') {
                fs::create_directories(filing() / path);
            } else {
                // A path without a final slash is a file, so its folders are made first and the
                // file is then created empty.
                fs::create_directories((filing() / path).parent_path());
                std::ofstream(filing() / path);
            }
        }
        std::ofstream(filing() / "sentinel");
        watch(c.mask | 4);  // the probe and the sentinel are deletions
        c.act(filing());
        EXPECT_EQ(events_until_now(), c.expect);
        // Works on a copy of the identifiers, so the list may shrink during the loop. Removing the
        // last one stops the thread.
        for (uint32_t id : subscription_ids()) unsubscribe(uint32_t(id));
        // Ends the whole table and not just this case: a thread still running would report the
        // next case's clean-up.
        ASSERT_FALSE(device_->watch_thread_recorded());
    }
}

TEST_F(WatchTest, FiftyFilesDroppedAtOnceGiveFiftyEvents) {
    fs::create_directories(filing() / "u/Documents/j.qsm");
    std::ofstream(filing() / "sentinel");
    watch(29);
    std::vector<Seen> expect;
    for (int i = 0; i < 50; ++i) {
        const std::string name = "page" + std::to_string(i) + ".tif";
        // Writing content must not add events, and the files must be reported in the order they
        // were made, page0 to page49, with none lost or doubled.
        std::ofstream(filing() / "u/Documents/j.qsm" / name) << "x";
        expect.push_back({1, "u\\Documents\\j.qsm\\" + name});
    }
    EXPECT_EQ(events_until_now(), expect);
}

TEST_F(WatchTest, ALongNameIsReported) {
    fs::create_directories(filing() / "u/Documents");
    std::ofstream(filing() / "sentinel");
    watch(29);
    const std::string name(200, 'n');
    std::ofstream(filing() / "u/Documents" / name);
    EXPECT_EQ(events_until_now(), (std::vector<Seen>{{1, "u\\Documents\\" + name}}));
}

TEST_F(WatchTest, SubscribersHandlesAreSetByTheirType) {
    fs::create_directories(filing() / "u/Documents");
    std::ofstream(filing() / "sentinel");
    watch(1 | 4 | 8 | 16);
    // The probes have already set some of these handles, so they are cleared before the one change
    // under test.
    for (HANDLE h : handles_) ResetEvent(h);
    fs::create_directory(filing() / "u/Documents/j.lck");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The wait takes the job started signal. When it arrives, the handles for added and job ended
    // must still be clear, since a lock folder counts as neither.
    while (WaitForSingleObject(handles_[2], 10) != WAIT_OBJECT_0 && std::chrono::steady_clock::now() < deadline) {}
    EXPECT_EQ(WaitForSingleObject(handles_[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(handles_[3], 0), WAIT_TIMEOUT);
    uint32_t id = 0;
    WCHAR* data = nullptr;
    ASSERT_EQ(table_->GetLastEventData(table_->hDevice, &id, &data), S_OK);
    // The first event in the queue is the job's start, so watch() left no probe event ahead of it.
    EXPECT_EQ(utf8(data), "u\\Documents\\j.qsm");
    GlobalFree(data);
}

}  // namespace
