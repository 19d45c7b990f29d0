// The observer framework of the utility library: subjects, notifications and bundles of
// them, observers and the references through which managers hold observers without owning
// them; ObserverManager, which sends each notification about a subject to the observers
// registered for it (exactly or through a subject with wildcards); and
// ObserverManagerWithNotificationBundling, which collects an observer's notifications in a
// bundle and delivers the bundles when told to.
//
// Concrete subjects, notifications and observers belong to the code that uses the library.
// Clones are handed over in a std::unique_ptr.
#ifndef OBSERVERMANAGER_H
#define OBSERVERMANAGER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "criticalresource.h"
#include "cystring.h"
#include "sharedptr.h"

enum IObserverSubjectEnum : uint8_t { IOSET_EVENT = 1, IOSET_FEATURECHANGE = 2 };

class SCANPURGE_UTIL_API IObserverSubject {
public:
    IObserverSubject(const IObserverSubject& other) = default;
    virtual ~IObserverSubject();
    virtual bool IsEqual(const IObserverSubject& other) const = 0;
    // Whether this concrete subject falls under registered, a subject with wildcards.
    virtual bool MatchesWildcard(const IObserverSubject& registered) const = 0;
    virtual bool LessThan(const IObserverSubject& other) const = 0;
    virtual std::unique_ptr<IObserverSubject> Clone() const = 0;
    // "IObserverSubject(<type>) class <run-time class>".
    virtual CYString GetDumpDisplayString(bool verbose) const;
    virtual void Dump(bool verbose, uint64_t categories) const = 0;

    bool HasWildcards() const { return m_hasWildcards; }
    bool operator==(const IObserverSubject& other) const { return IsEqual(other); }
    bool operator<(const IObserverSubject& other) const { return LessThan(other); }
    // "IOSET_EVENT", "IOSET_FEATURECHANGE", else "UNKNOWN!".
    static CYString GetDebugDisplayString(IObserverSubjectEnum type);
    CYString GetTypeDebugDisplayString() const;

protected:
    IObserverSubject(IObserverSubjectEnum type, bool hasWildcards);
    // The wildcard flag only: a subject keeps its type.
    IObserverSubject& operator=(const IObserverSubject& other);
    void SetHasWildcards(bool hasWildcards) { m_hasWildcards = hasWildcards; }

private:
    IObserverSubjectEnum m_type;
    bool m_hasWildcards;
};

class SCANPURGE_UTIL_API INotification {
public:
    virtual ~INotification();
    virtual bool IsEqual(const INotification& other) const = 0;
    virtual bool LessThan(const INotification& other) const = 0;
    virtual std::unique_ptr<INotification> Clone() const = 0;
    // A debugging hook.
    virtual void Dump(bool verbose, uint64_t categories) const;

    bool operator==(const INotification& other) const { return IsEqual(other); }
    bool operator<(const INotification& other) const { return LessThan(other); }
};

// One notification about one subject.
class SCANPURGE_UTIL_API Notification : public INotification {
public:
    virtual const IObserverSubject& GetObserverSubject() const = 0;
    // The subject the receiving observer registered under, set on the copy it is given.
    virtual void SetObserverSubject(const IObserverSubject& subject) = 0;
    // Whether this staged notification is withdrawn or superseded by other.
    virtual bool IsRevokedBy(const Notification& other) const = 0;
};

class NotificationBundleIterator;

// Copies of notifications in LessThan order; copies of a bundle share the elements.
class SCANPURGE_UTIL_API NotificationBundle : public INotification {
public:
    using Elements = std::set<SharedPtr<Notification>>;

    NotificationBundle();
    NotificationBundle(const NotificationBundle& other);
    NotificationBundle& operator=(const NotificationBundle& other);
    ~NotificationBundle() override;

    // Adds a clone; an element in the same order position already present stays.
    void AddNotification(const Notification& notification);
    NotificationBundleIterator GetIterator();
    NotificationBundleIterator GetIterator() const;
    unsigned int GetNumberOfNotifications() const { return unsigned(m_notifications.size()); }

    bool IsEqual(const INotification& other) const override;
    bool LessThan(const INotification& other) const override;
    std::unique_ptr<INotification> Clone() const override;

private:
    friend class NotificationBundleIterator;
    Elements m_notifications;
};

class SCANPURGE_UTIL_API NotificationBundleIterator {
public:
    NotificationBundleIterator(const NotificationBundleIterator& other) = default;
    NotificationBundleIterator& operator=(const NotificationBundleIterator& other) = default;
    virtual ~NotificationBundleIterator();

    bool MoreNotifications() const { return m_position != m_notifications->end(); }
    // The element at the position, then advances; ExceptionIteratorOutOfBounds at the end.
    const Notification& GetNext();
    // Erases the element at the position and moves to the end; ExceptionIteratorOutOfBounds
    // at the end. To drop an element just read, keep a copy taken before GetNext and
    // discard through it.
    void Discard();

private:
    friend class NotificationBundle;
    explicit NotificationBundleIterator(NotificationBundle::Elements& notifications);
    NotificationBundle::Elements* m_notifications;
    NotificationBundle::Elements::iterator m_position;
};

class ObserverRef;

class SCANPURGE_UTIL_API IObserver {
public:
    IObserver();
    // A new id and no references.
    IObserver(const IObserver& other);
    // Keeps the own id and references.
    IObserver& operator=(const IObserver&) { return *this; }
    // Tells every reference still alive that the observer is gone.
    virtual ~IObserver();
    virtual unsigned int GetObserverId() const { return m_observerId; }
    virtual void ProcessNotification(const INotification& notification, unsigned int priority) = 0;
    // "IObserver class <run-time class>".
    virtual CYString GetObserverClassNameHeirarchy() const;
    virtual CYString GetDumpDisplayString(bool verbose) const;
    virtual void Dump(bool) const {}

    // A new reference of that priority, owning its record; each call makes another one.
    SharedPtr<ObserverRef> GetObserverRef(unsigned int priority);

    // The id the next observer takes.
    static std::atomic<uint32_t> s_uiLastObserverId;

private:
    friend class ObserverRef;
    // The references alive, by address: two of one priority are still two references, and
    // one that dies leaves the set, so that none is told about the observer after its end.
    std::set<ObserverRef*> m_references;
    uint32_t m_observerId;
};

// How a manager holds an observer: it learns when the observer is destroyed, and owns it
// only after TakeOwnership. Equal when of the same priority and observer id; ordered by
// priority, then id.
class SCANPURGE_UTIL_API ObserverRef {
public:
    ObserverRef(const ObserverRef&) = delete;
    ObserverRef& operator=(const ObserverRef&) = delete;
    // Deletes the observer when owning it and it still exists.
    virtual ~ObserverRef();
    // To the observer with the reference's own priority; nothing once it is gone.
    virtual void ProcessNotification(const INotification& notification, unsigned int unused);
    virtual CYString GetDumpDisplayString(bool) const { return CYString(); }
    virtual void Dump(bool) const {}

    bool DoesObserverExist() const { return m_observerExists; }
    unsigned int GetObserverId() const { return m_observerId; }
    unsigned int GetObserverPriority() const { return m_priority; }
    void TakeOwnership() { m_ownsObserver = true; }
    void ObserverBeingDestroyed();
    bool operator==(const ObserverRef& other) const {
        return m_priority == other.m_priority && m_observerId == other.m_observerId;
    }
    bool operator<(const ObserverRef& other) const {
        return m_priority != other.m_priority ? m_priority < other.m_priority : m_observerId < other.m_observerId;
    }

private:
    friend class IObserver;
    ObserverRef(IObserver* observer, unsigned int priority);

    IObserver* m_observer;
    bool m_ownsObserver = false;
    uint32_t m_observerId;
    bool m_observerExists = true;
    uint32_t m_priority;
};

// Registrations per subject, sends to the observers registered for a subject. The manager
// is an observer too, so managers chain. Every operation takes the manager's lock: sends
// with sharedLock true share it, everything else holds it alone. An observer may call back
// into the manager from an exclusive send (the lock is re-entrant for its thread); during a
// shared send it may only send with sharedLock true again, since a shared holder cannot
// take the lock alone. Unregistrations during a send take effect when the outermost send
// ends.
class SCANPURGE_UTIL_API ObserverManager : public IObserver {
public:
    explicit ObserverManager(const CYString& name);
    ~ObserverManager() override;
    ObserverManager(const ObserverManager&) = delete;
    ObserverManager& operator=(const ObserverManager&) = delete;

    // Once per reference and subject.
    void RegisterObserver(SharedPtr<ObserverRef>& ref, const IObserverSubject& subject);
    // Nothing when not registered.
    void UnregisterObserver(SharedPtr<ObserverRef>& ref, const IObserverSubject& subject);
    // To every observer registered exactly for subject, then through every wildcard subject
    // that subject matches. A standard exception from an observer ends the send and reaches
    // the caller; an observer throwing anything else is unregistered from that subject.
    void SendNotification(const Notification& notification, const IObserverSubject& subject, bool sharedLock);
    // A notification sends under its subject; a bundle sends each element.
    void ProcessNotification(const INotification& notification, unsigned int priority) override;
    // Whether any subject has a registration.
    bool HasObservers() const;

protected:
    virtual void DeliverNotification(SharedPtr<ObserverRef>& ref, const Notification& notification);

private:
    struct Registration {
        explicit Registration(const SharedPtr<ObserverRef>& r) : ref(r) {}
        SharedPtr<ObserverRef> ref;
        // Set under the lock, shared or not, while a send is in progress.
        std::atomic<bool> flagged{false};
    };
    // A subject's registrations in reference order, at most one per reference. A flat list
    // is walked far faster than a tree's nodes; each registration keeps its own address, so
    // that its flag stays put while an observer of an exclusive send registers another.
    struct Registrations {
        std::vector<std::unique_ptr<Registration>> items;
        uint64_t changes = 0;  // counts insertions and removals, for a send walking the list
        bool empty() const { return items.empty(); }
        // The position of ref's registration, or of the first one ordered after it.
        size_t lowerBound(const ObserverRef& ref) const;
        Registration* find(const SharedPtr<ObserverRef>& ref);
    };
    using SubjectMap = std::map<SharedPtr<IObserverSubject>, Registrations>;

    void SendUnderLock(const Notification& notification, const IObserverSubject& subject, bool exclusive);
    void SendNotificationHelper(const Notification& notification, const IObserverSubject& subject,
                                SubjectMap::value_type& entry);
    void ProcessObserversFlaggedForRemoval(SubjectMap& map);
    void RemoveFlagged();

    SubjectMap m_exact;
    SubjectMap m_wildcard;
    std::atomic<int32_t> m_sendingDepth{0};
    std::atomic<bool> m_removalPending{false};
    mutable CriticalResource m_lock;
    mutable ReadOnlyResource m_sharedView;
};

// Per-observer bundles of staged notifications, delivered in reference order.
class SCANPURGE_UTIL_API NotificationStagingArea {
public:
    NotificationStagingArea();
    ~NotificationStagingArea();
    NotificationStagingArea(const NotificationStagingArea&) = delete;
    NotificationStagingArea& operator=(const NotificationStagingArea&) = delete;

    void AddNotification(SharedPtr<ObserverRef>& ref, const Notification& notification);
    void RemoveObserver(SharedPtr<ObserverRef>& ref);
    // Revokes what notification revokes and stages the next notifications only for the
    // observers that lost something, until EndNotificationReplacement.
    void BeginNotificationReplacement(const Notification& notification);
    void EndNotificationReplacement();
    // Bundles that become empty stay staged.
    void RevokeNotification(const Notification& notification);
    // Serves the bundles in reference order; an observer that keeps staging for itself is
    // served at most 21 times in a row, and at most 7 times with equal bundles.
    void NotifyObservers();
    void Dump(bool) const {}

private:
    using Staged = std::map<SharedPtr<ObserverRef>, SharedPtr<NotificationBundle>>;
    void RevokeOrReplaceNotificationHelper(const Notification& notification, bool replace);

    Staged m_staged;
    Staged m_inDelivery;
    std::set<SharedPtr<ObserverRef>> m_replacementSet;
    bool m_replacementInProgress = false;
};

// Stages notifications for observers of priority above 0 and delivers them at
// NotifyObservers; observers of priority 0 get each one at once. Staging, revocation and
// delivery belong to the thread that owns the manager.
class SCANPURGE_UTIL_API ObserverManagerWithNotificationBundling : public ObserverManager {
public:
    explicit ObserverManagerWithNotificationBundling(const CYString& name);
    ~ObserverManagerWithNotificationBundling() override;

    virtual void AddNotification(const Notification& notification, const IObserverSubject& subject);
    virtual void ReplaceNotification(const Notification& old, const Notification& replacement);
    virtual void RevokeNotification(const Notification& notification);
    // Nothing while notification is disabled.
    virtual void NotifyObservers();
    void DisableObserverNotification();
    // The enable that ends the last disable delivers; one without a disable does nothing.
    void EnableObserverNotification();

protected:
    void DeliverNotification(SharedPtr<ObserverRef>& ref, const Notification& notification) override;

private:
    NotificationStagingArea m_stagingArea;
    int32_t m_disableCount = 0;
};

// Feeds a staging area from any notification source for one observer reference.
class SCANPURGE_UTIL_API NotificationStagingAreaObserverProxy : public IObserver {
public:
    NotificationStagingAreaObserverProxy(SharedPtr<ObserverRef>& ref, NotificationStagingArea& area);
    NotificationStagingAreaObserverProxy(const NotificationStagingAreaObserverProxy& other);
    ~NotificationStagingAreaObserverProxy() override;

    unsigned int GetObserverId() const override;
    // A notification is staged for the reference; a bundle's elements each; else nothing.
    void ProcessNotification(const INotification& notification, unsigned int priority) override;
    CYString GetObserverClassNameHeirarchy() const override;

private:
    SharedPtr<ObserverRef> m_ref;
    NotificationStagingArea& m_area;
};

#endif
