// The clustering crop analysis: finds the area of interest of a 256 x 256 or 512 x 512
// grey or RGB page by clustering 4 x 4 cells on their variance, mean and place, keeping
// the clusters that score high on entropy, area and distance from the centre, cleaning the
// selection up and reporting its bounding window (four fractions, "window:ffff"), widened
// by an optional margin. One entry per image; no image passes on. Exports the init point
// QEngAicinfo_Cluster.
//
// The random seeding runs on a generator of its own, seeded afresh for every analysis, so
// a page gives the same window whatever the thread did before.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "toolkit/analysis/field_texts.h"
#include "toolkit/analysis/info_output.h"

namespace imgforge::toolkit::analysis {
namespace aicinfo_cluster {
namespace {

// Work passes through three stages that share one ClusterOp. init lays the arguments over the
// defaults, checks the header and installs work as the callback. work holds lines back until the
// page is whole, then gives them to a fresh Analysis, which turns pixels into cell features,
// features into clusters, clusters into scores and scores into selected_. clean_up edits that
// selection in place before window measures it, so their order matters. The result is kept in the
// op until there is an output line to take it, and begin_image clears the flags so that the next
// image is analysed anew.
constexpr unsigned cell_px = 4;
// Stands for "too far away" in distance and is also the starting best in nearest, where only a
// strictly smaller value wins, so a cluster out of reach is not chosen. It has to exceed real
// distances: with the default tunings and three 8-bit channels these stay below about 15,500.
constexpr double not_eligible = 99999.0;

// The input's shape, checked where the operation first reads it.
const opkit::InputRules cluster_shape =
    opkit::InputRules().dimensions_text("Expected two-dimensional image.", {true, false, 0});

// The order matches the list of destinations that init passes to parse_args: the first thirteen go
// with has[0] to has[12], the last with has_input. Insert or move an argument in both places
// together.
const char* const cluster_args[] = {"iterations:i",       "num_clusters:i",    "merge_threshold:f",
                                    "cluster_radius:f",   "select_threshold:f", "distance_tuning:f",
                                    "variance_tuning:f",  "mean_tuning:f",      "entropy_weight:f",
                                    "area_weight:f",      "center_weight:f",    "border:f",
                                    "tight:",             "input:h",            nullptr};
const char* const cluster_formats[] = {
    "image(8) photometry(grayLinear,rgbLinear) interleave(scanline) uniform(image)", nullptr};
const char* const cluster_categories[] = {"analyzers", nullptr};
// One field of four reals; work fills its elements 0 to 3 with x, y, width and height.
const char* const entry_fields[] = {"window:4f", nullptr};

struct Params {
    int iterations = 10, clusters = 40;
    // radius and merge_threshold are measured in cells, not pixels: a radius of 40 spans 160
    // pixels. select_threshold is compared with scores already divided by the highest one, so 0.8
    // keeps clusters reaching 80% of the best.
    double merge_threshold = 10.0, radius = 40.0, select_threshold = 0.8;
    double distance_tuning = 0.6, variance_tuning = 0.3, mean_tuning = 0.7;
    // The three default weights add up to 1.
    double entropy_weight = 0.575, area_weight = 0.375, center_weight = 0.05;
    double border = 0;
    // Whether window() widens its result at all; border is ignored while this is false.
    bool margin = false;
};

// The C library's linear congruential rule, with a state of our own.
class Lcg {
public:
    // Relies on unsigned arithmetic wrapping at 32 bits. Results lie in 0 to 32767; from the
    // starting state 1 the first is 2745024 >> 16 = 41.
    unsigned next() {
        state_ = state_ * 214013u + 2531011u;
        return (state_ >> 16) & 0x7fffu;
    }

private:
    std::uint32_t state_ = 1;
};

// Fractions of the page side. The defaults describe the whole page, which is what window() returns
// when no cell stays selected.
struct Window {
    double x = 0, y = 0, width = 1, height = 1;
};

// row, col, var and mean are the centre that cells are compared with; the sum_ fields and count
// gather members on the side until a pass is over. var, mean and their sums hold one value per
// channel.
struct Cluster {
    int row = 0, col = 0;
    std::vector<double> var, mean;
    long sum_row = 0, sum_col = 0, count = 0;
    std::vector<double> sum_var, sum_mean;
    double entropy = 0, score = 0;
};

// One analysis over the grid of a held image.
class Analysis {
public:
    // Members are initialised in the order of their declaration, so b_ and n_ must stay declared
    // before var_, and var_ before mean_, whose size is taken from it.
    Analysis(const Params& p, unsigned size, unsigned channels)
        : p_(p), size_(size), b_(size / cell_px), n_(channels), var_(std::size_t(b_) * b_ * n_),
          mean_(var_.size()) {}

    // lines must hold all size_ lines of the page, and channel_at the byte offset of each channel
    // within a line. The generator is not reset here, so repeating a result takes a new Analysis
    // for each page, as work does.
    Window run(unsigned char* const* lines, const std::size_t* channel_at);

private:
    double distance(const Cluster& k, unsigned i, unsigned j) const;
    int nearest(const std::vector<Cluster>& ks, unsigned i, unsigned j) const;
    void take_cell(Cluster& k, unsigned cell) const;
    void reseed(Cluster& k, unsigned row, unsigned col);
    bool on_ring(unsigned cell) const {
        const unsigned i = cell / b_, j = cell % b_;
        return i == 0 || j == 0 || i == b_ - 1 || j == b_ - 1;
    }
    void clean_up();
    Window window() const;

    // A reference, so the parameters must outlive the analysis; work passes those in the op.
    const Params& p_;
    unsigned size_, b_, n_;
    std::vector<double> var_, mean_;  // [cell][channel]
    std::vector<unsigned char> selected_;
    Lcg rng_;
};

// Makes a single cell the centre, copying its features. The sums are left alone, since each pass
// zeroes them before use, but count must be cleared: after the last pass the final assignment goes
// on counting from it.
void Analysis::reseed(Cluster& k, unsigned row, unsigned col) {
    k.row = int(row);
    k.col = int(col);
    const std::size_t at = (std::size_t(row) * b_ + col) * n_;
    k.var.assign(var_.begin() + std::ptrdiff_t(at), var_.begin() + std::ptrdiff_t(at + n_));
    k.mean.assign(mean_.begin() + std::ptrdiff_t(at), mean_.begin() + std::ptrdiff_t(at + n_));
    k.count = 0;
    k.entropy = 0;
}

double Analysis::distance(const Cluster& k, unsigned i, unsigned j) const {
    const double di = double(k.row) - double(i), dj = double(k.col) - double(j);
    const double g = std::sqrt(di * di + dj * dj);
    // The reach is tested on grid distance alone, before features are looked at. A cell exactly at
    // the radius is still eligible.
    if (g > p_.radius) return not_eligible;
    const std::size_t at = (std::size_t(i) * b_ + j) * n_;
    double s = 0;
    for (unsigned c = 0; c < n_; ++c) {
        const double dv = k.var[c] - var_[at + c], dm = k.mean[c] - mean_[at + c];
        // The tunings weight the squared differences, summed over the channels. With the defaults
        // and one channel, a variance difference of 10 and a mean difference of 5 give 0.3 * 100 +
        // 0.7 * 25 = 47.5, whose root is about 6.9.
        s += p_.variance_tuning * dv * dv + p_.mean_tuning * dm * dm;
    }
    return std::sqrt(s) * (p_.distance_tuning + (1 - g / p_.radius) * (1 - p_.distance_tuning));
}

// Strictly smaller wins, so ties go to the lower index; -1 when none is eligible.
int Analysis::nearest(const std::vector<Cluster>& ks, unsigned i, unsigned j) const {
    double best = not_eligible;
    int at = -1;
    for (std::size_t k = 0; k < ks.size(); ++k) {
        const double d = distance(ks[k], i, j);
        if (d < best) {
            best = d;
            at = int(k);
        }
    }
    return at;
}

// Adds only to the sums and leaves the centre where it is, so every cell of a pass is compared
// with the same centres, whatever the order of the cells.
void Analysis::take_cell(Cluster& k, unsigned cell) const {
    k.sum_row += long(cell / b_);
    k.sum_col += long(cell % b_);
    ++k.count;
    for (unsigned c = 0; c < n_; ++c) {
        k.sum_var[c] += var_[std::size_t(cell) * n_ + c];
        k.sum_mean[c] += mean_[std::size_t(cell) * n_ + c];
    }
}

Window Analysis::run(unsigned char* const* lines, const std::size_t* channel_at) {
    const unsigned cells = b_ * b_;
    // Cell features, from each cell's 16-sample histogram.
    for (unsigned i = 0; i < b_; ++i)
        for (unsigned j = 0; j < b_; ++j)
            for (unsigned c = 0; c < n_; ++c) {
                unsigned bins[256] = {};
                unsigned sum = 0;
                for (unsigned y = 0; y < cell_px; ++y) {
                    const unsigned char* s = lines[i * cell_px + y] + channel_at[c] + j * cell_px;
                    for (unsigned x = 0; x < cell_px; ++x) {
                        ++bins[s[x]];
                        sum += s[x];
                    }
                }
                // The divisor is fixed at 16 samples, 4 x 4, and so is tied to cell_px. A cell
                // with eight samples of 0 and eight of 255 has mean 127.5 and variance 16256.25.
                const double m = sum / 16.0;
                double v = 0;
                for (unsigned value = 0; value < 256; ++value)
                    if (bins[value] != 0) v += (value - m) * (value - m) * bins[value];
                const std::size_t at = (std::size_t(i) * b_ + j) * n_ + c;
                mean_[at] = m;
                var_[at] = v / 16;
            }

    // Splits the cells, in row order, into K runs of R for one seed each. init has ensured 1 <= K
    // <= cells, so R is at least 1 and the remainder below is defined. With 4096 cells and 40
    // clusters R is 102; the first draw, 41, puts cluster 0 at row 0, column 41, and the last run
    // ends at cell 4079.
    const unsigned K = unsigned(p_.clusters), R = cells / K;
    std::vector<Cluster> ks(K);
    for (unsigned k = 0; k < K; ++k) {
        // The sums need their size here: take_cell indexes them by channel and reseed does not
        // touch them.
        ks[k].sum_var.assign(n_, 0.0);
        ks[k].sum_mean.assign(n_, 0.0);
        const unsigned cell = k * R + rng_.next() % R;
        reseed(ks[k], cell / b_, cell % b_);
    }

    // Each pass assigns the cells, moves the centres, then merges close ones. With iterations at 0
    // or below, the final assignment works straight from the seeds.
    for (int pass = 0; pass < p_.iterations; ++pass) {
        for (Cluster& k : ks) {
            k.sum_row = k.sum_col = k.count = 0;
            std::fill(k.sum_var.begin(), k.sum_var.end(), 0.0);
            std::fill(k.sum_mean.begin(), k.sum_mean.end(), 0.0);
        }
        for (unsigned cell = 0; cell < cells; ++cell)
            if (const int k = nearest(ks, cell / b_, cell % b_); k >= 0) take_cell(ks[std::size_t(k)], cell);
        // Set by the centre updates alone, not by merges. The comparisons are exact, so the loop
        // ends early only when no centre moved and no feature mean differs at all.
        bool changed = false;
        for (Cluster& k : ks) {
            // A cluster without members keeps its place and features, which also avoids dividing
            // by zero.
            if (k.count == 0) continue;
            // Integer division rounds the centre down to a whole cell: rows adding up to 7 over 2
            // members give row 3.
            const int row = int(k.sum_row / k.count), col = int(k.sum_col / k.count);
            changed |= row != k.row || col != k.col;
            k.row = row;
            k.col = col;
            for (unsigned c = 0; c < n_; ++c) {
                const double v = k.sum_var[c] / double(k.count), m = k.sum_mean[c] / double(k.count);
                changed |= v != k.var[c] || m != k.mean[c];
                k.var[c] = v;
                k.mean[c] = m;
            }
        }
        // A close pair becomes one cluster at the plain midpoint, not weighted by member counts,
        // and the other is sown again at a random cell, so there are always K clusters. Rows 10
        // and 13 in the same column are 3 apart, below the default 10, and meet at row 11. Cluster
        // q goes on to the next r from its new place.
        for (unsigned q = 0; q < K; ++q)
            for (unsigned r = q + 1; r < K; ++r) {
                const double dr = double(ks[q].row - ks[r].row), dc = double(ks[q].col - ks[r].col);
                if (std::sqrt(dr * dr + dc * dc) >= p_.merge_threshold) continue;
                ks[q].row = (ks[q].row + ks[r].row) / 2;
                ks[q].col = (ks[q].col + ks[r].col) / 2;
                for (unsigned c = 0; c < n_; ++c) {
                    ks[q].var[c] = (ks[q].var[c] + ks[r].var[c]) / 2;
                    ks[q].mean[c] = (ks[q].mean[c] + ks[r].mean[c]) / 2;
                }
                // Two statements fix the order of the draws, row first. As arguments of one call
                // they could be evaluated in either order, and the same page could then give
                // another window.
                const unsigned row = rng_.next() % b_;
                const unsigned col = rng_.next() % b_;
                reseed(ks[r], row, col);
            }
        if (!changed) break;
    }

    // Final assignment on top of the last pass's counts, with the members' sample histograms.
    std::vector<int> member(cells, -1);
    // A histogram gets its bins with the cluster's first member in the final assignment, so an
    // empty one marks a cluster that won no cell there.
    std::vector<std::vector<double>> hist(K);
    for (unsigned cell = 0; cell < cells; ++cell) {
        const int k = nearest(ks, cell / b_, cell % b_);
        // A cell out of reach of every cluster keeps member -1 and cannot be selected.
        if (k < 0) continue;
        member[cell] = k;
        Cluster& kc = ks[std::size_t(k)];
        ++kc.count;
        std::vector<double>& h = hist[std::size_t(k)];
        if (h.empty()) h.assign(std::size_t(n_) * 256, 0.0);
        const unsigned i = cell / b_, j = cell % b_;
        for (unsigned c = 0; c < n_; ++c)
            for (unsigned y = 0; y < cell_px; ++y) {
                const unsigned char* s = lines[i * cell_px + y] + channel_at[c] + j * cell_px;
                // Each channel has 256 bins of its own, so equal sample values in different
                // channels are counted apart.
                for (unsigned x = 0; x < cell_px; ++x) h[c * 256 + s[x]] += 1;
            }
    }

    double e_max = 0;
    for (unsigned k = 0; k < K; ++k) {
        // Both tests are needed: count may be left over from the last pass although the final
        // assignment brought no member. Such a cluster keeps the entropy of 0 that reseed gave it.
        if (ks[k].count == 0 || hist[k].empty()) continue;
        const double total = double(ks[k].count) * n_ * 16;
        double e = 0;
        for (double bin : hist[k]) {
            // log2(0) is minus infinity, and multiplying it by 0 would turn the whole sum into
            // NaN.
            if (bin == 0) continue;
            const double p = bin / total;
            e -= p * std::log2(p);
        }
        ks[k].entropy = e;
        e_max = std::max(e_max, e);
    }
    // A page of flat cells has no entropy at all: the normalised entropy is then 0, not 0/0.
    const double h = b_ / 2.0;
    double s_max = 0;
    for (Cluster& k : ks) {
        const double e = e_max > 0 ? k.entropy / e_max : 0.0;
        const double dr = k.row - h, dc = k.col - h;
        // Entropy counts relative to the highest, area as a share of all cells and distance as a
        // share of the way from centre to corner, so clusters far from the middle gain. On a 256
        // page h is 32: a centre at row 0, column 0 is about 45.25 away, the full distance, and
        // gains 0.05 with the default weight. A count of 1024 out of 4096 gains 0.375 * 0.25,
        // about 0.094.
        k.score = p_.entropy_weight * e + p_.area_weight * double(k.count) / double(cells) +
                  p_.center_weight * std::sqrt(dr * dr + dc * dc) / (std::sqrt(2.0) * h);
        s_max = std::max(s_max, k.score);
    }
    // Scales the best score to 1, so the threshold is relative to the page. Without a positive
    // score there is nothing to scale by and the scores stay as they are.
    if (s_max > 0)
        for (Cluster& k : ks) k.score /= s_max;

    selected_.assign(cells, 0);
    for (unsigned cell = 0; cell < cells; ++cell)
        if (member[cell] >= 0 && ks[std::size_t(member[cell])].score >= p_.select_threshold) selected_[cell] = 1;
    clean_up();
    return window();
}

// Holes are filled before pruning, so a region is judged by its size with its holes closed, and
// ring cells filled in the first half are cleared again in the second. visited has to be reset in
// between, because cells just filled are marked as seen.
void Analysis::clean_up() {
    const unsigned cells = b_ * b_;
    std::vector<unsigned char> visited(cells, 0);
    std::vector<unsigned> stack, region;
    // Regions hold up to b x b cells: an explicit stack, not recursion.
    const auto flood = [&](unsigned start, unsigned char want, bool eight) {
        region.clear();
        stack.assign(1, start);
        visited[start] = 1;
        while (!stack.empty()) {
            const unsigned cell = stack.back();
            stack.pop_back();
            region.push_back(cell);
            const int i = int(cell / b_), j = int(cell % b_);
            for (int di = -1; di <= 1; ++di)
                for (int dj = -1; dj <= 1; ++dj) {
                    // Unselected cells connect through sides only, selected ones through corners
                    // too. A diagonal chain of selected cells therefore holds together and also
                    // closes off the hole behind it.
                    if ((di == 0 && dj == 0) || (!eight && di != 0 && dj != 0)) continue;
                    const int ni = i + di, nj = j + dj;
                    if (ni < 0 || nj < 0 || ni >= int(b_) || nj >= int(b_)) continue;
                    const unsigned n = unsigned(ni) * b_ + unsigned(nj);
                    if (visited[n] || selected_[n] != want) continue;
                    visited[n] = 1;
                    stack.push_back(n);
                }
        }
    };
    // Fill holes, and small bays at the edge.
    for (unsigned cell = 0; cell < cells; ++cell) {
        if (visited[cell] || selected_[cell]) continue;
        flood(cell, 0, false);
        const bool ring = std::any_of(region.begin(), region.end(), [&](unsigned c) { return on_ring(c); });
        // A region away from the ring is filled whatever its size; one that touches the ring is
        // filled up to 14 cells and stays open from 15.
        if (!ring || region.size() < 15)
            for (unsigned c : region) selected_[c] = 1;
    }
    // Prune the ring and small specks.
    std::fill(visited.begin(), visited.end(), 0);
    for (unsigned cell = 0; cell < cells; ++cell) {
        if (visited[cell] || !selected_[cell]) continue;
        flood(cell, 1, true);
        bool cut = false;
        for (unsigned c : region)
            if (on_ring(c)) {
                selected_[c] = 0;
                cut = true;
            }
        // Losing its ring cells can split a region. What is left becomes unvisited again, so that
        // a later start can flood the pieces separately.
        if (cut)
            for (unsigned c : region)
                if (selected_[c]) visited[c] = 0;
        // The size is the one before the ring cells were cut off.
        if (region.size() < 4)
            for (unsigned c : region) selected_[c] = 0;
    }
}

// Cells come in row order, so the first selected one fixes top and the latest one bottom, while
// columns need min and max. On a 256 page, rows 10 to 29 and columns 8 to 39 give x = 32/256 =
// 0.125, y = 40/256 = 0.15625, width 0.5 and height 0.3125.
Window Analysis::window() const {
    int top = -1, bottom = -1, left = -1, right = -1;
    for (unsigned cell = 0; cell < b_ * b_; ++cell) {
        if (!selected_[cell]) continue;
        const int i = int(cell / b_), j = int(cell % b_);
        if (top < 0) top = i;
        bottom = i;
        left = left < 0 ? j : std::min(left, j);
        right = std::max(right, j);
    }
    Window w;
    if (top < 0) return w;  // nothing kept: the whole page
    const double size = size_;
    w.x = left * double(cell_px) / size;
    w.y = top * double(cell_px) / size;
    w.width = (right - left + 1) * double(cell_px) / size;
    w.height = (bottom - top + 1) * double(cell_px) / size;
    if (p_.margin) {
        // The longer side sets one margin for both directions. With width 0.5, height 0.3125 and a
        // border of 0.1 it is 0.05: x = 0.125 becomes 0.075 and the width 0.6. The limits that
        // follow keep the window within the page.
        const double m = p_.border * std::max(w.width, w.height);
        w.x = std::max(w.x - m, 0.0);
        w.y = std::max(w.y - m, 0.0);
        w.width += 2 * m;
        if (w.x + w.width > 1) w.width = 1 - w.x;
        w.height += 2 * m;
        if (w.y + w.height > 1) w.height = 1 - w.y;
    }
    return w;
}

struct ClusterOp {
    opkit::OpHead head;
    // Flags in the order of cluster_args; init reads two of them itself, has[11] for border and
    // has[12] for tight.
    int has[13];
    int has_input;
    void* input;
    Params p;
    unsigned size, height, channels;
    std::size_t channel_at[QENG_HDR_MAX_PARTS];
    bool analysed, emitted;
    Window win;
    InfoFields fields;
};

int begin_image(QEBase* base) {
    ClusterOp& op = opkit::op_of<ClusterOp>(base);
    op.analysed = op.emitted = false;
    return 1;
}

int work(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    ClusterOp& op = opkit::op_of<ClusterOp>(base);
    if (!op.analysed) {
        // Holding every line received so far keeps the page together, so in_lines spans all of it
        // once the count reaches the height; run reads lines from anywhere in the page.
        if (in_count < op.height) {
            *in_held = in_count;
            return 1;
        }
        Analysis a(op.p, op.size, op.channels);
        op.win = a.run(in_lines, op.channel_at);
        op.analysed = true;
    }
    *in_consumed = in_count;
    // There may be no room for output in the call that analyses the page. Its lines are consumed
    // all the same, so a later call writes the stored window without needing them, and emitted
    // limits the image to one entry.
    if (out_count > 0 && !op.emitted) {
        QEngInfoField* const* f = op.fields.get();
        unsigned char* out = out_lines[0];
        // Clears the whole entry first, so that no byte is left undefined around the values.
        std::fill(out, out + QEngGetInfoFieldsTotal(f), 0);
        QEngSetInfoFieldDouble(f[0], out, 0, op.win.x);
        QEngSetInfoFieldDouble(f[0], out, 1, op.win.y);
        QEngSetInfoFieldDouble(f[0], out, 2, op.win.width);
        QEngSetInfoFieldDouble(f[0], out, 3, op.win.height);
        op.emitted = true;
        *out_produced = 1;
    }
    return 1;
}

int check_input(QEngState* st, const QEngHeaderStruct& in) {
    const auto no = [st](const char* text) { return fail(st, msg::input_format, -1, "%s", text); };
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, in, cluster_shape, seen); r != 1) return r;
    if (in.interleave != QENG_INTERLEAVE_SCANLINE) return no("Input image must be scanline interleaved.");
    if (in.compression != QENG_COMP_UNCOMPRESSED) return no("Input image must be uncompressed.");
    if (in.bitsPerSample[0] != 8) return no("Image must have a bit depth of 8 bits.");
    const unsigned parts = in.imageParts + in.maskParts + in.extraParts;
    // Must come before the loops below and the filling of channel_at in init, since arrays of
    // QENG_HDR_MAX_PARTS elements are indexed by image part.
    if (in.imageParts == 0 || parts > QENG_HDR_MAX_PARTS) return no("Image must have a bit depth of 8 bits.");
    for (unsigned k = 1; k < in.imageParts; ++k)
        if (in.bitsPerSample[k] != in.bitsPerSample[k - 1]) return no("All image channels must contain the same bit depth.");
    const bool square = in.dims[0] == in.dims[1];
    // Both sizes divide evenly by cell_px, giving a grid of 64 or 128 cells a side without partial
    // cells.
    if (!square || (in.dims[0] != 256 && in.dims[0] != 512)) return no("Image must be sized either 256x256 or 512x512.");
    // At 8 bits a sample takes one byte, so a line needs at least as many bytes as pixels; the
    // cells read right to its end.
    for (unsigned k = 0; k < in.imageParts; ++k)
        if (in.bytesPerLine[k] < in.dims[0]) return no("Line bytes of the input do not hold its pixels.");
    return 1;
}

int init(ClusterOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    Params& p = op.p;
    // The defaults must be in place before parsing, so that an argument that is not given keeps
    // its value.
    p = Params{};
    if (opkit::parse_args(argv, cluster_args,
                          {{&op.has[0], &p.iterations},
                           {&op.has[1], &p.clusters},
                           {&op.has[2], &p.merge_threshold},
                           {&op.has[3], &p.radius},
                           {&op.has[4], &p.select_threshold},
                           {&op.has[5], &p.distance_tuning},
                           {&op.has[6], &p.variance_tuning},
                           {&op.has[7], &p.mean_tuning},
                           {&op.has[8], &p.entropy_weight},
                           {&op.has[9], &p.area_weight},
                           {&op.has[10], &p.center_weight},
                           {&op.has[11], &p.border},
                           {&op.has[12]},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    if (const int r = check_input(st, *in); r != 1) return r;
    p.margin = op.has[11] != 0;
    // tight takes precedence over a border given along with it: the margin becomes 0 and the
    // window stays at the edges of the selected cells.
    if (op.has[12]) {
        p.border = 0;
        p.margin = true;
    }
    op.size = in->dims[0];
    op.height = in->dims[1];
    op.channels = in->imageParts;
    const unsigned b_cells = op.size / cell_px;
    // run depends on both bounds: zero clusters would make it divide by zero, and more clusters
    // than cells would give R = 0. The limit is 4096 on a 256 page and 16384 on a 512 page.
    if (p.clusters < 1 || unsigned(p.clusters) > b_cells * b_cells)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    for (unsigned k = 0; k < op.channels; ++k) op.channel_at[k] = static_cast<std::size_t>(opkit::bytes_before(*in, k));
    QEngInfoField** raw = nullptr;
    if (QEngParseInfoFields(entry_fields, &raw) != 1) return fail(st, msg::allocation, 0, "Error creating header.");
    op.fields.reset(raw);
    QEngHeaderStruct* out = nullptr;
    if (const int r = make_info_header(st, "", raw, 1, &out, msg::allocation); r != 1) return r;
    op.head.out_header = out;
    // Spells out one letter for each of the four reals, where entry_fields uses the short form 4f.
    static const char* const field_texts[] = {"window:ffff", nullptr};
    if (const int r = set_field_texts(st, out, field_texts); r != 1) return r;
    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace
}  // namespace aicinfo_cluster

extern "C" IMGFORGE_API int QEngAicinfo_Cluster(QEngArgv argv, QEngState** state) {
    return opkit::run_op<aicinfo_cluster::ClusterOp>(
        state, "aicinfo_cluster", {aicinfo_cluster::begin_image},
        [&](aicinfo_cluster::ClusterOp& op) { return aicinfo_cluster::init(op, argv); });
}

namespace aicinfo_cluster {
// A const object at namespace scope has internal linkage by default; extern makes the descriptor
// visible to other translation units.
extern const QEngFuncDesc descriptor = opkit::Describe("aicinfo_cluster", "QEngAicinfo_Cluster", QEngAicinfo_Cluster)
                                           .args(cluster_args)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .formats(cluster_formats)
                                           .about("Automatic Image Crop, to area of interest",
                                                  "file://${QE_RELEASE}/doc/xml/qeng/aicinfo_cluster.xml")
                                           .categories(cluster_categories);
}  // namespace aicinfo_cluster

}  // namespace imgforge::toolkit::analysis
