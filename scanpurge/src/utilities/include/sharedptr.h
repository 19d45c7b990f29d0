// SharedPtr: the library's reference-counted holder. One member, a pointer to a shared
// record {object; signed 32-bit count; owns flag}: copies share the record and raise its
// count; the last release deletes the object when the record owns it, then the record.
// The count is not atomic: one holder and its copies belong to one thread at a time.
// Holders order by their compare policy over the objects held.
#ifndef SHAREDPTR_H
#define SHAREDPTR_H

#include <cstdint>
#include <memory>

// Orders holders by the objects' own operator<.
template <class T>
struct SharedPtrCompare {
    bool operator()(const T& a, const T& b) const { return a < b; }
};

template <class T, class Compare = SharedPtrCompare<T>>
class SharedPtr {
public:
    // A record of count 1 for object; owns: whether the last release deletes it.
    SharedPtr(T* object, bool owns) {
        auto record = std::make_unique<Record>();
        record->object = object;
        record->owns = owns;
        record_ = record.release();  // the holders own the record from here on
    }
    SharedPtr(const SharedPtr& other) noexcept : record_(other.record_) { ++record_->count; }
    SharedPtr& operator=(const SharedPtr& other) noexcept {
        if (record_ != other.record_) {
            ++other.record_->count;
            release();
            record_ = other.record_;
        }
        return *this;
    }
    ~SharedPtr() { release(); }

    T* get() const noexcept { return record_->object; }
    T& operator*() const noexcept { return *record_->object; }
    T* operator->() const noexcept { return record_->object; }
    int32_t GetReferenceCount() const noexcept { return record_->count; }
    // Through the compare policy over the objects.
    bool operator<(const SharedPtr& other) const { return Compare()(*get(), *other.get()); }

private:
    struct Record {
        T* object = nullptr;
        int32_t count = 1;
        bool owns = false;
    };
    void release() noexcept {
        if (--record_->count != 0) return;
        if (record_->owns) std::unique_ptr<T>(record_->object).reset();
        std::unique_ptr<Record>(record_).reset();
    }
    Record* record_;
};

#endif
