// The compact encoding of non-decreasing tone curves: runs of one-bit and two-bit steps
// packed eight and four to a byte, other steps as short or long single-step records.
// Exports QiTRCCompress* and the _QiTRCCompressSave* record writers.
//
// The encoder keeps the runs of small steps as it passes over the curve and plans only the
// segments between large steps, twice (forward and backward), writing the shorter plan.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "qi_curves.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

constexpr int32_t max_step = 4095;

enum Kind : int32_t { single = 0, one_bit = 1, two_bits = 2 };
constexpr uint32_t one_bit_limit = 64;
constexpr uint32_t two_bit_limit = 32;
constexpr uint32_t rle_limit = 32;

// Running sums of the packed steps of every data byte: entry k of byte b is the sum of its
// first k + 1 steps, so that a byte's entries need no chain of additions.
template <uint32_t bits>
struct PackedSums {
    static constexpr uint32_t per_byte = 8 / bits;
    uint8_t sums[256][per_byte];
    constexpr PackedSums() : sums() {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t sum = 0;
            for (uint32_t k = 0; k < per_byte; ++k) {
                sum += (b >> (k * bits)) & ((1u << bits) - 1);
                sums[b][k] = uint8_t(sum);
            }
        }
    }
};
constexpr PackedSums<1> one_bit_sums;
constexpr PackedSums<2> two_bit_sums;

inline int32_t step_at(const int32_t* values, uint32_t i) {
    return values[i] - (i > 0 ? values[i - 1] : 0);
}

// Writes bytes; false when one cannot be written.
bool put(std::FILE* stream, std::initializer_list<int> bytes) {
    for (int b : bytes)
        if (std::fputc(b & 0xFF, stream) == EOF) return false;
    return true;
}

int write_failed(const char* file_name) {
    return fail(QI_LEVEL_ERROR, QI_ERR_WRITE, file_name != nullptr ? file_name : "");
}

// Records of bits-wide steps, per_byte to a byte, at most limit entries each.
int save_packed(const int32_t* values, uint32_t first, uint32_t count, std::FILE* stream,
                const char* file_name, int bits) {
    const uint32_t limit = bits == 1 ? one_bit_limit : two_bit_limit;
    const uint32_t per_byte = 8 / uint32_t(bits);
    bool ok = true;
    for (uint32_t at = first, left = count; left > 0 && ok;) {
        const uint32_t n = std::min(left, limit);
        const int header = bits == 1 ? 0x02 | int((n - 1) << 2) : 0x04 | int((n - 1) << 3);
        ok = put(stream, {header});
        for (uint32_t b = 0; b < (n + per_byte - 1) / per_byte && ok; ++b) {
            int byte = 0;
            for (uint32_t k = 0; k < per_byte && b * per_byte + k < n; ++k)
                byte |= (step_at(values, at + b * per_byte + k) & ((1 << bits) - 1)) << (k * uint32_t(bits));
            ok = put(stream, {byte});
        }
        at += n;
        left -= n;
    }
    return ok ? 0 : write_failed(file_name);
}

// A plan: per first entry of a record, its kind and entry count.
struct Plan {
    int32_t* kind;
    int32_t* count;
};

// Run tables: per entry, the start of the run through it (or -1) and, at a run's first
// entry, its length.
struct Runs {
    int32_t* start;
    int32_t* length;
};

// Entries of a record of the kind reaching over [from, to] (to - from + 1 entries) compared
// by entries / (1 + data bytes), exactly: is a/b better than c/d.
bool better(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return a * d > c * b; }
uint64_t data_bytes(Kind kind, uint64_t n) { return kind == one_bit ? (n + 7) / 8 : (n + 3) / 4; }

// The record best at entry k of length n1 (one-bit) or n2 (two-bit) entries.
void choose(uint32_t n1, uint32_t n2, Kind* kind, uint32_t* n) {
    *kind = single;
    *n = 1;
    uint64_t num = 1, den = 1;
    if (n1 >= 2 && better(n1, data_bytes(one_bit, n1) + 1, 1, 1)) {
        *kind = one_bit;
        *n = n1;
        num = n1;
        den = data_bytes(one_bit, n1) + 1;
    }
    if (better(n2, data_bytes(two_bits, n2) + 1, num, den)) {
        *kind = two_bits;
        *n = n2;
    }
}

uint32_t plan_bytes(Kind kind, uint32_t n) { return kind == single ? 1 : 1 + uint32_t(data_bytes(kind, n)); }

class Encoder {
public:
    Encoder(const int32_t* values, uint32_t size, int32_t* work, std::FILE* stream, const char* name)
        : values_(values), size_(size), stream_(stream), name_(name) {
        const std::size_t s = std::size_t(size) + 1;
        // Index 0 of the run tables is the entry before the first.
        one_ = {work, work + s};
        two_ = {work + 2 * s, work + 3 * s};
        forward_ = {work + 4 * s, work + 5 * s};
        backward_ = {work + 6 * s, work + 7 * s};
    }

    int run() {
        one_.start[0] = two_.start[0] = -1;
        one_.length[0] = two_.length[0] = 0;
        int status = 0;
        uint32_t c = 0;
        for (uint32_t i = 0; i < size_; ++i) {
            const int32_t d = step_at(values_, i);
            extend(two_, i, d >= 0 && d <= 3);
            extend(one_, i, d == 0 || d == 1);
            if (d < 0 || d > 3) {
                if (int r = segment(c, i); r != 0) status = r;
                c = i + 1;
            }
        }
        if (c < size_)
            if (int r = segment(c, size_ - 1); r != 0) status = r;
        return status;
    }

private:
    static void extend(Runs& runs, uint32_t i, bool in_run) {
        const uint32_t at = i + 1;
        if (!in_run) {
            runs.start[at] = -1;
            runs.length[at] = 0;
            return;
        }
        const int32_t before = runs.start[at - 1];
        if (before >= 0) {
            runs.start[at] = before;
            ++runs.length[std::size_t(before) + 1];
        } else {
            runs.start[at] = int32_t(i);
            runs.length[at] = 1;
        }
    }

    // The entries of the run through k from its start and to its end (0 when none).
    static uint32_t rest_of(const Runs& runs, uint32_t k) {
        const int32_t s = runs.start[k + 1];
        if (s < 0) return 0;
        return uint32_t(s) + uint32_t(runs.length[std::size_t(s) + 1]) - k;
    }
    static uint32_t up_to(const Runs& runs, uint32_t k) {
        const int32_t s = runs.start[k + 1];
        return s < 0 ? 0 : k - uint32_t(s) + 1;
    }

    int segment(uint32_t c, uint32_t e) {
        uint32_t forward_bytes = 0;
        for (uint32_t k = c; k <= e;) {
            Kind kind;
            uint32_t n;
            choose(std::min(rest_of(one_, k), one_bit_limit), std::min(rest_of(two_, k), two_bit_limit),
                   &kind, &n);
            forward_.kind[k] = kind;
            forward_.count[k] = int32_t(n);
            forward_bytes += plan_bytes(kind, n);
            k += n;
        }
        uint32_t backward_bytes = 0;
        int64_t k = e;
        for (; k > int64_t(c); ) {
            Kind kind;
            uint32_t n;
            const auto reach = [&](const Runs& runs, uint32_t limit) {
                return std::min({up_to(runs, uint32_t(k)), limit, uint32_t(k - int64_t(c) + 1)});
            };
            choose(reach(one_, one_bit_limit), reach(two_, two_bit_limit), &kind, &n);
            const uint32_t first = uint32_t(k) - n + 1;
            backward_.kind[first] = kind;
            backward_.count[first] = int32_t(n);
            backward_bytes += plan_bytes(kind, n);
            k = int64_t(first) - 1;
        }
        if (k == int64_t(c)) {
            backward_.kind[c] = single;
            backward_.count[c] = 1;
            backward_bytes += 1;
        }
        const Plan& plan = backward_bytes < forward_bytes ? backward_ : forward_;
        for (uint32_t at = c; at <= e;) {
            const uint32_t n = uint32_t(plan.count[at]);
            int r = 0;
            switch (plan.kind[at]) {
            case one_bit: r = save_packed(values_, at, n, stream_, name_, 1); break;
            case two_bits: r = save_packed(values_, at, n, stream_, name_, 2); break;
            default: r = _QiTRCCompressSaveNBits(values_, at, stream_, name_); break;
            }
            if (r != 0) return r;
            at += n;
        }
        return 0;
    }

    const int32_t* values_;
    uint32_t size_;
    std::FILE* stream_;
    const char* name_;
    Runs one_{}, two_{};
    Plan forward_{}, backward_{};
};

}  // namespace
}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

IMGFORGE_API int QiTRCCompressInit(QiTRCCompress* compress, uint32_t size) {
    if (compress == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    compress->size = size;
    compress->trc = nullptr;
    return 0;
}

IMGFORGE_API QiTRCCompress* QiTRCCompressNew(uint32_t size) {
    return new_record<QiTRCCompress>("QiTRCCompressFast",
                                     [&](QiTRCCompress* c) { return QiTRCCompressInit(c, size); });
}

IMGFORGE_API int QiTRCCompressSetTRC(QiTRCCompress* compress, int32_t* values) {
    if (compress == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    compress->trc = values;
    return 0;
}

IMGFORGE_API int QiTRCCompressSave(QiTRCCompress* compress, FILE* stream, const char* file_name) {
    if (compress == nullptr || compress->trc == nullptr || stream == nullptr)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // Single steps carry no sign and twelve bits: anything else would decode as another curve.
    for (uint32_t i = 0; i < compress->size; ++i) {
        const int32_t d = step_at(compress->trc, i);
        if (d < 0 || d > max_step) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    }
    if (compress->work == nullptr || compress->workSize < compress->size) {
        auto* work = static_cast<int32_t*>(
            QiAllocElements((std::size_t(compress->size) + 1) * 8, sizeof(int32_t)));
        if (work == nullptr) return QiErrorGetLastError();
        QiFree(compress->work);
        compress->work = work;
        compress->workSize = compress->size;
    }
    return Encoder(compress->trc, compress->size, compress->work, stream, file_name).run();
}

IMGFORGE_API int QiTRCCompressLoad(QiTRCCompress* compress, FILE* stream, const char* file_name) {
    if (compress == nullptr || compress->trc == nullptr || stream == nullptr)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    int32_t* values = compress->trc;
    const uint32_t n = compress->size;
    const char* name = file_name != nullptr ? file_name : "";
    int32_t value = 0;
    uint32_t i = 0;
    // Adds one step; false once the curve is full, which a record must not pass.
    const auto add = [&](int32_t step) {
        if (i >= n) return false;
        value += step;
        values[i++] = value;
        return true;
    };
    // The records of the next curve follow this one's: the stream is read a byte at a time,
    // under one lock for the whole curve.
    flockfile(stream);
    struct Unlock {
        std::FILE* f;
        ~Unlock() { funlockfile(f); }
    } unlock{stream};
    const auto byte = [&](int* out) { return (*out = getc_unlocked(stream)) != EOF; };
    while (i < n) {
        int h;
        if (!byte(&h)) return fail(QI_LEVEL_ERROR, QI_ERR_READ, name);
        bool fits = true;
        if (h & 1) {
            for (int k = 0; k <= ((h >> 1) & 31) && fits; ++k) fits = add(h >> 6);
        } else if (h & 6) {
            const uint32_t bits = (h & 2) ? 1 : 2;
            const uint32_t count = uint32_t(h >> (bits + 1)) + 1;
            const uint32_t per_byte = 8 / bits;
            // The entries of the record that fit in the curve; a record reaching past its
            // end is read that far and refused.
            const uint32_t take = std::min(count, n - i);
            for (uint32_t done = 0; done < take;) {
                int data;
                if (!byte(&data)) return fail(QI_LEVEL_ERROR, QI_ERR_READ, name);
                const uint8_t* sums = bits == 1 ? one_bit_sums.sums[data] : two_bit_sums.sums[data];
                const uint32_t m = std::min(per_byte, take - done);
                for (uint32_t k = 0; k < m; ++k) values[i + k] = value + sums[k];
                value += sums[m - 1];
                i += m;
                done += m;
            }
            fits = take == count;
        } else if (h & 8) {
            fits = add(h >> 4);
        } else {
            int low;
            if (!byte(&low)) return fail(QI_LEVEL_ERROR, QI_ERR_READ, name);
            fits = add((h >> 4) * 256 + low);
        }
        if (!fits) return fail(QI_LEVEL_ERROR, QI_ERR_READ, name);
    }
    return 0;
}

IMGFORGE_API int QiTRCCompressDelete(QiTRCCompress* compress) {
    if (compress != nullptr) QiFree(compress->work);
    QiFree(compress);
    return 0;
}

IMGFORGE_API int QiTRCCompressFree(QiTRCCompress*) { return 0; }

IMGFORGE_API int _QiTRCCompressSaveRLE(const int32_t* values, uint32_t first, uint32_t count,
                                       FILE* stream, const char* file_name) {
    bool ok = true;
    for (uint32_t at = first, left = count; left > 0 && ok;) {
        const uint32_t n = std::min(left, rle_limit);
        const int32_t d = step_at(values, at);
        if (d < 0 || d > 3) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
        ok = put(stream, {1 | int((n - 1) << 1) | (d << 6)});
        at += n;
        left -= n;
    }
    return ok ? 0 : write_failed(file_name);
}

IMGFORGE_API int _QiTRCCompressSave1Bit(const int32_t* values, uint32_t first, uint32_t count,
                                        FILE* stream, const char* file_name) {
    return save_packed(values, first, count, stream, file_name, 1);
}

IMGFORGE_API int _QiTRCCompressSave2Bits(const int32_t* values, uint32_t first, uint32_t count,
                                         FILE* stream, const char* file_name) {
    return save_packed(values, first, count, stream, file_name, 2);
}

IMGFORGE_API int _QiTRCCompressSaveNBits(const int32_t* values, uint32_t entry, FILE* stream,
                                         const char* file_name) {
    const int32_t d = step_at(values, entry);
    if (d < 0 || d > max_step) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const bool ok = d < 16 ? put(stream, {0x08 | (d << 4)}) : put(stream, {(d >> 8) << 4, d & 0xFF});
    return ok ? 0 : write_failed(file_name);
}

}  // extern "C"
