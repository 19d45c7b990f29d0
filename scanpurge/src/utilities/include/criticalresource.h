// Named locks of the utility library. CriticalResource is a named, re-entrant lock;
// OwnedCriticalResource holds one for a scope (a writer); ReadOnlyResource lets many
// readers share one CriticalResource against its writers, and OwnedReadOnlyResource is its
// scoped reader. Every scoped owner records who it is: by convention the source file and
// line of the owning code.
//
// The readers of a ReadOnlyResource hold its guarded resource as a group: the first reader
// takes it and the last one lets it go, whichever thread that is. A held resource therefore
// belongs either to one thread (a writer, which may enter again) or to the readers, and the
// lock underneath may be released by a thread other than the one that took it.
//
// OwnedCriticalResource keeps a static bookkeeping of which thread owns which resources and
// which combinations of resources were held together, a debugging aid for lock-order
// problems; nothing calls the two private operations that keep it, and the display
// operations do nothing.
#ifndef CRITICALRESOURCE_H
#define CRITICALRESOURCE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "cystring.h"

class SCANPURGE_UTIL_API CriticalResource {
public:
    explicit CriticalResource(CYString name);
    ~CriticalResource();
    CriticalResource(const CriticalResource&) = delete;
    CriticalResource& operator=(const CriticalResource&) = delete;

    // Blocks until the resource is free or already this thread's; each entry needs its own
    // release.
    void acquireOwnership();
    void releaseOwnership();
    CYString getDebugDisplayName() const { return m_name; }

private:
    friend class ReadOnlyResource;

    // Held for the readers as a group: no thread owns it, and any thread may let it go.
    // A thread that already writes enters again instead.
    void acquireForReaders();
    void releaseForReaders();
    void lock();
    bool tryLock();
    void unlock();
    bool isFree() const { return m_held.load() == 0; }

    std::atomic<int> m_held{0};     // 1 while taken, by a thread or by the readers
    std::atomic<int> m_waiters{0};  // threads asleep on m_wake (or about to be)
    std::atomic<std::thread::id> m_owner{};
    uint32_t m_depth = 0;               // entries of the owning thread
    bool m_readersInsideWriter = false;  // the readers' hold is a writer's re-entry
    std::mutex m_sleep;
    std::condition_variable m_wake;
    CYString m_name;
};

class SCANPURGE_UTIL_API OwnedCriticalResource {
public:
    struct OwnershipInfoStruct {
        CYString owner;
        unsigned int line;
        CriticalResource* resource;
        uint32_t thread;
        bool operator==(const OwnershipInfoStruct& other) const;
    };

    // Acquires resource (blocking) for the scope.
    OwnedCriticalResource(CriticalResource& resource, CYString owner, unsigned int line);
    ~OwnedCriticalResource();
    OwnedCriticalResource(const OwnedCriticalResource&) = delete;
    OwnedCriticalResource& operator=(const OwnedCriticalResource&) = delete;

    static void debugDisplayOwnedResources(CYString) {}
    static void debugDisplayOwnedResourceCombinations() {}

    static std::vector<OwnershipInfoStruct> m_vsOwnershipInfo;
    static std::vector<std::vector<CYString>> m_vvcsOwnedResourceCombinations;
    static CriticalResource m_scOwnedCriticalResourceResource;

private:
    friend struct OwnedCriticalResourceProbe;  // the bookkeeping's tests

    static void recordNewOwnershipInfo(CriticalResource& resource, CYString owner, unsigned int line);
    static void removeRecordedOwnershipInfo(CriticalResource& resource, CYString owner, unsigned int line);
    static void updateOwnedResourceCombinations();
    void recordOwnershipInstanceAddition();
    void recordOwnershipInstanceRemoval();

    CriticalResource* m_resource;
    CYString m_owner;
    unsigned int m_line;
};

class SCANPURGE_UTIL_API ReadOnlyResource {
public:
    ReadOnlyResource(CriticalResource& guarded, CYString name);
    // Lets go of the guarded resource once when readers are still counted.
    ~ReadOnlyResource();
    ReadOnlyResource(const ReadOnlyResource&) = delete;
    ReadOnlyResource& operator=(const ReadOnlyResource&) = delete;

    // Reader entry and exit: the first reader takes the guarded resource (waiting for its
    // writer), the last one lets it go. The counter lock is never held in the caller's code,
    // and a reader that joins or leaves others does not take it.
    void acquireOwnership();
    void releaseOwnership();
    CYString getDebugDisplayName() const { return m_name; }

private:
    CriticalResource* m_guarded;
    CriticalResource m_counterLock;
    CYString m_name;
    // Changed under the counter lock, except that a reader joins or leaves others already
    // inside (the count staying above 0) by compare-exchange alone.
    std::atomic<int32_t> m_readers;
    // Readers that found the counter lock taken sleep here until the count is above 0 or
    // the lock is free, then join: the first reader wakes them all at once.
    std::atomic<int> m_sleepers{0};
    std::mutex m_sleep;
    std::condition_variable m_joinable;

    void wakeSleepers();
};

class SCANPURGE_UTIL_API OwnedReadOnlyResource {
public:
    OwnedReadOnlyResource(ReadOnlyResource& resource, CYString owner, unsigned int line);
    ~OwnedReadOnlyResource();
    OwnedReadOnlyResource(const OwnedReadOnlyResource&) = delete;
    OwnedReadOnlyResource& operator=(const OwnedReadOnlyResource&) = delete;

    static void debugDisplayOwnedResources(CYString) {}
    static void debugDisplayOwnedResourceCombinations() {}

    static std::vector<OwnedCriticalResource::OwnershipInfoStruct> m_vsOwnershipInfo;
    static std::vector<std::vector<CYString>> m_vvcsOwnedResourceCombinations;
    static CriticalResource m_scOwnedCriticalResourceResource;

private:
    // A reader's bookkeeping does nothing.
    static void recordNewOwnershipInfo(CriticalResource&, CYString, unsigned int) {}
    static void removeRecordedOwnershipInfo(CriticalResource&, CYString, unsigned int) {}
    static void updateOwnedResourceCombinations() {}
    void recordOwnershipInstanceAddition() {}
    void recordOwnershipInstanceRemoval() {}

    ReadOnlyResource* m_resource;
    CYString m_owner;
    [[maybe_unused]] unsigned int m_line;  // kept for a debugger, as the writer's is
};

#endif
