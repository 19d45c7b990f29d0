// The folder watch filing real arrivals, judged by inotifywait on Documents, cmp, getfattr
// and iconv.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "briskplat.h"
#include "devlink.h"
#include "testsupport.h"
#include "watch.h"
#include "watched.h"
#include "wide.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using briskplat::utf8;
using briskplat::wide;
using scanwatch::WatchedDevice;

// Must match alice's line in the accounts file that SetUp writes, and the SID that ends the first
// entry of the descriptor expected in ImageAndJobLogFiledUnderLockThenStamped.
constexpr char16_t kAlice[] = u"S-1-5-21-7-8-9-1001";

// Polls every 20 ms and checks once more after the last sleep, so 5000 means 250 sleeps and 251
// checks, and a value under 20 still checks once. Time spent inside done() is not counted, so a
// slow check, such as one that runs iconv, stretches the real limit.
bool wait_for(const std::function<bool()>& done, int ms) {
    for (int i = 0; i < ms / 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// The capacity is taken as kPathUnits and not from dst, so pass only buffers of that many WCHARs.
void copy_path(WCHAR* dst, const fs::path& p) { BpWcsCopy(dst, scanwatch::kPathUnits, testsupport::backslash_path(p).c_str()); }

// inotifywait -m -r over a folder, its events as "EVENTS PATH" lines.
class Inotify {
public:
    // Watches folder and, where given, also (both recursively, in one stream of events).
    Inotify(const fs::path& folder, const fs::path& out, const fs::path& also = {}) : out_(out) {
        // Events go to the file named by -o, while stderr goes to this second file, because the
        // tool announces there that its watches are set.
        const fs::path said = out.string() + ".said";
        pid_ = fork();
        if (pid_ == 0) {
            const std::string o = out.string(), f = folder.string(), a = also.string();
            const int fd = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) dup2(fd, STDERR_FILENO);
            // Without a second folder the first null already ends the argument list. If exec
            // fails, _exit leaves the child without running the test program's own exit handlers
            // or flushing its copied buffers.
            execlp("inotifywait", "inotifywait", "-m", "-r", "--format", "%e %w%f", "-o", o.c_str(), f.c_str(),
                   a.empty() ? (char*)nullptr : a.c_str(), (char*)nullptr);
            _exit(127);
        }
        // Events before its watches are set would be lost: wait for it to say they are (on a
        // loaded machine that takes far longer than usual).
        const auto ready = [&] {
            std::ifstream in(said);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return text.find("Watches established") != std::string::npos;
        };
        // At most 1000 polls of 20 ms. Reaching the limit reports nothing here; it shows up later
        // as events missing from the result of stop().
        for (int waited = 0; !ready() && waited < 20000; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Ends the child even when a failed ASSERT leaves the test early.
    ~Inotify() { stop(); }
    // The pause lets events still on their way reach the file before SIGTERM, and waitpid makes
    // sure that the writer is gone before the file is read. Setting pid_ to -1 lets the destructor
    // call this again after a test has: the second call signals nothing and just rereads the file.
    std::vector<std::string> stop() {
        if (pid_ > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        std::vector<std::string> lines;
        std::ifstream in(out_);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
};

// A user's filing folders and a running watch thread over them.
class Filing : public ::testing::Test {
protected:
    // Each test gets a folder named after itself, emptied first, so that leftovers of an earlier
    // run cannot pass for filed scans. The accounts must be loaded and the log path set before
    // Start runs a thread that uses them.
    void SetUp() override {
        dir = testsupport::work_dir() / "devclients/scanwatch" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir / "stage");
        std::ofstream(dir / "accounts") << "computer OrvelPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                           "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
        ASSERT_EQ(BpLoadAccounts((dir / "accounts").c_str()), ERROR_SUCCESS);
        log = dir / "task.log";
        scanwatch::SetTaskLogPath(testsupport::backslash_path(log).c_str());
    }
    // The threads end first: they write to the task log and hold pointers into watchers, so
    // neither may go while one still runs.
    void TearDown() override {
        for (auto& w : watchers) Stop(*w);
        scanwatch::SetTaskLogPath(nullptr);
    }

    struct Watch {
        WatchedDevice device{};
        HANDLE thread = nullptr;
        fs::path docs, temp;
    };

    // A lock_wait_ms of 0 does not mean no wait: DeviceJobWaitsForItsLockThenIsRenamed uses it and
    // the job is still held back after 5 s. With make_temp false the thread starts without a
    // TempImage, and no watch is awaited because none can be set.
    Watch& Start(const std::string& user = "alice_OrvelPC", DWORD lock_wait_ms = 0, bool make_temp = true) {
        watchers.push_back(std::make_unique<Watch>());
        Watch& w = *watchers.back();
        const fs::path user_folder = dir / "filing" / user;
        w.docs = user_folder / "Documents";
        w.temp = user_folder / "TempImage";
        fs::create_directories(w.docs);
        if (make_temp) fs::create_directories(w.temp);
        copy_path(w.device.filing_path, dir / "filing");
        copy_path(w.device.user_folder, user_folder);
        copy_path(w.device.documents, w.docs);
        copy_path(w.device.temp_image, w.temp);
        copy_path(w.device.templates, user_folder / "Templates");
        BpWcsCopy(w.device.user_sid, scanwatch::kPathUnits, kAlice);
        // Manual reset and initially unset: once Stop sets it, it stays set for every later wait
        // of the thread, whichever one it is in at that moment.
        w.device.stop = CreateEventW(nullptr, 1, 0, nullptr);
        w.device.lock_wait_ms = lock_wait_ms;
        w.thread = CreateThread(nullptr, 0, scanwatch::WatchTempFolder, &w.device, 0, nullptr);
        EXPECT_NE(w.thread, nullptr);
        // Arrivals count once the thread's first read has begun watching TempImage.
        if (make_temp) {
            EXPECT_TRUE(testsupport::await_inotify_watch(w.temp)) << "no watch on " << w.temp;
        }
        return w;
    }
    // The handles are closed only after the wait, since the thread still uses the stop event until
    // it returns. The null thread marks the watch as stopped, so a test may call this itself and
    // TearDown can call it again.
    void Stop(Watch& w) {
        if (w.thread == nullptr) return;
        SetEvent(w.device.stop);
        EXPECT_EQ(WaitForSingleObject(w.thread, 5000), WAIT_OBJECT_0);
        CloseHandle(w.thread);
        CloseHandle(w.device.stop);
        w.thread = nullptr;
    }

    // Writes a file in the stage and renames it into TempImage, as a device's copy ends.
    fs::path Arrive(const Watch& w, const std::string& name, const std::string& content) {
        const fs::path staged = dir / "stage" / name;
        std::ofstream(staged, std::ios::binary) << content;
        // The stage lies under the same test folder, so this is a plain rename: the name appears
        // in TempImage in one step with its content complete, and the watch cannot meet a
        // half-written file.
        fs::rename(staged, w.temp / name);
        return w.temp / name;
    }

    // Converts the whole log afresh on each call, so a wait_for on it starts one iconv per poll.
    std::string Log() {
        std::string out;
        testsupport::run("iconv -f UTF-16LE -t UTF-8 '" + log.string() + "'", &out);
        return out;
    }

    fs::path dir, log;
    // Held by pointer because each thread keeps the address of its device and tests keep the
    // reference from Start; a second Start may move the vector's elements but not the Watch
    // objects.
    std::vector<std::unique_ptr<Watch>> watchers;
};

// Writes the expected content beside the file and lets cmp judge, so the folder holds an extra
// .ref file for a moment. A missing file also gives false, as cmp then returns non-zero.
bool same_file(const fs::path& a, const std::string& content) {
    const fs::path ref = a.string() + ".ref";
    std::ofstream(ref, std::ios::binary) << content;
    const int rc = testsupport::run("cmp -s '" + a.string() + "' '" + ref.string() + "'");
    fs::remove(ref);
    return rc == 0;
}

// Gives npos when nothing matches. Callers must rule that out before comparing positions, since
// npos is larger than any index and would satisfy a "comes before" check.
size_t index_of(const std::vector<std::string>& lines, const std::regex& re, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (std::regex_search(lines[i], re)) return i;
    return std::string::npos;
}

TEST_F(Filing, ImageAndJobLogFiledUnderLockThenStamped) {
    IMGF_REQUIRE_JUDGE("inotifywait");
    IMGF_REQUIRE_JUDGE("getfattr");
    IMGF_REQUIRE_JUDGE("cmp");
    Watch& w = Start();
    Inotify watch(w.docs, dir / "inotify.txt", w.temp);
    Arrive(w, "scan.qtp", "<job log/>");
    Arrive(w, "scan.pdf", "%PDF-1.4 first");
    // The lock folder goes last, so waiting for its absence as well means the job log and image
    // are both in place when they are compared.
    ASSERT_TRUE(wait_for([&] { return fs::exists(w.docs / "scan.qsm/scan.pdf") && !fs::exists(w.docs / "scan.lck"); }, 5000));
    EXPECT_TRUE(same_file(w.docs / "scan.qsm/scan.pdf", "%PDF-1.4 first"));
    EXPECT_TRUE(same_file(w.docs / "scan.qsm/scan.qtp", "<job log/>"));
    EXPECT_FALSE(fs::exists(w.temp / "scan.pdf"));

    // The second scan of one name waits for no one: its folder is stamped.
    Arrive(w, "scan.pdf", "%PDF-1.4 second");
    fs::path stamped;
    ASSERT_TRUE(wait_for([&] {
        // Any .qsm folder other than scan.qsm must be the second scan's. Its name holds the time
        // of filing, so the test has to find it rather than predict it; the image inside carries
        // the same stamped base.
        for (const auto& e : fs::directory_iterator(w.docs))
            if (e.path().extension() == ".qsm" && e.path().filename() != "scan.qsm") stamped = e.path();
        return !stamped.empty() && fs::exists(stamped / (stamped.stem().string() + ".pdf"));
    }, 5000));
    // Month and day carry no leading zero: scan_2024-3-7_9-5-0 matches, scan_2024-03-07_9-5-0 does
    // not. The time parts accept one or two digits, so 9 and 09 both pass.
    const std::regex stamp_form(R"(^scan_(\d{4})-([1-9]|1[0-2])-([1-9]\d?)_(\d{1,2})-(\d{1,2})-(\d{1,2})$)");
    EXPECT_TRUE(std::regex_match(stamped.stem().string(), stamp_form)) << stamped;
    EXPECT_TRUE(same_file(stamped / (stamped.stem().string() + ".pdf"), "%PDF-1.4 second"));
    ASSERT_TRUE(wait_for([&] { return !fs::exists(w.docs / (stamped.stem().string() + ".lck")); }, 3000));

    // The lock folder comes before the first move into the job and goes after the last. The
    // moves are seen leaving TempImage, watched from the start: a move into the job folder
    // made just after its creation can come before the watcher has added a watch for it.
    const auto events = watch.stop();
    const std::string d = w.docs.string(), t = w.temp.string();
    // The pattern ends right after scan.lck, so the second scan's lock, named with a stamp, cannot
    // match. scan.pdf leaves TempImage twice under one name, and index_of takes the first, which
    // belongs to this lock.
    const size_t lock = index_of(events, std::regex("CREATE,ISDIR " + d + "/scan.lck$"));
    const size_t log_out = index_of(events, std::regex("MOVED_FROM " + t + "/scan\\.qtp$"));
    const size_t image_out = index_of(events, std::regex("MOVED_FROM " + t + "/scan\\.pdf$"));
    const size_t unlock = index_of(events, std::regex("DELETE,ISDIR " + d + "/scan.lck$"));
    ASSERT_NE(lock, std::string::npos);
    ASSERT_NE(log_out, std::string::npos);
    ASSERT_NE(image_out, std::string::npos);
    ASSERT_NE(unlock, std::string::npos);
    EXPECT_LT(lock, std::min(log_out, image_out));
    EXPECT_LT(std::max(log_out, image_out), unlock);
    // Checks the moves into the job folder that were seen but demands none, since the watcher may
    // have added its watch on the new folder too late.
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].find("MOVED_TO " + d + "/scan.qsm/") != std::string::npos) {
            EXPECT_LT(i, unlock) << events[i];
        }
    }

    // The user's rights, then Administrators', SYSTEM's; SERVICE is no account here.
    std::string sd;
    testsupport::run("getfattr --only-values -n user.briskplat.sd '" + (w.docs / "scan.qsm").string() + "' 2>/dev/null", &sd);
    // Compared as a whole string, so the order of the entries counts as well as their rights.
    EXPECT_EQ(sd, "D:P(A;OICI;0xC0000060;;;S-1-5-21-7-8-9-1001)(A;OICI;0xC0010040;;;S-1-5-32-544)"
                  "(A;OICI;0xC0010040;;;S-1-5-18)");
}

TEST_F(Filing, NamesAndKindsOfArrival) {
    Watch& w = Start();
    Arrive(w, "Scan.PDF", "upper");
    Arrive(w, "a.b.pdf", "two dots");
    Arrive(w, "page.TIF", "tiff");
    Arrive(w, "photo.jpg", "not filed");
    // The kind is recognised in either letter case, and the name keeps its case. Only the last
    // extension is cut for the folder: a.b.pdf goes to a.b.qsm, not a.qsm.
    ASSERT_TRUE(wait_for([&] {
        return fs::exists(w.docs / "Scan.qsm/Scan.PDF") && fs::exists(w.docs / "a.b.qsm/a.b.pdf") &&
               fs::exists(w.docs / "page.qsm/page.TIF");
    }, 5000));
    EXPECT_TRUE(fs::exists(w.temp / "photo.jpg"));
    EXPECT_FALSE(fs::exists(w.docs / "photo.qsm"));

    // The thread's own move out of TempImage is a removal, and a removal files nothing:
    // one lock folder for the one arrival, none stamped after it.
    Inotify watch(w.docs, dir / "inotify.txt");
    Arrive(w, "gone.pdf", "x");
    ASSERT_TRUE(wait_for([&] { return fs::exists(w.docs / "gone.qsm/gone.pdf"); }, 5000));
    // photo.jpg was never filed, so deleting it gives the thread a removal that is not the result
    // of its own move.
    fs::remove(w.temp / "photo.jpg");
    // The absence of a second lock cannot be waited for, so the thread gets a fixed time in which
    // it could wrongly make one.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t locks = 0;
    for (const auto& e : watch.stop())
        if (e.rfind("CREATE,ISDIR", 0) == 0 && e.size() > 4 && e.compare(e.size() - 4, 4, ".lck") == 0) ++locks;
    EXPECT_EQ(locks, 1u);
}

TEST_F(Filing, BurstOfArrivalsAllFiledAndStartFilesWhatWaits) {
    // An image that came while nothing watched is filed when the thread starts.
    fs::create_directories(dir / "filing/alice_OrvelPC/TempImage");
    std::ofstream(dir / "filing/alice_OrvelPC/TempImage/early.tif") << "early";
    Watch& w = Start();
    ASSERT_TRUE(wait_for([&] { return fs::exists(w.docs / "early.qsm/early.tif"); }, 5000));
    // All twenty are written beforehand so that the renames follow each other closely and many
    // changes can reach the thread in one read.
    for (int i = 0; i < 20; ++i) std::ofstream(dir / "stage" / ("b" + std::to_string(i) + ".pdf")) << "burst " << i;
    for (int i = 0; i < 20; ++i) {
        const std::string n = "b" + std::to_string(i) + ".pdf";
        fs::rename(dir / "stage" / n, w.temp / n);
    }
    ASSERT_TRUE(wait_for([&] {
        for (int i = 0; i < 20; ++i)
            if (!fs::exists(w.docs / ("b" + std::to_string(i) + ".qsm") / ("b" + std::to_string(i) + ".pdf"))) return false;
        return true;
    }, 10000));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(same_file(w.docs / ("b" + std::to_string(i) + ".qsm") / ("b" + std::to_string(i) + ".pdf"),
                              "burst " + std::to_string(i)));
    EXPECT_TRUE(fs::is_empty(w.temp));
}

TEST_F(Filing, DeviceJobWaitsForItsLockThenIsRenamed) {
    Watch& w = Start();
    // The lock is made before the job folder, as a device would do it; in the other order the
    // thread could find the job unlocked and file it half written.
    fs::create_directories(w.temp / "job7.lck");
    fs::create_directories(w.temp / "job7.qsm");
    for (const char* f : {"0001.tif", "0001.tmb", "0001.jpg", "0002.tif"}) std::ofstream(w.temp / "job7.qsm" / f) << f;
    std::ofstream(w.temp / "job7.qsm/0002.qtp") << "own log";
    std::ofstream(w.temp / "job7.qsm/job7.qtp") << "job log";
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(w.docs / "job7.qsm"));
    EXPECT_TRUE(fs::exists(w.temp / "job7.qsm/0001.tif"));
    fs::remove(w.temp / "job7.lck");
    const fs::path job = w.docs / "job7.qsm";
    // The poll waits for the last image's log and for the lock in Documents to go, so the checks
    // below see a finished job.
    ASSERT_TRUE(wait_for([&] { return fs::exists(job / "job7_0002.qtp") && !fs::exists(w.docs / "job7.lck"); }, 5000));
    // Each page takes the job's name as a prefix, so 0001.tif becomes job7_0001.tif, while
    // job7.qtp already has the job's name and keeps it.
    for (const char* f : {"job7_0001.tif", "job7_0001.tmb", "job7_0001.jpg", "job7_0002.tif", "job7.qtp"})
        EXPECT_TRUE(fs::exists(job / f)) << f;
    EXPECT_TRUE(same_file(job / "job7_0001.tif", "0001.tif"));
    EXPECT_TRUE(same_file(job / "job7_0001.qtp", "job log"));  // the job's log under the image's base
    EXPECT_TRUE(same_file(job / "job7_0002.qtp", "own log"));  // the device's own per-image log moves
    EXPECT_FALSE(fs::exists(w.temp / "job7.qsm"));
}

TEST_F(Filing, DeviceLockThatStaysLeavesTheJob) {
    // A wait of 1000 ms makes the thread give up on the lock within the test's time.
    Watch& w = Start("alice_OrvelPC", 1000);
    fs::create_directories(w.temp / "stuck.lck");
    fs::create_directories(w.temp / "stuck.qsm");
    std::ofstream(w.temp / "stuck.qsm/0001.tif") << "x";
    ASSERT_TRUE(wait_for([&] { return Log().find("stuck.lck did not go away") != std::string::npos; }, 5000));
    // Removing the lock after the thread has given up must not bring the job back: the folder
    // stays where the device left it.
    fs::remove(w.temp / "stuck.lck");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(w.docs / "stuck.qsm"));
    EXPECT_TRUE(fs::exists(w.temp / "stuck.qsm/0001.tif"));
}

TEST_F(Filing, PathThatDoesNotFitIsRefusedAndLogged) {
    Watch& w = Start();
    // The image itself fits in TempImage; its place in a job folder does not.
    const std::string name = std::string(259 - w.temp.string().size() - 4, 'n') + ".pdf";
    // With a TempImage path of 100 characters the name is 155 letters plus .pdf, which makes the
    // full path 260 whatever the folder's depth. The place in Documents holds that base twice,
    // once for the job folder and once for the file, and so is much longer.
    Arrive(w, name, "long");
    ASSERT_TRUE(wait_for([&] { return Log().find("does not fit; nothing is filed") != std::string::npos; }, 5000));
    EXPECT_TRUE(fs::exists(w.temp / name));
    // Not even a lock folder may be left behind, so the length has to be checked before anything
    // is created.
    EXPECT_EQ(std::distance(fs::directory_iterator(w.docs), fs::directory_iterator()), 0);
}

TEST_F(Filing, TwoDevicesShareOneLogWithoutLosingALine) {
    IMGF_REQUIRE_JUDGE("iconv");
    Watch& a = Start("alice_OrvelPC");
    Watch& b = Start("alice_ORVELPC2");
    for (int i = 0; i < 15; ++i) {
        Arrive(a, "a" + std::to_string(i) + ".pdf", "a");
        Arrive(b, "b" + std::to_string(i) + ".pdf", "b");
    }
    // Both last arrivals must be filed and their locks gone, so that the final log lines are
    // written before they are counted.
    ASSERT_TRUE(wait_for([&] {
        return fs::exists(a.docs / "a14.qsm/a14.pdf") && fs::exists(b.docs / "b14.qsm/b14.pdf") &&
               !fs::exists(a.docs / "a14.lck") && !fs::exists(b.docs / "b14.lck");
    }, 10000));
    const std::string text = Log();
    const auto bytes = testsupport::read_file(log);
    ASSERT_GE(bytes.size(), 2u);
    // The log carries no byte order mark, which is why Log() names UTF-16LE outright. An even size
    // shows that no character was written by halves.
    EXPECT_FALSE(bytes[0] == 0xFF && bytes[1] == 0xFE);
    EXPECT_EQ(bytes.size() % 2, 0u);
    const auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    // One entry line for each of the two threads; the 30 below is 15 arrivals on each of the two
    // watches.
    EXPECT_EQ(count("  > Entering WatchTempFolder  \r\n"), 2u);
    EXPECT_EQ(count(" was successfully moved\r\n"), 30u);
    EXPECT_EQ(count(" Lock Folder For New Job Sucessfully Created at "), 30u);
    EXPECT_EQ(count(" New Job Folder Sucessfully Created at "), 30u);
    std::string mode;
    testsupport::run("stat -c %a '" + log.string() + "'", &mode);
    EXPECT_EQ(mode, "600\n");
}

TEST_F(Filing, MissingTempImageGivesUpAfterItsAttempts) {
    Watch& w = Start("alice_OrvelPC", 0, false);
    ASSERT_TRUE(wait_for([&] { return Log().find("Waiting for 2 seconds") != std::string::npos; }, 5000));
    // Stop allows 5 s, so it also checks that the thread wakes from a pause instead of sitting out
    // its remaining attempts.
    Stop(w);  // the stop ends the pauses
    EXPECT_EQ(Log().find("Got the file handle"), std::string::npos);
}

TEST_F(Filing, DevlinkReportsTheJobStartedThenEnded) {
    Watch& w = Start();
    // devlink's own watch over the same filing folder, as the device's plug-in runs it.
    BpSetThreadIdentity(u"S-1-5-18");
    std::string filing;
    // Backslashes are doubled because the hive text escapes them inside quoted values. In the
    // section names they stay single: the C++ literal [Dev\\DeviceData] writes just one.
    for (char c : (dir / "filing").string()) filing += c == '/' ? "\\\\" : std::string(1, c);
    std::ofstream(dir / "hive") << "[Dev]\n[Dev\\DeviceData]\n\"FilingPath\" = \"" << filing << "\"\n";
    HKEY hive = nullptr, key = nullptr;
    ASSERT_EQ(BpRegOpenHive((dir / "hive").c_str(), &hive), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(hive, u"Dev", KEY_READ, &key), ERROR_SUCCESS);
    DeviceInterface* table = InitDeviceInterface(key);
    ASSERT_NE(table, nullptr);
    // Auto-reset events: each successful wait clears its event again.
    HANDLE started = CreateEventW(nullptr, 0, 0, nullptr), ended = CreateEventW(nullptr, 0, 0, nullptr);
    uint32_t id_started = 0, id_ended = 0;
    // The event handle travels as an integer, and the id that comes back is what UnSubscribeEvent
    // needs later. Code 8 is signalled for the job's start, 16 for its end.
    ASSERT_EQ(table->SubscribeEvent(table->hDevice, 8, reinterpret_cast<uintptr_t>(started), &id_started), S_OK);
    ASSERT_EQ(table->SubscribeEvent(table->hDevice, 16, reinterpret_cast<uintptr_t>(ended), &id_ended), S_OK);
    // devlink's read watches the whole filing tree; the scanwatch thread's only TempImage.
    ASSERT_TRUE(testsupport::await_inotify_watch(w.docs)) << "devlink does not watch " << w.docs;

    Arrive(w, "scan.qtp", "<log/>");
    Arrive(w, "scan.pdf", "%PDF");
    std::vector<std::string> events;
    // Empties the queue until the call no longer gives S_OK. Each string belongs to the caller and
    // is released with GlobalFree.
    auto take = [&] {
        uint32_t id = 0;
        WCHAR* data = nullptr;
        while (table->GetLastEventData(table->hDevice, &id, &data) == S_OK) {
            events.push_back(utf8(data));
            GlobalFree(data);
        }
    };
    // Filing can end before the first event is taken, so both may come at once.
    EXPECT_EQ(WaitForSingleObject(started, 5000), WAIT_OBJECT_0);
    take();
    EXPECT_EQ(WaitForSingleObject(ended, 5000), WAIT_OBJECT_0);
    // Adds nothing if the first take already got both entries; just the joined list is checked.
    take();
    // The start and the end both name the same job folder, relative to the filing folder, hence
    // the same path twice. The ids are not compared.
    EXPECT_EQ(events, (std::vector<std::string>{"alice_OrvelPC\\Documents\\scan.qsm", "alice_OrvelPC\\Documents\\scan.qsm"}));
    // Subscriptions end and the table is released before the events and registry keys are closed,
    // so devlink cannot signal a handle that is already gone.
    table->UnSubscribeEvent(table->hDevice, id_started);
    table->UnSubscribeEvent(table->hDevice, id_ended);
    ReleaseDeviceInterface(table);
    CloseHandle(started);
    CloseHandle(ended);
    RegCloseKey(key);
    RegCloseKey(hive);
    // The identity belongs to the thread, and later tests run on this same one.
    BpSetThreadIdentity(nullptr);
}

TEST(ChangeRecords, WalksEveryRecordAndRefusesOnesThatRunOver) {
    // Builds one change record: three little-endian 32-bit words (offset of the next record,
    // action, name length in bytes), then the name in UTF-16LE with no terminator. A non-zero next
    // pads the record up to that offset; 0 marks the last one.
    auto record = [](uint32_t next, uint32_t action, const std::u16string& name) {
        std::vector<uint8_t> r(12 + name.size() * 2);
        const uint32_t words[3] = {next, action, uint32_t(name.size() * 2)};
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 4; ++k) r[4 * i + k] = uint8_t(words[i] >> (8 * k));
        for (size_t i = 0; i < name.size(); ++i) {
            r[12 + 2 * i] = uint8_t(name[i]);
            r[13 + 2 * i] = uint8_t(name[i] >> 8);
        }
        while (next != 0 && r.size() < next) r.push_back(0);
        return r;
    };
    // The record takes 22 bytes but says the next one starts at 20, inside its own name, so the
    // walk must refuse it.
    std::vector<uint8_t> buf = record(20, FILE_ACTION_ADDED, u"a.pdf");  // 12 + 10 bytes: misfit next
    std::vector<std::pair<DWORD, std::u16string>> seen;
    // Copies the name, since the view may point into buf, which is replaced and cut below.
    auto visit = [&](DWORD a, std::u16string_view n) { seen.emplace_back(a, std::u16string(n)); };
    EXPECT_FALSE(scanwatch::WalkChangeRecords(buf.data(), buf.size(), visit));
    // 24 is 22 rounded up to a multiple of four, so two zero bytes follow the name and the second
    // record starts at 24.
    buf = record(24, FILE_ACTION_ADDED, u"a.pdf");
    const auto second = record(0, FILE_ACTION_RENAMED_NEW_NAME, u"b.tif");
    buf.insert(buf.end(), second.begin(), second.end());
    seen.clear();
    EXPECT_TRUE(scanwatch::WalkChangeRecords(buf.data(), buf.size(), visit));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, DWORD(FILE_ACTION_RENAMED_NEW_NAME));
    EXPECT_EQ(seen[1].second, u"b.tif");
    // The buffer shrinks from 46 to 44 bytes, leaving 8 for a name that claims 10. The first
    // record is still visited before the walk fails, so a false result does not mean that visit
    // was never called.
    buf.resize(buf.size() - 2);  // the last name runs past the read
    seen.clear();
    EXPECT_FALSE(scanwatch::WalkChangeRecords(buf.data(), buf.size(), visit));
    EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
