// Our cabinets judged by cabextract and gcab, gcab's cabinets expanded by ours through
// cabtool, and crafted cabinets that must expand nothing.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "cabbufferasfile.h"
#include "cabtest.h"
#include "compressedbuffer.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using cabtest::CabinetTest;

namespace {

// Compares our cabinets with those of independent tools in both directions, then feeds in crafted
// cabinets whose member names must not lead to a write elsewhere. The comparisons run shell
// commands over files in a work folder: cabtool packs and the judges unpack, or gcab packs and
// cabtool expands, and the bytes must match the input. The crafted cabinets go straight to
// UncompressBuffer in memory. This helper puts paths into those commands in single quotes, so a
// path must not contain one itself.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

struct Input {
    std::string name;
    ByteBuffer bytes;
};

// The sizes sit at the edges of a cabinet's 32768-byte data blocks: nothing, one byte, exactly one
// block, and 1048576 bytes, which is 32 blocks. Sample scans join in only where the corpus folder
// has them, so a run without them covers less but still passes.
std::vector<Input> judge_inputs() {
    std::vector<Input> in{{"zero", {}},
                          {"one", {'x'}},
                          {"block", cabtest::random_bytes(32768)},
                          {"text1m", cabtest::random_text(1 << 20)}};
    if (!testsupport::corpus_dir().empty())
        for (const char* f : {"feyn.tif", "pageseg1.tif", "1555.007.jpg", "rabi.png"}) {
            const fs::path p = testsupport::corpus_dir() / f;
            if (fs::exists(p)) {
                const auto b = testsupport::read_file(p);
                in.push_back({f, ByteBuffer(b.begin(), b.end())});
            }
        }
    return in;
}

// Holds names only and does not go into subfolders: it reveals a file that appeared or vanished,
// not one whose contents changed.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

TEST_F(CabinetTest, OurCabinetsPassCabextractAndGcab) {
    IMGF_REQUIRE_JUDGE("cabextract");
    IMGF_REQUIRE_JUDGE("gcab");
    const fs::path work = root_ / "judged";
    fs::create_directories(work);
    for (const Input& in : judge_inputs()) {
        SCOPED_TRACE(in.name);
        const fs::path src = work / (in.name + ".in"), cab = work / (in.name + ".cab"), back = work / (in.name + ".out");
        testsupport::write_file(src, in.bytes);
        ASSERT_EQ(testsupport::run(std::string(CABTOOL_PATH) + " compress " + q(src) + " " + q(cab)), 0);
        std::string out;
        EXPECT_EQ(testsupport::run("cabextract -t " + q(cab) + " 2>&1", &out), 0) << out;
        EXPECT_NE(out.find("All done, no errors."), std::string::npos) << out;
        std::string listed;
        ASSERT_EQ(testsupport::run("gcab -l -v " + q(cab), &listed), 0);
        std::istringstream lines(listed);
        std::string name, line;
        size_t size = 0, members = 0;
        while (std::getline(lines, line))
            if (!line.empty()) {
                // The name and the size are the first two fields of a line. Splitting at blanks
                // works because the stored name has none. Each line overwrites the last, so the
                // checks below rely on there being exactly one member.
                std::istringstream(line) >> name >> size;
                ++members;
            }
        EXPECT_EQ(members, 1u) << listed;
        EXPECT_EQ(name, "//Uncompressed-Data//");
        EXPECT_EQ(size, in.bytes.size());
        ASSERT_EQ(testsupport::run("cabextract -q -p " + q(cab) + " > " + q(back)), 0);
        EXPECT_EQ(testsupport::run("cmp -s " + q(src) + " " + q(back)), 0);
        if (in.bytes.size() > 32768) {
            // The larger inputs cross data blocks: the history carried over must be right.
            const auto cabinet = testsupport::read_file(cab);
            // The first folder record follows the 36-byte header, and its count of data blocks
            // lies 4 bytes in, at 40 and 41, low byte first. For the 1048576-byte text this is 32,
            // and more than 1 proves that the input really crossed a block.
            EXPECT_GT(cabinet[40] | cabinet[41] << 8, 1);
        }
    }
}

TEST_F(CabinetTest, GcabCabinetsExpandThroughCabtool) {
    IMGF_REQUIRE_JUDGE("gcab");
    const fs::path work = root_ / "gcab";
    fs::create_directories(work);
    // gcab keeps no slashes in a stored name: the member is made under a name of the same
    // length and renamed in the file table, which no checksum covers.
    const std::string stand_in = "Xncompressed-DataXXXX", member = "//Uncompressed-Data//";
    for (const Input& in : judge_inputs()) {
        SCOPED_TRACE(in.name);
        testsupport::write_file(work / stand_in, in.bytes);
        const fs::path cab = work / (in.name + ".cab"), back = work / (in.name + ".out");
        // Packing from inside the folder lets the member be given by its bare name, without a
        // path.
        ASSERT_EQ(testsupport::run("cd " + q(work) + " && gcab -c -z " + q(cab) + " " + stand_in), 0);
        auto bytes = testsupport::read_file(cab);
        std::string text(bytes.begin(), bytes.end());
        // The file table comes before the data blocks, so the first match is the stored name, even
        // if the contents held the same text.
        const size_t at = text.find(stand_in);
        ASSERT_NE(at, std::string::npos);
        // Both names have 21 characters, so the offsets recorded in the cabinet stay right after
        // the overwrite.
        std::copy(member.begin(), member.end(), bytes.begin() + long(at));
        testsupport::write_file(cab, bytes);
        ASSERT_EQ(testsupport::run(std::string(CABTOOL_PATH) + " expand " + q(cab) + " " + q(back)), 0);
        const auto got = testsupport::read_file(back);
        EXPECT_TRUE(got == std::vector<unsigned char>(in.bytes.begin(), in.bytes.end()));
        // The state of a stored buffer loads back to the same bytes through cabtool too.
        const fs::path src = work / (in.name + ".in"), state = work / (in.name + ".state");
        testsupport::write_file(src, in.bytes);
        ASSERT_EQ(testsupport::run(std::string(CABTOOL_PATH) + " store " + q(src) + " " + q(state)), 0);
        // The output of the expansion above is reused as the target, so the load must replace it
        // completely.
        ASSERT_EQ(testsupport::run(std::string(CABTOOL_PATH) + " load " + q(state) + " " + q(back)), 0);
        EXPECT_EQ(testsupport::run("cmp -s " + q(src) + " " + q(back)), 0);
    }
}

TEST_F(CabinetTest, MembersNamedOutsideTheMemoryFileExpandNothingAndThrow) {
    const fs::path here = root_ / "parent" / "work";
    fs::create_directories(here);
    const fs::path before = fs::current_path();
    // Relative names resolve against the working directory. From here "x" would land in work and
    // "../x" in parent, and both folders are watched. The setting belongs to the whole process, so
    // it is put back at the end.
    fs::current_path(here);
    const auto work_listing = listing(here), parent_listing = listing(here.parent_path());
    const std::vector<unsigned char> payload{'p', 'w', 'n', 'd'};
    for (const std::string& name : {std::string("../x"), std::string("/x"), std::string("x"),
                                    std::string("//Compressed-Data//"), (here / "y").string()}) {
        SCOPED_TRACE(name);
        const ByteBuffer cabinet = cabtest::crafted_cabinet({{name, payload}});
        ByteBuffer out;
        EXPECT_EQ(cabtest::thrown_code([&] { CabCompressedBuffer::UncompressBuffer(cabinet, out); }), "034:000");
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(listing(here), work_listing);
        EXPECT_EQ(listing(here.parent_path()), parent_listing);
    }
    // The root folder is not listed like the others, and a file of this name may exist there
    // already, so only one holding the payload counts as a failure.
    EXPECT_FALSE(fs::exists("/x") && testsupport::read_file("/x") == payload);
    // A stranger after the real member still stops the expansion.
    const ByteBuffer mixed =
        cabtest::crafted_cabinet({{"//Uncompressed-Data//", payload}, {"../x", payload}});
    ByteBuffer out;
    EXPECT_EQ(cabtest::thrown_code([&] { CabCompressedBuffer::UncompressBuffer(mixed, out); }), "034:000");
    EXPECT_EQ(listing(here.parent_path()), parent_listing);
    fs::current_path(before);
}

TEST_F(CabinetTest, ASecondMemberOfTheSameNameLeavesNoTailOfTheFirst) {
    // If the second member merely wrote over the first, the result would be 2 new bytes and 98 old
    // ones. A repeated name is accepted, and the last member wins.
    const std::vector<unsigned char> longer(100, 'L'), shorter{'s', 'h'};
    const ByteBuffer cabinet =
        cabtest::crafted_cabinet({{"//Uncompressed-Data//", longer}, {"//Uncompressed-Data//", shorter}});
    ByteBuffer out;
    CabCompressedBuffer::UncompressBuffer(cabinet, out);
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.end()), shorter);
}

TEST_F(CabinetTest, AMemberNamedAfterAnotherRegisteredFileLeavesItAlone) {
    CabFileObjectManager registry;
    ByteBuffer theirs;
    CabBufferAsFile other(CYString(u"//Other//"), theirs, nullptr, false);
    registry.AddCabAbstractFile(other);
    const ByteBuffer cabinet = cabtest::crafted_cabinet({{"//Other//", {'x', 'y'}}});
    ByteBuffer out;
    // The name is known to the registry, but it is not the name of the expansion's output, so the
    // member is refused and neither buffer receives a byte.
    EXPECT_EQ(cabtest::thrown_code([&] { CabCompressedBuffer::UncompressBuffer(cabinet, out); }), "034:000");
    EXPECT_TRUE(theirs.empty());
    EXPECT_TRUE(out.empty());
    // The registry refers to the object and does not copy it. Locals die in reverse order, so
    // without this release the registry would outlive the file it still lists.
    registry.ReleaseCabAbstractFile(other);
}
