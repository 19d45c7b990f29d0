// Colormaps: the record, specifiers of regular grids, grid generation, entries, resizing,
// and the colormap's keys in the header section "Photometry".
//
// Exports QEngAllocColormap, QEngCreateColormapSpecifier, QEngParseColormapSpecifier,
// QEngCreateColormapValues, QEngSetColormapData, QEngGetColormapData, QEngResizeColormap,
// QEngSetColormapValue, QEngGetColormapValue, QEngGetColormapPhotometry, QEngLoadColormap,
// QEngSaveColormap.
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/checked.h"
#include "core/colour/colormap.h"
#include "core/colour/photometry.h"
#include "core/memory.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"

namespace imgforge::colour {
namespace {

using Map = QEngColormap;

// Frees the record with the three buffers it owns. QEngAllocColormap installs it as the free hook
// and MapPtr calls it, so it must cope with a record whose members are only partly filled in.
void map_free(Map* cm) {
    if (cm == nullptr) return;
    qeng_internal_free(cm->map);
    qeng_internal_free(cm->model);
    qeng_internal_free(cm->values);
    qeng_internal_free(cm);
}
struct MapFree {
    void operator()(Map* m) const noexcept { map_free(m); }
};
using MapPtr = std::unique_ptr<Map, MapFree>;

// entries x channels when both are positive and the product fits an int.
std::optional<std::size_t> value_count(long long entries, long long channels) {
    // The signs are tested before the casts, since a negative count cast to unsigned would look
    // huge. The int limit matters later: QEngSaveColormap multiplies entries by channels as ints.
    // So 65536 x 3 = 196608 passes, while 65536 x 32768 = 2^31 is refused.
    if (entries < 1 || channels < 1) return std::nullopt;
    const auto n = checked_mul(std::uint64_t(entries), std::uint64_t(channels));
    if (!n || *n > std::uint64_t(std::numeric_limits<int>::max())) return std::nullopt;
    return std::size_t(*n);
}

int32_t* copy_values(const int32_t* v, std::size_t n) {
    auto* c = static_cast<int32_t*>(qeng_internal_malloc(n * sizeof(int32_t)));
    if (c != nullptr) std::memcpy(c, v, n * sizeof(int32_t));
    return c;
}

// False means only that memory ran out: a null text is a valid "no text" and succeeds. The output
// is set to null first, so after a failure the caller holds no stale pointer.
bool dup_text(const char* t, char*& out) {
    out = nullptr;
    if (t == nullptr) return true;
    out = engine_strdup(t);
    return out != nullptr;
}

Map* map_copy(const Map* cm) {
    if (cm == nullptr || cm->values == nullptr) return nullptr;
    const auto n = value_count(cm->entries, cm->channels);
    if (!n) return nullptr;
    // From here each early return lets MapPtr free whatever the copy has gained so far, and
    // release() at the end hands it to the caller.
    MapPtr c(QEngAllocColormap());
    if (!c) return nullptr;
    c->values = copy_values(cm->values, *n);
    if (c->values == nullptr || !dup_text(cm->map, c->map) || !dup_text(cm->model, c->model))
        return nullptr;
    c->entries = cm->entries;
    c->channels = cm->channels;
    c->changed = cm->changed;
    return c.release();
}

// The level counts of a specifier: decimal counts joined by single "-", then ".cmap".
std::optional<std::vector<int>> parse_spec(std::string_view s) {
    // The suffix is compared from the first dot to the end of the string, so "6-7.cmap.x" is
    // refused. For "6-7-6.cmap" dot is 5 and the loop yields 6, 7 and 6. A count of 0 passes here,
    // but QEngCreateColormapValues refuses it because its product falls below 1.
    const std::size_t dot = s.find('.');
    if (dot == std::string_view::npos || s.substr(dot) != ".cmap") return std::nullopt;
    std::vector<int> counts;
    std::size_t i = 0;
    while (i < dot) {
        long long v = 0;
        std::size_t j = i;
        while (j < dot && s[j] >= '0' && s[j] <= '9') {
            v = v * 10 + (s[j] - '0');
            // Tested after each digit, so v is at most an int before it is multiplied by ten again
            // and cannot overflow a long long, however many digits there are.
            if (v > std::numeric_limits<int>::max()) return std::nullopt;
            ++j;
        }
        if (j == i) return std::nullopt;  // a "-" with no count before it, or a stray character
        counts.push_back(int(v));
        if (j == dot) break;
        // The second test refuses a trailing "-": in "6-.cmap" j is 1 and dot is 2. Without it the
        // loop would end there and accept the text as one count.
        if (s[j] != '-' || j + 1 == dot) return std::nullopt;
        i = j + 1;
    }
    // Reached with no counts when the text is just ".cmap", where dot is 0 and the loop never
    // runs.
    if (counts.empty()) return std::nullopt;
    return counts;
}

// "model" wins over "operator", the same order in which load_colormap picks the text for the
// record's model.
QEngColor keyword_space(QEngHeaderStruct* h) {
    if (const char* m = photo_get(h, "model")) return QEngStr2Clr(m);
    if (const char* o = photo_get(h, "operator")) return QEngStr2Clr(o);
    return QENG_COLOR_RGB_LINEAR;
}

}  // namespace

// A "map" specifier takes precedence and the grid is generated again from it; the stored matrix is
// read only without one. A header with neither still gives 1, with a colormap whose values are
// null, so callers must check for that.
int load_colormap(QEngHeaderStruct* header, QEngColormap** result) {
    if (result != nullptr) *result = nullptr;
    if (header == nullptr || result == nullptr || header->photometry != QENG_COLOR_BUILD_MAP)
        return 0;
    const char* map = photo_get(header, "map");
    const char* model = photo_get(header, "model");
    if (model == nullptr) model = photo_get(header, "operator");
    MapPtr cm(QEngAllocColormap());
    if (!cm) return -1;
    if (map != nullptr) {
        // The first channel's bit depth sets how many entries are allocated and the top level. The
        // specifier text is stored separately below, because the generator does not touch cm->map.
        const int made = QEngCreateColormapValues(cm.get(), map, int(header->bitsPerSample[0]));
        if (made != 1) return made < 0 ? -1 : 0;
        if (!dup_text(map, cm->map)) return -1;
    } else {
        int* values = nullptr;
        int width = 0;
        const int rows =
            QEHdrGetHeaderIntsList(header->rest, photometry_section, "values", &values, &width);
        if (rows > 0 && width > 0) {
            // The record takes over the array itself rather than a copy, and map_free releases it
            // later.
            cm->values = reinterpret_cast<int32_t*>(values);
            cm->entries = rows;
            cm->channels = width;
        } else {
            qeng_internal_free(values);
            // Rows that are there but were not read: the matrix could not be allocated.
            if (rows == 0 && photo_get(header, "values") != nullptr) return -1;
        }
    }
    if (!dup_text(model, cm->model)) return -1;
    *result = cm.release();
    return 1;
}

}  // namespace imgforge::colour

using namespace imgforge;
using namespace imgforge::colour;

extern "C" {

QEngColormap* QEngAllocColormap(void) {
    // Zeroed memory makes every pointer null and every count 0, which the early exits in map_copy
    // and load_colormap rely on when they free a record half built.
    Map* cm = static_cast<Map*>(qeng_internal_calloc(1, sizeof(Map)));
    if (cm == nullptr) return nullptr;
    cm->copy = map_copy;
    cm->free = map_free;
    return cm;
}

// The inverse of parse_spec: levels {6, 7, 6} give "6-7-6.cmap". The caller owns the returned
// string.
char* QEngCreateColormapSpecifier(int count, const int* levels) {
    if (levels == nullptr || count < 1) return nullptr;
    // The string may throw when memory runs out, and no exception may leave a function called
    // through the C interface.
    try {
        std::string s;
        for (int i = 0; i < count; ++i) {
            if (levels[i] < 1) return nullptr;
            if (i > 0) s += '-';
            s += std::to_string(levels[i]);
        }
        s += ".cmap";
        return engine_strdup(s.c_str());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Returns the number of counts, with *levels an array the caller must free. A malformed specifier
// and a lack of memory both give 0 and a null *levels.
int QEngParseColormapSpecifier(const char* specifier, int** levels) {
    if (levels != nullptr) *levels = nullptr;
    if (specifier == nullptr || levels == nullptr) return 0;
    try {
        const auto counts = parse_spec(specifier);
        if (!counts) return 0;
        auto* out = static_cast<int*>(qeng_internal_malloc(counts->size() * sizeof(int)));
        if (out == nullptr) return 0;
        std::memcpy(out, counts->data(), counts->size() * sizeof(int));
        *levels = out;
        return int(counts->size());
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// Returns 1 when made, 0 when the arguments or specifier are refused and -1 when memory runs out;
// load_colormap depends on the difference. The colormap's old values stay in place unless the
// result is 1.
int QEngCreateColormapValues(QEngColormap* cm, const char* specifier, int bits) {
    // Storage has room for every index of a bits-deep image: 2^bits entries. Past 16 bits
    // that is gigabytes for one header value, so such depths are refused.
    if (cm == nullptr || specifier == nullptr || bits < 1 || bits > QENG_COLORMAP_MAX_BITS)
        return 0;
    try {
        const auto f = parse_spec(specifier);
        if (!f) return 0;
        const long long room = 1LL << bits;
        long long product = 1;
        for (int c : *f) {
            product *= c;  // counts fit an int and the product stays at most 2^16 x 2^31
            if (product > room || product < 1) return 0;
        }
        const int k = int(f->size());
        // The product does not limit the number of channels, as "1-1-1.cmap" has a product of 1
        // whatever its length, so the full size is checked here. The buffer has room for 2^bits
        // entries and those past the product stay zero: "6-7-6.cmap" at 8 bits fills 252 of 256.
        const auto n = value_count(room, k);
        if (!n) return 0;
        auto* v = static_cast<int32_t*>(qeng_internal_calloc(*n, sizeof(int32_t)));
        if (v == nullptr) return -1;
        const long long max = room - 1;
        long long before = 1;  // product of the counts before channel j
        // The last channel varies fastest. For "2-3.cmap" at 8 bits, channel 0 has before 1 and
        // after 3, giving 0, 0, 0, 255, 255, 255; channel 1 has before 2 and after 1, giving 0,
        // 128, 255 twice (127.5 rounds up).
        for (int j = 0; j < k; ++j) {
            const int levels = (*f)[std::size_t(j)];
            const long long after = product / before / levels;
            long long e = 0;
            for (long long rep = 0; rep < before; ++rep)
                for (int i = 0; i < levels; ++i) {
                    const int32_t level =
                        levels == 1 ? 0 : int32_t(double(i) * double(max) / (levels - 1) + 0.5);
                    for (long long r = 0; r < after; ++r, ++e) v[e * k + j] = level;
                }
            before *= levels;
        }
        qeng_internal_free(cm->values);
        cm->values = v;
        cm->channels = k;
        // Only the generated entries are counted, so the zero entries behind them are out of reach
        // of QEngSetColormapValue and QEngGetColormapValue.
        cm->entries = int32_t(product);
        return 1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

// Replaces the whole content with copies of the arguments. A result of 0 leaves the colormap as it
// was; -1 means memory ran out and leaves it without values, map or model.
int QEngSetColormapData(QEngColormap* cm, int entries, int channels, const char* map,
                        const char* model, const int32_t* values, int changed) {
    if (cm == nullptr || values == nullptr) return 0;
    const auto n = value_count(entries, channels);
    if (!n) return 0;
    qeng_internal_free(cm->map);
    qeng_internal_free(cm->model);
    qeng_internal_free(cm->values);
    cm->map = cm->model = nullptr;
    cm->values = nullptr;
    cm->entries = cm->channels = 0;
    int32_t* v = copy_values(values, *n);
    if (v == nullptr || !dup_text(map, cm->map) || !dup_text(model, cm->model)) {
        qeng_internal_free(v);
        qeng_internal_free(cm->map);
        qeng_internal_free(cm->model);
        cm->map = cm->model = nullptr;
        return -1;
    }
    cm->values = v;
    cm->entries = entries;
    cm->channels = channels;
    cm->changed = changed;
    return 1;
}

// Every output is optional and is cleared first, so a null colormap yields zeros and nulls. The
// pointers handed out still belong to the colormap and go stale once its data is replaced, resized
// or freed.
int QEngGetColormapData(const QEngColormap* cm, int* entries, int* channels, const char** map,
                        const char** model, const int32_t** values, int* changed) {
    if (entries) *entries = 0;
    if (channels) *channels = 0;
    if (map) *map = nullptr;
    if (model) *model = nullptr;
    if (values) *values = nullptr;
    if (changed) *changed = 0;
    if (cm == nullptr) return 0;
    if (entries) *entries = cm->entries;
    if (channels) *channels = cm->channels;
    if (map) *map = cm->map;
    if (model) *model = cm->model;
    if (values) *values = cm->values;
    if (changed) *changed = cm->changed;
    return 1;
}

// Takes channels before entries, the reverse of QEngSetColormapData. On 0, which also covers a
// lack of memory, the old values remain.
int QEngResizeColormap(QEngColormap* cm, int channels, int entries) {
    if (cm == nullptr) return 0;
    const auto n = value_count(entries, channels);
    if (!n) return 0;
    auto* v = static_cast<int32_t*>(qeng_internal_calloc(*n, sizeof(int32_t)));
    if (v == nullptr) return 0;
    // Copied value by value because the row length may change: going from 3 to 4 channels, entry 1
    // moves from offset 3 to offset 4. Cells outside the overlap keep the zeros of the new buffer.
    if (cm->values != nullptr)
        for (int e = 0; e < std::min(entries, int(cm->entries)); ++e)
            for (int c = 0; c < std::min(channels, int(cm->channels)); ++c)
                v[std::size_t(e) * std::size_t(channels) + std::size_t(c)] =
                    cm->values[std::size_t(e) * std::size_t(cm->channels) + std::size_t(c)];
    qeng_internal_free(cm->values);
    cm->values = v;
    cm->entries = entries;
    cm->channels = channels;
    // Marks the values as no longer those of the specifier, so that QEngSaveColormap writes the
    // matrix instead of "map".
    cm->changed = 1;
    return 1;
}

// The caller's array must hold one value for each channel of the colormap, as that many are copied
// without a further check.
int QEngSetColormapValue(QEngColormap* cm, int index, const int32_t* values) {
    if (cm == nullptr || values == nullptr || cm->values == nullptr || index < 0 ||
        index >= cm->entries)
        return 0;
    std::memcpy(cm->values + std::size_t(index) * std::size_t(cm->channels), values,
                std::size_t(cm->channels) * sizeof(int32_t));
    cm->changed = 1;
    return 1;
}

int QEngGetColormapValue(const QEngColormap* cm, int index, int32_t* values) {
    if (cm == nullptr || values == nullptr || cm->values == nullptr || index < 0 ||
        index >= cm->entries)
        return 0;
    std::memcpy(values, cm->values + std::size_t(index) * std::size_t(cm->channels),
                std::size_t(cm->channels) * sizeof(int32_t));
    return 1;
}

QEngColor QEngGetColormapPhotometry(QEngHeaderStruct* header) {
    if (header == nullptr || header->photometry != QENG_COLOR_BUILD_MAP) return 0;
    return keyword_space(header);
}

int QEngLoadColormap(QEngHeaderStruct* header, QEngColormap** result) {
    // Folds the -1 for lack of memory into 0, so callers of this function cannot tell it from a
    // header without a usable colormap.
    return load_colormap(header, result) == 1 ? 1 : 0;
}

int QEngSaveColormap(QEngHeaderStruct* header, const QEngColormap* cm) {
    if (header == nullptr) return 0;
    // The old keys go first because load_colormap prefers "map": one left behind would hide a
    // matrix written now. With a null colormap this removal is all that happens.
    for (const char* k : {"map", "model", "values"}) photo_delete(header, k);
    if (cm == nullptr) return 1;
    if (cm->model != nullptr) photo_set(header, "model", cm->model);
    // An unchanged grid is saved as its short specifier and generated again on loading. After an
    // edit the values are written out, one row per entry.
    if (cm->map != nullptr && cm->changed == 0) {
        photo_set(header, "map", cm->map);
    } else if (cm->values != nullptr && value_count(cm->entries, cm->channels)) {
        header->rest = QEHdrSetHeaderInts(header->rest, photometry_section, "values",
                                          reinterpret_cast<const int*>(cm->values),
                                          cm->entries * cm->channels, cm->channels);
    }
    return 1;
}

}  // extern "C"
