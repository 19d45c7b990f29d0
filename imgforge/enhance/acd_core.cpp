// The currency detection core: makes the 100 dpi CIELAB working copy of the page, feeds it
// line by line to the line analysis, falls back to the template search over the quarter
// planes, and stamps the page on a find. Also the detection's tracked allocation.
//
// A detection ends early only by Abort (or std::bad_alloc), caught here: the arena then
// frees every block and the caller's image is untouched, since the stamp runs last. No
// signal handler is installed: a fault in a detection is a fault of the process, and a
// handler would swallow the user's interrupt and jump across frames that hold resources.
#include <cmath>
#include <cstring>
#include <new>
#include <strings.h>

#include "core/checked.h"
#include "enhance/acd.h"
#include "qeng_memory.h"

namespace imgforge::enhance::acd {

// ---------------- Tracked allocation ----------------

void* Arena::keep(void* block) {
    if (block == nullptr) throw Abort{abort_allocation};
    try {
        blocks_.push_back(block);
    } catch (const std::bad_alloc&) {
        qeng_internal_free(block);
        throw Abort{abort_allocation};
    }
    return block;
}

void* Arena::calloc(std::int64_t count, std::int64_t size) {
    if (count < 1 || size < 1) throw Abort{abort_allocation};
    const auto bytes = checked_size(std::uint64_t(count), std::uint64_t(size));
    if (!bytes) throw Abort{abort_allocation};
    return keep(qeng_internal_calloc(1, std::size_t(*bytes)));
}

void* Arena::malloc(std::int64_t size) {
    if (size < 1 || std::uint64_t(size) > max_alloc_bytes) throw Abort{abort_allocation};
    return keep(qeng_internal_malloc(std::size_t(size)));
}

void Arena::free(void* block) noexcept {
    // Blocks are freed mostly in reverse order of allocation: search from the back.
    for (std::size_t k = blocks_.size(); k-- > 0;)
        if (blocks_[k] == block) {
            qeng_internal_free(block);
            blocks_.erase(blocks_.begin() + long(k));
            return;
        }
}

void Arena::free_all() noexcept {
    for (void* b : blocks_) qeng_internal_free(b);
    blocks_.clear();
    blocks_.shrink_to_fit();
}

// ---------------- Row conversion ----------------

namespace {

double lab_f(double t) { return t > 0.008856 ? std::pow(t, 1.0 / 3.0) : 7.787 * t + 0.13793103448275862; }

// Truncation of a value that the formulas keep within 0 to about 256; clamped first so that
// no conversion can overflow.
std::uint8_t code_of(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return std::uint8_t(v);
}

}  // namespace

void acd_row_to_lab(const std::uint8_t* p0, const std::uint8_t* p1, const std::uint8_t* p2, std::int64_t width,
                    int photometry, std::uint8_t* l, std::uint8_t* a, std::uint8_t* b) {
    const std::size_t n = std::size_t(width);
    if (photometry == 4) {
        std::memcpy(l, p0, n);
        std::memcpy(a, p1, n);
        std::memcpy(b, p2, n);
        return;
    }
    for (std::size_t x = 0; x < n; ++x) {
        const double r = p0[x] / 255.0, g = p1[x] / 255.0, bl = p2[x] / 255.0;
        const double cx = (0.4687 * r + 0.3566 * g + 0.1386 * bl) * 1.0374415247397002;
        const double cy = 0.2529 * r + 0.6845 * g + 0.0626 * bl;
        const double cz = (0.0223 * r + 0.1093 * g + 0.6931 * bl) * 1.2125549469128285;
        const double fx = lab_f(cx), fy = lab_f(cy), fz = lab_f(cz);
        l[x] = code_of((116.0 * fy - 16.0) * 2.55 + 0.5);
        a[x] = code_of(500.0 * (fx - fy) + 127.5);
        b[x] = code_of(200.0 * (fy - fz) + 127.5);
    }
}

// ---------------- Detectors ----------------

namespace testing {
namespace {
thread_local Finds finds;
thread_local Seen seen;
thread_local const Data* data = nullptr;
}  // namespace
void set_finds(const Finds& f) { finds = f; }
Seen last_seen() { return seen; }
void set_data(const Data* d) { data = d; }
}  // namespace testing

const testing::Data* acd_loaded_data() { return testing::data; }

namespace {

// Every working line passes here: what the line analysis saw is kept for the tests, and a
// find a test asks for is reported beside the stage's own.
int observed_line(ACDState& s, const std::uint8_t* l, const std::uint8_t* a, const std::uint8_t* b) {
    if (s.line_index == 0) {
        auto& row = testing::seen.first_row;
        row.assign(l, l + s.width);
        row.insert(row.end(), a, a + s.width);
        row.insert(row.end(), b, b + s.width);
    }
    testing::seen.lines += 1;
    testing::seen.last_line = s.line_index;
    const int found = acd_analyse_line(s, l, a, b);
    return found != 0 || (testing::finds.find_line >= 0 && s.line_index == testing::finds.find_line) ? 1 : 0;
}

// The template search, with a find a test asks for beside its own.
int observed_template_search(ACDState& s, int w, int h) {
    testing::seen.template_searched = true;
    const int found = acd_template_search(s, w, h, s.quarter_L, s.quarter_a, s.quarter_b);
    return found != 0 || testing::finds.template_find ? 1 : 0;
}

}  // namespace

// ---------------- Detection ----------------

namespace {

struct Detection {
    int resolution;
    std::int64_t width, height, bytes_per_line;
    int parts, photometry;
    bool pixel, flip;
    std::uint8_t* image;
};

int detect(Arena& arena, const Detection& d) {
    auto* s = new (arena.calloc(1, sizeof(ACDState))) ACDState{};
    s->arena = &arena;
    const double scale = 100.0 / d.resolution;
    const Resampled copy = acd_resample(arena, scale, ResampleMode::averaging, d.image, d.width, d.height,
                                        d.bytes_per_line, d.parts, d.pixel);
    const int w = copy.width, h = copy.height;
    testing::seen = testing::Seen{0, -1, w, h, false, {}};
    acd_init_state(*s, arena, w, h);
    std::uint8_t* rows[6];
    for (auto& r : rows) r = static_cast<std::uint8_t*>(arena.malloc(w));
    // One part fills only the first plane: the others read as 0.
    std::memset(rows[1], 0, std::size_t(w));
    std::memset(rows[2], 0, std::size_t(w));

    s->band_counter = -1;
    s->band_row = -8;
    int found = 0;
    for (int v = 0; v <= h + 35; ++v) {
        s->line_index = v;
        if (v < h) {
            const std::uint8_t* row = copy.data + std::size_t(v) * std::size_t(d.parts) * std::size_t(w);
            if (d.flip && d.parts == 3) {
                // Stored bottom-up: the row is mirrored and its outer planes exchanged, so the
                // page is seen turned by half a turn.
                for (int p = 0; p < 3; ++p) {
                    const std::uint8_t* src = row + std::size_t(2 - p) * std::size_t(w);
                    std::uint8_t* dst = rows[p];
                    for (int x = 0; x < w; ++x) dst[x] = src[w - 1 - x];
                }
            } else {
                for (int p = 0; p < d.parts; ++p)
                    std::memcpy(rows[p], row + std::size_t(p) * std::size_t(w), std::size_t(w));
            }
            acd_row_to_lab(rows[0], rows[1], rows[2], w, d.photometry, rows[3], rows[4], rows[5]);
        }
        if (s->mode == 0 && found == 0)
            found = observed_line(*s, rows[3], rows[4], rows[5]);
        else if (s->mode == 1)
            found = observed_line(*s, rows[3], rows[4], rows[5]);
    }
    if (found == 0)
        found = observed_template_search(*s, 2 * (w / 8), h / 4 + 1);
    if (found != 0)
        acd_void_stamp(arena, d.image, scale, d.width, d.height, d.bytes_per_line, d.parts, d.photometry,
                       d.pixel ? "pixel" : "scanline", d.flip);
    return found != 0 ? 1 : 0;
}

}  // namespace

int orv_ACD(int resolution, std::int64_t width, std::int64_t height, int parts, std::int64_t bytes_per_line,
            const char* orientation, const char* interleave, int photometry, std::uint8_t* image) {
    if (photometry != 2 && photometry != 10 && photometry != 4) return 0;
    Detection d{resolution, width, height, bytes_per_line, parts, photometry, false, false, image};
    d.flip = orientation != nullptr && strcasecmp(orientation, "LRBT") == 0;
    if (interleave == nullptr || strcasecmp(interleave, "scanline") == 0)
        d.pixel = false;
    else if (strcasecmp(interleave, "pixel") == 0)
        d.pixel = true;
    else
        return 0;
    // The planes are one or three; any other count has no colour to analyse.
    if (parts != 1 && parts != 3) return 0;
    if (resolution < 1 || width < 1 || height < 1 || image == nullptr) return -1;
    if (bytes_per_line < (d.pixel ? width * parts : width)) return -1;
    Arena arena;
    try {
        return detect(arena, d);
    } catch (const Abort&) {
        return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

}  // namespace imgforge::enhance::acd
