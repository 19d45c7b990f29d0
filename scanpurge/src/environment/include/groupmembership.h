// GroupMembership: whether the calling user belongs to any of a configured list of groups.
// Group names are resolved to security identifiers once; the identifiers are kept in the
// registry data cache ("Groups", one record per group: the name as a counted string, the
// identifier's length as a 32-bit little-endian word, its bytes), so that later programs
// need not ask the domain again.
//
// A cached record is trusted only from the machine's hive (the spooler's context): a
// user's own hive is the user's to write, and the cache's check value is no secret, so
// there a record is ignored and the name looked up again.
//
// Only a failing membership check throws (ExceptionGroupMembershipFailure, 066:000).
#ifndef GROUPMEMBERSHIP_H
#define GROUPMEMBERSHIP_H

#include <vector>

#include "bytebuffer.h"
#include "cystring.h"

class SCANPURGE_UTIL_API GroupMembership {
public:
    GroupMembership();
    virtual ~GroupMembership();

    // Splits at ',' and ';' (a run counts as one), trims and upper-cases each name; the
    // number of entries.
    int SetGroupList(CYString& groups);
    int IsUserInGroup();
    bool LookupGroupSidFromName(const CYString& name, ByteBuffer& sid, bool writeCache);

    struct GroupEntry {
        CYString name;
        ByteBuffer identifier;
        bool unresolvable = false;
    };
    const std::vector<GroupEntry>& GetGroups() const { return m_groups; }
    // A cached record's identifier into sid: true when the record reads whole, its name is
    // name exactly and its identifier is a whole security identifier of the length
    // stored; otherwise sid stays empty.
    static bool ReadSidRecord(const ByteBuffer& record, const CYString& name, ByteBuffer& sid);

private:
    bool ReadSidFromCache(const CYString& name, ByteBuffer& sid);
    void WriteSidToCache(const CYString& name, const ByteBuffer& sid);

    CYString m_cacheName;
    std::vector<GroupEntry> m_groups;
};

#endif
