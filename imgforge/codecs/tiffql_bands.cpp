// Strip banding of layered TIFF pages (tiffql_bands.h).
#include "codecs/tiffql_bands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/checked.h"
#include "core/memory.h"
#include "qeng_memory.h"

namespace imgforge::tiffql {
namespace {

// Converts between two shapes of an ImageInfo chain: one image holding several strips, and several
// linked images holding one band each. Splitting goes through band_copy, which duplicates what a
// record owns with copy_text and copy_array; these report failure through a shared ok flag, so it
// is checked once at the end. Collapsing goes the other way and moves the strip buffers into the
// first record instead of copying them. __PlaceBands then reads the image numbers of a chain to
// find page positions, and replaces them. Each function works in place on the record it is given.
char* copy_text(const char* s, bool& ok) {
    char* t = engine_strdup(s);
    if (s != nullptr && t == nullptr) ok = false;
    return t;
}

template <class T>
T* copy_array(const T* a, std::size_t n, bool& ok) {
    // An absent or empty table is not a failure: the result is null and ok keeps its value, so
    // only a refused allocation spoils the copy.
    if (a == nullptr || n == 0) return nullptr;
    auto* t = static_cast<T*>(qeng_internal_malloc(n * sizeof(T)));
    if (t == nullptr) ok = false;
    else std::memcpy(t, a, n * sizeof(T));
    return t;
}

// A band copy of ii: every field kept, owned texts and tables copied, no strip data.
ImageInfo* band_copy(const ImageInfo* ii) {
    ImageInfo* c = __AllocImageInfo();
    if (c == nullptr) return nullptr;
    *c = *ii;
    // The plain assignment above leaves c pointing at everything ii owns. Each owned pointer has
    // to be replaced below, whether or not an earlier copy failed, before c may be freed.
    bool ok = true;
    c->header = ii->header != nullptr && ii->header->copy != nullptr ? ii->header->copy(ii->header) : nullptr;
    // A header that has no copy function also ends here, since a band without its header would not
    // be a full copy.
    if (ii->header != nullptr && c->header == nullptr) ok = false;
    c->iccName = copy_text(ii->iccName, ok);
    for (char** t : {&c->docName, &c->description, &c->dateTime, &c->artist, &c->copyright, &c->hints, &c->host,
                     &c->make, &c->model, &c->target})
        *t = copy_text(*t, ok);
    // At least one slot is allocated, so the strips table exists even for a record with no strips.
    const std::size_t strips = ii->stripCount > 0 ? std::size_t(ii->stripCount) : 1;
    // The table has one row of three values more than the sample depth can index: at 8 bits that
    // is (256 + 1) * 3 = 771 values. Other depths get no table, and that is not counted as a
    // failure.
    c->colormap = ii->colormap != nullptr && ii->bitsPerSample >= 1 && ii->bitsPerSample <= 8
                      ? copy_array(ii->colormap, std::size_t((1 << ii->bitsPerSample) + 1) * 3, ok)
                      : nullptr;
    c->rowCounts = copy_array(ii->rowCounts, strips, ok);
    c->byteCounts = copy_array(ii->byteCounts, strips, ok);
    c->offsets = copy_array(ii->offsets, strips, ok);
    c->strips = static_cast<QEngSB**>(qeng_internal_calloc(strips, sizeof(QEngSB*)));
    if (c->strips == nullptr) ok = false;
    c->data = nullptr;
    c->hintsImage = nullptr;
    c->next = nullptr;
    c->stripSources = nullptr;  // the source itself is shared
    c->stripSourceCount = 0;
    // Only here is __FreeImageInfo allowed on c. Returning at the first failed copy would free
    // texts, strips or hints images that still belong to ii.
    if (!ok) {
        __FreeImageInfo(c);
        return nullptr;
    }
    return c;
}

}  // namespace

int __StripsCollapse(ImageInfo* first) {
    if (first == nullptr) return -1;
    std::size_t n = 0;
    // The whole chain is checked before anything is allocated or moved, which is what lets a
    // mismatch leave it intact. n is at least 1 afterwards.
    for (const ImageInfo* ii = first; ii != nullptr; ii = ii->next, ++n) {
        if (ii->width != first->width) {
            std::fputs("QEngWriteTifQL: All mask strips must have the same width.\n", stderr);
            return -1;
        }
        if (ii->photometric != first->photometric) {
            std::fputs("QEngWriteTifQL: All mask strips must have the same photometry.\n", stderr);
            return -1;
        }
    }
    auto* strips = static_cast<QEngSB**>(qeng_internal_calloc(n, sizeof(QEngSB*)));
    auto* rows = static_cast<std::int32_t*>(qeng_internal_calloc(n, sizeof(std::int32_t)));
    auto* bytes = static_cast<std::uint32_t*>(qeng_internal_calloc(n, sizeof(std::uint32_t)));
    auto* offsets = static_cast<std::uint32_t*>(qeng_internal_calloc(n, sizeof(std::uint32_t)));
    auto* sources = static_cast<QEngState**>(qeng_internal_calloc(n, sizeof(QEngState*)));
    if (strips == nullptr || rows == nullptr || bytes == nullptr || offsets == nullptr || sources == nullptr) {
        qeng_internal_free(sources);
        qeng_internal_free(strips);
        qeng_internal_free(rows);
        qeng_internal_free(bytes);
        qeng_internal_free(offsets);
        return -1;
    }
    // Summed in 64 bits, because many tall bands can pass the 32-bit range; the total is capped
    // when stored.
    std::int64_t height = 0;
    std::size_t k = 0;
    for (ImageInfo* ii = first; ii != nullptr; ii = ii->next, ++k) {
        rows[k] = ii->height;
        height += ii->height;
        // A band's source gives its strip; one that was itself collapsed keeps its first.
        sources[k] = ii->source != nullptr ? ii->source
                     : ii->stripSourceCount > 0 && ii->stripSources != nullptr ? ii->stripSources[0]
                                                                             : nullptr;
        if (ii->stripCount > 0) {
            strips[k] = ii->strips != nullptr ? ii->strips[0] : nullptr;
            // Clearing the slot keeps the buffer from being freed twice over: the old strips of
            // first are released below, and the other records by __FreeIIList. Strips after an
            // image's first one are not moved and go with their record.
            if (ii->strips != nullptr) ii->strips[0] = nullptr;  // moved into the collapsed image
            bytes[k] = ii->byteCounts != nullptr ? ii->byteCounts[0] : 0;
            offsets[k] = ii->offsets != nullptr ? ii->offsets[0] : 0;
        }
    }
    // Saved before first is cut from the chain, as it is the only way left to reach the records to
    // be freed.
    ImageInfo* rest = first->next;
    if (first->strips != nullptr)
        for (std::int32_t i = 0; i < first->stripCount; ++i) QEngSBFree(first->strips[i]);
    qeng_internal_free(first->strips);
    qeng_internal_free(first->rowCounts);
    qeng_internal_free(first->byteCounts);
    qeng_internal_free(first->offsets);
    // From here first describes one strip per former image: heights 100 and 50 give rowCounts
    // {100, 50}, stripCount 2 and height 150.
    first->strips = strips;
    first->rowCounts = rows;
    first->byteCounts = bytes;
    first->offsets = offsets;
    first->stripCount = std::int32_t(n);
    qeng_internal_free(first->stripSources);
    first->stripSources = sources;
    first->stripSourceCount = std::int32_t(n);
    first->source = nullptr;  // the strips have their own sources now
    first->height = std::int32_t(std::min<std::int64_t>(height, 0x7fffffff));
    if (first->header != nullptr && first->header->dimCount >= 2) first->header->dims[1] = std::uint32_t(first->height);
    first->next = nullptr;
    __FreeIIList(rest);
    return 1;
}

int __Strips1ToMany(ImageInfo* image, int count, const int* row_counts) {
    if (image == nullptr || count < 1 || row_counts == nullptr) return -1;
    // Counts below 1 are refused up front, since the loop that cuts the bands would not advance on
    // them.
    for (int i = 0; i < count; ++i)
        if (row_counts[i] < 1) return -1;
    const std::int32_t height = image->height;
    std::vector<std::int32_t> bands;
    // With height 100 and row_counts {30, 20} the bands are 30, 20, 20, 20 and 10: the index stops
    // at the last count, and the remaining height limits the last band. A height of zero or less
    // yields no bands.
    for (std::int64_t used = 0; used < height;) {
        const std::int32_t want = row_counts[std::min<std::size_t>(bands.size(), std::size_t(count) - 1)];
        const std::int32_t h = std::int32_t(std::min<std::int64_t>(want, height - used));
        bands.push_back(h);
        used += h;
    }
    if (bands.size() <= 1) {
        image->perBand = 1;  // one band: the image itself
        return 1;
    }
    // All copies are made before image is altered, so a failed one can be undone by freeing those
    // made so far.
    std::vector<ImageInfo*> made;
    for (std::size_t b = 1; b < bands.size(); ++b) {
        ImageInfo* c = band_copy(image);
        if (c == nullptr) {
            for (ImageInfo* m : made) __FreeImageInfo(m);
            return -1;
        }
        made.push_back(c);
    }
    ImageInfo* after = image->next;
    std::int32_t y = image->yoff;
    ImageInfo* prev = image;
    image->height = bands[0];
    image->imageNumber = 0;
    image->perBand = 1;
    // y gains the height of the band above before it is stored. Bands of 30, 20 and 20 rows in an
    // image at yoff 10 land at 10, 40 and 60.
    for (std::size_t b = 1; b < bands.size(); ++b) {
        ImageInfo* c = made[b - 1];
        y += bands[b - 1];
        c->height = bands[b];
        c->yoff = y;
        c->imageNumber = std::int32_t(b);
        c->perBand = 1;
        if (c->header != nullptr && c->header->dimCount >= 2) c->header->dims[1] = std::uint32_t(bands[b]);
        prev->next = c;
        prev = c;
    }
    if (image->header != nullptr && image->header->dimCount >= 2) image->header->dims[1] = std::uint32_t(bands[0]);
    prev->next = after;
    return 1;
}

int __PlaceBands(ImageInfo* first, const std::int32_t* mask_rows, int count) {
    if (first == nullptr || count < 0 || (count > 0 && mask_rows == nullptr)) return -1;
    std::int32_t number = 0;
    for (ImageInfo* ii = first; ii != nullptr; ii = ii->next, ++number) {
        // A negative number counts as 0 and a large one as count. With mask_rows {40, 60}, number
        // 1 moves an image down by 40 and number 5 by 100.
        const int band = std::max(0, std::min(ii->imageNumber, count));
        std::int64_t y = ii->yoff;
        for (int k = 0; k < band; ++k) y += std::max(mask_rows[k], 0);
        ii->yoff = std::int32_t(std::min<std::int64_t>(y, 0x7fffffff));
        // The old number has been used by now and is lost here. A second call on the same chain
        // would add offsets again, from the new numbers.
        ii->imageNumber = number;
    }
    return 1;
}

}  // namespace imgforge::tiffql
