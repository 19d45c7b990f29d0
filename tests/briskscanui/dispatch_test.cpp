// The dispatch of devlink's events, polled as the main window's timer would: jobs made in
// the user's Documents folder and ended by removing their lock folder. A sheet that opens
// is closed at once by a "button ok" line left in the drive file, and journalled.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bpui.h"
#include "destination.h"
#include "joblist.h"
#include "leakcheck.h"
#include "machine.h"
#include "profilestore.h"
#include "quickscan.h"
#include "watched.h"

using namespace clienttest;
using briskscanui::DeviceConnection;
using briskscanui::JobList;
using briskscanui::QuickScanApp;
using briskscanui::QuickScanUi;

namespace {

constexpr char kTwain[] = "Orvel Copperline/Pro TWAIN Scanner";

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

class Dispatch : public LeakChecked {
protected:
    void SetUp() override {
        LeakChecked::SetUp();
        IMGF_REQUIRE_CORPUS();
        m_ = std::make_unique<Machine>(::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                       std::vector<DeviceSpec>{{"0000", kTwain, "R"}});
        std::ofstream(m_->machine_file, std::ios::app) << "version 5.1.2600\n";
        docs_ = m_->filing("0000") / "alice_OrvelPC" / "Documents";
        dest_ = m_->dir / "scans";
        fs::create_directories(docs_);
        fs::create_directories(dest_);
        briskscanui::CProfileStore* store = briskscanui::CProfileStore::Instance();
        ASSERT_TRUE(store->OpenProfileKeys());
        briskscanui::UserTemplate t{};
        BpWcsCopy(t.Name, briskscanui::text_chars, u"Scans");
        BpWcsCopy(t.SaveTo, briskscanui::text_chars, testsupport::backslash_path(dest_).c_str());
        ASSERT_TRUE(store->SaveTemplate(t.Name, t));
        ASSERT_NE(QuickScanApp::Instance(), nullptr);
        ASSERT_NE(QuickScanUi::Instance(), nullptr);
        DeviceConnection* c = DeviceConnection::Instance();
        ASSERT_EQ(c->Connect(), S_OK);
        ASSERT_EQ(c->SubscribeEvents(), S_OK);
        // A job's lock folder counts once devlink's read watches the Documents folder.
        ASSERT_TRUE(testsupport::await_inotify_watch(docs_)) << "devlink does not watch " << docs_;
        char path[4096];
        ASSERT_TRUE(BpUiFilePath(0, ".ui", path, sizeof path));
        journal_ = path;
        ASSERT_TRUE(BpUiFilePath(0, ".drive", path, sizeof path));
        drive_ = path;
        fs::create_directories(fs::path(journal_).parent_path());
        fs::remove(journal_);
    }
    void TearDown() override {
        if (DeviceConnection* c = DeviceConnection::Existing()) {
            c->UnsubscribeEvents();
            c->CloseConnection();
        }
        briskscanui::DeleteDestinations();
        JobList::Destroy();
        QuickScanUi::Destroy();
        QuickScanApp::Destroy();
        briskscanui::ResetDispatch();
        m_.reset();
        LeakChecked::TearDown();
    }
    // A job folder holding scans whose job logs ask for preview or not and say whether
    // the scan is kept; its lock folder stands until end_job.
    void make_job(const std::string& job, const std::vector<std::string>& scans, bool preview, bool keep) {
        fs::create_directories(docs_ / (job + ".lck"));
        const fs::path folder = docs_ / (job + ".qsm");
        fs::create_directories(folder);
        for (const auto& s : scans) {
            fs::copy_file(testsupport::corpus_dir() / "w91frag.jpg", folder / (s + ".jpg"));
            set_owner(folder / (s + ".jpg"), kAlice);
            std::ofstream(folder / (s + ".qtp"))
                << "< SIL 4.0.00 ASCII 1 >\n[service pc_workflow] { string PCPreview = \"" << (preview ? "ON" : "OFF")
                << "\"; string PCFolderPath = \"" << escaped(backslashes(dest_)) << "\"; string PCBaseFileName = \"\"; "
                << "string PCSaveCopyQZU = \"" << (keep ? "ON" : "OFF") << "\"; } end\n< /SIL >\n";
        }
    }
    // The lock folder goes: the watch's queue tells its coming and going in their order,
    // however soon after the job folder's filling this comes.
    void end_job(const std::string& job) { fs::remove(docs_ / (job + ".lck")); }
    // Polls as the timer would until ok or a time-out.
    bool poll_until(const std::function<bool()>& ok, int ms = 15000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!ok()) {
            if (std::chrono::steady_clock::now() > until) return false;
            briskscanui::PollDeviceEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Polls for a while, for things that must not happen.
    void poll_for(int ms) {
        poll_until([] { return false; }, ms);
    }
    int journal_count(const std::string& start) const {
        int n = 0;
        for (const auto& l : lines_of(journal_)) n += l.rfind(start, 0) == 0;
        return n;
    }
    void close_next_sheet() const { std::ofstream(drive_, std::ios::app) << "button ok\n"; }
    bool delivered(const std::string& scan) const {
        return fs::exists(dest_ / (scan + ".jpg")) &&
               testsupport::run("cmp " + q(dest_ / (scan + ".jpg")) + " " + q(testsupport::corpus_dir() / "w91frag.jpg")) == 0;
    }
    bool on_device(const std::string& job, const std::string& scan) const {
        return fs::exists(docs_ / (job + ".qsm") / (scan + ".jpg"));
    }

    std::unique_ptr<Machine> m_;
    fs::path docs_, dest_;
    std::string journal_, drive_;
};

}  // namespace

TEST(ItemInJob, JobFolderPartMatchedExactly) {
    struct Case {
        const char16_t* ref;
        const char16_t* job;
        bool in;
    };
    const Case cases[] = {
        {u"\\alice_OrvelPC\\Documents\\scan.qsm\\scan_1.jpg", u"scan.qsm", true},
        {u"\\alice_OrvelPC\\Documents\\SCAN.QSM\\scan_1.jpg", u"scan.qsm", true},  // case ignored
        {u"\\alice_OrvelPC\\Documents\\myscan.qsm\\scan_1.jpg", u"scan.qsm", false},
        {u"\\alice_OrvelPC\\Documents\\scan.qsm.old\\scan_1.jpg", u"scan.qsm", false},
        {u"\\alice_OrvelPC\\Documents\\scan.qsm\\scan_1.jpg", u"Documents\\scan.qsm", true},
        {u"\\alice_OrvelPC\\Documents\\scan.qsm\\scan_1.jpg", u"", false},
        {u"scan_1.jpg", u"scan.qsm", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(clienttest::utf8(c.ref));
        EXPECT_EQ(briskscanui::ItemInJob(c.ref, c.job), c.in);
    }
}

// Direct delivery with removal: the scan goes to its folder, leaves the device, and
// nothing opens; its own deletion refreshes nothing. The delivery goes through the folder
// destination, which is made for it.
TEST_F(Dispatch, DirectJobGoesOutWithoutAWindow) {
    close_next_sheet();
    ASSERT_EQ(briskscanui::GetDestination(briskscanui::DESTINATION_FOLDER), nullptr);
    make_job("job1", {"scan_1"}, false, false);
    end_job("job1");
    ASSERT_TRUE(poll_until([&] { return delivered("scan_1") && !on_device("job1", "scan_1"); }));
    poll_for(300);
    EXPECT_EQ(journal_count("sheet open"), 0);
    EXPECT_NE(briskscanui::GetDestination(briskscanui::DESTINATION_FOLDER), nullptr);
}

// Direct delivery of a scan the template keeps: the copy reaches the folder, the scan stays
// on the device, and the sheet opens for it.
TEST_F(Dispatch, DirectJobKeptOpensTheSheet) {
    close_next_sheet();
    make_job("job1", {"scan_1"}, false, true);
    end_job("job1");
    ASSERT_TRUE(poll_until([&] { return journal_count("sheet open") == 1; }));
    EXPECT_TRUE(delivered("scan_1"));
    EXPECT_TRUE(on_device("job1", "scan_1"));
}

// With the sheet open, the ITEM DELETED of a scan the direct delivery removed refills no
// job list; one of a scan removed by someone else does. The list starts empty, and a
// refill would show the scans another job keeps on the device.
TEST_F(Dispatch, OwnDeletionsRefillNothing) {
    const fs::path kept = docs_ / "kept.qsm";
    fs::create_directories(kept);
    for (const char* s : {"stays", "taken"}) {
        fs::copy_file(testsupport::corpus_dir() / "w91frag.jpg", kept / (std::string(s) + ".jpg"));
        set_owner(kept / (std::string(s) + ".jpg"), kAlice);
    }
    HWND sheet = BpCreateLocalWindow(nullptr, nullptr, u"sheet");
    JobList* l = JobList::Instance();
    ASSERT_EQ(l->CreateJobListView(sheet), 1);
    l->SetSheetWindow(sheet);
    QuickScanApp::Existing()->set_settings_open(true);

    make_job("job1", {"scan_1"}, false, false);
    end_job("job1");
    ASSERT_TRUE(poll_until([&] { return delivered("scan_1") && !on_device("job1", "scan_1"); }));
    poll_for(1500);
    l->WaitForWorker();
    EXPECT_EQ(BpListViewRowCount(l->list_view()), 0);
    // The deletion's event came and was handled: it took the delivery's mark.
    EXPECT_FALSE(l->TakeUserDeletedMark());

    fs::remove(kept / "taken.jpg");
    EXPECT_TRUE(poll_until([&] {
        l->WaitForWorker();
        return BpListViewRowCount(l->list_view()) == 1;
    }));
    QuickScanApp::Existing()->set_settings_open(false);
    l->SetSheetWindow(nullptr);
    JobList::Destroy();
    BpDestroyLocalWindow(sheet);
}

// scan.qsm and myscan.qsm: each job takes only its own scans.
TEST_F(Dispatch, JobsTakeOnlyTheirOwnScans) {
    close_next_sheet();
    make_job("myscan", {"mine"}, false, false);
    make_job("scan", {"theirs"}, false, false);
    end_job("scan");
    ASSERT_TRUE(poll_until([&] { return delivered("theirs"); }));
    poll_for(300);
    EXPECT_FALSE(fs::exists(dest_ / "mine.jpg"));
    EXPECT_TRUE(on_device("myscan", "mine"));
    end_job("myscan");
    EXPECT_TRUE(poll_until([&] { return delivered("mine"); }));
}

// The same held back behind a job being processed and handled from the queue.
TEST_F(Dispatch, QueuedJobsTakeOnlyTheirOwnScans) {
    close_next_sheet();
    JobList* l = JobList::Instance();
    ASSERT_EQ(l->TakeJobProcessingMarker(), S_OK);
    make_job("myscan", {"mine"}, false, false);
    make_job("scan", {"theirs"}, false, false);
    end_job("scan");
    ASSERT_TRUE(poll_until([&] { return QuickScanApp::Existing()->pending().Count() == 1; }));
    SetEvent(l->job_processing_marker());
    ASSERT_TRUE(poll_until([&] { return delivered("theirs"); }));
    poll_for(300);
    EXPECT_FALSE(fs::exists(dest_ / "mine.jpg"));
    EXPECT_TRUE(on_device("myscan", "mine"));
}

// A scan asking for preview opens the sheet; with the sheet open a later one refreshes it.
TEST_F(Dispatch, PreviewJobOpensTheSheet) {
    close_next_sheet();
    make_job("job1", {"look"}, true, true);
    end_job("job1");
    ASSERT_TRUE(poll_until([&] { return journal_count("sheet close") == 1; }));
    EXPECT_EQ(journal_count("sheet open"), 1);
    EXPECT_TRUE(on_device("job1", "look"));
    EXPECT_FALSE(fs::exists(dest_ / "look.jpg"));
    // The job's processing ends with the list's refill.
    if (JobList* l = JobList::Existing()) l->WaitForWorker();
    QuickScanApp::Existing()->set_settings_open(true);
    make_job("job2", {"again"}, true, true);
    end_job("job2");
    poll_for(1500);
    EXPECT_EQ(journal_count("sheet open"), 1);
    QuickScanApp::Existing()->set_settings_open(false);
}

// Two jobs that end while one is processed wait and go out in one batch when it ends.
TEST_F(Dispatch, JobsBehindOneFormABatch) {
    close_next_sheet();
    JobList* l = JobList::Instance();
    ASSERT_EQ(l->TakeJobProcessingMarker(), S_OK);  // a job being processed
    make_job("a", {"a_1"}, false, false);
    make_job("b", {"b_1"}, false, false);
    end_job("a");
    ASSERT_TRUE(poll_until([&] { return QuickScanApp::Existing()->pending().Count() == 1; }));
    end_job("b");
    ASSERT_TRUE(poll_until([&] { return QuickScanApp::Existing()->pending().Count() == 2; }));
    EXPECT_FALSE(fs::exists(dest_ / "a_1.jpg"));
    SetEvent(l->job_processing_marker());  // its processing ends
    ASSERT_TRUE(poll_until([&] { return delivered("a_1") && delivered("b_1"); }));
    EXPECT_EQ(QuickScanApp::Existing()->pending().Count(), 0u);
    EXPECT_EQ(journal_count("sheet open"), 0);
}

// A job during the walk-up dialog waits for its close.
TEST_F(Dispatch, WalkupDialogHoldsJobsBack) {
    close_next_sheet();
    QuickScanUi::Existing()->walkup_dialog_open = 1;
    make_job("job1", {"held"}, false, false);
    end_job("job1");
    ASSERT_TRUE(poll_until([&] { return QuickScanApp::Existing()->pending().Count() == 1; }));
    poll_for(300);
    EXPECT_FALSE(fs::exists(dest_ / "held.jpg"));
    QuickScanUi::Existing()->walkup_dialog_open = 0;
    EXPECT_TRUE(poll_until([&] { return delivered("held"); }));
}

// With the TWAIN source's interface open a job is left to it; a later one is handled.
TEST_F(Dispatch, TwainInterfaceTakesTheJob) {
    close_next_sheet();
    fs::create_directories(m_->root / "Users/alice");
    HKEY root = nullptr, key = nullptr;
    ASSERT_EQ(BpRegOpenCurrentUser(&root), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(root, u"SOFTWARE\\Orvel\\Orvel_Scan_Utility", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    RegCloseKey(root);
    DWORD one = 1, zero = 0;
    ASSERT_EQ(RegSetValueExW(key, u"TwainUIOpen", REG_DWORD, reinterpret_cast<uint8_t*>(&one), 4), ERROR_SUCCESS);
    EXPECT_EQ(briskscanui::IsTwainUiOpen(), 1u);
    make_job("job1", {"twain"}, false, false);
    end_job("job1");
    poll_for(1500);
    EXPECT_FALSE(fs::exists(dest_ / "twain.jpg"));
    EXPECT_TRUE(on_device("job1", "twain"));
    EXPECT_EQ(QuickScanApp::Existing()->pending().Count(), 0u);
    ASSERT_EQ(RegSetValueExW(key, u"TwainUIOpen", REG_DWORD, reinterpret_cast<uint8_t*>(&zero), 4), ERROR_SUCCESS);
    RegCloseKey(key);
    make_job("job2", {"mine"}, false, false);
    end_job("job2");
    EXPECT_TRUE(poll_until([&] { return delivered("mine"); }));
    EXPECT_FALSE(fs::exists(dest_ / "twain.jpg"));
}
