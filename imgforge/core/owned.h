// The owning pointer of operation records: std::unique_ptr's operations that records use,
// over one plain pointer. libstdc++'s std::unique_ptr is standard layout to g++ but not to
// clang (its empty deleter sits in a tuple), and a record must be standard layout in both
// for the kit to reach it from its head; Owned is, whatever the compiler.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace imgforge::opkit {

template <class T, class Deleter = std::default_delete<T>>
class Owned {
    static_assert(std::is_empty_v<Deleter> && std::is_nothrow_default_constructible_v<Deleter>,
                  "a record's deleter has no state: it is made where it frees");

public:
    using element_type = std::remove_extent_t<T>;
    using pointer = element_type*;
    using deleter_type = Deleter;

    Owned() noexcept = default;
    Owned(std::nullptr_t) noexcept {}
    explicit Owned(pointer p) noexcept : p_(p) {}
    Owned(Owned&& other) noexcept : p_(other.release()) {}
    Owned(std::unique_ptr<T, Deleter>&& other) noexcept : p_(other.release()) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    Owned& operator=(Owned&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Owned& operator=(std::unique_ptr<T, Deleter>&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Owned& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    pointer get() const noexcept { return p_; }
    pointer operator->() const noexcept { return p_; }
    std::add_lvalue_reference_t<element_type> operator*() const noexcept { return *p_; }
    template <class U = T>
    std::enable_if_t<std::is_array_v<U>, std::remove_extent_t<U>&> operator[](std::size_t i) const noexcept {
        return p_[i];
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    void reset(pointer p = nullptr) noexcept {
        pointer old = p_;
        p_ = p;
        if (old != nullptr) Deleter()(old);
    }
    pointer release() noexcept {
        pointer p = p_;
        p_ = nullptr;
        return p;
    }
    void swap(Owned& other) noexcept {
        pointer p = p_;
        p_ = other.p_;
        other.p_ = p;
    }

    friend bool operator==(const Owned& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }
    friend bool operator!=(const Owned& a, std::nullptr_t) noexcept { return a.p_ != nullptr; }
    friend bool operator==(std::nullptr_t, const Owned& a) noexcept { return a.p_ == nullptr; }
    friend bool operator!=(std::nullptr_t, const Owned& a) noexcept { return a.p_ != nullptr; }

private:
    pointer p_ = nullptr;
};

}  // namespace imgforge::opkit
