// The platen analysis behind "plateninfo": the items lying side by side in one small RGB
// platen scan, found in four stages over one PlatenContext.
//   platen_mask.cpp      the background grown from a seed near the bottom-right corner,
//                        and the square opening that cleans the item mask;
//   platen_outlines.cpp  each blob of the mask traced, erased, thinned and cut into
//                        straight edge segments;
//   platen_rects.cpp     segments joined, corners found, a rotated box fitted to each
//                        outline, implausible and covered outlines dropped, overlapping
//                        ones merged, and the items written as selection and result texts.
// Every stage returns 0 on success and -1 on failure; the caller turns a failure into the
// operation's processing message.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace imgforge::toolkit::analysis::platen {

struct Settings {
    double lower_clamp = 0.0;
    double upper_clamp = 2.5;
    double tolerance_factor = 1.0;
    int min_tolerance = 5;  // grows by 1 with every retry of the fill
    double adaptation = 5;
    int opening = 3, closing = 0, dilation = 0, erosion = 0;
    double perimeter_factor = 0.25;
    int dropped_after_kept = 2;
    int direction_window = 7;
    double direction_tolerance = 7.0;
    int fewest_segment_points = 5;
    bool rectangles_only = false;
};

struct XY {
    int x = 0, y = 0;
};

struct Sums {
    double x = 0, y = 0, xx = 0, yy = 0, xy = 0;
    void add(int px, int py) {
        x += px;
        y += py;
        xx += double(px) * px;
        yy += double(py) * py;
        xy += double(px) * py;
    }
    void add(const Sums& o) {
        x += o.x;
        y += o.y;
        xx += o.xx;
        yy += o.yy;
        xy += o.xy;
    }
};

struct Segment {
    std::vector<XY> points;  // in outline order
    double direction = 0;
    Sums sums;
    double mean_x = 0, mean_y = 0;
    double corner = 0;  // degrees to the next segment; NaN for parallel lines
    bool used = false;
    std::size_t count() const { return points.size(); }
};

struct Rect {
    double angle = 0, aspect = 0, width = 0, height = 0;
    XY corners[4];
};

struct Blob {
    std::vector<XY> outline;    // traced points
    std::vector<XY> points;     // after thinning (and merging)
    std::vector<double> directions;  // per thinned point
    std::vector<Segment> segments;
    Rect rect;
    bool rejected = false;
    int type = 1;  // 1: its four corners describe it; 2: its points do
};

// An allocator whose vectors leave the elements they grow by unset, for buffers written
// whole before they are read: nothing is cleared only to be written over.
template <class T>
struct Unset : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Unset<U>;
    };
    Unset() = default;
    template <class U>
    Unset(const Unset<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

struct Context {
    int width = 0, height = 0;
    int planes = 0;
    int stored_planes = 0;  // planes held in pixels; the last one stands for those past it
    // The planes one after another, width x height each. One block, not one a plane: once
    // a block of its size has been freed, the C library takes the next page's from the heap
    // it keeps instead of mapping it afresh, and first touches of fresh pages were a large
    // share of a reduced page's analysis.
    std::vector<std::uint8_t, Unset<std::uint8_t>> pixels;
    std::vector<std::uint8_t> mask;      // 255 foreground, 0 background
    std::vector<Blob> blobs;             // front first: reverse order of discovery
    int items = 0;
    Settings settings;

    Context(int w, int h, int p) : width(w), height(h), planes(p), stored_planes(std::min(p, 3)) {
        pixels.assign(std::size_t(stored_planes) * plane_bytes(), 0);
        mask.assign(plane_bytes(), 255);
    }
    // Planes left unset, for a caller that writes every row before the analysis (whose
    // fill sizes the mask).
    struct Unfilled {};
    Context(int w, int h, int p, Unfilled) : width(w), height(h), planes(p), stored_planes(std::min(p, 3)) {
        pixels.resize(std::size_t(stored_planes) * plane_bytes());
    }
    // Three planes held as one, left unset: a grey image whose RGB has the grey in every
    // plane. A third of the bytes to write and to keep in the cache while the fill runs.
    // The block still has room for three, never touched past the first: the C library
    // then keeps to its heap for this block and the mask as it does for an RGB page,
    // where a block of one plane's size would have it map and clear fresh pages for
    // both on every page.
    struct OneForThree {};
    Context(int w, int h, OneForThree) : width(w), height(h), planes(3), stored_planes(1) {
        pixels.reserve(3 * plane_bytes());
        pixels.resize(plane_bytes());
    }
    std::size_t plane_bytes() const { return std::size_t(width) * std::size_t(height); }
    std::uint8_t* plane(int c) { return pixels.data() + held(c) * plane_bytes(); }
    const std::uint8_t* plane(int c) const { return pixels.data() + held(c) * plane_bytes(); }
    std::size_t held(int c) const { return std::size_t(std::max(0, std::min(c, stored_planes - 1))); }
};

// ---- background and mask ----

struct SeedStats {
    double mean[3] = {};
    double deviation[3] = {};
};
struct Box {
    int left = 0, top = 0, width = 0, height = 0;
};

// Mean and population deviation of each plane over the 3 x 3 block centred on
// (W - 4, H - 4); the image is at least 5 x 5.
SeedStats seed_stats(const Context& ctx);
// One fill from the seed with the context's current minimum tolerance: the mask holds 0 for
// the pixels reached, 255 elsewhere. The background's box.
Box fill_background(Context& ctx, const SeedStats& seed);
// Fill with retries; -1 when the image does not have 3 planes (or is too small for the
// seed block) or no fill spans 90 % of the width or height with minimum tolerance up to 13.
int find_background(Context& ctx);
// Box minimum (erode) and maximum (dilate) of size k over a W x H byte plane, clipped as
// the opening of the mask needs it.
void erode(std::vector<std::uint8_t>& m, int width, int height, int k);
void dilate(std::vector<std::uint8_t>& m, int width, int height, int k);
int filter_mask(Context& ctx);

// ---- outlines and segments ----

double atan2deg(double y, double x);
// The direction of the line fitted to n points with these sums, in [-90, 90].
double line_direction(const Sums& s, double n);
// Two directions taken as lines are alike within tolerance.
bool alike(double a, double b, double tolerance);
// The outline found from (x, y) on the mask.
std::vector<XY> trace_outline(const std::vector<std::uint8_t>& mask, int width, int height, int x, int y);
void erase_outline(std::vector<std::uint8_t>& mask, int width, const std::vector<XY>& outline);
// Traces, thins and segments every blob of the mask into ctx.blobs.
int find_outlines(Context& ctx);
// The thinning, directions and segments of one traced outline (used by find_outlines).
void thin_and_segment(Blob& blob, const Settings& s);

// ---- rectangles and selection ----

// Polygon rows: for each row from y0 its leftmost and rightmost x.
struct Spans {
    int y0 = 0;
    std::vector<int> left, right;
};
Spans polygon_spans(const std::vector<XY>& polygon);
long polygon_area(const Spans& s);
long polygon_overlap(const Spans& a, const Spans& b);

// The fit value of the rotated box with reference segment s (and t when not null), the
// box stored in blob.rect.
double fit_box(Blob& blob, const Segment& s, const Segment* t);
// Joins collinear neighbours of blob's segments (the last one's neighbour is the first).
void join_segments(Blob& blob);
void find_corners(Blob& blob);
// Finds blob's rectangle; false when it has no candidate segment.
bool find_rectangle(Blob& blob, int width, int height);
int find_rectangles(Context& ctx);

// The selection text of the kept outlines, and the result text made from it (one window
// line per item); both written without the user's locale.
std::string selection_text(const Context& ctx);
std::string result_text(const std::string& selection);

// The whole analysis on the planes of ctx (its mask and outlines are its working state).
// 0 with result and items set (result empty when none), or -1.
int analyse(Context& ctx, std::string& result, int& items);

// Formats v as %lf (6 decimals) or %.5lf would under the C locale.
void append_fixed(std::string& out, double v, int decimals);
// Reads the number at p, after white space, as std::from_chars would; false when there is
// none there.
bool read_number(const char*& p, const char* end, double& v);

}  // namespace imgforge::toolkit::analysis::platen
