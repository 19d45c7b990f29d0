// The convolution filter operation filter: convolves the image parts of an 8- or 16-bit
// raster with a kernel from a file, inline text or a binomial ("gaussian") grid, inside a
// window, optionally choosing one of several kernels per pixel by its segmentation tag.
// Real mode gives the normalised mean of the taps that count (filterlines.cpp); "fast"
// the integer sum over the kernel's truncated sum. Exports the init point QEngFilter.
//
// A kernel text is the width, the height and the coefficients row by row, read with the
// engine's formatted input. Even sizes are raised by one, the added column the rightmost
// and the added row the lowest, so that the given coefficients keep their places from
// the top-left corner; missing coefficients repeat the last one read. All kernels are
// centred in the grid of the largest so that one window and one loop serve them all.
// Lines run through the window shape with half the grid's height of look-ahead.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/filters/filter.h"
#include "ops/tone/trc.h"
#include "qeng_argv.h"
#include "qeng_format.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_tags.h"

namespace imgforge::filters {
namespace {

constexpr unsigned max_parts = filter_max_parts;
constexpr const char* default_kernel = "3 3 1 1 1 1 1 1 1 1 1";
// Binomial products pass 64 bits beyond this size (C(35, 17) squared).
constexpr int max_gaussian = 35;
// A grid is refused where a product table per coefficient (2^bits entries of 4 or 8
// bytes) would pass 2 GiB: no image is worth that cost per pixel, and it bounds every
// sum an integer kernel can make within 64 bits.
constexpr std::uint64_t max_table_bytes = std::uint64_t{1} << 31;

FilterOp& op_of(QEBase* b) { return opkit::op_of<FilterOp>(b); }

int begin_image(QEBase* b) {
    op_of(b).line = 0;
    return 1;
}

int work(QEBase* b, unsigned char** window, unsigned char* out) {
    FilterOp& f = op_of(b);
    const int look = f.kh / 2;
    // Rows past an edge stand for the edge row, which the window always holds: the
    // current row lies between it and them.
    for (int k = 0; k < f.kh; ++k) {
        const unsigned char* row = window[k];
        if (row == nullptr) {
            const int yy = f.line - look + k;
            row = yy < 0 ? window[look - f.line] : window[f.height - 1 - f.line + look];
        }
        f.rows[std::size_t(k)] = row;
    }
    f.line_filter(f, f.rows.data(), out);
    ++f.line;
    return 1;
}

const char* const filter_args[] = {"file:s",     "filter:#s", "separations:#i", "omegatag:s", "fast:",
                                   "gaussian:ii", "bias:i",   "sigma:#i",       "window:wi",  "fwindow:wf",
                                   "input:h",    nullptr};
const char* const filter_formats[] = {
    "image(8,16) mask(8,16) omega(8) uniform(image+mask) interleave(scanline) pad(*)",
    "image(8) mask(8) omega(8) interleave(pixel) pad(*)", nullptr};
const char* const filter_categories[] = {"filter", nullptr};
const int filter_depths[] = {8, 16, -1};

int refuse(FilterOp& f, msg m, const char* text) { return opkit::refuse(&f.head.base.state, m, text); }

int cannot_get(FilterOp& f, int number) {
    return fail(&f.head.base.state, msg::processing, -1, "Couldn't get the filter: in file filter at line %d", number);
}

// A truncated coefficient, held inside the int range where the double is beyond it.
std::int64_t truncated(double v) {
    if (std::isnan(v)) return 0;
    return std::int64_t(std::clamp(std::trunc(v), double(std::numeric_limits<int>::min()),
                                   double(std::numeric_limits<int>::max())));
}

struct Stream {
    std::string text;
    QEngIO* io = nullptr;
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        if (io != nullptr) io->close(io);
    }
};

// Reads kernel number (from 1) from source (a text holding a space, else a file name), or
// from the binomial grid when binomial is set. 1, or the refusal's code.
int read_kernel(FilterOp& f, const char* source, const std::vector<std::uint64_t>* binomial, int number,
                FilterKernel& k) {
    Stream s;
    int width = 0, height = 0;
    if (binomial != nullptr) {
        width = f.gaussian_width;
        height = f.gaussian_height;
    } else {
        if (std::strchr(source, ' ') != nullptr) {
            s.text = source;
            s.io = QEngIO_Str(s.text.data(), intptr_t(s.text.size()));
            if (s.io == nullptr) throw std::bad_alloc();
        } else {
            s.io = QEngIO_FileName(source, "r");
            if (s.io == nullptr)
                return fail(&f.head.base.state, msg::file_open, -1, "unable to open filter: <%s>", source);
        }
        // A size that does not read stays 0 and becomes 1; one that reads below 1 names
        // no grid at all.
        if (QEngIOScanf(s.io, "%d", &width) == 1 && width < 1) return cannot_get(f, number);
        if (QEngIOScanf(s.io, "%d", &height) == 1 && height < 1) return cannot_get(f, number);
    }
    const int given_w = width, given_h = height;
    const std::uint64_t w = std::uint64_t(width) | 1u, h = std::uint64_t(height) | 1u;
    const std::uint64_t entry = f.integer ? 4 : 8;
    if (w * h * (std::uint64_t{1} << f.bits) * entry > max_table_bytes) return cannot_get(f, number);
    k.width = int(w);
    k.height = int(h);
    k.coef.assign(std::size_t(w * h), 0.0);
    double v = 0;  // what a coefficient that does not read repeats
    for (int r = 0; r < given_h; ++r)
        for (int c = 0; c < given_w; ++c) {
            if (binomial != nullptr) {
                const auto& b = *binomial;
                v = double(b[std::size_t(c)] * b[std::size_t(max_gaussian + 1 + r)]);
            } else {
                (void)QEngIOScanf(s.io, "%f", &v);
            }
            k.coef[std::size_t(r) * w + std::size_t(c)] = v;
            k.sum += v;
        }
    f.kw = std::max(f.kw, k.width);
    f.kh = std::max(f.kh, k.height);
    return 1;
}

// Binomial row w - 1 then, at max_gaussian + 1, row h - 1 (Pascal's triangle in 64 bits).
std::vector<std::uint64_t> binomial_rows(int w, int h) {
    auto row = [](int n) {
        std::vector<std::uint64_t> r(std::size_t(max_gaussian) + 1, 0);
        r[0] = 1;
        for (int i = 1; i < n; ++i)
            for (int j = i; j > 0; --j) r[std::size_t(j)] += r[std::size_t(j) - 1];
        return r;
    };
    std::vector<std::uint64_t> both = row(w);
    const std::vector<std::uint64_t> second = row(h);
    both.insert(both.end(), second.begin(), second.end());
    return both;
}

constexpr std::uint64_t limit31 = std::uint64_t{1} << 31;

// The real mode's whole-number form of k (filterlines.cpp says why it is exact), where
// every coefficient is a whole number and 2S + (2 bias + 1) T stays inside 31 bits.
void set_up_exact(FilterKernel& k, int bias, std::uint64_t top) {
    std::uint64_t bound = 0;
    std::int64_t total = 0;
    for (double c : k.coef) {
        if (!(std::fabs(c) <= double(1 << 24)) || c != std::trunc(c)) return;
        bound += std::uint64_t(std::fabs(c)) * top;
        total += std::int64_t(c);
    }
    const std::uint64_t b = std::uint64_t(bias < 0 ? -std::int64_t{bias} : std::int64_t{bias});
    const std::uint64_t t = std::uint64_t(total < 0 ? -total : total);
    if (total == 0 ? b + bound >= limit31 : 2 * bound + (2 * b + 1) * t >= limit31) return;
    k.exact = true;
    k.exact_bound = bound;
    k.exact_total = std::int64_t(t);
    k.exact_k.resize(k.coef.size());
    for (std::size_t i = 0; i < k.coef.size(); ++i) k.exact_k[i] = std::int32_t(total < 0 ? -k.coef[i] : k.coef[i]);
    k.exact_positive = std::all_of(k.exact_k.begin(), k.exact_k.end(), [](std::int32_t c) { return c >= 0; });
    if (total != 0) {
        k.exact_offset = std::int32_t((2 * std::int64_t{bias} + 1) * std::int64_t(t));
        k.exact_divider = ExactDivider(2 * t, std::uint32_t(2 * bound + (2 * b + 1) * t));
    }
}

// Centres every kernel in the grid of the largest and makes its integer form. 1, or the
// refusal's code.
int pad_kernels(FilterOp& f) {
    const std::uint64_t entry = f.integer ? 4 : 8;
    if (std::uint64_t(f.kw) * std::uint64_t(f.kh) * (std::uint64_t{1} << f.bits) * entry > max_table_bytes)
        return cannot_get(f, int(f.kernels.size()));
    const std::size_t kw = std::size_t(f.kw), kh = std::size_t(f.kh);
    const std::uint64_t top = f.bits == 8 ? 255 : 65535;
    for (FilterKernel& k : f.kernels) {
        const std::size_t top_rows = (kh - std::size_t(k.height)) / 2, left = (kw - std::size_t(k.width)) / 2;
        std::vector<double> grid(kw * kh, 0.0);
        for (std::size_t r = 0; r < std::size_t(k.height); ++r)
            for (std::size_t c = 0; c < std::size_t(k.width); ++c)
                grid[(r + top_rows) * kw + c + left] = k.coef[r * std::size_t(k.width) + c];
        k.coef = std::move(grid);
        k.grid_total = 0;
        for (double c : k.coef) k.grid_total += c;
        k.icoef.resize(k.coef.size());
        std::uint64_t bound = 0;
        for (std::size_t i = 0; i < k.coef.size(); ++i) {
            k.icoef[i] = truncated(k.coef[i]);
            bound += std::uint64_t(k.icoef[i] < 0 ? -k.icoef[i] : k.icoef[i]) * top;
        }
        k.divisor = truncated(k.sum);
        k.fast_small = bound + std::uint64_t(f.bias < 0 ? -std::int64_t{f.bias} : std::int64_t{f.bias}) < limit31;
        if (k.fast_small) {
            k.fast_k.assign(k.icoef.begin(), k.icoef.end());
            k.fast_bound = bound;
            if (k.divisor != 0)
                k.fast_divider = ExactDivider(std::uint64_t(k.divisor < 0 ? -k.divisor : k.divisor), std::uint32_t(bound));
            k.fast_positive = k.divisor > 0 && f.bias >= 0 &&
                              std::all_of(k.fast_k.begin(), k.fast_k.end(), [](std::int32_t c) { return c >= 0; });
        }
        int exponent = 0;
        if (k.grid_total != 0 && std::fabs(std::frexp(k.grid_total, &exponent)) == 0.5) k.total_reciprocal = 1 / k.grid_total;
        set_up_exact(k, f.bias, top);
    }
    return 1;
}

// The tag map: which kernel each tag value picks. 1, or the refusal's code.
int set_up_tags(FilterOp& f, const QEngHeaderStruct& in) {
    if (!f.has_omegatag || !f.omegatag || in.rest == nullptr) return 1;
    const std::string lines = tone::map_lines(f.omegatag.get());
    f.tags.reset(QEngGetHeaderTags(in.rest, lines.c_str()));
    if (!f.tags || in.extraParts == 0) return 1;
    int first = -1;
    if (QEngGetOmegaTagParts(f.tags.get(), nullptr, 0, &first) < 1 || first < 0 || first >= QENG_TAG_CHANNELS ||
        unsigned(first) >= in.extraParts || f.tags->mappingTable[first] == nullptr)
        return refuse(f, msg::input_format, "QEngFilter: The header's tags name no extra part of the image");
    int largest = 0;
    for (int v = 0; v < 256; ++v) {
        const int m = f.tags->mappingTable[first][v];
        // A number below -1 would pick a kernel before the first.
        if (m < -1) return fail(&f.head.base.state, msg::arguments, -1, "QEngFilter: Map number %d is below -1", m);
        f.tag_map[v] = m;
        largest = std::max(largest, m);
    }
    if (std::size_t(largest) >= f.kernels.size()) return refuse(f, msg::arguments, "Mapping of more filters then given");
    const unsigned part = in.imageParts + in.maskParts + unsigned(first);
    if (f.pixel) {
        f.tag_offset = part;
    } else {
        f.tag_offset = f.plane_offset[part];  // set from the Layout before the tags are read
    }
    f.tagged = true;
    return 1;
}

int set_up(FilterOp& f, const QEngHeaderStruct& in) {
    QEngState* st = &f.head.base.state;
    f.bits = in.bitsPerSample[0];
    f.pixel = in.interleave == QENG_INTERLEAVE_PIXEL;
    const char* depth_text = "Filter can only process 8 or 16 bit/sample images";
    const char* uniform_text = "Filter can only process uniform 8 or 16 bit/sam images";
    const opkit::InputRules refusals =
        opkit::InputRules()
            .own_text(depth_text,
                      [](const QEngHeaderStruct& h) { return h.bitsPerSample[0] == 8 || h.bitsPerSample[0] == 16; })
            .under(msg::arguments)
            .own_text(uniform_text,
                      [](const QEngHeaderStruct& h) {
                          if (h.interleave == QENG_INTERLEAVE_PIXEL) return true;
                          for (unsigned p = 0; p < h.imageParts + h.maskParts && p < max_parts; ++p)
                              if (h.bitsPerSample[p] != h.bitsPerSample[0]) return false;
                          return true;
                      })
            .own_text("Filter can only process 8 bpp on pixel interleave.",
                      [](const QEngHeaderStruct& h) {
                          return h.interleave != QENG_INTERLEAVE_PIXEL || h.bitsPerSample[0] == 8;
                      })
            .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(2),
                       "QEngFilter: Image is non-QEngine type")
            .compression_text("QEngFilter: Input image must be uncompressed.")
            .interleave_text("QEngFilter: Image must be scanline or pixel interleaved.")
            .parts_text("QEngFilter: Image has %llu parts; at most %d are taken.")
            .image_depth_text(depth_text)
            .mask_depth_text(uniform_text)
            .omega_depth_text("QEngFilter: Omega parts must have 8 bits.")
            .uniform_text(uniform_text)
            .line_bytes_text("QEngFilter: Line bytes of the input do not hold its pixels")
            .dimensions_text("QEngFilter: Expected two-dimensional image.", {false, false, 0x7fffffffu});
    opkit::Layout layout;
    if (const int r = opkit::accept(st, filter_formats, in, refusals, layout); r != 1) return r;
    f.width = int(in.dims[0]);
    f.height = int(in.dims[1]);
    f.parts = layout.parts;
    f.image_parts = in.imageParts;
    f.mask_parts = in.maskParts;
    f.stride = f.pixel ? f.parts : 1;
    f.line_bytes = layout.total_bytes;
    std::copy(layout.offsets, layout.offsets + layout.separations, f.plane_offset);
    f.image_bytes =
        f.pixel ? 0 : (f.image_parts < layout.separations ? f.plane_offset[f.image_parts] : layout.total_bytes);

    // Mode: a sigma given turns "fast" off, active or not.
    if (f.has_sigma) {
        f.sigma_active = std::any_of(f.sigma, f.sigma + max_parts, [](int s) { return s > 0; });
    } else {
        f.integer = f.fast != 0;
    }
    f.masked = !f.integer && f.mask_parts > 0;

    if (f.has_file && f.has_gaussian)
        return refuse(f, msg::input_format, "The -file and -gaussian options cannot both be specified");
    f.kw = f.kh = 1;
    if (f.has_gaussian) {
        if (f.gaussian_width < 1 || f.gaussian_height < 1)
            return refuse(f, msg::arguments, "The width and height of the Gaussian filter must be > 0");
        if (f.gaussian_width > max_gaussian || f.gaussian_height > max_gaussian)
            return refuse(f, msg::arguments, "The width and height of the Gaussian filter must be at most 35");
        const std::vector<std::uint64_t> rows = binomial_rows(f.gaussian_width, f.gaussian_height);
        f.kernels.emplace_back();
        if (const int r = read_kernel(f, nullptr, &rows, 1, f.kernels.back()); r != 1) return r;
    } else if (f.has_filter && !f.filter.empty()) {
        for (int n = 0; n < f.filter.count(); ++n) {
            if (f.filter[n] == nullptr) return cannot_get(f, n + 1);
            f.kernels.emplace_back();
            if (const int r = read_kernel(f, f.filter[n], nullptr, n + 1, f.kernels.back()); r != 1) return r;
        }
    } else {
        f.kernels.emplace_back();
        const char* text = f.has_file && f.file ? f.file.get() : default_kernel;
        if (const int r = read_kernel(f, text, nullptr, 1, f.kernels.back()); r != 1) return r;
    }
    if (const int r = pad_kernels(f); r != 1) return r;
    if (const int r = set_up_tags(f, in); r != 1) return r;

    f.rows.assign(std::size_t(f.kh), nullptr);
    const std::size_t wide = std::size_t(f.width) + std::size_t(f.kw);
    f.acc.assign(wide, 0.0);
    f.row_values.assign(wide + std::size_t(f.kw), 0.0);
    if (f.integer) f.iacc.assign(wide, 0);
    f.iacc32.assign(wide, 0);
    f.iacc16.assign(wide, 0);
    if (!f.integer) prepare_real_interior(f);
    f.line_filter = choose_line_filter(f);
    return 1;
}

int init(FilterOp& f, QEngArgv argv) {
    QEBase* b = &f.head.base;
    QEngState* st = &b->state;
    st->flags |= QENG_STATE_SHARES_INPUT;
    auto& w = f.window_args;
    if (opkit::parse_args(argv, filter_args,
                          {{&f.has_file, &f.file},
                           {&f.has_filter, &f.filter},
                           {&f.has_separations, &f.separations},
                           {&f.has_omegatag, &f.omegatag},
                           {&f.fast},
                           {&f.has_gaussian, &f.gaussian_width, &f.gaussian_height},
                           {&f.has_bias, &f.bias},
                           {&f.has_sigma, &f.sigma_args},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&f.has_input, &f.input}}) != 1)
        return refuse(f, msg::arguments, "QEngFilter: Failed to initialize args");
    if (!f.has_bias) f.bias = 0;
    auto** headers = static_cast<QEngHeaderStruct**>(f.input);
    if (!f.has_input || headers == nullptr || headers[0] == nullptr)
        return refuse(f, msg::headers, "QEngFilter: Requires input headers.");
    QEngHeaderStruct* in = headers[0];
    QEngHeaderStruct* out = opkit::copy_out_header(f.head, in);
    if (out == nullptr) return refuse(f, msg::allocation, "Error duplicating input header.");

    const unsigned parts = unsigned(std::min<std::uint64_t>(std::uint64_t{in->imageParts} + in->maskParts + in->extraParts, max_parts));
    for (unsigned p = 0; p < parts; ++p) f.selected[p] = !f.has_separations && p < in->imageParts;
    for (int v : f.separations)
        if (v >= 0 && unsigned(v) < parts) f.selected[v] = true;
    // Only image parts are filtered.
    for (unsigned p = in->imageParts; p < max_parts; ++p) f.selected[p] = false;
    for (int n = 0; n < f.sigma_args.count() && n < int(max_parts); ++n) f.sigma[n] = std::max(f.sigma_args[n], 0);

    // A fractional window replaces a window given with it.
    opkit::WindowArgs wa = w;
    if (wa.has_fwindow) wa.has_window = 0;
    QEngWin win{};
    const int width = int(std::min<std::uint32_t>(in->dims[0], 0x7fffffff));
    const int height = int(std::min<std::uint32_t>(opkit::dimension(*in, 1, 1), 0x7fffffff));
    if (const int r = opkit::resolve_window(st, "QEngFilter: ", wa, width, height, true, *in, win); r != 1) return r;

    if (set_up(f, *in) != 1)
        return fail(st, msg::processing, -1, "QEngFilter: Failed Post initialization");
    f.x0 = win.x;
    f.y0 = win.y;
    f.x1 = win.x + win.width - 1;
    f.y1 = win.y + win.height - 1;
    opkit::size_chunks(*out, *in, f.line_bytes, f.line_bytes);
    b->workCallback.window = work;
    return QEBase_WINDOW(b, in, out, unsigned(f.kh), unsigned(f.kh - 1) / 2);
}

}  // namespace

extern "C" IMGFORGE_API int QEngFilter(QEngArgv argv, QEngState** state) {
    return opkit::run_op<FilterOp>(state, "QEngFilter", {begin_image}, [&](FilterOp& f) { return init(f, argv); });
}

extern const QEngFuncDesc filter_descriptor =
    opkit::Describe("filter", "QEngFilter", QEngFilter)
        .args(filter_args)
        .bit_depths(filter_depths)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(filter_formats)
        .about("general purpose convolution filter", "file://${QE_RELEASE}/doc/xml/qeng/filter.xml")
        .categories(filter_categories);

}  // namespace imgforge::filters
