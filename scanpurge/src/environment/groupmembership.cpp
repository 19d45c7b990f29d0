// Group membership of the calling user, group identifiers resolved once and cached.
#include "groupmembership.h"

#include "datacache.h"
#include "orvelexception.h"

namespace {

const char* const source_file = "src/environment/groupmembership";

// The cache's CRC: every bit set, whatever the driver.
constexpr unsigned long cache_seed = 0xFFFFFFFFul;

}  // namespace

GroupMembership::GroupMembership() : m_cacheName(u"Groups") {}

GroupMembership::~GroupMembership() = default;

// Replaces the list, dropping the identifiers and failed lookups remembered so far. "Admins;
// ,users" gives ADMINS and USERS and returns 2, as the blank piece between the separators is
// skipped. Upper case matters beyond looks: the name is also the cache key and is compared exactly
// with the one in the record, so spellings differing in case share a record.
int GroupMembership::SetGroupList(CYString& groups) {
    m_groups.clear();
    const int length = groups.GetLength();
    int start = 0;
    while (start <= length) {
        int end = start;
        while (end < length && groups[end] != u',' && groups[end] != u';') ++end;
        CYString name = groups.Mid(start, end - start);
        name.TrimLeft();
        name.TrimRight();
        if (!name.IsEmpty()) {
            name.MakeUpper();
            m_groups.push_back(GroupEntry{name, ByteBuffer(), false});
        }
        start = end + 1;
    }
    return int(m_groups.size());
}

bool GroupMembership::ReadSidRecord(const ByteBuffer& record, const CYString& name, ByteBuffer& sid) {
    sid.clear();
    if (record.empty()) return false;
    try {
        // The walk needs a writable pointer, so it runs over a copy and leaves the caller's record
        // alone. The cursor ends at the identifier's first byte.
        ByteBuffer copy = record;
        unsigned char* cursor = copy.data();
        unsigned int remaining = unsigned(copy.size());
        const CYString stored = ByteBuffer::WalkBufferToGetCountedString(cursor, remaining);
        const LONG length = ByteBuffer::WalkBufferToGetLong(cursor, remaining);
        if (length <= 0 || unsigned(length) > remaining || !(stored == static_cast<const WCHAR*>(name))) return false;
        // The membership check reads as many sub-authorities as the identifier says it
        // has: a stored one must be a whole identifier of its own length.
        if (length < 8 || cursor[0] != 1 || cursor[1] > 15 || unsigned(length) != 8u + 4u * cursor[1]) return false;
        sid.setWithLpbyte(cursor, DWORD(length));
        return true;
    } catch (const OrvelException&) {
        sid.clear();  // a short record is no record
        return false;
    }
}

bool GroupMembership::ReadSidFromCache(const CYString& name, ByteBuffer& sid) {
    sid.clear();
    try {
        DataCache cache(m_cacheName, cache_seed);
        // Only the machine's hive is out of the user's reach.
        if (cache.GetHKEY() != HKEY_LOCAL_MACHINE) return false;
        return ReadSidRecord(cache.GetCachedBytesValue(name, nullptr), name, sid);
    } catch (const OrvelException&) {
        sid.clear();
        return false;
    }
}

// Builds the record in the order ReadSidRecord walks it: counted name, length, bytes. The two must
// change together.
void GroupMembership::WriteSidToCache(const CYString& name, const ByteBuffer& sid) {
    try {
        ByteBuffer record = ByteBuffer::createCountedStringFormatFromString(name);
        record.append(ByteBuffer::createFromLongValue(LONG(sid.size())));
        record.append(sid);
        DataCache(m_cacheName, cache_seed).SetCachedValue(name, record, false);
    } catch (const OrvelException&) {
        // Not cached: the next program looks the name up again.
    }
}

// Tries the cache first, then the system. The output is cleared at the start and filled only on
// success, so IsUserInGroup can take an empty identifier as not yet resolved.
bool GroupMembership::LookupGroupSidFromName(const CYString& name, ByteBuffer& sid, bool writeCache) {
    sid.clear();
    if (name.IsEmpty()) return false;
    if (ReadSidFromCache(name, sid)) return true;
    DWORD sidBytes = 0, domainUnits = 0;
    SID_NAME_USE use = SidTypeUser;
    // This call is meant to fail for lack of room and report both sizes. Success without buffers
    // or another error means there is no usable account.
    if (LookupAccountNameW(name, nullptr, &sidBytes, nullptr, &domainUnits, &use) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || sidBytes == 0)
        return false;
    ByteBuffer found(sidBytes, 0);
    std::vector<WCHAR> domain(size_t(domainUnits) + 1, 0);
    if (!LookupAccountNameW(name, found.data(), &sidBytes, domain.data(), &domainUnits, &use)) return false;
    // Users, deleted accounts, invalid ones and computers are no groups.
    if (use == SidTypeUser || int(use) == 6 || int(use) == 7 || int(use) == 9) return false;
    found.resize(sidBytes);
    sid = found;
    if (sid.empty()) return false;
    if (writeCache) WriteSidToCache(name, sid);
    return true;
}

int GroupMembership::IsUserInGroup() {
    for (GroupEntry& entry : m_groups) {
        if (entry.unresolvable) continue;
        if (entry.identifier.empty() && !LookupGroupSidFromName(entry.name, entry.identifier, true)) {
            // A failed lookup is remembered, so later calls skip this entry until SetGroupList
            // builds a new list.
            entry.unresolvable = true;
            continue;
        }
        BOOL member = 0;
        // With a null token the system checks the calling thread's impersonation token, or the
        // process's own when there is none. Under impersonation the answer is therefore about the
        // client. A failing check throws at once, leaving the later groups untested.
        if (!CheckTokenMembership(nullptr, entry.identifier.data(), &member))
            orvel_throw<ExceptionGroupMembershipFailure>("ExceptionGroupMembershipFailure", CYString(), source_file,
                                                         __LINE__, CYString(u"GroupMembership::IsUserInGroup"),
                                                         DebugMessageCategories(u"errors"));
        if (member) return 1;
    }
    return 0;
}
