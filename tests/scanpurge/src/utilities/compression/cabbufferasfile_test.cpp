// Cabinet file objects: memory files over blocks and buffers, the disk file, and the
// registry's lookups.
#include <filesystem>

#include "cabbufferasfile.h"
#include "cabtest.h"

using cabtest::CabinetTest;

namespace {

// Drives cabinet file objects directly through their open, read, write, seek and close calls,
// without packing or expanding a cabinet. OpenCabFile gives a handle that the later calls take
// back, and failures show in the return value, in the err argument and in a text kept by the
// object, which this helper turns into UTF-8 for matching. The tests go from memory files over a
// fixed block and a growable buffer to the registry, which finds such files by name or handle, and
// then to files on disk.
std::string details(const CabAbstractFile& f) { return scanpurge_test::u8(f.GetErrorDetails()); }

}  // namespace

TEST(CabBufferAsFile, FixedBlockReadsAndSeeks) {
    unsigned char block[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    CabBufferAsFile file("fixed", block, 10, 10, nullptr, false);
    int err = 0;
    const int h = file.OpenCabFile(0, 0, err);
    ASSERT_NE(h, -1);
    EXPECT_GT(h, 1 << 30);  // above any descriptor
    unsigned char got[4];
    // Ten bytes read in fours come as 4, 4 and 2. The 0 that follows means the end of the file and
    // is no error.
    for (unsigned expected : {4u, 4u, 2u, 0u}) EXPECT_EQ(file.ReadCabFile(h, got, 4, err), expected);
    EXPECT_EQ(file.SeekCabFile(h, 9, 0, err), 9);
    EXPECT_EQ(file.ReadCabFile(h, got, 1, err), 1u);
    EXPECT_EQ(got[0], 9);

    struct Row {
        long offset;
        int origin;
        long result;
    };
    // The block holds 10 bytes, so from the end (origin 2) an offset of 100 gives 110, which is
    // allowed, while -11 gives -1, which is refused. Origin 3 is refused whatever the offset.
    for (const Row& r : {Row{-1, 0, -1}, Row{100, 2, 110}, Row{-11, 2, -1}, Row{3, 3, -1}, Row{0, 0, 0}}) {
        SCOPED_TRACE(r.offset);
        // The error number and the text are both cleared for each row, so that what a refused seek
        // left behind cannot be taken for the next row's result.
        err = 0;
        file.ResetErrorDetails();
        EXPECT_EQ(file.SeekCabFile(h, r.offset, r.origin, err), r.result);
        EXPECT_EQ(err, r.result == -1 ? 9 : 0);
        EXPECT_EQ(details(file).find("illegal seek position results!") != std::string::npos, r.result == -1);
    }
    // A position beyond the end is legal in itself; a read from there finds 0 bytes.
    EXPECT_EQ(file.SeekCabFile(h, 100, 2, err), 110);
    EXPECT_EQ(file.ReadCabFile(h, got, 4, err), 0u);

    // Writing past the fixed block is refused and changes nothing.
    EXPECT_EQ(file.SeekCabFile(h, 8, 0, err), 8);
    unsigned char three[3] = {'a', 'b', 'c'};
    // 8 + 3 = 11 exceeds the 10 bytes of the block. The write fails as a whole, so even the two
    // bytes that would have fitted stay as they were.
    EXPECT_EQ(file.WriteCabFile(h, three, 3, err), 0xFFFFFFFFu);
    EXPECT_EQ(block[8], 8);
    EXPECT_EQ(block[9], 9);
    // An unknown handle is a caller's fault.
    EXPECT_EQ(cabtest::thrown_code([&] { file.ReadCabFile(h + 1, got, 1, err); }), "035:000");
}

TEST(CabBufferAsFile, GrowableWritesFollowTheLatestEnd) {
    ByteBuffer storage;
    CabBufferAsFile file(CYString(u"grow"), storage, nullptr, false);
    int err = 0;
    const int h = file.OpenCabFile(0, 0, err);
    unsigned char twenty[20];
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(file.WriteCabFile(h, twenty, 20, err), 20u);
    EXPECT_EQ(file.GetSize(), 20);
    EXPECT_EQ(file.GetReadableLength(), 20);
    EXPECT_EQ(storage.size(), 20u);
    EXPECT_EQ(file.SeekCabFile(h, 2, 0, err), 2);
    // Five bytes written at position 2 end at 7, and that becomes the readable length although the
    // storage still holds 20 bytes. The end follows the latest write, not the furthest one.
    EXPECT_EQ(file.WriteCabFile(h, twenty, 5, err), 5u);
    EXPECT_EQ(storage.size(), 20u);
    EXPECT_EQ(file.GetReadableLength(), 7);
    // Each handle keeps its own position.
    const int second = file.OpenCabFile(0, 0, err);
    ASSERT_NE(second, h);
    unsigned char got[10];
    // The second handle starts at 0 while the first stands at 7. It asks for 10 bytes and gets the
    // 7 readable ones.
    EXPECT_EQ(file.ReadCabFile(second, got, 10, err), 7u);
    // The first write left a 2 at this offset; the 0 is the first byte of the second write.
    EXPECT_EQ(got[2], 0);
    // Opening to write from scratch drops the old bytes.
    const int third = file.OpenCabFile(0x8321, 0x180, err);
    EXPECT_NE(third, -1);
    // The storage is emptied while the two earlier handles are still open.
    EXPECT_TRUE(storage.empty());
    EXPECT_EQ(file.GetReadableLength(), 0);
}

TEST(CabBufferAsFile, OpenWithoutStorageAndRenameWhileOpen) {
    CabBufferAsFile none("none", nullptr, 0, 0, nullptr, false);
    int err = 0;
    // A file object without a block can be constructed; the lack is reported only when it is
    // opened.
    EXPECT_EQ(none.OpenCabFile(0, 0, err), -1);
    EXPECT_EQ(err, 2);
    EXPECT_NE(details(none).find("There's no buffer specified"), std::string::npos);

    CabBufferAsFile file(CYString(u"C:\\a\\b.cab"), 0, nullptr, false);
    EXPECT_EQ(scanpurge_test::u8(file.GetFileNameWithoutPath()), "b.cab");
    EXPECT_EQ(scanpurge_test::u8(file.GetFilePath()), "C:\\a\\");
    char small[4];
    // The path has 10 characters and a terminator, too much for 4 bytes, so the call returns
    // false.
    EXPECT_FALSE(file.GetPathAndFileName(small, sizeof small));
    const int h = file.OpenCabFile(0, 0, err);
    // The name is fixed as long as a handle is open. The same call succeeds below, once the handle
    // has been closed.
    EXPECT_FALSE(file.SetPathAndFileName("other"));
    EXPECT_EQ(scanpurge_test::u8(file.GetPathAndFileName()), "C:\\a\\b.cab");
    EXPECT_EQ(file.CloseCabFile(h, err), 0);
    EXPECT_TRUE(file.SetPathAndFileName("other"));
}

TEST(CabBufferAsFile, TemporaryFilesAreDistinctAndAllHandlesClose) {
    CabBufferAsFile dummy(CYString(u"dummyfile"), 0, nullptr, false);
    char a[64], b[64];
    // The object serves only as a maker of further files: the new name goes into the caller's
    // buffer, and the returned object bears the same name.
    auto first = dummy.GetTempCabFile(a, sizeof a);
    auto second = dummy.GetTempCabFile(b, sizeof b);
    ASSERT_TRUE(first && second);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(scanpurge_test::u8(first->GetPathAndFileName()), a);
    char tiny[4];
    EXPECT_FALSE(dummy.GetTempCabFile(tiny, sizeof tiny));

    int err = 0;
    // The handles are dropped on purpose, since CloseAllFileHandles has to find them without the
    // caller's help.
    for (int i = 0; i < 3; ++i) first->OpenCabFile(0, 0, err);
    EXPECT_TRUE(first->IsOpen());
    // Starts at 1 so that the 0 expected below must have been written by the call.
    int result = 1;
    first->CloseAllFileHandles(result);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(first->IsOpen());
    EXPECT_EQ(scanpurge_test::u8(first->CreateFileHandlesDebugDisplayString()), "none");
}

TEST_F(CabinetTest, RegistryFindsMemoryFilesAndMakesDiskAgentsForUnknownNames) {
    CabFileObjectManager registry;
    ByteBuffer storage;
    CabBufferAsFile memory(CYString(u"//Memory//"), storage, nullptr, false);
    registry.AddCabAbstractFile(memory);
    int err = 0;
    int h = memory.OpenCabFile(0, 0, err);
    {
        auto byName = registry.GetCabAbstractFile("//Memory//", nullptr);
        // For a registered file the agent only refers to the caller's object, as the pointer
        // comparison below shows, so the agent's end leaves that object usable.
        EXPECT_FALSE(byName->OwnsFile());
        EXPECT_EQ(byName->GetCabAbstractFile(), &memory);
        auto byHandle = registry.GetCabAbstractFile(h, nullptr);
        EXPECT_EQ(byHandle->GetCabAbstractFile(), &memory);
    }
    // A name nobody registered is a disk file, the agent's own.
    const std::filesystem::path disk = root_ / "disk.bin";
    {
        const CYString name = scanpurge_test::bs(disk);
        std::vector<char> ansi = name.GetAsMultiByte();
        // The agent owns the disk file object made here, so the pointer taken from it is good only
        // while the agent lives.
        auto agent = registry.GetCabAbstractFile(ansi.data(), nullptr);
        EXPECT_TRUE(agent->OwnsFile());
        EXPECT_NE(dynamic_cast<CabFile*>(agent->GetCabAbstractFile()), nullptr);
        const int fd = agent->GetCabAbstractFile()->OpenCabFile(0x8301, 0x180, err);
        ASSERT_NE(fd, -1);
        unsigned char bytes[3] = {'a', 'b', 'c'};
        EXPECT_EQ(agent->GetCabAbstractFile()->WriteCabFile(fd, bytes, 3, err), 3u);
        EXPECT_EQ(agent->GetCabAbstractFile()->CloseCabFile(fd, err), 0);
    }
    EXPECT_EQ(std::filesystem::file_size(disk), 3u);
    // Releasing ends the lookup by name but not the file object, whose handle is still closed
    // through it afterwards.
    registry.ReleaseCabAbstractFile("//Memory//");
    EXPECT_EQ(registry.FindRegisteredCabAbstractFile("//Memory//"), nullptr);
    memory.CloseCabFile(h, err);
}

TEST_F(CabinetTest, DiskFilesTakeTemporaryNamesInTheMachinesTemporaryFolder) {
    CabFile dummy(nullptr, false);
    char a[MAX_PATH], b[MAX_PATH];
    auto first = dummy.GetTempCabFile(a, sizeof a);
    auto second = dummy.GetTempCabFile(b, sizeof b);
    ASSERT_TRUE(first && second) << details(dummy);
    EXPECT_STRNE(a, b);
    std::vector<char> posix(MAX_PATH * 4);
    ASSERT_TRUE(BpPosixPath(static_cast<const WCHAR*>(first->GetPathAndFileName()), posix.data(), posix.size()));
    // A search with rfind from position 0 can match only at the start, so this checks that the
    // path begins with the test machine's root.
    EXPECT_EQ(std::string(posix.data()).rfind(root_.string(), 0), 0u) << posix.data();
    EXPECT_FALSE(std::filesystem::exists(posix.data()));  // the name only: the file is made by its first open
    // The disk file reads, seeks and deletes through descriptors.
    int err = 0;
    const int fd = first->OpenCabFile(0x8302 | 0x400, 0x180, err);
    ASSERT_NE(fd, -1) << details(*first);
    unsigned char bytes[5] = {1, 2, 3, 4, 5}, got[5] = {};
    EXPECT_EQ(first->WriteCabFile(fd, bytes, 5, err), 5u);
    EXPECT_EQ(first->SeekCabFile(fd, 1, 0, err), 1);
    // Five bytes were written and the position is 1, so a request for 5 yields the remaining 4.
    EXPECT_EQ(first->ReadCabFile(fd, got, 5, err), 4u);
    EXPECT_EQ(got[0], 2);
    // The descriptor is still open here: deleting also closes it, as IsOpen shows next. A second
    // delete finds no file and fails with error 2.
    EXPECT_EQ(first->DeleteCabFile(err), 0);
    EXPECT_FALSE(first->IsOpen());
    EXPECT_FALSE(std::filesystem::exists(posix.data()));
    EXPECT_EQ(first->DeleteCabFile(err), -1);
    EXPECT_EQ(err, 2);
    EXPECT_NE(details(*first).find("remove -1!"), std::string::npos);
}
