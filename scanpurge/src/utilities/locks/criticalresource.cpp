// Named locks: CriticalResource, its scoped writer and the shared readers over it.
//
// The lock under a CriticalResource is a flag taken by compare-exchange, with a short spin
// and then a sleep on a condition variable. Unlike a mutex it may be let go by any thread,
// which the readers need: the first reader takes the guarded resource and the last one,
// possibly on another thread, releases it. The owning thread and its entry count sit beside
// the flag, so that a writer may enter again.
#include "criticalresource.h"

#include <algorithm>
#include <exception>

#include "bpui.h"
#include "orvelutilities.h"

namespace {

// Tries before a sleep: half of them spin, half yield the core. On a loaded machine the
// holder is often waiting for a core itself, and a yield lets it run; a sleep on the
// condition variable costs far more than either (measured by bench/scanpurge/locks_bench).
constexpr int spin_tries = 30;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Holds a resource for a step, without the owner text of an OwnedCriticalResource.
class Step {
public:
    explicit Step(CriticalResource& r) : r_(r) { r_.acquireOwnership(); }
    ~Step() { r_.releaseOwnership(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

private:
    CriticalResource& r_;
};

}  // namespace

// ---- CriticalResource ------------------------------------------------------------------

CriticalResource::CriticalResource(CYString name) : m_name(name) {}

CriticalResource::~CriticalResource() = default;

void CriticalResource::lock() {
    for (int i = 0; i < spin_tries; ++i) {
        int expected = 0;
        if (m_held.load(std::memory_order_relaxed) == 0 &&
            m_held.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        if (i < spin_tries / 2) cpu_relax();
        else std::this_thread::yield();  // the holder may be waiting for a core
    }
    std::unique_lock<std::mutex> sleep(m_sleep);
    // Sequentially consistent with unlock's store and load: either the unlocking thread
    // sees this waiter and wakes it, or this exchange sees the flag cleared.
    m_waiters.fetch_add(1);
    for (;;) {
        int expected = 0;
        if (m_held.compare_exchange_strong(expected, 1)) break;
        m_wake.wait(sleep);
    }
    m_waiters.fetch_sub(1);
}

bool CriticalResource::tryLock() {
    int expected = 0;
    return m_held.compare_exchange_strong(expected, 1);
}

void CriticalResource::unlock() {
    m_held.store(0);
    if (m_waiters.load() > 0) {
        std::lock_guard<std::mutex> sleep(m_sleep);
        m_wake.notify_one();
    }
}

void CriticalResource::acquireOwnership() {
    const std::thread::id me = std::this_thread::get_id();
    // Only this thread stores its own id, and clears it before letting go.
    if (m_owner.load(std::memory_order_relaxed) == me) {
        ++m_depth;
        return;
    }
    lock();
    m_owner.store(me, std::memory_order_relaxed);
    m_depth = 1;
}

void CriticalResource::releaseOwnership() {
    if (m_depth == 0 || --m_depth != 0) return;
    m_owner.store(std::thread::id(), std::memory_order_relaxed);
    unlock();
}

void CriticalResource::acquireForReaders() {
    if (m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        ++m_depth;
        m_readersInsideWriter = true;
        return;
    }
    lock();
}

void CriticalResource::releaseForReaders() {
    if (m_readersInsideWriter) {
        m_readersInsideWriter = false;
        releaseOwnership();
        return;
    }
    unlock();
}

// ---- OwnedCriticalResource -------------------------------------------------------------

std::vector<OwnedCriticalResource::OwnershipInfoStruct> OwnedCriticalResource::m_vsOwnershipInfo;
std::vector<std::vector<CYString>> OwnedCriticalResource::m_vvcsOwnedResourceCombinations;
CriticalResource OwnedCriticalResource::m_scOwnedCriticalResourceResource(CYString(u"OwnedCriticalResource"));

bool OwnedCriticalResource::OwnershipInfoStruct::operator==(const OwnershipInfoStruct& other) const {
    return owner.Compare(other.owner) == 0 && line == other.line && resource == other.resource &&
           thread == other.thread;
}

OwnedCriticalResource::OwnedCriticalResource(CriticalResource& resource, CYString owner, unsigned int line)
    : m_resource(&resource), m_owner(owner), m_line(line) {
    m_resource->acquireOwnership();
}

OwnedCriticalResource::~OwnedCriticalResource() { m_resource->releaseOwnership(); }

void OwnedCriticalResource::recordNewOwnershipInfo(CriticalResource& resource, CYString owner, unsigned int line) {
    m_vsOwnershipInfo.push_back(OwnershipInfoStruct{owner, line, &resource, GetCurrentThreadId()});
    updateOwnedResourceCombinations();
}

void OwnedCriticalResource::removeRecordedOwnershipInfo(CriticalResource& resource, CYString owner,
                                                        unsigned int line) {
    const OwnershipInfoStruct record{owner, line, &resource, GetCurrentThreadId()};
    const auto found = std::find(m_vsOwnershipInfo.begin(), m_vsOwnershipInfo.end(), record);
    if (found != m_vsOwnershipInfo.end()) m_vsOwnershipInfo.erase(found);
    updateOwnedResourceCombinations();
}

void OwnedCriticalResource::updateOwnedResourceCombinations() {
    if (m_vsOwnershipInfo.empty()) return;
    std::vector<CYString> combination;
    combination.reserve(m_vsOwnershipInfo.size());
    for (const OwnershipInfoStruct& r : m_vsOwnershipInfo)
        combination.push_back(OrvelUtilities::formatString(u"0x%lx:", static_cast<unsigned long>(r.thread)) +
                              r.resource->getDebugDisplayName());
    const auto same = [&combination](const std::vector<CYString>& known) {
        return known.size() == combination.size() &&
               std::equal(known.begin(), known.end(), combination.begin(),
                          [](const CYString& a, const CYString& b) { return a.Compare(b) == 0; });
    };
    if (std::none_of(m_vvcsOwnedResourceCombinations.begin(), m_vvcsOwnedResourceCombinations.end(), same))
        m_vvcsOwnedResourceCombinations.push_back(combination);
}

void OwnedCriticalResource::recordOwnershipInstanceAddition() {
    CriticalResource& guard = m_scOwnedCriticalResourceResource;
    guard.acquireOwnership();
    try {
        recordNewOwnershipInfo(*m_resource, m_owner, m_line);
        const unsigned int here = __LINE__;
        recordNewOwnershipInfo(guard, CYString(__FILE__), here);
        debugDisplayOwnedResources(
            CYString(u"OwnedCriticalResource::recordOwnershipInstanceAddition() - after CriticalResource acquired"));
        removeRecordedOwnershipInfo(guard, CYString(__FILE__), here);
    } catch (const std::exception& e) {
        OrvelUtilities::debugDisplayExceptionMessage(
            nullptr, &e, CYString(u"Exception thrown while recording ownership of the CriticalResource."),
            OrvelUtilities::formatString(u"OwnedCriticalResource::recordOwnershipInstanceAddition(this=0x%p): %s (line %ld)",
                                         static_cast<void*>(this), static_cast<const WCHAR*>(m_owner), long(m_line)));
        guard.releaseOwnership();
        throw;
    }
    guard.releaseOwnership();
}

void OwnedCriticalResource::recordOwnershipInstanceRemoval() {
    CriticalResource& guard = m_scOwnedCriticalResourceResource;
    guard.acquireOwnership();
    try {
        removeRecordedOwnershipInfo(*m_resource, m_owner, m_line);
        const unsigned int here = __LINE__;
        recordNewOwnershipInfo(guard, CYString(__FILE__), here);
        debugDisplayOwnedResources(
            CYString(u"OwnedCriticalResource::recordOwnershipInstanceRemoval() - after CriticalResource acquired"));
        removeRecordedOwnershipInfo(guard, CYString(__FILE__), here);
    } catch (const std::exception& e) {
        OrvelUtilities::debugDisplayExceptionMessage(
            nullptr, &e, CYString(u"Exception thrown while removing ownership recording of the CriticalResource."),
            OrvelUtilities::formatString(u"OwnedCriticalResource::recordOwnershipInstanceRemoval(this=0x%p): %s (line %ld)",
                                         static_cast<void*>(this), static_cast<const WCHAR*>(m_owner), long(m_line)));
        guard.releaseOwnership();
        throw;
    }
    guard.releaseOwnership();
}

// ---- ReadOnlyResource ------------------------------------------------------------------

ReadOnlyResource::ReadOnlyResource(CriticalResource& guarded, CYString name)
    : m_guarded(&guarded), m_counterLock(CYString(u"Read Only Critical Resource")), m_name(name), m_readers(0) {}

// The counter lock is taken as a plain flag here (no owner, no re-entry): only this class
// uses it.
ReadOnlyResource::~ReadOnlyResource() {
    m_counterLock.lock();
    if (m_readers.exchange(0) != 0) m_guarded->releaseForReaders();
    m_counterLock.unlock();
}

void ReadOnlyResource::wakeSleepers() {
    // Sequentially consistent with a sleeper's count and its look at the state: either it
    // is seen here, or it sees what changed before.
    if (m_sleepers.load() == 0) return;
    std::lock_guard<std::mutex> hold(m_sleep);
    m_joinable.notify_all();
}

void ReadOnlyResource::acquireOwnership() {
    for (;;) {
        // Joining readers already inside: the guarded resource stays held for the group,
        // and only the step from 0 needs the counter lock.
        for (int32_t r = m_readers.load(); r > 0;)
            if (m_readers.compare_exchange_weak(r, r + 1)) return;
        if (m_counterLock.tryLock()) {
            // The first reader waits for the writer; later ones sleep below meanwhile.
            if (m_readers.load() == 0) m_guarded->acquireForReaders();
            m_readers.fetch_add(1);
            m_counterLock.unlock();
            wakeSleepers();
            return;
        }
        // The counter lock is mostly held for a moment (a last reader leaving): look again
        // for a while before sleeping, which only a first reader's wait for a writer needs.
        bool ready = false;
        for (int i = 0; i < spin_tries && !ready; ++i) {
            if (i < spin_tries / 2) cpu_relax();
            else std::this_thread::yield();
            ready = m_readers.load(std::memory_order_relaxed) > 0 || m_counterLock.isFree();
        }
        if (ready) continue;
        std::unique_lock<std::mutex> hold(m_sleep);
        m_sleepers.fetch_add(1);
        m_joinable.wait(hold, [this] { return m_readers.load() > 0 || m_counterLock.isFree(); });
        m_sleepers.fetch_sub(1);
    }
}

void ReadOnlyResource::releaseOwnership() {
    // Leaving others inside needs no lock; the last reader's step to 0 takes it, so that a
    // reader arriving at 0 finds the guarded resource let go or still held, never between.
    for (int32_t r = m_readers.load(); r > 1;)
        if (m_readers.compare_exchange_weak(r, r - 1)) return;
    m_counterLock.lock();
    // A release without its entry has nothing to let go.
    if (m_readers.load() > 0 && m_readers.fetch_sub(1) == 1) m_guarded->releaseForReaders();
    m_counterLock.unlock();
    wakeSleepers();
}

// ---- OwnedReadOnlyResource -------------------------------------------------------------

std::vector<OwnedCriticalResource::OwnershipInfoStruct> OwnedReadOnlyResource::m_vsOwnershipInfo;
std::vector<std::vector<CYString>> OwnedReadOnlyResource::m_vvcsOwnedResourceCombinations;
CriticalResource OwnedReadOnlyResource::m_scOwnedCriticalResourceResource(CYString(u"OwnedCriticalResource"));

OwnedReadOnlyResource::OwnedReadOnlyResource(ReadOnlyResource& resource, CYString owner, unsigned int line)
    : m_resource(&resource), m_owner(owner), m_line(line) {
    m_resource->acquireOwnership();
}

OwnedReadOnlyResource::~OwnedReadOnlyResource() { m_resource->releaseOwnership(); }
