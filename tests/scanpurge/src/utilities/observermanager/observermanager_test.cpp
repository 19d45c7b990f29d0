// Observers, bundles, the observer manager and bundled delivery, over a small family of
// subjects (a key; a wildcard subject matches every key with its prefix) and notifications
// (a value, a revocation group, a subject).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "observermanager.h"
#include "orvelexception.h"

namespace {

// Equality needs the same key and the same wildcard flag, so one key can be registered once as an
// exact subject and once as a wildcard without the two being confused.
class Subject : public IObserverSubject {
public:
    explicit Subject(std::string key, bool wildcard = false)
        : IObserverSubject(IOSET_EVENT, wildcard), key_(std::move(key)) {}
    bool IsEqual(const IObserverSubject& other) const override {
        const auto* s = dynamic_cast<const Subject*>(&other);
        return s != nullptr && s->key_ == key_ && s->HasWildcards() == HasWildcards();
    }
    // Called on the subject being sent, with the registered one as argument. For "scan.page"
    // against "scan." the first five characters are compared. A sent "scan" is too short to match,
    // and an empty registered key matches every key.
    bool MatchesWildcard(const IObserverSubject& registered) const override {
        const auto* s = dynamic_cast<const Subject*>(&registered);
        return s != nullptr && key_.compare(0, s->key_.size(), s->key_) == 0;
    }
    // Orders by key alone, so an exact and a wildcard subject with one key are equivalent here
    // though IsEqual separates them. The cast to a reference throws std::bad_cast for another
    // subject type, where IsEqual returns false.
    bool LessThan(const IObserverSubject& other) const override {
        return key_ < dynamic_cast<const Subject&>(other).key_;
    }
    std::unique_ptr<IObserverSubject> Clone() const override { return std::make_unique<Subject>(*this); }
    void Dump(bool, uint64_t) const override {}
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// Equality and order look at the value alone, not at the key or the group. Two notes with equal
// values are therefore duplicates to a bundle, even if their subjects differ.
class Note : public Notification {
public:
    Note(const std::string& key, int value, int group = 0) : subject_(key), value_(value), group_(group) {}
    Note(const Note& other) = default;
    bool IsEqual(const INotification& other) const override {
        const auto* n = dynamic_cast<const Note*>(&other);
        return n != nullptr && n->value_ == value_;
    }
    bool LessThan(const INotification& other) const override {
        const auto* n = dynamic_cast<const Note*>(&other);
        return n != nullptr && value_ < n->value_;
    }
    std::unique_ptr<INotification> Clone() const override { return std::make_unique<Note>(*this); }
    const IObserverSubject& GetObserverSubject() const override { return subject_; }
    // Records the key of the registration and leaves subject_ as it was. GetObserverSubject still
    // names the original subject, which a chained manager needs to send the note on.
    void SetObserverSubject(const IObserverSubject& subject) override {
        registeredUnder_ = dynamic_cast<const Subject&>(subject).key();
    }
    // Notes revoke each other by sharing a nonzero group; the values play no part. Group 0, the
    // default, marks a note that cannot be revoked.
    bool IsRevokedBy(const Notification& other) const override {
        const auto* n = dynamic_cast<const Note*>(&other);
        return n != nullptr && group_ != 0 && n->group_ == group_;
    }
    int value() const { return value_; }
    const std::string& registeredUnder() const { return registeredUnder_; }

private:
    Subject subject_;
    int value_;
    int group_;
    std::string registeredUnder_;
};

// What one observer received: each single notification's value and the subject it came
// under, or each bundle as its values.
class Recorder : public IObserver {
public:
    // The delivery is recorded before the action runs, so a value shows up in the lists even when
    // the action throws or calls back into the manager.
    void ProcessNotification(const INotification& n, unsigned int priority) override {
        lastPriority = priority;
        if (const auto* note = dynamic_cast<const Note*>(&n)) {
            values.push_back(note->value());
            subjects.push_back(note->registeredUnder());
        } else if (const auto* bundle = dynamic_cast<const NotificationBundle*>(&n)) {
            std::vector<int> got;
            NotificationBundleIterator it = bundle->GetIterator();
            while (it.MoreNotifications()) got.push_back(dynamic_cast<const Note&>(it.GetNext()).value());
            bundles.push_back(got);
        }
        if (action) action(n);
    }
    std::vector<int> values;
    std::vector<std::string> subjects;
    std::vector<std::vector<int>> bundles;
    // Stands for no delivery so far, as the priorities used in these tests are small numbers.
    unsigned int lastPriority = ~0u;
    std::function<void(const INotification&)> action;
};

// Counts its own destruction.
class Counted : public Recorder {
public:
    explicit Counted(int& destroyed) : destroyed_(destroyed) {}
    ~Counted() override { ++destroyed_; }

private:
    int& destroyed_;
};

std::vector<int> values_of(const NotificationBundle& bundle) {
    std::vector<int> got;
    NotificationBundleIterator it = bundle.GetIterator();
    while (it.MoreNotifications()) got.push_back(dynamic_cast<const Note&>(it.GetNext()).value());
    return got;
}

// Notes made here have group 0, and duplicates among the values collapse into one element.
NotificationBundle bundle_of(std::initializer_list<int> values) {
    NotificationBundle b;
    for (int v : values) b.AddNotification(Note("k", v));
    return b;
}

}  // namespace

// ---- bundles ----

TEST(NotificationBundle, SetOrderEqualityAndOrdering) {
    // Elements are placed by Note::LessThan, so iteration gives ascending values whatever the
    // order of adding.
    NotificationBundle b;
    b.AddNotification(Note("k", 2));
    b.AddNotification(Note("k", 1));
    b.AddNotification(Note("k", 2));  // same position: the first stays
    EXPECT_EQ(values_of(b), (std::vector<int>{1, 2}));
    EXPECT_EQ(b.GetNumberOfNotifications(), 2u);

    const NotificationBundle a = bundle_of({1}), ab = bundle_of({1, 2}), ac = bundle_of({1, 3});
    EXPECT_TRUE(ab.IsEqual(b));  // the same elements in any order of adding
    EXPECT_FALSE(ab.IsEqual(ac));
    EXPECT_FALSE(ab.IsEqual(Note("k", 1)));  // a single notification is no bundle
    // A bundle that is a prefix of another comes first.
    EXPECT_TRUE(a.LessThan(ab));
    EXPECT_FALSE(ab.LessThan(a));
    // Which of the two comes first is left open; the test asks for a strict order, where exactly
    // one direction holds.
    EXPECT_NE(ab.LessThan(ac), ac.LessThan(ab));  // one way only
    EXPECT_FALSE(ab.LessThan(ab));
    EXPECT_FALSE(ab.LessThan(b));
    // Against a single notification: empty bundles first, else the first element decides.
    EXPECT_TRUE(NotificationBundle().LessThan(Note("k", 0)));
    // The first element of ab is 1, which is below 2 here but not below 1 in the next check.
    EXPECT_TRUE(ab.LessThan(Note("k", 2)));
    EXPECT_FALSE(ab.LessThan(Note("k", 1)));
    // A clone shares the elements and compares equal.
    std::unique_ptr<INotification> clone = ab.Clone();
    EXPECT_TRUE(clone->IsEqual(ab));
}

TEST(NotificationBundle, IteratorDiscardThroughACopyAndBounds) {
    NotificationBundle b = bundle_of({1, 2, 3});
    NotificationBundleIterator it = b.GetIterator();
    while (it.MoreNotifications()) {
        // GetNext moves the iterator on, so the position of the element has to be copied first.
        // Discarding through the copy must leave the advanced iterator usable, and the loop goes
        // on to 3.
        NotificationBundleIterator at = it;
        if (dynamic_cast<const Note&>(it.GetNext()).value() == 2) at.Discard();
    }
    EXPECT_EQ(values_of(b), (std::vector<int>{1, 3}));
    // At the end both calls throw instead of touching an element that is not there.
    EXPECT_THROW(it.GetNext(), ExceptionIteratorOutOfBounds);
    EXPECT_THROW(it.Discard(), ExceptionIteratorOutOfBounds);
    try {
        it.GetNext();
    } catch (const ExceptionIteratorOutOfBounds& e) {
        EXPECT_EQ(std::u16string(e.GetExceptionLocationFunctionName()), u"NotificationBundleIterator::GetNext");
        EXPECT_EQ(std::u16string(e.GetExceptionLocationFileName()),
                  u"src\\utilities\\observermanager\\notificationbundleiterator");
    }
}

// ---- observers and references ----

TEST(ObserverRef, IdsOwnershipAndDestroyedObservers) {
    Recorder first, second;
    // Ids come from a running count, so observers created one after another have consecutive ids.
    // This holds as long as no other observer is created in between.
    EXPECT_EQ(second.GetObserverId(), first.GetObserverId() + 1);
    Recorder copy(first);
    EXPECT_EQ(copy.GetObserverId(), second.GetObserverId() + 1);  // a copy takes a new id

    // References of a destroyed observer report it gone and deliver nothing.
    auto gone = std::make_unique<Recorder>();
    SharedPtr<ObserverRef> r1 = gone->GetObserverRef(1);
    SharedPtr<ObserverRef> r2 = gone->GetObserverRef(1);  // same priority: still two references
    // References compare by what they refer to, not by identity: same observer and same priority
    // are equal, although the two were created separately.
    EXPECT_TRUE(*r1 == *r2);
    gone.reset();
    EXPECT_FALSE(r1->DoesObserverExist());
    EXPECT_FALSE(r2->DoesObserverExist());
    // The observer's memory is already released, so the reference has to notice this itself and
    // drop the call.
    r1->ProcessNotification(Note("k", 1), 0);

    // An owning reference deletes its observer with its last holder; another never does.
    int destroyed = 0;
    // There is no delete in this test: the reference takes the object over below, and the pointer
    // is valid only while a holder remains.
    auto* owned = new Counted(destroyed);
    {
        // Both holders end with this scope. The observer must be destroyed once, not once per
        // holder.
        SharedPtr<ObserverRef> ref = owned->GetObserverRef(3);
        ref->TakeOwnership();
        SharedPtr<ObserverRef> holder = ref;
        ref->ProcessNotification(Note("k", 7), 0);
        EXPECT_EQ(owned->values, std::vector<int>{7});
        // The 0 passed to the reference is replaced by the priority it was created with.
        EXPECT_EQ(owned->lastPriority, 3u);  // the reference's own priority
    }
    EXPECT_EQ(destroyed, 1);
    {
        Counted kept(destroyed);
        { SharedPtr<ObserverRef> ref = kept.GetObserverRef(0); }
        // The reference just gone did not take ownership, so the count is still the 1 left by the
        // owned observer.
        EXPECT_EQ(destroyed, 1);
        // A reference that died before its observer is not told about the observer's end.
        SharedPtr<ObserverRef> late = kept.GetObserverRef(0);
    }
    // late is declared after kept and so is destroyed first. The second count is then the
    // destructor of kept at the end of its scope.
    EXPECT_EQ(destroyed, 2);
}

TEST(IObserverSubject, DisplayStrings) {
    EXPECT_EQ(std::u16string(IObserverSubject::GetDebugDisplayString(IOSET_EVENT)), u"IOSET_EVENT");
    EXPECT_EQ(std::u16string(IObserverSubject::GetDebugDisplayString(IOSET_FEATURECHANGE)), u"IOSET_FEATURECHANGE");
    EXPECT_EQ(std::u16string(IObserverSubject::GetDebugDisplayString(IObserverSubjectEnum(7))), u"UNKNOWN!");
    const std::u16string shown(Subject("a").GetDumpDisplayString(false));
    // Just the fixed beginning is compared; the text after "class " is left open.
    EXPECT_EQ(shown.rfind(u"IObserverSubject(IOSET_EVENT) class ", 0), 0u) << std::string(shown.begin(), shown.end());
}

// ---- the manager ----

TEST(ObserverManager, ExactAndWildcardDelivery) {
    ObserverManager m(u"ObserverManagerTest");
    Recorder exact, prefix, other;
    SharedPtr<ObserverRef> re = exact.GetObserverRef(0), rp = prefix.GetObserverRef(0), ro = other.GetObserverRef(0);
    m.RegisterObserver(re, Subject("scan.page"));
    m.RegisterObserver(rp, Subject("scan.", true));
    m.RegisterObserver(ro, Subject("print"));
    struct Row {
        const char* key;
        bool toExact, toPrefix, toOther;
    } rows[] = {{"scan.page", true, true, false}, {"scan.job", false, true, false},
                {"print", false, false, true},    {"scan", false, false, false}};
    int value = 0;
    for (const Row& row : rows) {
        ++value;
        // A fresh value per row lets the checks below tell this send from earlier ones: an
        // observer was reached exactly when its last value equals this one. The row "scan" reaches
        // nobody, since it lacks the dot of the registered prefix.
        m.SendNotification(Note(row.key, value), Subject(row.key), false);
        EXPECT_EQ(!exact.values.empty() && exact.values.back() == value, row.toExact) << row.key;
        EXPECT_EQ(!prefix.values.empty() && prefix.values.back() == value, row.toPrefix) << row.key;
        EXPECT_EQ(!other.values.empty() && other.values.back() == value, row.toOther) << row.key;
    }
    // Each copy carries the subject its observer registered under.
    EXPECT_EQ(prefix.subjects, (std::vector<std::string>{"scan.", "scan."}));
    EXPECT_EQ(exact.subjects, std::vector<std::string>{"scan.page"});
}

TEST(ObserverManager, RegistrationChangesAndHasObservers) {
    ObserverManager m(u"ObserverManagerTest");
    EXPECT_FALSE(m.HasObservers());
    Recorder a, b;
    SharedPtr<ObserverRef> ra = a.GetObserverRef(0), rb = b.GetObserverRef(0);
    // Either map alone counts.
    m.RegisterObserver(ra, Subject("x"));
    EXPECT_TRUE(m.HasObservers());
    // An unregistration has to name the same kind of subject as the registration, exact or
    // wildcard.
    m.UnregisterObserver(ra, Subject("x"));
    EXPECT_FALSE(m.HasObservers());
    m.RegisterObserver(ra, Subject("x", true));
    EXPECT_TRUE(m.HasObservers());
    m.UnregisterObserver(ra, Subject("x", true));
    EXPECT_FALSE(m.HasObservers());
    m.UnregisterObserver(ra, Subject("never"));  // nothing registered: nothing happens

    // Registered twice: delivered once.
    m.RegisterObserver(ra, Subject("x"));
    m.RegisterObserver(ra, Subject("x"));
    m.SendNotification(Note("x", 1), Subject("x"), false);
    EXPECT_EQ(a.values, std::vector<int>{1});

    // Self-unregistration during a send: nothing more from that send, gone afterwards.
    m.RegisterObserver(ra, Subject("x", true));
    m.RegisterObserver(rb, Subject("x"));
    a.action = [&](const INotification&) {
        m.UnregisterObserver(ra, Subject("x"));
        m.UnregisterObserver(ra, Subject("x", true));
    };
    m.SendNotification(Note("x", 2), Subject("x"), false);
    EXPECT_EQ(a.values, (std::vector<int>{1, 2}));
    EXPECT_EQ(b.values, std::vector<int>{2});
    m.SendNotification(Note("x", 3), Subject("x"), false);
    EXPECT_EQ(a.values, (std::vector<int>{1, 2}));
    EXPECT_EQ(b.values, (std::vector<int>{2, 3}));

    // A registration unregistered and registered again within one send stays.
    b.action = [&](const INotification&) {
        m.UnregisterObserver(rb, Subject("x"));
        m.RegisterObserver(rb, Subject("x"));
        // Comes last because the assignment destroys the closure that is running, and its captures
        // must not be used afterwards.
        b.action = nullptr;
    };
    m.SendNotification(Note("x", 4), Subject("x"), false);
    m.SendNotification(Note("x", 5), Subject("x"), false);
    EXPECT_EQ(b.values, (std::vector<int>{2, 3, 4, 5}));
}

// An observer of an exclusive send registers others: those ordered after it receive the
// same send, those before it only the next one, and the manager's own order holds through
// the growth of the subject's list. A derived manager's DeliverNotification still carries
// every delivery.
TEST(ObserverManager, RegistrationsDuringASendKeepReferenceOrder) {
    // Counts the deliveries and hands each on to the base class. If some path of the manager
    // bypassed the virtual call, the count would fall short of the log.
    struct Relaying : ObserverManager {
        Relaying() : ObserverManager(u"ObserverManagerTest") {}
        void DeliverNotification(SharedPtr<ObserverRef>& ref, const Notification& n) override {
            ++relayed;
            ObserverManager::DeliverNotification(ref, n);
        }
        int relayed = 0;
    };
    for (const bool derived : {false, true}) {
        SCOPED_TRACE(derived ? "derived manager" : "plain manager");
        std::unique_ptr<ObserverManager> owner =
            derived ? std::make_unique<Relaying>() : std::make_unique<ObserverManager>(u"ObserverManagerTest");
        ObserverManager& m = *owner;
        std::vector<std::string> log;
        Recorder early, mid, tail;
        // Enough observers to make the subject's list grow while the send is walking it.
        std::vector<std::unique_ptr<Recorder>> late(40);
        for (auto& r : late) r = std::make_unique<Recorder>();
        // The priorities set the expected order: early 0, mid 1, the late ones 2, tail 3. The late
        // ones tie, and they are created and registered in the order the log expects.
        SharedPtr<ObserverRef> re = early.GetObserverRef(0), rm = mid.GetObserverRef(1), rt = tail.GetObserverRef(3);
        std::vector<SharedPtr<ObserverRef>> rl;
        for (auto& r : late) rl.push_back(r->GetObserverRef(2));
        early.action = [&](const INotification&) { log.push_back("early"); };
        tail.action = [&](const INotification&) { log.push_back("tail"); };
        for (size_t i = 0; i < late.size(); ++i)
            late[i]->action = [&log, i](const INotification&) { log.push_back("late" + std::to_string(i)); };
        // Runs inside the first send. early sorts before mid, so its place has already been passed
        // and it misses this send; the late ones sort between mid and tail and are still reached.
        mid.action = [&](const INotification&) {
            log.push_back("mid");
            m.RegisterObserver(re, Subject("s"));
            for (auto& r : rl) m.RegisterObserver(r, Subject("s"));
            // Swaps in an action that just logs, so the second send does not register anybody. It
            // is the last statement because the assignment destroys the running closure and its
            // captures.
            mid.action = [&](const INotification&) { log.push_back("mid"); };
        };
        m.RegisterObserver(rm, Subject("s"));
        m.RegisterObserver(rt, Subject("s"));

        std::vector<std::string> first{"mid"};
        for (size_t i = 0; i < late.size(); ++i) first.push_back("late" + std::to_string(i));
        first.push_back("tail");
        // The last argument false asks for an exclusive send, the kind in which an observer may
        // change the registrations.
        m.SendNotification(Note("s", 1), Subject("s"), false);
        EXPECT_EQ(log, first);

        log.clear();
        std::vector<std::string> second = first;
        second.insert(second.begin(), "early");
        // true asks for a shared send, which is fine here because no action changes registrations
        // any more.
        m.SendNotification(Note("s", 2), Subject("s"), true);
        EXPECT_EQ(log, second);
        if (derived) {
            // 42 deliveries in the first send (mid, 40 late, tail) and 43 in the second, so 85 in
            // all.
            EXPECT_EQ(static_cast<Relaying&>(m).relayed, int(first.size() + second.size()));
        }
    }
}

TEST(ObserverManager, DestroyedObserversAreSkippedAndRemoved) {
    ObserverManager m(u"ObserverManagerTest");
    Recorder alive;
    SharedPtr<ObserverRef> ra = alive.GetObserverRef(0);
    auto doomed = std::make_unique<Recorder>();
    SharedPtr<ObserverRef> rd = doomed->GetObserverRef(0);
    m.RegisterObserver(rd, Subject("only"));
    m.RegisterObserver(ra, Subject("other"));
    // The manager still holds its reference after this; it finds out that the observer is gone
    // when it next sends to that subject.
    doomed.reset();
    EXPECT_EQ(rd.GetReferenceCount(), 2);  // here and in the manager
    m.SendNotification(Note("only", 1), Subject("only"), false);
    EXPECT_EQ(rd.GetReferenceCount(), 1);  // the manager let go of it
    m.UnregisterObserver(ra, Subject("other"));
    // Only "other" was unregistered by hand, so the manager being empty shows that the dead entry
    // under "only" went as well.
    EXPECT_FALSE(m.HasObservers());
}

TEST(ObserverManager, ProcessNotificationSendsUnderEachSubject) {
    ObserverManager inner(u"Inner"), outer(u"Outer");
    Recorder a, b;
    // A manager is itself an observer, so a reference to it can be registered with another
    // manager.
    SharedPtr<ObserverRef> ra = a.GetObserverRef(0), rb = b.GetObserverRef(0), rinner = inner.GetObserverRef(0);
    inner.RegisterObserver(ra, Subject("a"));
    inner.RegisterObserver(rb, Subject("b"));
    NotificationBundle bundle;
    bundle.AddNotification(Note("a", 1));
    bundle.AddNotification(Note("b", 2));
    bundle.AddNotification(Note("c", 3));
    // Each element of the bundle is sent under its own subject. Nobody is registered for "c", so
    // the third one goes nowhere.
    inner.ProcessNotification(bundle, 0);
    EXPECT_EQ(a.values, std::vector<int>{1});
    EXPECT_EQ(b.values, std::vector<int>{2});
    // Chained: the outer manager's send reaches the inner one's observers.
    outer.RegisterObserver(rinner, Subject("", true));
    // The outer manager marks its copy as registered under the empty key, while the copy's own
    // subject stays "b". The inner manager sends by that own subject and so reaches b.
    outer.SendNotification(Note("b", 4), Subject("b"), false);
    EXPECT_EQ(b.values, (std::vector<int>{2, 4}));
}

TEST(ObserverManager, ThrowingObservers) {
    ObserverManager m(u"ObserverManagerTest");
    Recorder first, thrower, last;
    SharedPtr<ObserverRef> r1 = first.GetObserverRef(0), rt = thrower.GetObserverRef(1), r3 = last.GetObserverRef(2);
    for (auto* r : {&r1, &rt, &r3}) m.RegisterObserver(*r, Subject("s"));

    // Anything but a standard exception: that observer is unregistered, the others go on.
    thrower.action = [](const INotification&) { throw 42; };
    m.SendNotification(Note("s", 1), Subject("s"), false);
    EXPECT_EQ(first.values, std::vector<int>{1});
    EXPECT_EQ(last.values, std::vector<int>{1});
    thrower.action = nullptr;
    m.SendNotification(Note("s", 2), Subject("s"), false);
    // The 1 was recorded before the action threw. The 2 is absent because the thrower had been
    // removed by then, although its action would no longer throw.
    EXPECT_EQ(thrower.values, std::vector<int>{1});
    EXPECT_EQ(last.values, (std::vector<int>{1, 2}));

    // A standard exception ends the send and reaches the caller; the depth comes down, so
    // an unregistration afterwards is carried out at once and the observer stops receiving.
    m.RegisterObserver(rt, Subject("s"));
    thrower.action = [](const INotification&) { throw std::runtime_error("refused"); };
    // first received the note before the throw, and last, which comes after the thrower, did not.
    // The checks at the end show this as the 3 missing from last.
    EXPECT_THROW(m.SendNotification(Note("s", 3), Subject("s"), false), std::runtime_error);
    EXPECT_EQ(last.values, (std::vector<int>{1, 2}));
    thrower.action = nullptr;
    // One count is held here and one by the manager. If the failed send had left its depth raised,
    // the removal below would be put off and the count would stay at 2.
    EXPECT_EQ(r1.GetReferenceCount(), 2);
    m.UnregisterObserver(r1, Subject("s"));
    EXPECT_EQ(r1.GetReferenceCount(), 1);  // removed now, not flagged for a send to come
    m.SendNotification(Note("s", 4), Subject("s"), true);
    EXPECT_EQ(first.values, (std::vector<int>{1, 2, 3}));
    // A standard exception does not cost the thrower its registration: it recorded 3 before
    // throwing and still receives 4.
    EXPECT_EQ(thrower.values, (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(last.values, (std::vector<int>{1, 2, 4}));
}

// Eight threads send under the shared lock while two register and unregister; run under
// ThreadSanitizer by scripts/tsan.sh.
TEST(ObserverManager, SharedSendsAgainstRegistrations) {
    ObserverManager m(u"ObserverManagerThreads");
    // Shared sends call the observer from several threads at the same time, so the counter is
    // atomic.
    struct Counter : IObserver {
        void ProcessNotification(const INotification&, unsigned int) override { count.fetch_add(1); }
        std::atomic<int> count{0};
    };
    Counter steady;
    SharedPtr<ObserverRef> rs = steady.GetObserverRef(0);
    m.RegisterObserver(rs, Subject("t"));
    constexpr int kSends = 300;
    std::atomic<bool> sendersDone{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Delivery goes by the subject passed beside the note, here "t", and not by the note's
            // own key "t.x".
            for (int i = 0; i < kSends; ++i) m.SendNotification(Note("t.x", i), Subject("t"), true);
        });
    }
    std::vector<std::unique_ptr<Counter>> churn(2);
    for (auto& c : churn) {
        c = std::make_unique<Counter>();
        // The pointer is captured by value because the loop variable ends with each turn. The
        // observers belong to churn and outlive the threads, which are joined below.
        threads.emplace_back([&m, &sendersDone, observer = c.get()] {
            while (!sendersDone.load()) {
                // A new reference in each turn, used for both registrations and both
                // unregistrations, so a turn leaves nothing of it behind.
                SharedPtr<ObserverRef> ref = observer->GetObserverRef(1);
                m.RegisterObserver(ref, Subject("t"));
                m.RegisterObserver(ref, Subject("t", true));
                m.UnregisterObserver(ref, Subject("t"));
                m.UnregisterObserver(ref, Subject("t", true));
            }
        });
    }
    // The first eight threads are the senders. The flag is set after they have ended, so the other
    // two keep changing registrations for as long as anyone sends.
    for (int t = 0; t < 8; ++t) threads[size_t(t)].join();
    sendersDone.store(true);
    for (size_t t = 8; t < threads.size(); ++t) threads[t].join();
    // 8 * 300 = 2400: the changes around it must neither lose nor double a delivery to the steady
    // observer.
    EXPECT_EQ(steady.count.load(), 8 * kSends);
    m.UnregisterObserver(rs, Subject("t"));
    // The churning threads check the flag only between turns and so stop with everything
    // unregistered; any entry left here would come from an unregistration that was lost.
    EXPECT_FALSE(m.HasObservers());
}

// ---- bundled delivery ----

namespace {

// Three observers of one subject with priorities 0, 1 and 2, where 0 is served at once and the
// others have their notes staged into bundles. The manager is declared first and so destroyed
// last, after the references and recorders.
struct Bundling : ::testing::Test {
    ObserverManagerWithNotificationBundling m{u"BundlingTest"};
    Recorder now, one, two;
    SharedPtr<ObserverRef> r0 = now.GetObserverRef(0), r1 = one.GetObserverRef(1), r2 = two.GetObserverRef(2);
    std::vector<const Recorder*> order;
    void SetUp() override {
        // Registered from the lowest rank to the highest, so the delivery order seen in the tests
        // must come from the priorities and not from the order of registering.
        for (auto* r : {&r2, &r1, &r0}) m.RegisterObserver(*r, Subject("s"));
        one.action = [this](const INotification&) { order.push_back(&one); };
        two.action = [this](const INotification&) { order.push_back(&two); };
    }
};

}  // namespace

TEST_F(Bundling, StagingByPriority) {
    for (int v : {3, 1, 2}) m.AddNotification(Note("s", v), Subject("s"));
    EXPECT_EQ(now.values, (std::vector<int>{3, 1, 2}));  // priority 0: each at once
    EXPECT_TRUE(one.bundles.empty());
    m.NotifyObservers();
    // The staged notes form a set ordered by value, so 3, 1, 2 arrive as one bundle 1, 2, 3.
    EXPECT_EQ(one.bundles, (std::vector<std::vector<int>>{{1, 2, 3}}));
    EXPECT_EQ(two.bundles, (std::vector<std::vector<int>>{{1, 2, 3}}));
    EXPECT_EQ(order, (std::vector<const Recorder*>{&one, &two}));
    m.NotifyObservers();  // nothing left
    EXPECT_EQ(one.bundles.size(), 1u);
}

TEST_F(Bundling, RevocationAndReplacement) {
    m.AddNotification(Note("s", 1, 7), Subject("s"));
    m.AddNotification(Note("s", 2, 8), Subject("s"));
    // The note passed in serves as a pattern: its group 7 selects what is removed, and its value 0
    // has no meaning.
    m.RevokeNotification(Note("s", 0, 7));
    m.RevokeNotification(Note("s", 0, 8));
    m.NotifyObservers();
    EXPECT_EQ(one.bundles, (std::vector<std::vector<int>>{{}}));  // emptied bundles are delivered

    // Only the observers whose staged bundle lost a notification get the replacement;
    // priority 0 gets it at once.
    m.UnregisterObserver(r2, Subject("s"));
    Recorder late;
    SharedPtr<ObserverRef> rl = late.GetObserverRef(3);
    m.RegisterObserver(rl, Subject("s"));
    m.AddNotification(Note("s", 6, 9), Subject("s"));  // staged for one and late
    m.RegisterObserver(r2, Subject("s"));
    m.AddNotification(Note("s", 7, 1), Subject("s"));  // for one, two and late
    m.RevokeNotification(Note("s", 0, 0));             // revokes nothing
    // Clears what the recorders have received so far; the notes staged in the manager are
    // untouched.
    one.bundles.clear();
    two.bundles.clear();
    // Group 9 matches the staged 6, which leaves the bundles of one and late, and 10 enters them.
    // The bundle of two holds just 7, loses nothing, and so does not get 10.
    m.ReplaceNotification(Note("s", 0, 9), Note("s", 10, 9));
    m.AddNotification(Note("s", 11), Subject("s"));  // after the replacement: to everyone
    m.NotifyObservers();
    EXPECT_EQ(one.bundles, (std::vector<std::vector<int>>{{7, 10, 11}}));
    EXPECT_EQ(late.bundles, (std::vector<std::vector<int>>{{7, 10, 11}}));
    EXPECT_EQ(two.bundles, (std::vector<std::vector<int>>{{7, 11}}));
    // Deliveries at priority 0 cannot be taken back, so 6 stays in the list and 10 follows it.
    EXPECT_EQ(now.values, (std::vector<int>{1, 2, 6, 7, 10, 11}));

    // An observer with nothing staged does not get a replacement.
    m.AddNotification(Note("s", 20, 4), Subject("s"));
    m.RevokeNotification(Note("s", 0, 4));  // two's and one's bundles are empty now
    // Hands out the emptied bundles, so nothing is staged when the replacement below looks for
    // group 4.
    m.NotifyObservers();
    one.bundles.clear();
    m.ReplaceNotification(Note("s", 0, 4), Note("s", 21, 4));
    m.NotifyObservers();
    EXPECT_TRUE(one.bundles.empty());
}

TEST_F(Bundling, SelfFeedingObserversAreCut) {
    m.UnregisterObserver(r2, Subject("s"));
    int next = 100;
    // Each delivery stages a new note, so without a limit NotifyObservers would not return.
    one.action = [&](const INotification&) { m.AddNotification(Note("s", next++), Subject("s")); };
    m.AddNotification(Note("s", 1), Subject("s"));
    m.NotifyObservers();
    // The first bundle holds 1 and the next twenty hold 100 to 119. The 120 staged during the last
    // delivery is thrown away, as the second NotifyObservers confirms by delivering nothing.
    EXPECT_EQ(one.bundles.size(), 21u);  // the last bundle it staged is dropped
    one.action = nullptr;
    m.NotifyObservers();
    EXPECT_EQ(one.bundles.size(), 21u);

    // Equal bundles in a row: served 7 times.
    one.bundles.clear();
    // The same value every time makes each bundle equal to the one before, which hits a lower
    // limit than the changing values above.
    one.action = [&](const INotification&) { m.AddNotification(Note("s", 5), Subject("s")); };
    m.AddNotification(Note("s", 5), Subject("s"));
    m.NotifyObservers();
    EXPECT_EQ(one.bundles.size(), 7u);
}

TEST_F(Bundling, DisableAndEnableNest) {
    m.DisableObserverNotification();
    m.DisableObserverNotification();
    m.AddNotification(Note("s", 1), Subject("s"));
    m.NotifyObservers();
    // Undoes one of the two disables, so delivery is still held back in the next call.
    m.EnableObserverNotification();
    m.NotifyObservers();
    EXPECT_TRUE(one.bundles.empty());
    m.EnableObserverNotification();
    // The enable that matches the outermost disable delivers what is staged by itself; there is no
    // NotifyObservers call in between.
    EXPECT_EQ(one.bundles.size(), 1u);
    // The count must not drop below zero here, or a later disable would merely bring it back to
    // zero and have no effect.
    m.EnableObserverNotification();  // one too many: nothing, and nothing disabled after
    m.AddNotification(Note("s", 2), Subject("s"));
    m.NotifyObservers();
    EXPECT_EQ(one.bundles.size(), 2u);
}

TEST_F(Bundling, AStandardExceptionHoldsBackNoLaterDelivery) {
    one.action = [](const INotification&) { throw std::runtime_error("no"); };
    m.AddNotification(Note("s", 1), Subject("s"));
    // one has the lower priority number and is served first, so its exception leaves the bundle of
    // two undelivered but still staged.
    EXPECT_THROW(m.NotifyObservers(), std::runtime_error);
    one.action = nullptr;
    m.NotifyObservers();  // two's bundle, still staged
    EXPECT_EQ(two.bundles.size(), 1u);
    m.AddNotification(Note("s", 2), Subject("s"));
    m.NotifyObservers();
    // The first bundle was recorded before the action threw and is not delivered again; a repeat
    // would make this 3.
    EXPECT_EQ(one.bundles.size(), 2u);
    EXPECT_EQ(two.bundles.size(), 2u);
}

TEST(NotificationStagingAreaObserverProxy, StagesForItsReference) {
    // The staging area works on its own here, with no bundling manager around it.
    NotificationStagingArea area;
    Recorder target;
    SharedPtr<ObserverRef> ref = target.GetObserverRef(1);
    NotificationStagingAreaObserverProxy proxy(ref, area);
    // The proxy takes the id of the observer it stands for instead of a new one.
    EXPECT_EQ(proxy.GetObserverId(), target.GetObserverId());
    ObserverManager source(u"ProxySource");
    // The proxy is registered with priority 0, while what it passes on is staged under the
    // target's own reference, which has priority 1.
    SharedPtr<ObserverRef> proxyRef = proxy.GetObserverRef(0);
    source.RegisterObserver(proxyRef, Subject("p"));
    source.SendNotification(Note("p", 2), Subject("p"), false);
    // A bundle is taken apart into the one already staged: 2 from the send joins 1 and 3. The
    // empty bundle after it adds nothing and causes no delivery of its own.
    proxy.ProcessNotification(bundle_of({1, 3}), 0);
    proxy.ProcessNotification(NotificationBundle(), 0);
    area.NotifyObservers();
    EXPECT_EQ(target.bundles, (std::vector<std::vector<int>>{{1, 2, 3}}));
    const std::u16string name(proxy.GetObserverClassNameHeirarchy());
    // The name joins more than one class name with arrows; just the joining is checked, not the
    // names.
    EXPECT_NE(name.find(u" -> "), std::u16string::npos);
}
