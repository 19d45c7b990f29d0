// A view of contiguous elements (C++17 has no std::span).
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace imgforge {

// Pairs a pointer with an element count and owns neither the memory nor its lifetime, so the
// storage must outlive the view, and a vector that reallocates leaves it dangling. Constness of
// the view does not reach the elements: a const span<int> still hands out int&, and read-only
// access needs span<const int>.
template <class T>
class span {
public:
    constexpr span() noexcept = default;
    constexpr span(T* data, std::size_t size) noexcept : data_(data), size_(size) {}
    // Comparing array pointers lets U gain const but rejects derived-to-base, where stepping by
    // the wrong element size would misplace every element after the first.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>>>
    constexpr span(const span<U>& other) noexcept : data_(other.data()), size_(other.size()) {}
    template <class U, class A,
              class = std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>>>
    span(std::vector<U, A>& v) noexcept : data_(v.data()), size_(v.size()) {}
    template <class U, class A,
              class = std::enable_if_t<std::is_convertible_v<const U (*)[], T (*)[]>>>
    span(const std::vector<U, A>& v) noexcept : data_(v.data()), size_(v.size()) {}

    constexpr T* data() const noexcept { return data_; }
    constexpr std::size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr T* begin() const noexcept { return data_; }
    constexpr T* end() const noexcept { return data_ + size_; }
    constexpr T& operator[](std::size_t i) const noexcept { return data_[i]; }
    // Callers check bounds before slicing; both stay inside the view.
    constexpr span first(std::size_t n) const noexcept { return {data_, n}; }
    constexpr span subspan(std::size_t off, std::size_t n) const noexcept { return {data_ + off, n}; }
    // off may equal size_, which gives an empty view; past that, the unsigned subtraction wraps.
    constexpr span subspan(std::size_t off) const noexcept { return {data_ + off, size_ - off}; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

using bytes_view = span<const unsigned char>;
using bytes_span = span<unsigned char>;

}  // namespace imgforge
