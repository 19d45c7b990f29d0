// Observers, subjects, notification bundles, the observer manager and its bundling form.
#include "observermanager.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "debugcategories.h"
#include "orvelexception.h"
#include "orvelutilities.h"

namespace {

constexpr char kManagerSource[] = "src/utilities/observermanager/observermanager";
constexpr char kIteratorSource[] = "src/utilities/observermanager/notificationbundleiterator";

// Builds names such as "class ObserverManager" from the mangled type name. When demangling fails,
// the mangled name is used as it stands. __cxa_demangle allocates its result with malloc, so the
// buffer is freed here once the string has been built; freeing a null pointer does nothing.
CYString class_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const CYString name(status == 0 && demangled != nullptr ? demangled : type.name());
    std::free(demangled);
    return u"class " + name;
}

// The owner text of every lock the manager takes, made once.
const CYString& manager_source() {
    static const CYString source(kManagerSource);
    return source;
}

// Shared throw for both iterator methods. The callers pass their own __LINE__, so the exception
// carries the place of the failed call and not this one. It does not return, which is why the
// callers go on to dereference the position without an else branch.
[[noreturn]] void iterator_out_of_bounds(const char* method, int line) {
    orvel_throw<ExceptionIteratorOutOfBounds>("ExceptionIteratorOutOfBounds", CYString(), kIteratorSource, line,
                                              CYString(method), DebugMessageCategories(uint64_t(1) << 28));
}

}  // namespace

// ---- subjects and notifications ----

IObserverSubject::IObserverSubject(IObserverSubjectEnum type, bool hasWildcards)
    : m_type(type), m_hasWildcards(hasWildcards) {}

IObserverSubject::~IObserverSubject() = default;

// Takes over the wildcard mark alone; m_type stays as construction set it.
IObserverSubject& IObserverSubject::operator=(const IObserverSubject& other) {
    m_hasWildcards = other.m_hasWildcards;
    return *this;
}

// typeid on *this gives the dynamic class, so a derived subject shows its own class name. The
// string temporaries live until the end of the full expression, which keeps the pointers valid
// during formatting.
CYString IObserverSubject::GetDumpDisplayString(bool) const {
    return OrvelUtilities::formatString(u"IObserverSubject(%s) %s",
                                        static_cast<const WCHAR*>(GetTypeDebugDisplayString()),
                                        static_cast<const WCHAR*>(class_name(typeid(*this))));
}

CYString IObserverSubject::GetDebugDisplayString(IObserverSubjectEnum type) {
    switch (type) {
    case IOSET_EVENT: return CYString(u"IOSET_EVENT");
    case IOSET_FEATURECHANGE: return CYString(u"IOSET_FEATURECHANGE");
    }
    // Reached by any value without a case above, so a new enumerator shows this text until it gets
    // its own case.
    return CYString(u"UNKNOWN!");
}

CYString IObserverSubject::GetTypeDebugDisplayString() const { return GetDebugDisplayString(m_type); }

INotification::~INotification() = default;
// Does nothing by default, so senders can dump a notification without knowing its class.
void INotification::Dump(bool, uint64_t) const {}

// ---- bundles ----

NotificationBundle::NotificationBundle() = default;
NotificationBundle::NotificationBundle(const NotificationBundle& other) = default;
NotificationBundle& NotificationBundle::operator=(const NotificationBundle& other) = default;
NotificationBundle::~NotificationBundle() = default;

// Stores a clone, so the caller's notification may die or change afterwards. The unique_ptr gives
// up ownership only once held exists; releasing earlier would leave a moment in which nobody owns
// the clone.
void NotificationBundle::AddNotification(const Notification& notification) {
    std::unique_ptr<INotification> clone = notification.Clone();
    auto* single = dynamic_cast<Notification*>(clone.get());
    if (single == nullptr) return;  // a clone of a notification that is no notification
    SharedPtr<Notification> held(single, true);
    clone.release();  // held owns it now
    m_notifications.insert(held);
}

NotificationBundleIterator NotificationBundle::GetIterator() { return NotificationBundleIterator(m_notifications); }

NotificationBundleIterator NotificationBundle::GetIterator() const {
    // The iterator type needs a mutable container because Discard erases from it. Code that holds
    // a const bundle must only read through this iterator, as ObserverManager::ProcessNotification
    // does.
    return NotificationBundleIterator(const_cast<Elements&>(m_notifications));
}

// Compares by class, then size, then element by element in container order. The size check comes
// first because the loop steps through their elements without testing for the end.
bool NotificationBundle::IsEqual(const INotification& other) const {
    const auto* bundle = dynamic_cast<const NotificationBundle*>(&other);
    if (bundle == nullptr || bundle->m_notifications.size() != m_notifications.size()) return false;
    auto theirs = bundle->m_notifications.begin();
    for (const SharedPtr<Notification>& mine : m_notifications) {
        if (!(*mine == **theirs)) return false;
        ++theirs;
    }
    return true;
}

// Orders bundles lexicographically: the first differing pair decides, and a bundle that is a
// prefix of the other is the smaller. With A before B before C, {A, B} is less than {A, C}, {A} is
// less than {A, B}, and two equal bundles are not less than each other.
bool NotificationBundle::LessThan(const INotification& other) const {
    if (const auto* bundle = dynamic_cast<const NotificationBundle*>(&other)) {
        auto mine = m_notifications.begin();
        auto theirs = bundle->m_notifications.begin();
        for (; mine != m_notifications.end() && theirs != bundle->m_notifications.end(); ++mine, ++theirs) {
            if (**mine < **theirs) return true;
            if (**theirs < **mine) return false;
        }
        return mine == m_notifications.end() && theirs != bundle->m_notifications.end();
    }
    // Here other is not a bundle: an empty bundle sorts before it, otherwise the first element
    // stands for the whole bundle.
    if (m_notifications.empty()) return true;
    return (*m_notifications.begin())->LessThan(other);
}

std::unique_ptr<INotification> NotificationBundle::Clone() const {
    return std::make_unique<NotificationBundle>(*this);
}

NotificationBundleIterator::NotificationBundleIterator(NotificationBundle::Elements& notifications)
    : m_notifications(&notifications), m_position(notifications.begin()) {}

NotificationBundleIterator::~NotificationBundleIterator() = default;

// Steps on before returning, so the iterator already points past the element handed out. The
// reference refers to the bundle's own element, so it is good only while that element stays in the
// bundle.
const Notification& NotificationBundleIterator::GetNext() {
    if (m_position == m_notifications->end()) iterator_out_of_bounds("NotificationBundleIterator::GetNext", __LINE__);
    const Notification& current = **m_position;
    ++m_position;
    return current;
}

// Erases the element that GetNext would return next, then moves to the end, so this iterator
// cannot continue the walk. A caller that wants to go on keeps a second iterator that has already
// passed the element, as RevokeOrReplaceNotificationHelper does.
void NotificationBundleIterator::Discard() {
    if (m_position == m_notifications->end()) iterator_out_of_bounds("NotificationBundleIterator::Discard", __LINE__);
    m_notifications->erase(m_position);
    m_position = m_notifications->end();
}

// ---- observers and references ----

std::atomic<uint32_t> IObserver::s_uiLastObserverId{0};

// fetch_add returns the value before the increment, so the first observer gets id 0 and observers
// created at once on several threads still draw different values.
IObserver::IObserver() : m_observerId(s_uiLastObserverId.fetch_add(1)) {}

// A copy is an observer of its own: it draws a new id and takes nothing from the source, so
// references to the source keep pointing at the source alone.
IObserver::IObserver(const IObserver&) : m_observerId(s_uiLastObserverId.fetch_add(1)) {}

IObserver::~IObserver() {
    // Each reference leaves the set when it dies; those alive learn that the observer went.
    const std::set<ObserverRef*> references = std::move(m_references);
    // Each reference drops its pointer here, so a reference that outlives the observer, in a
    // registration for instance, finds it gone instead of calling into freed memory.
    for (ObserverRef* ref : references) ref->ObserverBeingDestroyed();
}

CYString IObserver::GetObserverClassNameHeirarchy() const {
    return OrvelUtilities::formatString(u"IObserver %s", static_cast<const WCHAR*>(class_name(typeid(*this))));
}

// The qualified call bypasses virtual dispatch, so an override of the class name method does not
// change this text.
CYString IObserver::GetDumpDisplayString(bool) const { return IObserver::GetObserverClassNameHeirarchy(); }

// Creates a new reference on every call. The observer keeps only a raw pointer to it in
// m_references, without owning it; ~ObserverRef takes the pointer out again, and ~IObserver uses
// it to report its own end.
SharedPtr<ObserverRef> IObserver::GetObserverRef(unsigned int priority) {
    std::unique_ptr<ObserverRef> ref(new ObserverRef(this, priority));
    SharedPtr<ObserverRef> held(ref.get(), true);
    ref.release();  // held owns it now
    m_references.insert(held.get());
    return held;
}

ObserverRef::ObserverRef(IObserver* observer, unsigned int priority)
    : m_observer(observer), m_observerId(observer->GetObserverId()), m_priority(priority) {}

// Leaves the observer's set before any deletion. If this reference owns the observer, the
// observer's destructor then notifies only the other references and does not call back into this
// one, which is half destroyed.
ObserverRef::~ObserverRef() {
    if (!m_observerExists) return;
    m_observer->m_references.erase(this);
    if (!m_ownsObserver) return;
    try {
        delete m_observer;
    } catch (...) {
        // a destructor that throws cannot take the reference with it
    }
}

void ObserverRef::ObserverBeingDestroyed() {
    m_observer = nullptr;
    m_observerExists = false;
}

// The reference is dumped even when its observer is gone; delivery then ends quietly. The observer
// receives the priority stored in this reference, and the number passed in by the caller is
// ignored.
void ObserverRef::ProcessNotification(const INotification& notification, unsigned int) {
    Dump(true);
    if (!m_observerExists) return;
    constexpr uint64_t observer_and_featchangedbg = (uint64_t(1) << 28) | (uint64_t(1) << 54);
    notification.Dump(false, observer_and_featchangedbg);
    m_observer->ProcessNotification(notification, m_priority);
}

// ---- the manager ----

size_t ObserverManager::Registrations::lowerBound(const ObserverRef& ref) const {
    // Binary search over items, which every insertion must therefore keep sorted by ObserverRef's
    // operator<. The result is an index, equal to the size when all entries sort before ref, so it
    // serves both as search result and as insertion point.
    const auto at = std::lower_bound(items.begin(), items.end(), ref,
                                     [](const std::unique_ptr<Registration>& r, const ObserverRef& key) {
                                         return *r->ref < key;
                                     });
    return static_cast<size_t>(at - items.begin());
}

ObserverManager::Registration* ObserverManager::Registrations::find(const SharedPtr<ObserverRef>& ref) {
    const size_t at = lowerBound(*ref);
    // lowerBound has already ruled out that the entry sorts before ref; if ref does not sort
    // before the entry either, the two are equivalent. The pointer returned stays owned by items.
    return at < items.size() && !(*ref < *items[at]->ref) ? items[at].get() : nullptr;
}

// The shared view is built over m_lock itself, so exclusive holders and readers meet at the same
// lock.
ObserverManager::ObserverManager(const CYString& name) : m_lock(name), m_sharedView(m_lock, name) {}

ObserverManager::~ObserverManager() = default;

// Adds ref to the sorted list of its subject, in the wildcard or the exact map. The key is a
// clone, so the caller's subject need not outlive the call. Registering an equivalent ref twice
// for a subject keeps one entry, so it is not notified twice.
void ObserverManager::RegisterObserver(SharedPtr<ObserverRef>& ref, const IObserverSubject& subject) {
    OwnedCriticalResource lock(m_lock, manager_source(), __LINE__);
    std::unique_ptr<IObserverSubject> clone = subject.Clone();
    SharedPtr<IObserverSubject> key(clone.get(), true);
    clone.release();  // key owns it now
    SubjectMap& map = subject.HasWildcards() ? m_wildcard : m_exact;
    Registrations& registrations = map[key];
    Registration* found = registrations.find(ref);
    if (found == nullptr) {
        registrations.items.insert(registrations.items.begin() + registrations.lowerBound(*ref),
                                   std::make_unique<Registration>(ref));
        // Tells a send that is walking this list that its index may have shifted.
        ++registrations.changes;
    } else {
        // Unregistered during this send and registered again: it stays.
        found->flagged.store(false);
    }
}

// Outside a send the registration is erased at once, and its subject with it when nothing is left.
// Unknown subjects or references are ignored.
void ObserverManager::UnregisterObserver(SharedPtr<ObserverRef>& ref, const IObserverSubject& subject) {
    OwnedCriticalResource lock(m_lock, manager_source(), __LINE__);
    SubjectMap& map = subject.HasWildcards() ? m_wildcard : m_exact;
    // A key for the lookup only: false leaves ownership with the caller, so the subject is not
    // deleted when key goes out of scope.
    const SharedPtr<IObserverSubject> key(const_cast<IObserverSubject*>(&subject), false);
    auto entry = map.find(key);
    if (entry == map.end()) return;
    Registrations& registrations = entry->second;
    Registration* found = registrations.find(ref);
    if (found == nullptr) return;
    if (m_sendingDepth.load() > 0) {
        // The send may be walking this set: the registration goes when the send ends.
        found->flagged.store(true);
        // Without this mark RemoveFlagged would return at once and the flagged registration would
        // stay in the list.
        m_removalPending.store(true);
        return;
    }
    registrations.items.erase(registrations.items.begin() + registrations.lowerBound(*ref));
    ++registrations.changes;
    if (registrations.empty()) map.erase(entry);
}

void ObserverManager::SendNotification(const Notification& notification, const IObserverSubject& subject,
                                       bool sharedLock) {
    if (!sharedLock) {
        OwnedCriticalResource lock(m_lock, manager_source(), __LINE__);
        // The guard inside SendUnderLock clears flagged registrations as that call returns, which
        // is before this lock is released.
        SendUnderLock(notification, subject, true);
        return;
    }
    {
        OwnedReadOnlyResource lock(m_sharedView, manager_source(), __LINE__);
        SendUnderLock(notification, subject, false);
    }
    // Other readers may still walk the maps: what a shared send flagged goes under the
    // exclusive lock, once no send is in progress.
    if (m_removalPending.load()) {
        OwnedCriticalResource lock(m_lock, manager_source(), __LINE__);
        // The depth can still be above zero when this call was made from within an outer send.
        // Erasing now would pull entries from under that walk, so the mark stays set for a later
        // cleanup.
        if (m_sendingDepth.load() == 0) RemoveFlagged();
    }
}

void ObserverManager::SendUnderLock(const Notification& notification, const IObserverSubject& subject,
                                    bool exclusive) {
    // The depth comes down on every way out, a throwing observer's included: a depth left
    // raised would flag every later unregistration for good.
    struct DepthGuard {
        ObserverManager& manager;
        bool exclusive;
        ~DepthGuard() {
            // fetch_sub returns the old value, so 1 means the outermost send has ended. With two
            // nested sends the inner one sees 2 and leaves the lists alone, because the outer one
            // is still walking them.
            if (manager.m_sendingDepth.fetch_sub(1) == 1 && exclusive) manager.RemoveFlagged();
        }
    };
    // Raised before the guard exists, so the guard takes back exactly one step. From here on
    // unregistering only flags, which keeps the map entries and lists walked below from being
    // erased.
    m_sendingDepth.fetch_add(1);
    DepthGuard guard{*this, exclusive};
    for (SubjectMap::value_type& entry : m_exact) {
        if (subject.IsEqual(*entry.first)) SendNotificationHelper(notification, subject, entry);
    }
    for (SubjectMap::value_type& entry : m_wildcard) {
        if (subject.MatchesWildcard(*entry.first)) SendNotificationHelper(notification, subject, entry);
    }
}

void ObserverManager::SendNotificationHelper(const Notification& notification, const IObserverSubject& subject,
                                             SubjectMap::value_type& entry) {
    subject.Dump(false, 0);
    entry.first->Dump(false, 0);
    // One clone serves all observers of this entry. It is needed because the subject is replaced
    // below, and the caller's notification must stay unchanged for the other matching entries.
    std::unique_ptr<INotification> clone = notification.Clone();
    auto* copy = dynamic_cast<Notification*>(clone.get());
    if (copy == nullptr) return;
    // Observers see the subject they registered for, which for a wildcard registration is the
    // wildcard and not the concrete subject sent.
    copy->SetObserverSubject(*entry.first);
    // A manager of this very class delivers as DeliverNotification does, minus the virtual
    // step for each observer; a derived manager may deliver otherwise.
    const bool plainDelivery = typeid(*this) == typeid(ObserverManager);
    Registrations& registrations = entry.second;
    uint64_t seen = registrations.changes;
    for (size_t i = 0; i < registrations.items.size(); ++i) {
        // The list holds pointers to registrations, so this reference stays good when an insertion
        // during delivery moves the list's contents.
        Registration& registration = *registrations.items[i];
        // An observer unregistered earlier in the same send gets nothing more, although its entry
        // is still in the list.
        if (registration.flagged.load()) continue;
        ObserverRef& target = *registration.ref;
        if (!target.DoesObserverExist()) {
            m_removalPending.store(true);  // its registration goes when the send ends
            continue;
        }
        try {
            if (plainDelivery) {
                target.ProcessNotification(*copy, 0);
            } else {
                DeliverNotification(registration.ref, *copy);
            }
        } catch (const std::exception&) {
            // A standard exception goes on to the sender, and the remaining observers are not
            // served. Anything else costs only the throwing observer its registration, and the
            // walk continues.
            throw;
        } catch (...) {
            // Unregistered from this subject, which inside the send flags it.
            registration.flagged.store(true);
            m_removalPending.store(true);
        }
        if (registrations.changes != seen) {
            // The observer registered another one: go on after this registration, as a walk
            // of the ordered set would, wherever the list holds it now.
            seen = registrations.changes;
            // Say the list is A, C and C, at index 1, registers B: the list becomes A, B, C and C
            // is now at 2. Without the new index the next step would deliver to C a second time. B
            // sorts before C and so misses this send, while a newly registered D would still get
            // it.
            i = registrations.lowerBound(*registration.ref);
        }
    }
}

// Must run under the exclusive lock with no walk in progress. The mark is cleared before the
// cleanup starts, so a mark set later is kept for the next call; when nothing is pending the maps
// are not scanned.
void ObserverManager::RemoveFlagged() {
    if (!m_removalPending.exchange(false)) return;
    ProcessObserversFlaggedForRemoval(m_exact);
    ProcessObserversFlaggedForRemoval(m_wildcard);
}

void ObserverManager::ProcessObserversFlaggedForRemoval(SubjectMap& map) {
    for (auto entry = map.begin(); entry != map.end();) {
        Registrations& registrations = entry->second;
        // remove_if keeps the order of the survivors, so the list remains sorted for lowerBound.
        // References whose observer has died go too, though nobody flagged them.
        const auto gone = std::remove_if(registrations.items.begin(), registrations.items.end(),
                                         [](const std::unique_ptr<Registration>& r) {
                                             return r->flagged.load() || !r->ref->DoesObserverExist();
                                         });
        if (gone != registrations.items.end()) {
            registrations.items.erase(gone, registrations.items.end());
            ++registrations.changes;
        }
        // Drops a subject along with its last registration, since HasObservers judges by whether
        // the maps are empty. erase returns the next entry, so the loop does not step from an
        // erased one.
        entry = registrations.empty() ? map.erase(entry) : std::next(entry);
    }
}

// Forwards a bundle element by element, each under its own subject. The lock is held across the
// whole bundle so that the elements go out as one run; SendNotification takes it again on the same
// thread, so the lock has to be re-entrant.
void ObserverManager::ProcessNotification(const INotification& notification, unsigned int) {
    OwnedCriticalResource lock(m_lock, manager_source(), __LINE__);
    if (const auto* bundle = dynamic_cast<const NotificationBundle*>(&notification)) {
        NotificationBundleIterator it = bundle->GetIterator();
        while (it.MoreNotifications()) {
            const Notification& element = it.GetNext();
            SendNotification(element, element.GetObserverSubject(), false);
        }
    } else if (const auto* single = dynamic_cast<const Notification*>(&notification)) {
        SendNotification(*single, single->GetObserverSubject(), false);
    }
}

// Counts registrations, not living observers: a flagged entry, or one whose observer has died,
// still counts until the cleanup removes it.
bool ObserverManager::HasObservers() const {
    OwnedReadOnlyResource lock(m_sharedView, manager_source(), __LINE__);
    return !m_exact.empty() || !m_wildcard.empty();
}

// The step a derived manager overrides to deliver differently. SendNotificationHelper repeats this
// call directly for a plain ObserverManager, so a change here has to be made there as well.
void ObserverManager::DeliverNotification(SharedPtr<ObserverRef>& ref, const Notification& notification) {
    ref->ProcessNotification(notification, 0);
}

// ---- staging and bundled delivery ----

NotificationStagingArea::NotificationStagingArea() = default;
NotificationStagingArea::~NotificationStagingArea() = default;

void NotificationStagingArea::AddNotification(SharedPtr<ObserverRef>& ref, const Notification& notification) {
    // During a replacement only observers that just lost a staged notification may receive the new
    // one; for the others it is dropped.
    if (m_replacementInProgress && m_replacementSet.count(ref) == 0) return;
    try {
        auto staged = m_staged.find(ref);
        if (staged == m_staged.end()) {
            staged = m_staged.emplace(ref, SharedPtr<NotificationBundle>(new NotificationBundle, true)).first;
        }
        staged->second->AddNotification(notification);
    } catch (...) {
        // A failure while staging is dumped and not passed on, so one observer's trouble does not
        // stop the send for the rest.
        notification.Dump(true, 0);
    }
}

// Drops only what is still waiting. A bundle already being delivered has left m_staged and is not
// affected.
void NotificationStagingArea::RemoveObserver(SharedPtr<ObserverRef>& ref) { m_staged.erase(ref); }

// Removes the staged notifications that this one revokes and remembers who lost one. Every call
// needs a matching EndNotificationReplacement: until then AddNotification turns away all observers
// outside that set.
void NotificationStagingArea::BeginNotificationReplacement(const Notification& notification) {
    m_replacementInProgress = true;
    RevokeOrReplaceNotificationHelper(notification, true);
}

void NotificationStagingArea::EndNotificationReplacement() {
    m_replacementSet.clear();
    m_replacementInProgress = false;
}

void NotificationStagingArea::RevokeNotification(const Notification& notification) {
    RevokeOrReplaceNotificationHelper(notification, false);
}

void NotificationStagingArea::RevokeOrReplaceNotificationHelper(const Notification& notification, bool replace) {
    for (Staged::value_type& staged : m_staged) {
        bool removed = false;
        NotificationBundleIterator it = staged.second->GetIterator();
        while (it.MoreNotifications()) {
            // at stays on the element that GetNext hands out while it moves past. Discard then
            // erases through at, and it can continue the walk from the next element.
            NotificationBundleIterator at = it;
            if (it.GetNext().IsRevokedBy(notification)) {
                at.Discard();
                removed = true;
            }
        }
        if (removed && replace) m_replacementSet.insert(staged.first);
    }
}

// Delivers each staged bundle, lowest observer first, and looks at the front again every round
// because a delivery may stage more. Calls may nest: with observers 1, 2 and 3, a call made while
// 2 is being served may serve 1, but returns at 3 and leaves it to the outer loop.
void NotificationStagingArea::NotifyObservers() {
    std::unique_ptr<SharedPtr<ObserverRef>> lastRef;
    std::unique_ptr<SharedPtr<NotificationBundle>> lastBundle;
    int sameObserver = 0;
    int sameBundle = 0;
    while (!m_staged.empty()) {
        auto first = m_staged.begin();
        if (lastRef && *first->first == **lastRef) {
            // An observer that keeps staging for itself would come first again and again. After
            // one delivery and 20 repeats in a row, its further bundles are discarded until
            // another observer reaches the front.
            if (++sameObserver > 20) {
                m_staged.erase(first);
                continue;
            }
            if (first->second->IsEqual(**lastBundle)) {
                // The tighter limit for a repeat with equal content: counting from zero, six equal
                // repeats are delivered and the seventh is discarded. A bundle with different
                // content starts the count again.
                if (++sameBundle >= 7) {
                    m_staged.erase(first);
                    continue;
                }
            } else {
                sameBundle = 0;
            }
        } else {
            sameObserver = 0;
        }
        // A delivery inside another one serves only the observers ordered before it.
        if (!m_inDelivery.empty() && !(*first->first < *m_inDelivery.begin()->first)) return;
        // Both are copied out first, because first is no longer usable after the erase.
        SharedPtr<ObserverRef> ref = first->first;
        SharedPtr<NotificationBundle> bundle = first->second;
        // Erased before delivery, so whatever the observer stages for itself meanwhile goes into a
        // new bundle and not into the one it is reading.
        m_staged.erase(first);
        // The check above lets through only observers ordered before all those in delivery, so the
        // key cannot be present yet and the new entry becomes the first of the map.
        auto delivering = m_inDelivery.emplace(ref, bundle).first;
        // The entry leaves the in-delivery map on every way out: one left behind would hold
        // back every later delivery to the observers ordered after it.
        struct Delivered {
            Staged& inDelivery;
            Staged::iterator entry;
            ~Delivered() { inDelivery.erase(entry); }
        } delivered{m_inDelivery, delivering};
        try {
            ref->Dump(true);
            ref->ProcessNotification(*bundle, 0);
        } catch (const std::exception&) {
            // Ends the loop; bundles not yet reached stay staged for the next call.
            throw;
        } catch (...) {
            // a foreign exception ends only this observer's delivery
        }
        // Both are set together, so a non-null lastRef guarantees that lastBundle can be compared
        // in the next round.
        lastRef = std::make_unique<SharedPtr<ObserverRef>>(ref);
        lastBundle = std::make_unique<SharedPtr<NotificationBundle>>(bundle);
    }
}

ObserverManagerWithNotificationBundling::ObserverManagerWithNotificationBundling(const CYString& name)
    : ObserverManager(name) {}

ObserverManagerWithNotificationBundling::~ObserverManagerWithNotificationBundling() = default;

// Priority 0 means immediate delivery from within the send; any other priority waits in the
// staging area until NotifyObservers.
void ObserverManagerWithNotificationBundling::DeliverNotification(SharedPtr<ObserverRef>& ref,
                                                                  const Notification& notification) {
    if (ref->GetObserverPriority() != 0) {
        m_stagingArea.AddNotification(ref, notification);
    } else {
        ref->ProcessNotification(notification, 0);
    }
}

void ObserverManagerWithNotificationBundling::AddNotification(const Notification& notification,
                                                              const IObserverSubject& subject) {
    SendNotification(notification, subject, false);
}

// Observers with staged delivery get the replacement only if they still had a matching
// notification waiting. Observers of priority 0 bypass the staging area, so they receive it in any
// case.
void ObserverManagerWithNotificationBundling::ReplaceNotification(const Notification& old,
                                                                  const Notification& replacement) {
    m_stagingArea.BeginNotificationReplacement(old);
    struct Ended {
        NotificationStagingArea& area;
        // Runs even when the send throws; otherwise the staging area would go on turning away
        // observers outside the replacement set.
        ~Ended() { area.EndNotificationReplacement(); }
    } ended{m_stagingArea};
    SendNotification(replacement, replacement.GetObserverSubject(), false);
}

// Reaches waiting notifications only; what was delivered at once or has already been handed out is
// not recalled.
void ObserverManagerWithNotificationBundling::RevokeNotification(const Notification& notification) {
    m_stagingArea.RevokeNotification(notification);
}

// While notification is disabled this does nothing, and staged notifications keep collecting.
void ObserverManagerWithNotificationBundling::NotifyObservers() {
    if (m_disableCount == 0) m_stagingArea.NotifyObservers();
}

void ObserverManagerWithNotificationBundling::DisableObserverNotification() { ++m_disableCount; }

// Disabling nests: after two calls to disable, the first enable only lowers the count to 1, and
// the second brings it to 0 and delivers what has collected. A surplus enable is ignored, so the
// count does not drop below zero.
void ObserverManagerWithNotificationBundling::EnableObserverNotification() {
    if (m_disableCount == 0) return;
    if (--m_disableCount == 0) NotifyObservers();
}

NotificationStagingAreaObserverProxy::NotificationStagingAreaObserverProxy(SharedPtr<ObserverRef>& ref,
                                                                           NotificationStagingArea& area)
    : m_ref(ref), m_area(area) {}

NotificationStagingAreaObserverProxy::NotificationStagingAreaObserverProxy(
    const NotificationStagingAreaObserverProxy& other)
    : IObserver(other), m_ref(other.m_ref), m_area(other.m_area) {}

NotificationStagingAreaObserverProxy::~NotificationStagingAreaObserverProxy() = default;

// Answers with the id of the observer behind m_ref, not the one that the proxy's own IObserver
// base drew.
unsigned int NotificationStagingAreaObserverProxy::GetObserverId() const { return m_ref->GetObserverId(); }

// Stages instead of delivering. A bundle is taken apart, and its elements join whatever already
// waits for m_ref in the staging area.
void NotificationStagingAreaObserverProxy::ProcessNotification(const INotification& notification, unsigned int) {
    if (const auto* bundle = dynamic_cast<const NotificationBundle*>(&notification)) {
        NotificationBundleIterator it = bundle->GetIterator();
        while (it.MoreNotifications()) m_area.AddNotification(m_ref, it.GetNext());
    } else if (const auto* single = dynamic_cast<const Notification*>(&notification)) {
        m_area.AddNotification(m_ref, *single);
    }
}

// Adds the dump text of the wrapped reference after the arrow, so a log shows both the proxy and
// the observer it stands for.
CYString NotificationStagingAreaObserverProxy::GetObserverClassNameHeirarchy() const {
    return IObserver::GetObserverClassNameHeirarchy() + u" -> " + m_ref->GetDumpDisplayString(false);
}
