// Extraction of gcab's cabinets into folders: the overwrite rules and their codes, folders
// made on the way, a missing cabinet, and members that would land outside the destination.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bpsetupapi.h"
#include "cabfilempt.h"
#include "gcab_cabinet.h"
#include "scanpurge_machine.h"

namespace fs = std::filesystem;
using gcab_cabinet::Member;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every entry below a folder with its kind and contents, links not followed.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), dir).string();
        if (it->is_symlink()) out[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "dir";
        else out[rel] = slurp(it->path());
    }
    return out;
}

class CabFileMpt : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("cabfilempt");
        settings("");
    }
    // Packs members with gcab and checks cabextract lists what was meant.
    fs::path cabinet(const std::string& name, const std::vector<Member>& members) {
        const fs::path cab = root_ / (name + ".cab");
        EXPECT_TRUE(gcab_cabinet::make(cab, members));
        const auto names = gcab_cabinet::listed(cab);
        EXPECT_EQ(names.size(), members.size()) << "cabextract -l of " << cab;
        for (const Member& m : members) {
            std::string shown = m.name;
            std::replace(shown.begin(), shown.end(), '\\', '/');
            // cabextract lists unsafe names made safe ("../" as "xx/", no leading "/"):
            // a renamed member is found by its last part.
            const std::string last = shown.substr(shown.rfind('/') + 1);
            EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& listed) {
                return m.renamed ? listed.size() >= last.size() && listed.compare(listed.size() - last.size(), last.size(), last) == 0
                                 : listed == shown;
            })) << shown;
        }
        return cab;
    }
    int extract(const fs::path& cab, const fs::path& dest, int& error, _CAB_OverwriteFlags flags) {
        CYString c = scanpurge_test::bs(cab), d = scanpurge_test::bs(dest);
        error = -1;
        return CCabFileMpt().ExtractCabFile(c, d, error, flags);
    }
};

const std::vector<Member> two_files = {{"a.txt", "new a"}, {"sub\\b.txt", "new b"}};

}  // namespace

TEST_F(CabFileMpt, OverwriteRules) {
    IMGF_REQUIRE_JUDGE("gcab");
    IMGF_REQUIRE_JUDGE("cabextract");
    const fs::path cab = cabinet("two", two_files);
    struct Case {
        const char* what;
        _CAB_OverwriteFlags flags;
        bool a_exists, a_old, a_read_only;
        int result, error;
        const char* a_after;
    };
    // gcab dates its files from their last-write time, which is now: an existing target
    // written now is of the same day.
    const Case cases[] = {
        {"flags 1, same day: kept", CAB_REPLACE_IF_OLDER, true, false, false, 1, 5503, "old a"},
        {"flags 1, older: replaced", CAB_REPLACE_IF_OLDER, true, true, false, 1, 0, "new a"},
        {"flags 1, read-only: kept", CAB_REPLACE_IF_OLDER, true, false, true, 0, 5504, "old a"},
        {"flags 0: every target kept", CAB_KEEP_EXISTING, true, true, false, 1, 0, "old a"},
        {"flags 2: replaced", CAB_ALWAYS_REPLACE, true, false, false, 1, 0, "new a"},
        {"no target", CAB_REPLACE_IF_OLDER, false, false, false, 1, 0, "new a"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dest = root_ / ("dest" + std::to_string(n++));
        if (c.a_exists) {
            put(dest / "a.txt", "old a");
            if (c.a_old) fs::last_write_time(dest / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
            if (c.a_read_only) chmod((dest / "a.txt").c_str(), 0444);
        }
        int error = -1;
        EXPECT_EQ(extract(cab, dest, error, c.flags), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(slurp(dest / "a.txt"), c.a_after);
        // The other file goes in whatever became of the first.
        EXPECT_EQ(slurp(dest / "sub" / "b.txt"), "new b");
        if (c.a_read_only) chmod((dest / "a.txt").c_str(), 0644);
    }
}

TEST_F(CabFileMpt, MissingDestinationIsMadeWithItsParents) {
    IMGF_REQUIRE_JUDGE("gcab");
    IMGF_REQUIRE_JUDGE("cabextract");
    const fs::path cab = cabinet("deep", {{"x\\y\\z.txt", "deep"}, {"top.txt", "top"}});
    const fs::path dest = root_ / "not" / "there" / "yet";
    int error = -1;
    EXPECT_EQ(extract(cab, dest, error, CAB_REPLACE_IF_OLDER), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(slurp(dest / "x" / "y" / "z.txt"), "deep");
    EXPECT_EQ(slurp(dest / "top.txt"), "top");
}

TEST_F(CabFileMpt, CabinetThatCannotBeReadGivesTheSystemError) {
    int error = -1;
    EXPECT_EQ(extract(root_ / "absent.cab", root_ / "out", error, CAB_ALWAYS_REPLACE), 0);
    EXPECT_EQ(error, int(ERROR_FILE_NOT_FOUND));
    put(root_ / "text.cab", "no cabinet at all");
    EXPECT_EQ(extract(root_ / "text.cab", root_ / "out", error, CAB_ALWAYS_REPLACE), 0);
    EXPECT_EQ(error, int(ERROR_INVALID_DATA));
}

// The stopped iteration reports the record's 5501, not the abort's error left behind.
TEST_F(CabFileMpt, FolderThatCannotBeMadeStopsWith5501) {
    IMGF_REQUIRE_JUDGE("gcab");
    IMGF_REQUIRE_JUDGE("cabextract");
    // "sub" is a file, so "sub\\deeper" can be made by no step.
    const fs::path cab = cabinet("blocked", {{"sub\\deeper\\b.txt", "b"}, {"c.txt", "c"}});
    const fs::path dest = root_ / "dest";
    put(dest / "sub", "a file where the folder goes");
    int error = -1;
    EXPECT_EQ(extract(cab, dest, error, CAB_ALWAYS_REPLACE), 0);
    EXPECT_EQ(error, 5501);
    EXPECT_FALSE(fs::exists(dest / "c.txt"));
}

TEST_F(CabFileMpt, MembersThatWouldLeaveTheDestinationWriteNothingOutside) {
    IMGF_REQUIRE_JUDGE("gcab");
    IMGF_REQUIRE_JUDGE("cabextract");
    const fs::path dest = root_ / "box" / "deep" / "dest", outside = root_ / "outside";
    put(outside / "kept.txt", "outside");
    fs::create_directories(dest);
    fs::create_symlink(outside, dest / "link");
    fs::create_symlink(outside / "kept.txt", dest / "file_link.txt");
    struct Case {
        const char* what;
        Member evil;
    };
    const Case cases[] = {
        {"parent steps", {"..\\..\\evil", "evil", true}},
        {"rooted", {"\\abs", "evil", true}},
        {"drive letter", {"C:x", "evil", true}},
        {"colon", {"a:b", "evil", true}},
        {"through a folder link", {"link\\evil.txt", "evil"}},
        {"onto a file link", {"file_link.txt", "evil"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path cab = cabinet("evil" + std::to_string(n++), {{"good.txt", "good"}, c.evil});
        fs::remove(dest / "good.txt");
        auto before = tree(root_);
        const auto outside_before = tree(outside);
        int error = -1;
        EXPECT_EQ(extract(cab, dest, error, CAB_ALWAYS_REPLACE), 0);
        EXPECT_EQ(error, int(ERROR_INVALID_NAME));
        // The sound member is still written; nothing else changed anywhere on the machine.
        EXPECT_EQ(slurp(dest / "good.txt"), "good");
        auto after = tree(root_);
        after.erase("box/deep/dest/good.txt");
        EXPECT_EQ(after, before);
        EXPECT_EQ(tree(outside), outside_before);
    }
}

// Our extraction of a cabinet of folders, text and sample scans against cabextract's.
TEST_F(CabFileMpt, ExtractsWhatCabextractExtracts) {
    IMGF_REQUIRE_JUDGE("gcab");
    IMGF_REQUIRE_JUDGE("cabextract");
    std::vector<Member> members = {{"empty.txt", ""}, {"docs\\readme.txt", std::string(70000, 'r')},
                                   {"docs\\deep\\er\\binary.bin", std::string("\0\x01\xff\x80", 4)}};
    if (!testsupport::corpus_dir().empty())
        for (const char* f : {"feyn.tif", "1555.007.jpg"}) {
            const fs::path p = testsupport::corpus_dir() / f;
            if (fs::exists(p)) members.push_back({std::string("scans\\") + f, slurp(p)});
        }
    const fs::path cab = cabinet("judged", members), ours = root_ / "ours", theirs = root_ / "theirs";
    int error = -1;
    EXPECT_EQ(extract(cab, ours, error, CAB_REPLACE_IF_OLDER), 1);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(testsupport::run("cabextract -q -d '" + theirs.string() + "' '" + cab.string() + "'"), 0);
    std::string out;
    EXPECT_EQ(testsupport::run("diff -r '" + ours.string() + "' '" + theirs.string() + "' 2>&1", &out), 0) << out;
}

// The filtered form: the destination is the filter too, so the first file matches and is
// written, and the iteration stops at the next; the match is remembered for later calls.
TEST_F(CabFileMpt, FilteredFormTakesTheFirstFileAndStops) {
    IMGF_REQUIRE_JUDGE("gcab");
    IMGF_REQUIRE_JUDGE("cabextract");
    const fs::path cab = cabinet("two", two_files), dest = root_ / "filtered";
    CYString c = scanpurge_test::bs(cab), unused(u"ignored"), d = scanpurge_test::bs(dest);
    int error = -1;
    EXPECT_EQ(CCabFileMpt().ExtractCabFile(c, unused, d, error, CAB_ALWAYS_REPLACE), 0);
    EXPECT_EQ(error, int(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(slurp(dest / "a.txt"), "new a");
    EXPECT_FALSE(fs::exists(dest / "sub" / "b.txt"));
    fs::remove_all(dest);
    EXPECT_EQ(CCabFileMpt().ExtractCabFile(c, unused, d, error, CAB_ALWAYS_REPLACE), 0);
    EXPECT_FALSE(fs::exists(dest / "a.txt"));
}

// Paths are not cut to 260 units: a shortened one would name another file or folder.
TEST_F(CabFileMpt, PathsTooLongAreRefusedNotCut) {
    IMGF_REQUIRE_JUDGE("gcab");
    IMGF_REQUIRE_JUDGE("cabextract");
    const std::string long_name(120, 'n');
    const fs::path cab = cabinet("long", {{"short.txt", "s"}, {long_name, "l"}});
    fs::path dest = root_ / "d";
    while (testsupport::backslash_path(dest / long_name).size() < 262) dest /= "x";
    int error = -1;
    EXPECT_EQ(extract(cab, dest, error, CAB_ALWAYS_REPLACE), 0);
    EXPECT_EQ(error, int(ERROR_INVALID_NAME));
    EXPECT_EQ(slurp(dest / "short.txt"), "s");
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
    fs::path too_long = root_;
    while (testsupport::backslash_path(too_long).size() < 262) too_long /= "y";
    EXPECT_EQ(extract(cab, too_long, error, CAB_ALWAYS_REPLACE), 0);
    EXPECT_EQ(error, 206);
    EXPECT_FALSE(fs::exists(root_ / "y"));
}
