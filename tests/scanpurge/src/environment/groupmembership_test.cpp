// GroupMembership over a fake machine's accounts: the list text, groups against user
// accounts, lookups with and without the cache, membership per identity, and a record
// planted in the user's own hive granting nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bptokens.h"
#include "datacache.h"
#include "groupmembership.h"
#include "scanpurge_machine.h"

namespace fs = std::filesystem;
using scanpurge_test::u8;

namespace {

// Both texts must match the account lines written in SetUp. Both accounts hold S-1-5-32-545, but
// only bob holds the PrintOps SID ending in 2000, so PrintOps tells them apart and Users does not.
constexpr const WCHAR* alice = u"S-1-5-21-7-8-9-1001";
constexpr const WCHAR* bob = u"S-1-5-21-7-8-9-1002";

// Gives the binary form of a textual SID, or an empty buffer if the text does not parse.
// ConvertStringSidToSidW allocates the SID, so it is released with LocalFree once its bytes and
// length have been used.
ByteBuffer sid_bytes(const WCHAR* text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text, &sid)) return ByteBuffer();
    ByteBuffer out(static_cast<unsigned char*>(sid), GetLengthSid(sid));
    LocalFree(sid);
    return out;
}

}  // namespace

class GroupMembershipTest : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("groupmembership");
        fs::create_directories(root_ / "Users" / "Default");
        std::ofstream(root_ / "accounts") << "computer ORVELPC\n"
                                             "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n"
                                             "account S-1-5-21-7-8-9-1002 bob ORVELPC S-1-5-32-545,S-1-5-21-7-8-9-2000\n"
                                             "group S-1-5-21-7-8-9-2000 PrintOps ORVELPC\n"
                                             "alias S-1-5-32-545 Users BUILTIN\n";
        settings("accounts " + (root_ / "accounts").string() + "\nuser S-1-5-21-7-8-9-1001\n");
        ASSERT_EQ(BpLoadAccounts((root_ / "accounts").c_str()), ERROR_SUCCESS);
        // Tests start as alice; one that needs bob switches the thread itself.
        ASSERT_TRUE(BpSetThreadIdentity(alice));
    }
    void TearDown() override {
        // The identity belongs to the thread, which outlives the fixture, so it is cleared here or
        // the next test would inherit it.
        BpSetThreadIdentity(nullptr);
        MachineTest::TearDown();
    }
    // The cache the class keeps its records in, as the user's own hive has it.
    DataCache users_cache() { return DataCache(HKEY_CURRENT_USER, CYString(u"Groups"), 0xFFFFFFFFul); }
};

TEST_F(GroupMembershipTest, ListTextIsSplitTrimmedAndUpperCased) {
    GroupMembership g;
    CYString text(u";;  a b ;c,");
    // Both separators count and blank pieces are dropped: of the pieces "", "", "  a b ", "c" and
    // "", two remain. Trimming spares the inner blank, giving "A B".
    ASSERT_EQ(g.SetGroupList(text), 2);
    EXPECT_EQ(u8(g.GetGroups()[0].name), "A B");
    EXPECT_EQ(u8(g.GetGroups()[1].name), "C");
    CYString none;
    EXPECT_EQ(g.SetGroupList(none), 0);
    EXPECT_EQ(g.IsUserInGroup(), 0);
}

TEST_F(GroupMembershipTest, GroupsResolveUsersDoNotAndNothingIsCachedUnasked) {
    GroupMembership g;
    ByteBuffer sid;
    EXPECT_TRUE(g.LookupGroupSidFromName(CYString(u"PRINTOPS"), sid, false));
    EXPECT_EQ(sid, sid_bytes(u"S-1-5-21-7-8-9-2000"));
    EXPECT_FALSE(users_cache().DoesCacheExist(u"PRINTOPS"));
    EXPECT_TRUE(g.LookupGroupSidFromName(CYString(u"Users"), sid, false));  // an alias is a group too
    EXPECT_FALSE(g.LookupGroupSidFromName(CYString(u"alice"), sid, true));
    // The buffer still held the Users SID from the lookup two lines up, so this shows that a
    // failed lookup empties its output.
    EXPECT_TRUE(sid.empty());
    EXPECT_FALSE(g.LookupGroupSidFromName(CYString(u"Nobody"), sid, true));
    EXPECT_FALSE(g.LookupGroupSidFromName(CYString(), sid, true));
    // The failed lookup of alice had asked for caching, so a record could have been left under the
    // upper-cased name.
    EXPECT_FALSE(users_cache().DoesCacheExist(u"ALICE"));

    CYString text(u"alice, nobody");
    g.SetGroupList(text);
    EXPECT_EQ(g.IsUserInGroup(), 0);
    EXPECT_TRUE(g.GetGroups()[0].unresolvable);
    EXPECT_TRUE(g.GetGroups()[1].unresolvable);
}

TEST_F(GroupMembershipTest, MembershipFollowsTheCallingIdentity) {
    GroupMembership g;
    CYString text(u"Nobody; PrintOps");
    g.SetGroupList(text);
    EXPECT_EQ(g.IsUserInGroup(), 0);  // alice is not in it
    ASSERT_TRUE(BpSetThreadIdentity(bob));
    // The list is not set again after the switch to bob, so the answer has to come from the
    // current thread identity and not from an earlier result.
    EXPECT_EQ(g.IsUserInGroup(), 1);
    EXPECT_FALSE(g.GetGroups()[1].identifier.empty());  // resolved once, kept
    CYString users(u"users");
    g.SetGroupList(users);
    ASSERT_TRUE(BpSetThreadIdentity(alice));
    // The match is at index 0 here and was at index 1 above, yet both give 1: the result is not a
    // position in the list.
    EXPECT_EQ(g.IsUserInGroup(), 1);
}

// The user writes the own hive and can compute the cache's check value: a record there
// that maps the group to a SID the user holds must grant nothing.
TEST_F(GroupMembershipTest, ARecordPlantedInTheUsersHiveGrantsNothing) {
    // A record is the counted name, then the identifier's length as a LONG, then its bytes.
    ByteBuffer record = ByteBuffer::createCountedStringFormatFromString(CYString(u"PRINTOPS"));
    const ByteBuffer held = sid_bytes(u"S-1-5-32-545");
    record.append(ByteBuffer::createFromLongValue(LONG(held.size())));
    record.append(held);
    ASSERT_TRUE(users_cache().SetCachedValue(u"PRINTOPS", record, false));
    // Without this check the test could pass merely because nothing had been planted.
    ASSERT_FALSE(users_cache().GetCachedBytesValue(u"PRINTOPS", nullptr).empty());

    GroupMembership g;
    CYString text(u"PrintOps");
    g.SetGroupList(text);
    // Alice holds the planted SID, so using the record would give 1 here.
    EXPECT_EQ(g.IsUserInGroup(), 0);
    EXPECT_EQ(g.GetGroups()[0].identifier, sid_bytes(u"S-1-5-21-7-8-9-2000"));
    ByteBuffer sid;
    EXPECT_TRUE(g.LookupGroupSidFromName(CYString(u"PRINTOPS"), sid, false));
    EXPECT_EQ(sid, sid_bytes(u"S-1-5-21-7-8-9-2000"));
}

TEST(GroupRecords, OnlyWholeRecordsOfTheExactNameAndAWholeIdentifierRead) {
    const ByteBuffer ops = sid_bytes(u"S-1-5-21-7-8-9-2000");
    // The length is passed apart from the bytes so that a row can make the two disagree.
    const auto record = [](const WCHAR* name, LONG length, const ByteBuffer& sid) {
        ByteBuffer r = ByteBuffer::createCountedStringFormatFromString(CYString(name));
        r.append(ByteBuffer::createFromLongValue(length));
        r.append(sid);
        return r;
    };
    ByteBuffer sid;
    EXPECT_TRUE(GroupMembership::ReadSidRecord(record(u"PRINTOPS", LONG(ops.size()), ops), CYString(u"PRINTOPS"), sid));
    EXPECT_EQ(sid, ops);
    ByteBuffer cut = ops;
    // The SID has five sub-authorities, 8 + 5 * 4 = 28 bytes. Cut to 24 it still counts five, and
    // its row states length 24, so only the SID's own count betrays it.
    cut.resize(ops.size() - 4);  // one sub-authority short of what its count says
    ByteBuffer spoiled = ops;
    // Byte 1 of a SID is its sub-authority count, which may be at most 15.
    spoiled[1] = 16;
    struct Row {
        const char* what;
        ByteBuffer bytes;
    } rows[] = {
        {"name in other case", record(u"PrintOps", LONG(ops.size()), ops)},
        {"another name", record(u"PRINTOPZ", LONG(ops.size()), ops)},
        {"length past the end", record(u"PRINTOPS", LONG(ops.size() + 1), ops)},
        {"zero length", record(u"PRINTOPS", 0, ByteBuffer())},
        {"negative length", record(u"PRINTOPS", -4, ops)},
        {"identifier shorter than its count", record(u"PRINTOPS", LONG(cut.size()), cut)},
        {"too many sub-authorities", record(u"PRINTOPS", LONG(spoiled.size()), spoiled)},
        {"no length at all", ByteBuffer::createCountedStringFormatFromString(CYString(u"PRINTOPS"))},
        {"empty", ByteBuffer()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_FALSE(GroupMembership::ReadSidRecord(r.bytes, CYString(u"PRINTOPS"), sid));
        // On the first row sid still holds the good read's result, so that row proves a refused
        // record clears it.
        EXPECT_TRUE(sid.empty());
    }
}
