// The local contrast step of the enhancement analysis (aie_lce.h): a working copy of the
// image, through the exposure curve and reduced, goes to the toolkit's local contrast
// enhancement, whose decision mechanism says whether tile curves suit the image; the entry
// then carries the tile curves or their knots.
#include "enhance/aie_lce.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "qeng_format.h"
#include "qeng_locale.h"
#include "qi_toolkit.h"
#include "toolkit/plane_rows.h"

namespace imgforge::enhance {
namespace {

// Strip counts beyond this size a record from a configuration file for no gain: the
// toolkit measures its decision on an 8 x 8 block grid.
constexpr int max_strips = 64;

const char* const config_names[] = {"Disabled", "Conservative", "Default", "Risky", "Always"};

int config_of(const std::string& word) {
    for (int k = 0; k < 5; ++k)
        if (strcasecmp(word.c_str(), k == 0 ? "disabled" : k == 1 ? "conservative" : k == 2 ? "default" : k == 3 ? "risky" : "always") == 0)
            return k;
    return 2;
}

}  // namespace

std::vector<Knot> aieTileKnots(const int* c, int n, double t) {
    std::vector<Knot> knots;
    if (n <= 0) return knots;
    int k = 1;
    while (k < n && c[k] == c[k - 1]) ++k;
    int x0 = k - 1;
    double y0 = c[x0];
    knots.push_back({x0, c[x0]});
    double up = 0, up_slope = 0, lo = 0, lo_slope = 0;
    auto start = [&](int at) {
        x0 = at;
        y0 = c[at];
        up = c[at + 1] + t;
        up_slope = up - y0;
        lo = c[at + 1] - t;
        lo_slope = lo - y0;
    };
    if (x0 + 1 < n) start(x0);
    for (int x = x0 + 2; x < n; ++x) {
        const double pu = up + up_slope, pl = lo + lo_slope;
        if (c[x] > pu || c[x] < pl) {
            knots.push_back({x - 1, c[x - 1]});
            start(x - 1);
            continue;
        }
        if (c[x] + t <= pu) {
            up = c[x] + t;
            up_slope = (up - y0) / (x - x0);
        } else {
            up = pu;
        }
        if (c[x] - t >= pl) {
            lo = c[x] - t;
            lo_slope = (lo - y0) / (x - x0);
        } else {
            lo = pl;
        }
    }
    // A constant curve ends where it starts: one knot, not the same one twice.
    if (knots.back().x != n - 1) knots.push_back({n - 1, c[n - 1]});
    return knots;
}

std::array<int, 2> lce_working_size(int w, int h, int max_size) {
    if (max_size == 0) return {w, h};
    const int longer = std::max(w, h);
    const float ratio = float(max_size) / float(longer);
    if (w >= h) return {max_size, int(float(h) * ratio)};
    return {int(float(w) * ratio), max_size};
}

bool LocalContrast::init(const ParamSets& p, bool active_wanted, bool forcelce, int table_size, int width,
                         int height, bool colour, const AieLog& log, AieError& err) {
    if (strcasecmp(p.word("localcontrast_enabled", "true").c_str(), "true") != 0) return true;
    enabled = true;
    active = active_wanted;
    n = table_size;
    const std::string s = p.word("localcontrast_tiletrc_store", "trc");
    store = strcasecmp(s.c_str(), "trc") == 0 ? LceStore::trc : strcasecmp(s.c_str(), "knot") == 0 ? LceStore::knot : LceStore::none;
    h = p.integer("localcontrast_num_horizontal_strips", 8, 0, 2147483647);
    v = p.integer("localcontrast_num_vertical_strips", 8, 0, 2147483647);
    segments = p.integer("localcontrast_num_segments", 4, 0, 2147483647);
    max_size = p.integer("localcontrast_max_size", 0, 0, 10000);
    scale = p.real("localcontrast_scale", 1.0, 1.0, 10.0);
    max_gain = p.real("localcontrast_max_gain", 3.0, 1.0, 5.0);
    k = p.real("localcontrast_k", 40.0, 10.0, 100.0);
    cutoff = p.real("localcontrast_cutoff_min_gain", 0.626, 0.0, 1.0);
    config = config_of(p.word("localcontrast_dm_config", "default"));
    if (forcelce) {
        config = 4;
        forced = true;
    }
    const std::string line = p.line("localcontrast_dm_settings", "");
    if (!line.empty()) {
        std::array<double, 3> j{};
        std::array<int, 9> d{};
        const int got = QEngSScanfl(QEngGetQEngineLocale(), line.c_str(), "%lf %d %d %d %lf %d %d %d %lf %d %d %d", &j[0],
                                    &d[0], &d[1], &d[2], &j[1], &d[3], &d[4], &d[5], &j[2], &d[6], &d[7], &d[8]);
        if (got == 12) {
            for (int r = 0; r < 3; ++r)
                thresholds[std::size_t(r) + 1] = {float(j[std::size_t(r)]), d[std::size_t(3 * r)], d[std::size_t(3 * r + 1)],
                                                  d[std::size_t(3 * r + 2)]};
            thresholds_given = true;
        } else {
            log("localcontrast_dm_settings: %d fields found, expected 12\n", got < 0 ? 0 : got);
        }
    }
    max_knots = p.integer("localcontrast_max_knot_size", 700, 0, 2147483647);
    // Strip counts and the knot size come from a file and size the entry: bounded, and the
    // products taken in 64 bits, so a record never outgrows its 32-bit line.
    if (h < 1 || h > max_strips || v < 1 || v > max_strips) {
        err.text = "localcontrast strips must be 1 to 64";
        return false;
    }
    max_knots = std::max<std::int64_t>(max_knots, 2 * std::int64_t(h) * v);
    const std::uint64_t bytes = 72 + 12 * std::uint64_t(n) + field_bytes();
    if (bytes > 0x7fffffffu) {
        err.text = "localcontrast record too large";
        return false;
    }
    if (!active) return true;
    grid.reset(QiTileTRCNew(std::uint32_t(n), std::uint32_t(v), std::uint32_t(h)));
    image_width = std::max(width, 0);
    image_height = std::max(height, 0);
    image_depth = colour ? 3 : 1;
    rows.reset(static_cast<std::uint8_t*>(
        QiAllocElements(std::size_t(image_width) * std::size_t(image_depth), std::size_t(image_height))));
    if (!grid || !rows) {
        err.text = "localcontrast: out of memory";
        err.out_of_memory = true;
        return false;
    }
    return true;
}

bool lce_out_of_memory(int status) { return status == QI_ERR_ALLOCATE || status == QI_ERR_CREATE_OBJECT; }

bool LocalContrast::take_row(const Row& row) {
    if (!active || !rows) return true;
    const std::uint8_t* bytes = row.rgb != nullptr ? row.rgb : row.grey;
    if (bytes == nullptr || row.y < 0 || row.y >= image_height) return false;
    const std::size_t line = std::size_t(image_width) * std::size_t(image_depth);
    std::memcpy(rows.get() + std::size_t(row.y) * line, bytes, line);
    return true;
}

namespace {

using OwnedImage = std::unique_ptr<QiColorImage, QiColorImageFree>;

// The working image at full size through the tone curve: what filling it from the rows and
// applying the curve gives, sample for sample, with no full-size plane but the result's. A
// byte's value through the curve is the toolkit's on a ramp of all 256; a colour image is
// made YIQ by the toolkit's own conversion, a row at a time, as the enhancement would
// convert it.
OwnedImage curved_working_image(const std::uint8_t* rows, int width, int height, int depth, const QiTRC* trc) {
    const int space = depth == 3 ? QI_COLORSPACE_RGB : QI_COLORSPACE_GRAY;
    OwnedImage ramp(QiColorImageNew(256, 1, space));
    if (!ramp) return nullptr;
    for (int c = 0; c < depth; ++c)
        for (int k = 0; k < 256; ++k) ramp->planes[c].rows[0][k] = float(k);
    if (QiTRCApplyToColorImage(trc, ramp.get()) != 0) return nullptr;
    float lut[256];
    std::memcpy(lut, ramp->planes[0].rows[0], sizeof lut);
    const auto w = std::uint32_t(width), hh = std::uint32_t(height);
    if (depth == 1) {
        OwnedImage grey(QiColorImageNew(w, hh, QI_COLORSPACE_GRAY));
        if (!grey) return nullptr;
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* in = rows + std::size_t(y) * std::size_t(width);
            float* out = grey->planes[0].rows[y];
            for (int x = 0; x < width; ++x) out[x] = lut[in[x]];
        }
        return grey;
    }
    // The enhancement takes a YIQ image's luminance (Y) and chroma (Q) and never reads its
    // I plane: that one stays a single sample, neither made nor filled at the page's size.
    OwnedImage yiq(QiColorImageNew(1, 1, QI_COLORSPACE_YIQ));
    OwnedImage line(QiColorImageNew(w, 1, QI_COLORSPACE_RGB));
    if (!yiq || !line) return nullptr;
    for (int c : {0, 2}) {
        QiRealImageFree(&yiq->planes[c]);
        if (QiRealImageInit(&yiq->planes[c], w, hh) != 0) return nullptr;
    }
    // Y and Q as the toolkit's conversion makes them: its rows of the matrix, its mix.
    const float* m = QiColorSpaceGetConversionMatrix(QI_COLORSPACE_RGB, QI_COLORSPACE_YIQ);
    const toolkit::RowKernels& kernels = toolkit::row_kernels();
    float* r = line->planes[0].rows[0];
    float* g = line->planes[1].rows[0];
    float* b = line->planes[2].rows[0];
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = rows + std::size_t(y) * 3 * std::size_t(width);
        for (int x = 0; x < width; ++x) {
            r[x] = lut[in[3 * x]];
            g[x] = lut[in[3 * x + 1]];
            b[x] = lut[in[3 * x + 2]];
        }
        kernels.mix3(r, g, b, yiq->planes[0].rows[y], w, m);
        kernels.mix3(r, g, b, yiq->planes[2].rows[y], w, m + 6);
    }
    return yiq;
}

}  // namespace

bool LocalContrast::run(const Curve& exposure, double jpegness, bool debug, const AieLog& log, AieError& err) {
    if (!active) return true;
    static const char name[] = "aieinfo";
    char text[512];
    auto failed = [&](const char* format, const char* detail) {
        std::snprintf(text, sizeof text, format, name, detail);
        err.text = text;
        err.out_of_memory = lce_out_of_memory(QiErrorGetLastError());
        return false;
    };
    std::unique_ptr<QiTRC, int (*)(QiTRC*)> trc(QiTRCNew(std::uint32_t(n)), QiTRCDelete);
    if (!trc) return failed("%s: Cannot create QiTRC object.", "");
    std::vector<std::int32_t> curve(exposure.begin(), exposure.end());
    const int set = curve.size() == std::size_t(n) ? QiTRCSetArray(trc.get(), curve.data(), std::uint32_t(n))
                                                    : QiTRCSetIdentity(trc.get());
    if (set != 0) return failed("%s: Cannot initialize QiTRC object.", "");
    const int w = image_width, hh = image_height;
    OwnedImage work;
    if (max_size != 0 || scale != 1.0) {
        // Reduced first, then through the curve: the reduction's samples are not bytes.
        work.reset(QiColorImageNewFromByteArray(std::uint32_t(w), std::uint32_t(hh),
                                                image_depth == 3 ? QI_COLORSPACE_RGB : QI_COLORSPACE_GRAY,
                                                rows.get(), QI_LAYOUT_PIXEL));
        rows.reset();
        if (!work) return failed("%s: Cannot resize image: %s", QiErrorGetLastErrorMessage());
        QiColorImage* reduced = nullptr;
        int r = 0;
        if (max_size != 0) {
            const std::array<int, 2> size = lce_working_size(w, hh, max_size);
            r = QiColorImageResize(work.get(), size[0], size[1], &reduced);
        } else {
            r = QiColorImageDownsample(work.get(), float(scale), &reduced);
        }
        OwnedImage held(reduced);
        if (r != 0) return failed("%s: Cannot resize image: %s", QiErrorGetLastErrorMessage());
        work = std::move(held);
        if (QiTRCApplyToColorImage(trc.get(), work.get()) != 0)
            return failed("%s: Cannot apply QiTRC to color image: %s", QiErrorGetLastErrorMessage());
    } else {
        work = curved_working_image(rows.get(), w, hh, image_depth, trc.get());
        rows.reset();
        if (!work) return failed("%s: Cannot apply QiTRC to color image: %s", QiErrorGetLastErrorMessage());
    }
    // Blocks across first, as the grid has them: given as h, v the toolkit would refuse
    // every grid of more tile rows than columns or fewer.
    std::unique_ptr<QiLocalContrastEnhancement, int (*)(QiLocalContrastEnhancement*)> lce(
        QiLocalContrastEnhancementNew(std::uint32_t(n), std::uint32_t(v), std::uint32_t(h)),
        QiLocalContrastEnhancementDelete);
    if (!lce) return failed("%s: ERROR: cannot create LCE object", "");
    if (config >= 1 && config <= 3 && thresholds_given)
        QiLocalContrastEnhancementSetDecisionMechanismThreshold(lce.get(), config, &thresholds[std::size_t(config)]);
    if (debug) {
        const char* flags = std::getenv("QILCEFLAGS");
        if (flags != nullptr && std::strstr(flags, "DUMPFEATURES:YES") != nullptr) lce->features = 1;
    }
    QiTileTRC* slot = grid.get();
    const int r = QiLocalContrastEnhancementGetNewTRCsTune(lce.get(), work.get(), float(max_gain), float(k),
                                                           float(cutoff), segments, float(jpegness), config, &slot);
    if (forced) {
        log("Forcing LCE decision mechanism\n");
    } else {
        log("LCE decision mechanism configuration:  %s\n", config_names[config]);
        if (config >= 1 && config <= 3) {
            const auto* th = QiLocalContrastEnhancementGetDMThreshold(lce.get(), config);
            const auto* dv = QiLocalContrastEnhancementGetDMValues(lce.get());
            if (th != nullptr)
                log("LCE DM thresholds: jpegness:%3.2f, no-detail:%2d, flat:%2d, noisy:%2d\n", double(th->jpegness),
                    th->noDetail, th->flat, th->noisy);
            if (dv != nullptr)
                log("LCE DM img values: jpegness:%3.2f, no-detail:%2d, flat:%2d, noisy:%2d\n", double(dv->jpegness),
                    int(dv->noDetail), int(dv->flat), int(dv->noisy));
        }
    }
    performed = lce->decision == 1;
    log(performed ? "Performing LCE correction\n" : "Skipping LCE correction\n");
    work.reset();
    if (r != 0) {
        failed("%s: Cannot compute TRC for local contrast enhancement.%s", "");
        err.out_of_memory = lce_out_of_memory(r);
        return false;
    }
    return true;
}

Curve LocalContrast::tile(int c, int r) const {
    const std::int32_t* t = grid ? QiTileTRCGetTRC(grid.get(), std::uint32_t(c), std::uint32_t(r)) : nullptr;
    if (t == nullptr) return identity_curve(n);
    return Curve(t, t + n);
}

void LocalContrast::set_tile(int c, int r, const Curve& curve) {
    const std::vector<std::int32_t> values(curve.begin(), curve.end());
    if (grid && values.size() == std::size_t(n)) QiTileTRCSetTileFromArray(grid.get(), std::uint32_t(c), std::uint32_t(r), values.data());
}

std::size_t LocalContrast::field_bytes() const {
    if (!enabled) return 0;
    std::size_t bytes = 8;
    if (store == LceStore::trc) bytes += 4 * std::size_t(n) * std::size_t(h) * std::size_t(v);
    if (store == LceStore::knot) bytes += 8 * std::size_t(max_knots);
    return bytes;
}

std::vector<std::string> LocalContrast::field_specs() const {
    std::vector<std::string> out;
    if (!enabled) return out;
    out.push_back("\"strips:ii\"");
    const std::uint64_t m = std::uint64_t(n) * std::uint64_t(h) * std::uint64_t(v);
    if (store == LceStore::trc) out.push_back("\"tile_trc:" + std::to_string(m) + "i\"");
    if (store == LceStore::knot) out.push_back("\"tile_trc_knots:" + std::to_string(2 * max_knots) + "i\"");
    return out;
}

void LocalContrast::write_fields(unsigned char* at) const {
    if (!enabled) return;
    std::memset(at, 0, field_bytes());
    const bool have = performed && grid;
    const std::int32_t strips[2] = {have ? h : 0, have ? v : 0};
    std::memcpy(at, strips, 8);
    if (!have) return;
    unsigned char* out = at + 8;
    if (store == LceStore::trc) {
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < v; ++c) {
                const std::int32_t* curve = QiTileTRCGetTRC(grid.get(), std::uint32_t(c), std::uint32_t(r));
                if (curve != nullptr) std::memcpy(out, curve, 4 * std::size_t(n));
                out += 4 * std::size_t(n);
            }
        return;
    }
    if (store != LceStore::knot) return;
    // The tolerance grows until every tile's knots fit; at a tolerance past the curves'
    // range each tile gives two knots, and max_knots is at least two a tile.
    for (double t = 2.0;; t += 1.0) {
        std::vector<Knot> all;
        bool fits = true;
        for (int r = 0; r < h && fits; ++r)
            for (int c = 0; c < v && fits; ++c) {
                const std::int32_t* curve = QiTileTRCGetTRC(grid.get(), std::uint32_t(c), std::uint32_t(r));
                std::vector<Knot> knots = curve != nullptr ? aieTileKnots(curve, n, t) : std::vector<Knot>{{0, 0}};
                knots[0].x = 0;
                all.insert(all.end(), knots.begin(), knots.end());
                fits = std::int64_t(all.size()) <= max_knots;
            }
        if (!fits) continue;
        for (const Knot& knot : all) {
            const std::int32_t pair[2] = {knot.x, knot.y};
            std::memcpy(out, pair, 8);
            out += 8;
        }
        return;
    }
}

}  // namespace imgforge::enhance
