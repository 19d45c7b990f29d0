// Platen rectangles and selection: short edge segments are dropped and collinear
// neighbours joined; the corners between segments and a rotated box fitted along the best
// edges give each outline its rectangle; outlines of implausible shape or mostly covered
// by another are dropped and those whose rectangles overlap merged. The items are written
// as a selection text (an angle and the corners or outline points, as fractions printed
// with five decimals) and read back from it into one window line each.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "toolkit/analysis/platen.h"

namespace imgforge::toolkit::analysis::platen {
namespace {

// The same shortened value as behind degrees_per_radian in the outlines code, so degrees made
// there turn back into the radians they came from.
constexpr double pi = 3.1415926;
// Share of the tested segments' points that must lie near a side of the box; fit_box's result has
// to exceed it.
constexpr double fit_enough = 0.9;
constexpr double corner_enough = 85;
constexpr double edge_band = 3;
// Measured against the smaller of two areas, so a small item lying on a large one counts as
// covered however little of the large one it hides.
constexpr double covered_share = 0.25;

// Coordinates run from 0 to W - 1 and H - 1, so a mean equals a limit only when all points of the
// segment sit on that image edge. Such a segment is where the image cuts the item off, not a side
// of the item.
bool off_border(const Segment& s, int W, int H) {
    return s.mean_x != 0 && s.mean_x != W - 1 && s.mean_y != 0 && s.mean_y != H - 1;
}

void set_mean(Segment& s) {
    s.mean_x = s.sums.x / double(s.count());
    s.mean_y = s.sums.y / double(s.count());
}

double squared(double dx, double dy) { return dx * dx + dy * dy; }

bool joins(const Segment& p, const Segment& q) {
    const double r = double(p.count()) / double(q.count());
    const double c = r <= 1 ? 5 * r : 0, d = r >= 1 ? 5 / r : 0;
    const double e = atan2deg(q.mean_y - p.mean_y, q.mean_x - p.mean_x);
    const double ep = std::fabs(e - p.direction), eq = std::fabs(e - q.direction);
    if (!(ep < 5 + c || ep > 175 - c)) return false;
    if (!(eq < 5 + d || eq > 175 - d)) return false;
    // The means must also lie farther apart than each mean is from the end facing the other
    // segment. This relies on points being in outline order, with q following p.
    const double between = squared(q.mean_x - p.mean_x, q.mean_y - p.mean_y);
    const XY& p_last = p.points.back();
    const XY& q_first = q.points.front();
    return between > squared(p_last.x - p.mean_x, p_last.y - p.mean_y) &&
           between > squared(q_first.x - q.mean_x, q_first.y - q.mean_y);
}

}  // namespace

// The segments form a ring, so the last one is also tried with the first. After a join p stays put
// and the grown segment is tried with its next neighbour; each turn either advances p or shortens
// the list, which ends the loop.
void join_segments(Blob& b) {
    std::vector<Segment>& segs = b.segments;
    std::size_t p = 0;
    while (p < segs.size()) {
        const std::size_t q = p + 1 < segs.size() ? p + 1 : 0;
        // q equals p when a single segment is left, which must not be joined to itself.
        if (q == p || !joins(segs[p], segs[q])) {
            ++p;
            continue;
        }
        Segment& sp = segs[p];
        Segment& sq = segs[q];
        // Appending q behind p keeps the outline order that joins needs for its front and back
        // points.
        sp.points.insert(sp.points.end(), sq.points.begin(), sq.points.end());
        sp.sums.add(sq.sums);
        sp.direction = line_direction(sp.sums, double(sp.count()));
        set_mean(sp);
        // The erase moves later segments down, so sp and sq must not be used after it.
        segs.erase(segs.begin() + std::ptrdiff_t(q));
        if (q < p) --p;  // the first segment went: p moved down by one
    }
}

namespace {

double slope(double direction) { return std::tan(direction * pi / 180); }

// Crosses the lines through the two means and measures the angle at the crossing between the rays
// to those means. The arcsine folds the result into 0 to 90, so corners of 60 and 120 degrees both
// give 60. Parallel lines give NaN, which fails every comparison with corner_enough.
double corner_angle(const Segment& s, const Segment& t) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Upright lines have no usable slope, so they are told apart first; atan2deg returns exactly
    // 90 or -90 when x is 0.
    const bool s_up = std::fabs(s.direction) == 90, t_up = std::fabs(t.direction) == 90;
    const double ms = slope(s.direction), mt = slope(t.direction);
    if ((s_up && t_up) || (!s_up && !t_up && ms == mt)) return nan;
    double x, y;
    if (s_up) {
        x = s.mean_x;
        y = t.mean_y + mt * (s.mean_x - t.mean_x);
    } else if (t_up) {
        x = t.mean_x;
        y = s.mean_y + ms * (t.mean_x - s.mean_x);
    } else {
        const double b = s.mean_y - ms * s.mean_x;
        x = ((t.mean_y - mt * t.mean_x) - b) / (ms - mt);
        y = ms * x + b;
    }
    const double kx = x + 0.5, ky = y + 0.5;
    const double ux = s.mean_x - kx, uy = s.mean_y - ky, vx = t.mean_x - kx, vy = t.mean_y - ky;
    const double norms = std::sqrt(ux * ux + uy * uy) * std::sqrt(vx * vx + vy * vy);
    // Written as a negation so that NaN is caught together with a zero length.
    if (!(norms > 0)) return nan;
    // Rounding can push the quotient slightly past 1, where asin would return NaN.
    const double sine = std::clamp((ux * vy - vx * uy) / norms, -1.0, 1.0);
    return std::fabs(std::asin(sine)) * 180 / pi;
}

// Picks the unused segment with the most points that is off the image border; on a tie the earlier
// one stays. The pointer leads into b.segments and holds only until that vector changes.
Segment* best_candidate(Blob& b, int W, int H) {
    Segment* best = nullptr;
    for (Segment& s : b.segments)
        if (!s.used && off_border(s, W, H) && (best == nullptr || s.count() > best->count())) best = &s;
    return best;
}

// The areas of two polygons and the area they share.
struct Overlap {
    long a = 0, b = 0, both = 0;
};
// Areas are pixel counts of row spans, so a notch in the side of an outline counts as filled.
Overlap measure(const std::vector<XY>& pa, const std::vector<XY>& pb) {
    const Spans sa = polygon_spans(pa), sb = polygon_spans(pb);
    return Overlap{polygon_area(sa), polygon_area(sb), polygon_overlap(sa, sb)};
}

std::vector<XY> corners_of(const Blob& b) { return {b.rect.corners, b.rect.corners + 4}; }

// The rectangle is fitted anew over the points of both blobs. The source is emptied and marked
// rejected so later passes skip it; if no rectangle can be fitted, the target is rejected too.
void merge_into(Blob& target, Blob& source, int W, int H) {
    target.points.insert(target.points.end(), source.points.begin(), source.points.end());
    for (Segment& s : source.segments) target.segments.push_back(std::move(s));
    source.points.clear();
    source.segments.clear();
    source.rejected = true;
    if (!find_rectangle(target, W, H)) target.rejected = true;
}

// Steps over one word without handing it back; false means only white space was left.
bool read_word(const char*& p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    const char* start = p;
    while (p < end && !(*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    return p > start;
}

}  // namespace

bool read_number(const char*& p, const char* end, double& v) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    // The texts' numbers: [-]digits.digits, 15 digits at most. Their digits and the power
    // of ten are exact doubles, so the one division rounds the decimal's value correctly,
    // as from_chars does; parsing them as whole numbers takes a fraction of its time.
    static constexpr double tens[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    // Parsing runs on q so that p still stands at the number's start if from_chars has to take
    // over.
    const char* q = p;
    const bool negative = q < end && *q == '-';
    if (negative) ++q;
    std::uint64_t digits = 0;
    int count = 0, decimals = -1;
    for (; q < end; ++q) {
        if (*q >= '0' && *q <= '9') {
            // A long run of digits may wrap around here, but then count is above 15 and the value
            // is not used.
            digits = digits * 10 + std::uint64_t(*q - '0');
            ++count;
            if (decimals >= 0) ++decimals;
        } else if (*q == '.' && decimals < 0) {
            decimals = 0;
        } else {
            break;
        }
    }
    // Needs a digit on both sides of the point and no exponent. "0.25000" gives digits 25000 and
    // decimals 5, so 25000 / 100000 = 0.25; a whole number such as a point count has no point and
    // goes to from_chars.
    if (count <= 15 && decimals > 0 && count > decimals && (q == end || (*q != 'e' && *q != 'E'))) {
        const double m = double(digits) / tens[decimals];
        v = negative ? -m : m;
        p = q;
        return true;
    }
    const auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc{}) return false;
    p = r.ptr;
    return true;
}

void append_fixed(std::string& out, double v, int decimals) {
    // Finite values below 2^31 to at most 6 decimals (every number of the texts), exactly
    // as to_chars gives them: |v| is m / 2^shift with m below 2^53, so |v| 10^decimals is
    // m 10^decimals / 2^shift, held whole in 128 bits and rounded half to even.
    if (decimals >= 0 && decimals <= 6 && std::fabs(v) < 2147483648.0) {
        static constexpr std::uint32_t tens[7] = {1, 10, 100, 1000, 10000, 100000, 1000000};
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        const int biased = int(bits >> 52 & 0x7ff);
        // Normal doubles leave out their leading 1 bit, which is put back here; subnormal ones
        // have none.
        const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (biased != 0 ? std::uint64_t{1} << 52 : 0);
        const int shift = biased != 0 ? 1075 - biased : 1074;  // at least 22; m 10^6 is below 2^73
        const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * tens[decimals];
        std::uint64_t q = 0;
        // From a shift of 120 on the value is far below half a unit of the last decimal, so q
        // stays 0; shifting by 128 or more would be undefined.
        if (shift < 120) {
            const unsigned __int128 whole = scaled >> shift, rest = scaled - (whole << shift);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
            // With two decimals 0.125 is exactly 12.5 units and goes to the even 12, printed 0.12,
            // while 0.375 is 37.5 units and goes to 38, printed 0.38.
            q = std::uint64_t(whole) + ((rest > half || (rest == half && (whole & 1) != 0)) ? 1 : 0);
        }
        char buf[32];
        char* at = buf + sizeof buf;
        // Digits are written from the back, a fixed number of them, so 5 with two decimals becomes
        // 05 behind the point; the loop below then writes at least one digit before it.
        for (int k = 0; k < decimals; ++k, q /= 10) *--at = char('0' + q % 10);
        if (decimals > 0) *--at = '.';
        do {
            *--at = char('0' + q % 10);
            q /= 10;
        } while (q != 0);
        // Tests the sign bit and not v < 0, so a negative value that rounds to zero keeps its
        // minus, as with to_chars.
        if (std::signbit(v)) *--at = '-';
        out.append(at, buf + sizeof buf);
        return;
    }
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc{})
        out.append(buf, r.ptr);
    else
        out += std::isnan(v) ? "nan" : (v < 0 ? "-inf" : "inf");
}

// Stores the leftmost and rightmost pixel of each row the polygon touches, both inclusive. An
// empty polygon gives no rows.
Spans polygon_spans(const std::vector<XY>& poly) {
    Spans s;
    if (poly.empty()) return s;
    int ylo = poly[0].y, yhi = poly[0].y, xlo = poly[0].x, xhi = poly[0].x;
    for (const XY& p : poly) {
        ylo = std::min(ylo, p.y);
        yhi = std::max(yhi, p.y);
        xlo = std::min(xlo, p.x);
        xhi = std::max(xhi, p.x);
    }
    s.y0 = ylo;
    // The spans start inside out, so the first widen sets both ends. The closed ring of edges
    // crosses every row between ylo and yhi, so none stays that way.
    s.left.assign(std::size_t(yhi - ylo + 1), xhi);
    s.right.assign(s.left.size(), xlo);
    const auto widen = [&](int y, int x) {
        const std::size_t r = std::size_t(y - ylo);
        s.left[r] = std::min(s.left[r], x);
        s.right[r] = std::max(s.right[r], x);
    };
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const XY a = poly[i], b = poly[(i + 1) % poly.size()];
        if (a.y == b.y) {
            widen(a.y, a.x);
            widen(a.y, b.x);
            continue;
        }
        const double dx = std::abs(b.x - a.x) * (b.x >= a.x ? 1.0 : -1.0);
        // n counts both end rows, so the steps stop short of b: from (0,0) to (4,3) n is 4 and x
        // runs 0, 1, 2, 3. The x of b comes in with the next edge, which starts there.
        const int n = std::abs(b.y - a.y) + 1, dir = b.y > a.y ? 1 : -1;
        for (int k = 0; k < n; ++k) widen(a.y + dir * k, a.x + int(dx / n * k + 0.5));
    }
    return s;
}

long polygon_area(const Spans& s) {
    long area = 0;
    for (std::size_t r = 0; r < s.left.size(); ++r) area += long(s.right[r]) - s.left[r] + 1;
    return area;
}

long polygon_overlap(const Spans& a, const Spans& b) {
    long o = 0;
    const long lo = std::max<long>(a.y0, b.y0);
    // One past the last shared row; for polygons without common rows it is not above lo and the
    // loop does nothing.
    const long hi = std::min<long>(long(a.y0) + long(a.left.size()), long(b.y0) + long(b.left.size()));
    for (long y = lo; y < hi; ++y) {
        const std::size_t ra = std::size_t(y - a.y0), rb = std::size_t(y - b.y0);
        const int l = std::max(a.left[ra], b.left[rb]), r = std::min(a.right[ra], b.right[rb]);
        if (r >= l) o += long(r) - l + 1;
    }
    return o;
}

// Fits a box turned along s around the points of all segments, but returns the share of points
// near its sides for s and t only. b.rect is overwritten even when the share is poor, so the last
// call decides. s and t must be elements of b.segments, as they are recognised by address.
double fit_box(Blob& b, const Segment& s, const Segment* t) {
    double a = s.direction;
    // Brings the angle into -45 to 45, since a box along 80 degrees is the same box as one along
    // -10.
    if (a > 45)
        a -= 90;
    else if (a < -45)
        a += 90;
    const double theta = a * pi / 180, c = std::cos(theta), sn = std::sin(theta);
    double xmin = 100000, ymin = 100000, xmax = -100000, ymax = -100000;
    for (const Segment& seg : b.segments)
        for (const XY& p : seg.points) {
            const double xr = c * p.x + sn * p.y, yr = c * p.y - sn * p.x;
            xmin = std::min(xmin, xr);
            xmax = std::max(xmax, xr);
            ymin = std::min(ymin, yr);
            ymax = std::max(ymax, yr);
        }
    // The corners are pulled in by one pixel on each side, while width and height below keep the
    // full extent. They go round the box in order, as polygon_spans joins neighbouring corners by
    // edges.
    const double cx[4] = {xmin + 1, xmin + 1, xmax - 1, xmax - 1};
    const double cy[4] = {ymin + 1, ymax - 1, ymax - 1, ymin + 1};
    for (int k = 0; k < 4; ++k) {
        b.rect.corners[k].x = int(c * cx[k] - sn * cy[k] + 0.5);
        b.rect.corners[k].y = int(sn * cx[k] + c * cy[k] + 0.5);
    }
    b.rect.width = xmax - xmin;
    b.rect.height = ymax - ymin;
    // A zero width gives infinity or NaN here; find_rectangles rejects such a box.
    b.rect.aspect = b.rect.height / b.rect.width;
    b.rect.angle = theta * 180 / pi;
    double on_edge = 0;
    for (const Segment& seg : b.segments) {
        if (&seg != &s && &seg != t) continue;
        for (const XY& p : seg.points) {
            const double xr = c * p.x + sn * p.y, yr = c * p.y - sn * p.x;
            if (std::fabs(xr - xmin) < edge_band || std::fabs(xr - xmax) < edge_band ||
                std::fabs(yr - ymin) < edge_band || std::fabs(yr - ymax) < edge_band)
                ++on_edge;
        }
    }
    const double count = double(s.count()) + (t != nullptr ? double(t->count()) : 0.0);
    return on_edge / count;
}

// Each segment holds the corner it makes with the next one, the last with the first. Joining
// changes neighbours and directions, so this has to come after join_segments.
void find_corners(Blob& b) {
    for (std::size_t i = 0; i < b.segments.size(); ++i)
        b.segments[i].corner = corner_angle(b.segments[i], b.segments[(i + 1) % b.segments.size()]);
}

// Tries near-right corners in outline order, then single segments from the longest down, and takes
// the first box that fits well enough. Failing that, the longest segment off the border gives the
// box whatever its fit. False is returned only when no segment is off the border.
bool find_rectangle(Blob& b, int W, int H) {
    const std::size_t n = b.segments.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Segment& s = b.segments[i];
        const Segment& t = b.segments[(i + 1) % n];
        if (!(s.corner > corner_enough)) continue;
        if (!off_border(s, W, H) && !off_border(t, W, H)) continue;
        if (fit_box(b, s, &t) > fit_enough) return true;
    }
    while (Segment* best = best_candidate(b, W, H)) {
        // Marking the segment makes the next search return another one and so ends the loop.
        best->used = true;
        if (fit_box(b, *best, nullptr) > fit_enough) return true;
    }
    // The search above left all candidates used; without this reset the fallback would find none.
    for (Segment& s : b.segments) s.used = false;
    const Segment* best = best_candidate(b, W, H);
    if (best == nullptr) return false;
    fit_box(b, *best, nullptr);
    return true;
}

int find_rectangles(Context& ctx) {
    const int W = ctx.width, H = ctx.height;
    const Settings& set = ctx.settings;
    for (Blob& b : ctx.blobs) {
        if (b.rejected) continue;
        auto& segs = b.segments;
        segs.erase(std::remove_if(segs.begin(), segs.end(),
                                  [&](const Segment& s) { return s.count() < std::size_t(set.fewest_segment_points); }),
                   segs.end());
        if (segs.empty()) {
            b.rejected = true;
            continue;
        }
        // Segments get their direction here from all their points; join_segments compares these
        // directions, so this must come first.
        for (Segment& s : segs) s.direction = line_direction(s.sums, double(s.count()));
    }
    for (Blob& b : ctx.blobs)
        if (!b.rejected) join_segments(b);
    for (Blob& b : ctx.blobs)
        if (!b.rejected) find_corners(b);
    for (Blob& b : ctx.blobs)
        if (!b.rejected && !find_rectangle(b, W, H)) b.rejected = true;
    for (Blob& b : ctx.blobs) {
        if (b.rejected) continue;
        const Rect& r = b.rect;
        // The negated range also rejects a NaN aspect.
        if (!(r.aspect >= 0.075 && r.aspect <= 15) || r.width < 5 || r.height < 5) b.rejected = true;
    }
    auto& blobs = ctx.blobs;
    // Here the outlines themselves are compared and the smaller one is dropped: with areas of 400
    // and 1000 sharing 120, 120 / 400 = 0.3 is above covered_share. With equal areas the later
    // blob goes.
    for (std::size_t i = 0; i < blobs.size(); ++i)
        for (std::size_t j = i + 1; j < blobs.size() && !blobs[i].rejected; ++j) {
            if (blobs[j].rejected) continue;
            const Overlap o = measure(blobs[i].points, blobs[j].points);
            if (o.a < o.b) {
                if (double(o.both) / double(o.a) > covered_share) blobs[i].rejected = true;
            } else if (double(o.both) / double(o.b) > covered_share) {
                blobs[j].rejected = true;
            }
        }
    // Now the rectangles are compared and the smaller blob is merged into the larger. The larger
    // one's box is refitted at once, so the comparisons that follow use the grown box.
    for (std::size_t i = 0; i < blobs.size(); ++i)
        for (std::size_t j = i + 1; j < blobs.size() && !blobs[i].rejected; ++j) {
            if (blobs[j].rejected) continue;
            const Overlap o = measure(corners_of(blobs[i]), corners_of(blobs[j]));
            if (o.a < o.b && double(o.both) / double(o.a) > covered_share)
                merge_into(blobs[j], blobs[i], W, H);
            else if (o.a >= o.b && double(o.both) / double(o.b) > covered_share)
                merge_into(blobs[i], blobs[j], W, H);
        }
    ctx.items = 0;
    for (Blob& b : blobs) {
        if (b.rejected) continue;
        ++ctx.items;
        std::size_t held = 0;
        for (const Segment& s : b.segments) held += s.count();
        // Type 2 is written with all its points, type 1 with four corners. With 100 thinned
        // points, four segments holding 85 of them give type 2 and holding 75 give type 1, since
        // the limit is 80.
        b.type = !set.rectangles_only && b.segments.size() < 10 && double(held) > 0.8 * double(b.points.size()) ? 2 : 1;
    }
    return 0;
}

std::string selection_text(const Context& ctx) {
    std::string all;
    const double W = ctx.width, H = ctx.height;
    bool first = true;
    for (const Blob& b : ctx.blobs) {
        if (b.rejected) continue;
        if (!first) all += " : \n";
        first = false;
        // The entry's own text grows with its points.
        std::string entry = " -derotate ";
        append_fixed(entry, b.rect.angle, 6);
        const auto point = [&](const XY& p) {
            entry += ' ';
            append_fixed(entry, p.x / W, 5);
            entry += ' ';
            append_fixed(entry, p.y / H, 5);
        };
        if (b.type == 2) {
            entry += " -selection " + std::to_string(b.points.size()) + "\n";
            for (std::size_t i = 0; i < b.points.size(); ++i) {
                point(b.points[i]);
                // Breaks the line after points 4, 8 and so on, counted from 0, so the first line
                // holds five. Readers take the break as white space.
                if (i > 0 && i % 4 == 0) entry += '\n';
            }
        } else {
            entry += " -selection 4\n";
            for (const XY& c : b.rect.corners) point(c);
        }
        all += entry;
    }
    return all;
}

// Works from the printed text, so the windows carry its rounding: x = 1000 of 3000 was written as
// 0.33333 and comes out as 0.333330.
std::string result_text(const std::string& selection) {
    std::string out;
    const std::string separator = " : \n";
    std::size_t from = 0;
    while (from < selection.size()) {
        std::size_t to = selection.find(separator, from);
        if (to == std::string::npos) to = selection.size();
        const char* p = selection.data() + from;
        const char* end = selection.data() + to;
        from = to + separator.size();
        double angle = 0, count = 0;
        // Reads the option word and angle, then the second option word and the point count; an
        // entry that lacks one of them gives no line.
        if (!read_word(p, end) || !read_number(p, end, angle) || !read_word(p, end) || !read_number(p, end, count))
            continue;
        double xmin = 1, ymin = 1, xmax = 0, ymax = 0;
        for (long k = 0; k < long(count); ++k) {
            double x = 0, y = 0;
            // If the text holds fewer points than it states, the window covers those read so far.
            if (!read_number(p, end, x) || !read_number(p, end, y)) break;
            xmin = std::min(xmin, x);
            xmax = std::max(xmax, x);
            ymin = std::min(ymin, y);
            ymax = std::max(ymax, y);
        }
        // Corners of a turned box can lie outside the image: x = -3 at a width of 300 is -0.01 and
        // becomes 0. Clamping comes before the subtraction so that the printed size matches the
        // clipped window.
        xmin = std::max(xmin, 0.0);
        ymin = std::max(ymin, 0.0);
        xmax = std::min(xmax, 1.0);
        ymax = std::min(ymax, 1.0);
        out += "window: ";
        append_fixed(out, xmin, 6);
        out += ' ';
        append_fixed(out, ymin, 6);
        out += ' ';
        append_fixed(out, xmax - xmin, 6);
        out += ' ';
        append_fixed(out, ymax - ymin, 6);
        out += "   angle:  ";
        append_fixed(out, angle, 6);
        out += '\n';
    }
    return out;
}

// Runs the stages in the order in which each needs what the one before left in ctx. On failure it
// returns -1 with an empty result and items at 0; finding nothing is a success with the same empty
// output.
int analyse(Context& ctx, std::string& result, int& items) {
    result.clear();
    items = 0;
    if (find_background(ctx) != 0) return -1;
    // The chain stops at the first stage that fails, so no later one runs on half-made data.
    if (filter_mask(ctx) != 0 || find_outlines(ctx) != 0 || find_rectangles(ctx) != 0) return -1;
    items = ctx.items;
    if (items > 0) result = result_text(selection_text(ctx));
    return 0;
}

}  // namespace imgforge::toolkit::analysis::platen
