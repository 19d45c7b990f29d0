// Integer histograms: creation, copies, clearing, moving-average smoothing and the text
// dump; and the zeroing placeholder of the resampling set-up.
#include "histo.h"

#include "core/checked.h"
#include "ipshared/i_utils.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

using convpipe::ip::AllocSet;
using convpipe::ip::state_free;
using convpipe::ip::state_malloc;

namespace {

// Derives the guard width from the two pointers: make sets valueBins to bins + guard - minimum, so
// adding the minimum to the pointer difference leaves the guard. With minimum 10 and guard 2,
// valueBins lies 8 entries before bins, and -8 + 10 gives 2.
std::ptrdiff_t guard_of(const Histo* h) {
    return (h->valueBins - h->bins) + static_cast<std::ptrdiff_t>(h->minimum);
}

// Equal layout means that a position in bins stands for the same value in both histograms, which
// copy_bins relies on when it copies by position.
bool same_layout(const Histo* a, const Histo* b) {
    return a->minimum == b->minimum && a->maximum == b->maximum && a->binCount == b->binCount &&
           guard_of(a) == guard_of(b);
}

IPErrorCode make(IPWState* st, std::int32_t minimum, std::int32_t maximum, std::int32_t guard,
                 Histo** out) {
    if (maximum < minimum || guard < 0) return IPS_BAD_PARAMETER;
    // The count is formed in 64 bits because the full 32-bit range has more values than an int32_t
    // can hold; it is then limited to INT32_MAX so that it fits binCount. A range of 0 to 255 with
    // guard 2 gives 256 + 4 = 260 bins.
    const std::int64_t count = std::int64_t{maximum} - minimum + 1 + 2 * std::int64_t{guard};
    if (count > INT32_MAX) return IPS_BAD_PARAMETER;
    auto bytes = imgforge::checked_size(static_cast<std::uint64_t>(count), sizeof(std::int32_t));
    if (!bytes) return IPS_BAD_PARAMETER;
    // The holder owns the record until release, so a failed bin allocation below frees it on
    // return. *out is written on success only, and the bins are given no values here.
    auto rec = convpipe::ip::state_ptr<Histo>(
        static_cast<Histo*>(state_malloc(st, AllocSet::general, sizeof(Histo))),
        convpipe::ip::StateFree{st, AllocSet::general});
    if (!rec) return IPS_NO_MEMORY;
    auto* bins = static_cast<std::int32_t*>(
        state_malloc(st, AllocSet::general, static_cast<std::size_t>(*bytes)));
    if (!bins) return IPS_NO_MEMORY;
    rec->minimum = minimum;
    rec->maximum = maximum;
    rec->bins = bins;
    rec->binCount = static_cast<std::int32_t>(count);
    // Entry v is the bin of value v; the offset is formed in 64 bits so that a range far
    // from 0 does not overflow on the way.
    rec->valueBins = bins + (std::int64_t{guard} - minimum);
    *out = rec.release();
    return IPS_OK;
}

void copy_bins(const Histo* src, Histo* dst) {
    std::memcpy(dst->bins, src->bins, sizeof(std::int32_t) * static_cast<std::size_t>(src->binCount));
}

// Window sums in 64 bits: N bins of 32-bit counts cannot overflow them for any window the
// range allows.
void smooth_into(const Histo* src, std::int32_t window, Histo* dst) {
    const std::int64_t lo = src->minimum, hi = src->maximum;
    // The window for v runs from v - a to v + b, which is exactly `window` bins; an even window
    // reaches one bin further up than down. Window 5 gives a = b = 2, window 4 gives a = 1 and b =
    // 2.
    const std::int64_t b = window / 2;
    const std::int64_t a = (window % 2) ? b : b - 1;
    // Positions outside the range read the nearest end bin, so the guard bins have no part in the
    // result.
    auto at = [&](std::int64_t v) {
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        return std::int64_t{src->valueBins[v]};
    };
    // The sum starts as the window of lo - 1: a + 1 positions below the range, which read as the
    // first bin, plus the b bins from lo on. Each step of the main loop then adds the entering bin
    // and takes off the leaving one. Bins 3, 6, 9 with window 3 start at 9 and go on to 12, 18 and
    // 24, giving 4, 6 and 8.
    std::int64_t sum = (a + 1) * at(lo);
    for (std::int64_t v = lo; v <= lo + b - 1; ++v) sum += at(v);
    for (std::int64_t v = lo; v <= hi; ++v) {
        sum += at(v + b);
        sum -= at(v - a - 1);
        dst->valueBins[v] = static_cast<std::int32_t>(sum / window);
    }
}

}  // namespace

extern "C" {

IPErrorCode histoCreate(IPWState* state, std::int32_t minimum, std::int32_t maximum,
                        std::int32_t guard, Histo** out) {
    if (!out) return IPW_FAIL(state, IPW_NULL_POINTER);
    // An occupied output is refused, since overwriting the pointer would lose the histogram it
    // holds.
    if (*out) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    const IPErrorCode rc = make(state, minimum, maximum, guard, out);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    return IPS_OK;
}

IPErrorCode histoCreateZeroed(IPWState* state, std::int32_t minimum, std::int32_t maximum,
                              std::int32_t guard, Histo** out) {
    const IPErrorCode rc = histoCreate(state, minimum, maximum, guard, out);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    histoClear(state, *out);
    return IPS_OK;
}

IPErrorCode histoCreateLike(IPWState* state, const Histo* histogram, Histo** out) {
    if (!histogram || !out || *out) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    // The guard is carried over so that same_layout holds between the two histograms; the counts
    // are not copied.
    const auto guard = static_cast<std::int32_t>(guard_of(histogram));
    const IPErrorCode rc = make(state, histogram->minimum, histogram->maximum, guard, out);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    return IPS_OK;
}

IPErrorCode histoDestroy(IPWState* state, Histo** histogram) {
    if (!histogram || !*histogram) return IPS_OK;
    // The bins go first because their pointer is read from the record.
    state_free(state, AllocSet::general, (*histogram)->bins);
    state_free(state, AllocSet::general, *histogram);
    *histogram = nullptr;
    return IPS_OK;
}

IPErrorCode histoClear(IPWState* state, Histo* histogram) {
    if (!histogram) return IPW_FAIL(state, IPW_NULL_POINTER);
    // binCount includes the guard bins, so these are cleared too.
    std::memset(histogram->bins, 0,
                sizeof(std::int32_t) * static_cast<std::size_t>(histogram->binCount));
    return IPS_OK;
}

IPErrorCode histoCopy(IPWState* state, const Histo* source, Histo** destination) {
    if (!source || !destination) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    // Copying a histogram onto itself ends here, because memcpy must not be given overlapping
    // ranges.
    if (*destination == source) return IPS_OK;
    if (!*destination) {
        const IPErrorCode rc = histoCreateLike(state, source, destination);
        if (rc != IPS_OK) return IPW_FAIL(state, rc);
    } else if (!same_layout(source, *destination)) {
        return IPW_FAIL(state, IPS_BAD_PARAMETER);
    }
    copy_bins(source, *destination);
    return IPS_OK;
}

IPErrorCode histoSmooth(IPWState* state, const Histo* source, std::int32_t window,
                        Histo** destination) {
    if (!source || !destination || window <= 0) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    if (*destination && !same_layout(source, *destination))
        return IPW_FAIL(state, IPS_BAD_PARAMETER);
    if (*destination == source) {
        // The running sum reads bins it has already replaced; work on a copy.
        Histo* temp = nullptr;
        IPErrorCode rc = histoCreateLike(state, source, &temp);
        if (rc != IPS_OK) return IPW_FAIL(state, rc);
        smooth_into(source, window, temp);
        // Just the bins of the range are copied back; smooth_into leaves the guard bins of the
        // temporary histogram unwritten.
        for (std::int64_t v = source->minimum; v <= source->maximum; ++v)
            (*destination)->valueBins[v] = temp->valueBins[v];
        histoDestroy(state, &temp);
        return IPS_OK;
    }
    if (!*destination) {
        const IPErrorCode rc = histoCreateLike(state, source, destination);
        if (rc != IPS_OK) return IPW_FAIL(state, rc);
    }
    smooth_into(source, window, *destination);
    return IPS_OK;
}

IPErrorCode histoWriteFile(IPWState* state, const Histo* histogram, const char* path) {
    if (!histogram || !path) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    std::FILE* f = static_cast<std::FILE*>(ipOpenFile(path, "w"));
    if (!f) return IPW_FAIL(state, IPF_WRITE_ERROR);
    auto put = [f](const char* text) {
        const std::size_t n = std::strlen(text);
        return std::fwrite(text, 1, n, f) == n;
    };
    bool ok = put("#\n#\tHistogram: ") && put(path) && put("\n#\n\n");
    // A line takes at most 24 characters: two 32-bit numbers of up to 11 characters, a tab and a
    // newline. Each to_chars call therefore fits in its 12 characters, and its error code needs no
    // test.
    char line[32];
    for (std::int64_t v = histogram->minimum; ok && v <= histogram->maximum; ++v) {
        // Numbers without the user's locale.
        char* p = std::to_chars(line, line + 12, v).ptr;
        *p++ = '\t';
        p = std::to_chars(p, p + 12, histogram->valueBins[v]).ptr;
        *p++ = '\n';
        const auto n = static_cast<std::size_t>(p - line);
        ok = std::fwrite(line, 1, n, f) == n;
    }
    // fclose is not repeated on an interrupted call: the stream is gone either way, and a
    // second close would touch a freed stream.
    const int closed = std::fclose(f);
    // The result of the close counts as part of the writing, because buffered text may reach the
    // file only then. The close also runs after a failed write, so the stream is not leaked.
    if (!ok || closed != 0) return IPW_FAIL(state, IPF_WRITE_ERROR);
    return IPS_OK;
}

IPErrorCode ipZeroOutputs(IPWState*, std::int32_t* a, std::int32_t* b, std::int32_t* c,
                          std::int32_t* d) {
    // Null outputs are skipped, so a caller may pass just the ones it wants.
    for (std::int32_t* p : {a, b, c, d})
        if (p) *p = 0;
    return IPS_OK;
}

}  // extern "C"
