// The gamma-table cache of the curve fit. A builder holds the build lock for the whole of an
// acquire and waits on a condition variable until no reader holds the tables before it
// replaces them; readers arriving meanwhile queue on the build lock behind it, and readers
// never wait on each other.
#include "toolkit/gamma_cache.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

constexpr double exponents[gamma_curve_count] = {0.5, 0.8, 1.0, 1.2, 1.5, 2.0};

struct Cache {
    std::mutex build;
    std::mutex count;  // guards readers and pairs with drained
    std::condition_variable drained;
    int readers = 0;
    std::uint32_t entries = 0;
    std::uint16_t* integer = nullptr;
    float* real = nullptr;
    std::atomic<std::uint64_t> builds{0};
};

Cache& cache() {
    static Cache c;
    return c;
}

void empty(Cache& c) {
    QiFree(c.integer);
    QiFree(c.real);
    c.integer = nullptr;
    c.real = nullptr;
    c.entries = 0;
}

// g(j) = c (j r)^γ with c = n - 1 and r = 1 / c in single precision; G is the floor of the
// product in double. A one-entry curve is 0.
void fill(std::uint32_t n, std::uint16_t* integer, float* real) {
    const float c = float(n) - 1.0f;
    const float r = n > 1 ? 1.0f / c : 0.0f;
    for (int k = 0; k < gamma_curve_count; ++k)
        for (std::uint32_t j = 0; j < n; ++j) {
            const float x = float(j) * r;
            const double product = double(c) * std::pow(double(x), exponents[k]);
            real[std::size_t(k) * n + j] = float(product);
            integer[std::size_t(k) * n + j] = std::uint16_t(std::floor(product));
        }
}

void build(Cache& c, std::uint32_t n) {
    {
        std::unique_lock<std::mutex> hold(c.count);
        c.drained.wait(hold, [&c] { return c.readers == 0; });
    }
    empty(c);
    auto* integer = static_cast<std::uint16_t*>(QiAllocElements(std::size_t(n) * gamma_curve_count,
                                                                sizeof(std::uint16_t)));
    auto* real = static_cast<float*>(QiAllocElements(std::size_t(n) * gamma_curve_count, sizeof(float)));
    ++c.builds;
    if (integer == nullptr || real == nullptr) {
        QiFree(integer);
        QiFree(real);
        return;
    }
    fill(n, integer, real);
    c.integer = integer;
    c.real = real;
    c.entries = n;
}

}  // namespace

GammaReader::GammaReader(std::uint32_t entries) {
    Cache& c = cache();
    std::lock_guard<std::mutex> building(c.build);
    if (entries != c.entries || c.integer == nullptr) build(c, entries);
    std::lock_guard<std::mutex> hold(c.count);
    ++c.readers;
    integer = c.integer;
    real = c.real;
}

GammaReader::~GammaReader() {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.count);
    if (--c.readers == 0) c.drained.notify_all();
}

std::uint64_t gamma_cache_builds() { return cache().builds.load(); }

std::uint32_t gamma_cache_entries() {
    Cache& c = cache();
    std::lock_guard<std::mutex> building(c.build);
    return c.entries;
}

void gamma_cache_start(int entries_per_curve) {
    // Built and released at once: the fits of a contrast run share this build.
    GammaReader first{std::uint32_t(entries_per_curve)};
}

void gamma_cache_release() {
    Cache& c = cache();
    std::lock_guard<std::mutex> building(c.build);
    std::unique_lock<std::mutex> hold(c.count);
    c.drained.wait(hold, [&c] { return c.readers == 0; });
    empty(c);
}

}  // namespace imgforge::toolkit
