// Persistent attributes: the versioned blob, its refusals and the name spaces behind it.
#include "persistentattributes.h"

#include "../compression/cabtest.h"
#include "compressedbuffer.h"

using cabtest::CabinetTest;

namespace {

// Size and format take four little-endian bytes each and every part two, so a call with four parts
// gives a 16-byte header.
ByteBuffer header(uint32_t size, uint32_t format, std::initializer_list<uint16_t> parts) {
    ByteBuffer h = ByteBuffer::createFromLongValue(LONG(size));
    h.append(ByteBuffer::createFromLongValue(LONG(format)));
    for (uint16_t p : parts) h.append(ByteBuffer::createFromWordValue(p));
    return h;
}

AttributeBytesRawList list_of(LONG feature, int value) {
    AttributeBytesRawList l;
    l.AddAttributeBytes(AttributeBytes(AttributeBytesFeatureId(feature), AttributeBytesIntegerValue(value, true)));
    return l;
}

// The caller must keep from within b.size(), since the iterator range is not checked here.
ByteBuffer tail(const ByteBuffer& b, size_t from) { return ByteBuffer(b.begin() + long(from), b.end()); }

}  // namespace

TEST_F(CabinetTest, DefaultBlobIsACurrentHeaderOverNoNameSpaces) {
    const PersistentAttributes p;
    const ByteBuffer blob = p.GetPersistentAttributesState();
    const ByteBuffer expected{0x10, 0, 0, 0, 0x01, 0x00, 0x07, 0x20, 0xB3, 0x13, 0x58, 0x02, 0, 0, 0, 0};
    // This has to be an ASSERT: the slices below reach 16 bytes in and would run past the end of a
    // shorter blob.
    ASSERT_GT(blob.size(), 16u);
    EXPECT_EQ(ByteBuffer(blob.begin(), blob.begin() + 16), expected);
    ByteBuffer data;
    // Behind the header lies a compressed buffer. Unpacking it lets the test compare the plain
    // 20-byte state of an empty name space collection instead of the compressed bytes.
    CabCompressedBuffer::CreateWithBufferState(tail(blob, 16))->GetOriginalData(data);
    EXPECT_EQ(data.size(), 20u);
    EXPECT_EQ(data, AttributeBytesNameSpaces().GetAttributeBytesNameSpacesState());
    EXPECT_TRUE(p.GetAttributeBytesNameSpaces().IsEmpty());
}

TEST_F(CabinetTest, ShortAndOtherVersionBlobsAreRefused) {
    PersistentAttributes p;
    const ByteBuffer held = p.GetPersistentAttributesState();
    const ByteBuffer body = tail(held, 16);
    // Both forged blobs reuse the valid body, so the header alone can cause the refusal: here the
    // format number is one higher, below the size field says 17 instead of 16.
    ByteBuffer other = header(16, 0x20070002, {5043, 600, 0, 0});
    other.append(body);
    ByteBuffer longer = header(17, 0x20070001, {5043, 600, 0, 0});
    longer.append(body);
    // The first blob is one byte short of a full header. The refusal must hold for both values of
    // asIs, and the last argument only chooses between returning false and throwing. The state is
    // compared after each call because a failed import must leave the held blob alone.
    for (const ByteBuffer& blob : {ByteBuffer(held.begin(), held.begin() + 15), other, longer}) {
        for (bool asIs : {false, true}) {
            DriverVersion v;
            EXPECT_FALSE(p.ImportPersistentAttributesState(blob, v, asIs, false));
            EXPECT_EQ(p.GetPersistentAttributesState(), held);
            EXPECT_EQ(cabtest::thrown_code([&] { p.ImportPersistentAttributesState(blob, v, asIs, true); }), "031:000");
            EXPECT_EQ(p.GetPersistentAttributesState(), held);
        }
    }
    // The constructor takes no such switch and reports the same refusal by throwing.
    EXPECT_EQ(cabtest::thrown_code([&] { PersistentAttributes(other, false, nullptr); }), "031:000");
}

TEST_F(CabinetTest, AcceptAsIsKeepsGarbageAndBareHeaders) {
    ByteBuffer garbage = header(16, 0x20070001, {1, 2, 3, 4});
    garbage.append(cabtest::random_text(40));
    PersistentAttributes p;
    DriverVersion v;
    EXPECT_TRUE(p.ImportPersistentAttributesState(garbage, v, true, false));
    EXPECT_EQ(p.GetPersistentAttributesState(), garbage);
    EXPECT_TRUE(v == DriverVersion(1, 2, 3, 4));
    // The blob was stored unread, so the bad body shows up only when the name spaces are unpacked
    // from it.
    EXPECT_NE(cabtest::thrown_code([&] { p.GetAttributeBytesNameSpaces(); }), "none");

    // Exactly 16 bytes is the shortest blob taken as is; one byte less is refused in the test
    // above.
    const ByteBuffer bare = header(16, 0x20070001, {5043, 600, 0, 0});
    EXPECT_TRUE(p.ImportPersistentAttributesState(bare, v, true, true));
    EXPECT_EQ(p.GetPersistentAttributesStateSize(), 16u);

    // Without acceptAsIs the garbage fails validation, after the version was read.
    PersistentAttributes q;
    DriverVersion seen;
    EXPECT_FALSE(q.ImportPersistentAttributesState(garbage, seen, false, false));
    EXPECT_TRUE(seen == DriverVersion(1, 2, 3, 4));
    // The version was handed out, yet the refused blob was not stored, so q still equals a fresh
    // object.
    EXPECT_EQ(q.GetPersistentAttributesState(), PersistentAttributes().GetPersistentAttributesState());
}

TEST_F(CabinetTest, ACompressedPartShorterThanItsFooterFailsValidation) {
    AttributeBytesNameSpaces ns;
    ns.SetNameSpaceAttributes(PersistentAttributes::skoDataModelDocPropNameSpace, list_of(7, 70));
    const ByteBuffer good = PersistentAttributes(ns).GetPersistentAttributesState();
    // The footer kept, the cabinet before it cut by 30 bytes.
    ByteBuffer cut(good.begin(), good.end() - 13 - 30);
    // Putting the 13 footer bytes back leaves a blob 30 bytes shorter than the good one whose end
    // still looks intact, so the missing cabinet data has to be noticed.
    cut.insert(cut.end(), good.end() - 13, good.end());
    PersistentAttributes p;
    DriverVersion v;
    EXPECT_FALSE(p.ImportPersistentAttributesState(cut, v, false, false));
    EXPECT_NE(cabtest::thrown_code([&] { p.ImportPersistentAttributesState(cut, v, false, true); }), "none");
    // The same object takes the good blob after two refusals, so a failed import does not spoil it
    // for later use.
    EXPECT_TRUE(p.ImportPersistentAttributesState(good, v, false, true));
}

TEST_F(CabinetTest, StoringNameSpacesKeepsAnOlderBuildsVersion) {
    AttributeBytesNameSpaces ns;
    // These two are added in the opposite order to the one the index checks below expect, which
    // shows that the index does not follow insertion.
    ns.SetNameSpaceAttributes(PersistentAttributes::skoMsDeviceCapabilitiesNameSpace, list_of(3, 30));
    ns.SetNameSpaceAttributes(PersistentAttributes::skoDataModelDocPropNameSpace, list_of(1, 10));
    // An older build's blob: its own version in the header.
    ByteBuffer old = header(16, 0x20070001, {4000, 100, 2, 0});
    // The body comes from a default blob, so the import succeeds and starts with no name spaces.
    old.append(tail(PersistentAttributes().GetPersistentAttributesState(), 16));
    DriverVersion v;
    PersistentAttributes p(old, false, &v);
    EXPECT_TRUE(v == DriverVersion(4000, 100, 2, 0));
    p.SetAttributeBytesNameSpaces(ns);
    const ByteBuffer stored = p.GetPersistentAttributesState();
    // Storing replaces the body but keeps all 16 header bytes, so version 4000.100.2.0 survives.
    EXPECT_EQ(ByteBuffer(stored.begin(), stored.begin() + 16), ByteBuffer(old.begin(), old.begin() + 16));

    // Name spaces by id and by index, after a round trip through the blob.
    const PersistentAttributes back(stored, false, nullptr);
    const AttributeBytesNameSpaces got = back.GetAttributeBytesNameSpaces();
    EXPECT_EQ(got.GetNumberOfNameSpaces(), 2u);
    EXPECT_TRUE(got.GetNameSpaceByIndex(0) == list_of(1, 10));
    EXPECT_TRUE(got.GetNameSpaceByIndex(1) == list_of(3, 30));
    EXPECT_TRUE(back.GetAttributeBytesListForNameSpace(PersistentAttributes::skoMsDeviceCapabilitiesNameSpace) ==
                list_of(3, 30));
    // An id that was not stored reads as an empty list, while an index past the end throws: with
    // two name spaces, 0 and 1 are valid and 2 is not.
    EXPECT_TRUE(back.GetAttributeBytesListForNameSpace(PersistentAttributes::skoDataModelDevicePropNameSpace).IsEmpty());
    EXPECT_EQ(cabtest::thrown_code([&] { got.GetNameSpaceByIndex(2); }), "002:000");
}
