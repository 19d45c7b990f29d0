// Cabinets on disk offered file by file: the notifications and what each answer does, the
// target names the handler writes, refusals, links at a target and cabinets cut short.
// Cabinets are made by gcab and listed by cabextract.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bpsetupapi.h"
#include "gcab_cabinet.h"
#include "testsupport.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

// Feeds cabinets to SetupIterateCabinetW and checks what the callback is told, what reaches the
// disk and which error is left. The fixture builds cabinets in a folder of the test's own and
// passes a Seen as the callback's context. The handler logs each notification there and asks
// on_file how to treat each file, while into_out wraps a test's plain answer so that the target
// path is filled in as well. A test sets on_file before it iterates a cabinet, then compares
// events, files under out and the last error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first call, without a buffer, gives the length. The second is offered one byte more for the
// terminator, which falls on the null that std::string already keeps after its text.
std::string u8(const WCHAR* s) {
    std::string out(BpWideToUtf8(s, nullptr, 0), '\0');
    BpWideToUtf8(s, out.data(), out.size() + 1);
    return out;
}

// Carries the test's answers into the handler and the log back out, since the callback has nothing
// but a context pointer to reach the test. An unset on_file would throw at the first file offered.
struct Seen {
    std::vector<std::string> events;
    // The answer to a file-in-cabinet notice by the stored name, and the target to write.
    std::function<UINT(FILE_IN_CABINET_INFO_W&)> on_file;
    // The default lets the iteration go on after each file; an error code here ends it after the
    // first file extracted.
    UINT extracted_answer = NO_ERROR;
};

// The type behind param1 depends on the notification, so each case casts it for itself. The
// context must be a Seen that outlives the iteration.
UINT handler(void* context, UINT notification, uintptr_t param1, uintptr_t param2) {
    Seen& seen = *static_cast<Seen*>(context);
    switch (notification) {
        case SPFILENOTIFY_CABINETINFO: {
            const auto* info = reinterpret_cast<const CABINET_INFO_W*>(param1);
            seen.events.push_back("cabinet " + u8(info->CabinetFile));
            return NO_ERROR;
        }
        case SPFILENOTIFY_FILEINCABINET: {
            auto* info = reinterpret_cast<FILE_IN_CABINET_INFO_W*>(param1);
            // The notice's second parameter should be non-zero. If it is not, the added words make
            // the event differ from the expected one, which fails the test without a check in
            // here.
            seen.events.push_back("file " + u8(info->NameInCabinet) + " " + std::to_string(info->FileSize) +
                                  (param2 != 0 ? "" : " no cabinet"));
            return seen.on_file(*info);
        }
        case SPFILENOTIFY_FILEEXTRACTED: {
            const auto* paths = reinterpret_cast<const FILEPATHS_W*>(param1);
            const std::string target = u8(paths->Target);
            // Only the target's last part is logged, which keeps the work folder's path out of the
            // expected events. Without a backslash, rfind gives npos, and adding 1 wraps to 0, so
            // the whole name is kept.
            seen.events.push_back("extracted " + u8(paths->Source) + " " + target.substr(target.rfind('\\') + 1));
            return seen.extracted_answer;
        }
        default:
            // Logged so that a notification nobody expects upsets the comparison of events.
            seen.events.push_back("other");
            return NO_ERROR;
    }
}

class SetupCabinet : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder bears the running test's name, so tests do not meet each other's files; it is
        // emptied first, as an earlier run may have left some.
        dir_ = testsupport::work_dir() / "setupapi" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "out");
    }
    fs::path cabinet(const std::string& name, const std::vector<gcab_cabinet::Member>& members) {
        const fs::path cab = dir_ / (name + ".cab");
        // These are EXPECT checks because gtest's ASSERT forms return without a value and cannot
        // be used in a function that returns one. The second has the finished cabinet listed and
        // its members counted.
        EXPECT_TRUE(gcab_cabinet::make(cab, members));
        EXPECT_EQ(gcab_cabinet::listed(cab).size(), members.size());
        return cab;
    }
    // Targets below out, named after the stored name's last part.
    std::function<UINT(FILE_IN_CABINET_INFO_W&)> into_out(std::function<UINT(const std::string&)> answer) {
        // The test's answer is captured by value, so it outlives into_out's own parameter. The
        // fixture is captured by pointer, so the result must not outlive the test.
        return [this, answer](FILE_IN_CABINET_INFO_W& info) {
            std::string name = u8(info.NameInCabinet);
            // "sub\b.txt" becomes "b.txt", so no subfolder is needed below out.
            name = name.substr(name.rfind('\\') + 1);
            BpWcsCopy(info.FullTargetName, MAX_PATH, testsupport::backslash_path(dir_ / "out" / name).c_str());
            const UINT a = answer(name);
            // An abort at c.txt brings its own error, 1234, while one at any other file leaves 0,
            // so both ways to end an iteration can be tested with one helper.
            if (a == FILEOP_ABORT) info.Win32Error = name == "c.txt" ? 1234 : 0;
            return a;
        };
    }
    BOOL iterate(const fs::path& cab, Seen& seen) {
        SetLastError(ERROR_ACCESS_DENIED);  // a stale error that success must not leave
        return SetupIterateCabinetW(testsupport::backslash_path(cab).c_str(), 0, handler, &seen);
    }
    fs::path dir_;
};

// The order matters to the tests: a.txt is complete before an abort at either later file. The
// sizes 5, 4 and 5 turn up in the logged events.
const std::vector<gcab_cabinet::Member> three = {{"a.txt", "alpha"}, {"sub\\b.txt", "beta"}, {"c.txt", "gamma"}};

}  // namespace

TEST_F(SetupCabinet, AnswersCopySkipAndWriteTheTargetNamed) {
    IMGF_REQUIRE_JUDGE("gcab");
    IMGF_REQUIRE_JUDGE("cabextract");
    const fs::path cab = cabinet("three", three);
    Seen seen;
    seen.on_file = into_out([](const std::string& name) { return name == "b.txt" ? FILEOP_SKIP : FILEOP_DOIT; });
    ASSERT_TRUE(iterate(cab, seen));
    EXPECT_EQ(GetLastError(), DWORD(NO_ERROR));
    // A skipped file is still offered, so b.txt has a "file" event but no "extracted" one.
    const std::vector<std::string> expected = {"cabinet three.cab", "file a.txt 5",   "extracted a.txt a.txt",
                                               "file sub\\b.txt 4", "file c.txt 5", "extracted c.txt c.txt"};
    EXPECT_EQ(seen.events, expected);
    EXPECT_EQ(slurp(dir_ / "out" / "a.txt"), "alpha");
    EXPECT_EQ(slurp(dir_ / "out" / "c.txt"), "gamma");
    EXPECT_FALSE(fs::exists(dir_ / "out" / "b.txt"));
    // The stored DOS time (two-second steps) becomes the last-write time.
    const auto packed = fs::last_write_time(dir_ / "three.cab.src" / "a.txt");
    const auto written = fs::last_write_time(dir_ / "out" / "a.txt");
    EXPECT_LE(std::chrono::abs(packed - written), std::chrono::seconds(2));
}

TEST_F(SetupCabinet, AbortsEndTheIterationWithTheirError) {
    IMGF_REQUIRE_JUDGE("gcab");
    IMGF_REQUIRE_JUDGE("cabextract");
    const fs::path cab = cabinet("three", three);
    struct Case {
        const char* what;
        const char* abort_at;  // the file answered FILEOP_ABORT
        UINT extracted_answer;
        DWORD error;
    };
    // An abort at b.txt leaves Win32Error at 0, which the iteration turns into
    // ERROR_OPERATION_ABORTED. The third case has an empty name that matches no file, so a.txt is
    // extracted and the answer to that notice ends the run.
    const Case cases[] = {
        {"abort with the handler's error", "c.txt", NO_ERROR, 1234},
        {"abort without one", "b.txt", NO_ERROR, DWORD(ERROR_OPERATION_ABORTED)},
        {"an error after a file", "", ERROR_ACCESS_DENIED, DWORD(ERROR_ACCESS_DENIED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from an empty folder ensures that the a.txt checked below was written in this
        // case and not in the one before.
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "out");
        Seen seen;
        const std::string at = c.abort_at;
        seen.on_file = into_out([at](const std::string& name) { return name == at ? FILEOP_ABORT : FILEOP_DOIT; });
        seen.extracted_answer = c.extracted_answer;
        EXPECT_FALSE(iterate(cab, seen));
        EXPECT_EQ(GetLastError(), c.error);
        // What was written before the end stays.
        EXPECT_EQ(slurp(dir_ / "out" / "a.txt"), "alpha");
        // No case gets as far as writing c.txt: it is either the file aborted at or comes after
        // the end.
        EXPECT_FALSE(fs::exists(dir_ / "out" / "c.txt"));
    }
}

TEST_F(SetupCabinet, Refusals) {
    Seen seen;
    seen.on_file = into_out([](const std::string&) { return FILEOP_DOIT; });
    EXPECT_FALSE(iterate(dir_ / "absent.cab", seen));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    std::ofstream(dir_ / "text.cab") << "not a cabinet at all, just some words";
    EXPECT_FALSE(iterate(dir_ / "text.cab", seen));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
    // Both refusals come before the first notification, so the handler was never called.
    EXPECT_TRUE(seen.events.empty());
    // The file is the bad one from above, yet the error is the parameter's: the missing handler is
    // noticed before the contents are judged.
    EXPECT_FALSE(SetupIterateCabinetW(testsupport::backslash_path(dir_ / "text.cab").c_str(), 0, nullptr, &seen));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetupIterateCabinetW(nullptr, 0, handler, &seen));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// A link planted at a target is not followed: the iteration fails and the file the link
// names keeps its bytes.
TEST_F(SetupCabinet, LinkAtTheTargetIsNotFollowed) {
    IMGF_REQUIRE_JUDGE("gcab");
    IMGF_REQUIRE_JUDGE("cabextract");
    const fs::path cab = cabinet("three", three);
    std::ofstream(dir_ / "victim") << "keep";
    // The link sits at the first member's target, so the iteration meets it at once.
    fs::create_symlink(dir_ / "victim", dir_ / "out" / "a.txt");
    Seen seen;
    seen.on_file = into_out([](const std::string&) { return FILEOP_DOIT; });
    EXPECT_FALSE(iterate(cab, seen));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(slurp(dir_ / "victim"), "keep");
}

// A cabinet cut inside a file's data fails, and the part written is not left as the file.
TEST_F(SetupCabinet, CabinetCutShortLeavesNoPartialFile) {
    IMGF_REQUIRE_JUDGE("gcab");
    IMGF_REQUIRE_JUDGE("cabextract");
    // A fixed seed gives the same bytes on every run. Random letters compress poorly, which keeps
    // the cabinet large and nearly all of it file data; a repeated letter would shrink to almost
    // nothing.
    std::mt19937 rng(190);
    std::string big(200000, '\0');
    for (char& ch : big) ch = char('a' + rng() % 26);
    const fs::path cab = cabinet("big", {{"big.txt", big}});
    const auto bytes = testsupport::read_file(cab);
    // The cut is made after cabinet() has listed the whole file. Keeping three quarters leaves the
    // start intact and loses the end of the data.
    testsupport::write_file(cab, std::vector<unsigned char>(bytes.begin(), bytes.begin() + long(bytes.size() * 3 / 4)));
    Seen seen;
    seen.on_file = into_out([](const std::string&) { return FILEOP_DOIT; });
    EXPECT_FALSE(iterate(cab, seen));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
    // The two events are the cabinet and the file offered; no "extracted" notice comes for a file
    // that could not be finished.
    EXPECT_EQ(seen.events.size(), 2u);
    EXPECT_FALSE(fs::exists(dir_ / "out" / "big.txt"));
}
