// The classic enhancement analysis's defaults: the built-in text (also written out as the
// installed "aieClassic.dat"), its line reader and the parameter set's start.
#include "enhance/aie_classic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/messages.h"
#include "enhance/aie_params.h"
#include "qeng_env.h"
#include "qeng_io.h"
#include "qeng_memory.h"

namespace imgforge::enhance {
namespace {

// Comment lines are free text; the sections, their order and the active lines are what the
// analysis and its analyzers read.
constexpr char defaults_text[] =
    "############################################################################\n"
    "#\n"
    "#  aieClassic.dat\n"
    "#\n"
    "#  defaults file for automatic image ehancement software\n"
    "#\n"
    "#  Each active line is a key followed by its values, separated by\n"
    "#  blanks or tabs.  A line that begins with '#' is a comment; text after\n"
    "#  the values is ignored.  When a key occurs more than once, the last\n"
    "#  line wins for the classic analysis.\n"
    "#\n"
    "############################################################################\n"
    "\n"
    "############################################################################\n"
    "#\n"
    "#  CONTROL: the global control variables\n"
    "#\n"
    "#  black and white are the black and white points of the image scale.\n"
    "#  table_size is the length of every tone curve;\n"
    "#  the rule is 256 <= table_size <= 8192, a power of two.\n"
    "#  auto_crop is the part of the original image that is analysed, as\n"
    "#  fractions x y width height; auto_scale is the size the image is\n"
    "#  scaled down to before it is analysed.\n"
    "#\n"
    "#  The control values are shared by every analyzer of the classic\n"
    "#  analysis.  A larger table_size gives finer tone curves; every curve\n"
    "#  of the result record then has table_size entries.  The crop keeps\n"
    "#  the borders of a scan, where the platen lid and the scanner's light\n"
    "#  falloff show, out of the measurement.  The confidence levels are\n"
    "#  the votes the contrast analysis needs before it trusts the image.\n"
    "#\n"
    "############################################################################\n"
    "\n"
    "black:                                 0                  # black point\n"
    "white:                                 255                # white point\n"
    "table_size:                            256                # entries of every tone curve\n"
    "#table_size:                           1024\n"
    "#table_size:                           2048\n"
    "#table_size:                           4096\n"
    "#table_size:                           8192\n"
    "auto_crop:                             0.05 0.05 0.9 0.9  # crop of the original image\n"
    "#auto_crop:                            0.0 0.0 1.0 1.0\n"
    "auto_scale:                            512 512            # size of the scaled image\n"
    "#auto_scale:                           -1 -1\n"
    "auto_roi:                              256 256            # minimum size of region of interest\n"
    "confidence:                            3                  # confidence level\n"
    "gray_confidence:                       1                  # confidence level\n"
    "rgb_confidence:                        3                  # confidence level\n"
    "\n"
    "############################################################################\n"
    "#\n"
    "#  NOISE: noise suppression\n"
    "#\n"
    "#  Noise suppression applies to images the exposure analysis finds\n"
    "#  too dark, when the gamma suggestion, the original gamma 100 and the\n"
    "#  original gamma 90 reach their thresholds.  The sigma filter then\n"
    "#  uses the sigma and the weights below, and the sharpness is offset.\n"
    "#  noise_gamma_threshold: suggestion orig_gamma_100 orig_gamma_90\n"
    "#  noise_suppression: sigma no_edge small_edge edge sharp_offset\n"
    "#\n"
    "#  The first four noise_suppression values are taken as whole numbers\n"
    "#  by the sigma filter; the fifth is added to the edge factor, so that\n"
    "#  the sharpening makes up for the softness the filter brings.  A\n"
    "#  threshold of 0 is always reached; an original gamma of 10 or more\n"
    "#  selects the filter on its own.\n"
    "#  Without the noise lines every threshold is 0.\n"
    "#\n"
    "############################################################################\n"
    "\n"
    "noise_gamma_threshold:                 2.0 2.0 4.0        # gamma thresholds\n"
    "noise_suppression:                     8 8 2 2 0.25       # sigma and weights, offset\n"
    "\n"
    "############################################################################\n"
    "#\n"
    "#  SIGMA FILTER: the filter for images that were JPEG compressed\n"
    "#\n"
    "#  The JPEG detection value e picks the sigma from four mappings by\n"
    "#  three limits: e <= s0 gives m0, e <= s1 gives m1, e <= s2 gives m2,\n"
    "#  otherwise m3.  A sigma of 32 or higher amounts to no filtering.\n"
    "#  jpeg_detect_minimum is the detection value from which the sigma\n"
    "#  filter is used at all.\n"
    "#\n"
    "#  The detection value is the distance between the histograms of the\n"
    "#  pixel differences inside the 8 x 8 blocks and across their corners.\n"
    "#  Pages that were never JPEG coded give values near 0; strongly coded\n"
    "#  ones values of 0.5 and more.\n"
    "#  The weight of the band becomes the centre weight of the filter.\n"
    "#\n"
    "############################################################################\n"
    "\n"
    "jpeg_detect_minimum:                   0.4                # detection minimum\n"
    "sigma_jpeg_detect:                     0.09 0.3 0.5       # limits s0 s1 s2\n"
    "sigma_jpeg_map:                        32 16 8 4          # sigma m0 m1 m2 m3\n"
    "\n"
    "############################################################################\n"
    "#\n"
    "#  DESPECKLE: the speck filter\n"
    "#\n"
    "#  despeckle_elements is the size of the structuring elements, and\n"
    "#  despeckle_sigma the sigma of the speck test.\n"
    "#\n"
    "#  Despeckling removes isolated dots that a sigma filter leaves.\n"
    "#  It is not part of the classic recommendation.\n"
    "#\n"
    "############################################################################\n"
    "\n"
    "despeckle_elements:                    2                  # element size\n"
    "despeckle_sigma:                       32\n"
    "\n"
    "############################################################################\n"
    "#\n"
    "#  SHARPNESS: the edge analysis\n"
    "#\n"
    "#  The largest step between neighbouring pixels is the edge factor\n"
    "#  index; the sharp table turns it into the edge factor, which is then\n"
    "#  multiplied, offset and limited to sharp_min_edge .. sharp_max_edge.\n"
    "#  The table is read directly from sharp_min_define to sharp_max_define.\n"
    "#\n"
    "#  sharp_table names a file of 'index value' pairs, preceded by their\n"
    "#  count; undefined entries give the edge factor 1.0.  Without such a\n"
    "#  file the built-in table is used, falling from 3.75 at index 0 to\n"
    "#  1.0 at index 220 and above.  sharp_levels is the table length.\n"
    "#\n"
    "############################################################################\n"
    "\n"
    "sharp_min_edge:                        1.0                # smallest edge factor\n"
    "sharp_max_edge:                        3.0                # largest edge factor\n"
    "sharp_multiplier:                      1.0                # edge factor multiplier\n"
    "sharp_offset:                          0.0                # edge factor offset\n"
    "#sharp_offset:                         1.0\n"
    "sharp_levels:                          256                # table length\n"
    "sharp_table:                           sharp.dat          # sharp data file\n"
    "sharp_min_define:                      100                # first index read directly\n"
    "sharp_max_define:                      255                # last index read directly\n"
    "\n"
    "############################################################################\n"
    "#\n"
    "#  EXPOSURE: the gamma analysis\n"
    "#\n"
    "#  The dark and bright ranges are relative to the black and white\n"
    "#  points of the control section.  The gamma range |gamma_100 - gamma_90|\n"
    "#  selects the 90% and 100% multipliers by the confidence limits, and\n"
    "#  the suggestion is g90 * mult90 + g100 * mult100.\n"
    "#\n"
    "#  A range that is too light is darkened by the gamma that maps its\n"
    "#  low end onto the dark limit; one that is too dark is lightened by\n"
    "#  the mirrored gamma that maps its high end onto the bright limit.\n"
    "#  The gammas are limited to their minimum and maximum before they\n"
    "#  are combined.\n"
    "#\n"
    "############################################################################\n"
    "\n"
    "gamma_range_90:                        25 230             # acceptable dark and bright range, 90%\n"
    "#gamma_range_90:                       55 200\n"
    "gamma_range_100:                       25 230             # acceptable dark and bright range, 100%\n"
    "#gamma_range_100:                      55 200\n"
    "gamma_90:                              0.5 2.0            # minimum and maximum gamma, 90%\n"
    "gamma_100:                             0.5 2.0            # minimum and maximum gamma, 100%\n"
    "gamma_confidence_range:                0.5 2.0            # confidence limits\n"
    "gamma_confidence_90:                   0.5 0.0            # 90% multipliers\n"
    "gamma_confidence_100:                  0.5 1.0 1.0        # 100% multipliers\n"
    "#gamma_confidence:                     0.5 0.5            # obsolete\n"
    "\n"
    "############################################################################\n"
    "#\n"
    "#  CONTRAST: the variance rule\n"
    "#\n"
    "#  The image is divided into contrast_region regions; a region whose\n"
    "#  normalised variance is below contrast_variance times the global one\n"
    "#  is used.  Two local-variance modes raise the limit to\n"
    "#  contrast_max_variance1 or contrast_max_variance2 with their powers;\n"
    "#  otherwise contrast_factor3 is the fallback factor.  A contrast window\n"
    "#  other than -1 -1 overrides the regions and weights.\n"
    "#\n"
    "#  contrast_weights holds one weight per region, row by row, and\n"
    "#  contrast_average the width of the histogram smoothing.  At least\n"
    "#  contrast_min_valid usable regions are needed for the local\n"
    "#  histogram; otherwise the global histogram is used.  The power\n"
    "#  compresses the histogram before it is equalised: 0 equalises\n"
    "#  fully, 1 leaves the histogram as it is.\n"
    "#  The maximum variances are compared with the normalised global\n"
    "#  variance; above contrast_max_variance a local-variance mode is tried.contrast_power1, contrast_power2 and contrast_power3 belong to\n"
    "#  the local-variance modes; they never change contrast_power.\n"
    "#\n"
    "############################################################################\n"
    "\n"
    "contrast_region:                       4 4                # regions across and down\n"
    "contrast_weights:                      1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0 1.0\n"
    "contrast_average:                      10                 # smoothing width\n"
    "contrast_min_valid:                    3                  # usable regions needed\n"
    "#contrast_histogram_fill:              1\n"
    "#contrast_window:                      -1 -1\n"
    "#contrast_window:                      200 300\n"
    "contrast_variance:                     2.0                # variance factor\n"
    "contrast_power:                        0.2\n"
    "contrast_power1:                       0.2                # power of mode 1\n"
    "contrast_power2:                       0.1                # power of mode 2\n"
    "contrast_power3:                       0.0                # power of the fallback\n"
    "contrast_max_variance:                 50.0\n"
    "contrast_max_variance1:                100.0\n"
    "contrast_max_variance2:                200.0\n"
    "contrast_factor3:                      1.0\n"
    "contrast_power:                        0.2\n"
    "contrast_confidence_power:             0.0\n"
    "#contrast_confidence_power:            0.2\n"
    "\n"
    "############################################################################\n"
    "#\n"
    "#  COLORBALANCE: white point and gray balance\n"
    "#\n"
    "#  When the white point off is at most the gray balance off the colour\n"
    "#  balance is used, else the gray balance, each against its maximum.\n"
    "#  colorbalance_mode ya scales by the channel averages, yw by the\n"
    "#  white point.\n"
    "#\n"
    "#  The black and white points move toward grey by the off times\n"
    "#  their multiplier; an off of 1 / mult or more leaves the point.\n"
    "#  A maximum of -1.0 means no limit.  The checks bound the count of\n"
    "#  distinct grey levels and colours that are looked for.\n"
    "#\n"
    "############################################################################\n"
    "\n"
    "colorbalance_mode:                     ya                 # average factors\n"
    "#colorbalance_mode:                    yw\n"
    "#  the offs still need limits\n"
    "colorbalance_max_gray_off:             0.500\n"
    "colorbalance_max_white_off:            0.500\n"
    "colorbalance_max_black_off:            0.500\n"
    "colorbalance_white_off_mult:           2.000\n"
    "colorbalance_black_off_mult:           2.000\n"
    "colorbalance_black_weight:             1.00\n"
    "colorbalance_white_weight:             1.00\n"
    "colorbalance_gray_check:               64\n"
    "colorbalance_color_check:              256\n"
    "colorbalance_color_check:              25\n"
    "\n"
    "############################################################################\n"
    "#\n"
    "#  SATURATE: the saturation value\n"
    "#\n"
    "#  The saturation value lies between saturate_min and saturate_max;\n"
    "#  saturate_point is the saturation point of the image, saturate_offset\n"
    "#  is added, and adjustments smaller than saturate_epsilon are skipped.\n"
    "#\n"
    "#  Only pixels whose largest channel lies between 100 and 200 take\n"
    "#  part in the saturation point.  saturate_black and saturate_white\n"
    "#  bound the black and white point candidates per channel.\n"
    "#  The saturation recommendation is 1 - ratio + saturate_point, at least\n"
    "#  1.0, then multiplied, offset and limited.\n"
    "#\n"
    "############################################################################\n"
    "\n"
    "saturate_min:                          0.0                # lowest saturation\n"
    "saturate_max:                          2.0                # highest saturation\n"
    "saturate_point:                        0.8                # saturation point\n"
    "saturate_offset:                       0.0\n"
    "#saturate_offset:                      0.2\n"
    "saturate_epsilon:                      0.0\n"
    "saturate_black:                        0 0 0\n"
    "saturate_white:                        255 255 255\n"
    "saturate_max:                          3.0\n"
    "\n"
    "############################################################################\n"
    "#\n"
    "#  DEVICE: overrides\n"
    "#\n"
    "#  Each line is the key device followed by what to override and the\n"
    "#  values; it sets an analysed value to the given one:\n"
    "#    device: sharp VALUE            the edge factor\n"
    "#    device: saturation VALUE       the saturation value\n"
    "#    device: exposure FLAG GAMMA    0 darken, 1 lighten, with the gamma\n"
    "#    device: trc FILE               a final tone curve file\n"
    "#  Table overrides do nothing.\n"
    "#\n"
    "#  The device lines let a scanner model keep its own character,\n"
    "#  whatever the analysis finds in an image.\n"
    "#  Remove the leading '#' of a line to make it active.\n"
    "#\n"
    "############################################################################\n"
    "\n"
    "#device:                               sharp 1.5\n"
    "#device:                               saturation 1.2\n"
    "#device:                               exposure 1 1.4\n"
    "#device:                               exposure 0 0.8\n"
    "#device:                               trc final.trc\n"
    "\n"
    "#------------------------\n"
    "############################################################################\n"
    "#  local settings\n"
    "############################################################################\n"
    "#colorbalance_max_white_off:           0.15\n"
    "#sharp_max_edge:                       1.0\n"
    "#contrast_power1:                      0.15\n"
    "#contrast_power_multiplier:            1.0\n"
    "#contrast_power_offset:                0.0\n"
    "#device:                               sharp 1.0\n"
    "#device:                               saturation 1.0\n"
    "colorbalance_cb_mode:                  2\n"
    "colorbalance_cb_mode:                  1\n"
    "colorbalance_cb_mode:                  0\n";

constexpr std::size_t line_limit = 255;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Token cursor over one line.
struct Cursor {
    std::string_view rest;
    // The next blank-delimited token, or empty at the end.
    std::string next() {
        std::size_t k = 0;
        while (k < rest.size() && blank(rest[k])) ++k;
        std::size_t e = k;
        while (e < rest.size() && !blank(rest[e])) ++e;
        std::string t(rest.substr(k, e - k));
        rest.remove_prefix(e);
        return t;
    }
    bool integer(int& v) {
        const std::string t = next();
        return !t.empty() && scan_int(t.c_str(), v);
    }
    bool real(double& v) {
        const std::string t = next();
        return !t.empty() && scan_real(t.c_str(), v);
    }
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(text[k])) != std::tolower(static_cast<unsigned char>(prefix[k])))
            return false;
    return true;
}

enum class Key { none, table_size, auto_crop, auto_scale, jpeg_min, noise, noise_threshold, sharp_mode, sharp_phantom,
                 contrast_power };

// Longer names that begin with a shorter known one come first and select nothing, so that
// "contrast_power1" is not "contrast_power".
struct Known {
    const char* name;
    Key key;
};
constexpr Known known[] = {
    {"contrast_power_multiplier", Key::none}, {"contrast_power_offset", Key::none},
    {"contrast_power1", Key::none},           {"contrast_power2", Key::none},
    {"contrast_power3", Key::none},           {"sharp_phantom_min_level", Key::none},
    {"sharp_phantom_max_level", Key::none},   {"sharp_phantom_spacing", Key::none},
    {"sharp_phantom_offset", Key::none},      {"table_size", Key::table_size},
    {"auto_crop", Key::auto_crop},            {"auto_scale", Key::auto_scale},
    {"jpeg_detect_minimum", Key::jpeg_min},   {"noise_suppression", Key::noise},
    {"noise_gamma_threshold", Key::noise_threshold}, {"sharp_mode", Key::sharp_mode},
    {"sharp_phantom", Key::sharp_phantom},    {"contrast_power", Key::contrast_power},
};

template <std::size_t N>
void reals(Cursor& c, double (&out)[N]) {
    for (double& v : out)
        if (!c.real(v)) return;
}

int parse_key(QEngState* st, AIEInfoClassicParams& p, const std::string& token, Cursor& c) {
    Key key = Key::none;
    for (const Known& k : known)
        if (starts_with_nocase(token, k.name)) {
            key = k.key;
            break;
        }
    switch (key) {
    case Key::none: break;
    case Key::table_size: {
        int n = 0;
        if (!c.integer(n)) break;
        p.table_size = n;
        int bits = 0;
        for (int b = 8; b <= 13; ++b)
            if (n == 1 << b) bits = b;
        if (bits == 0) return fail(st, msg::table, 0, "Error setting table_bits.");
        p.table_bits = bits;
        break;
    }
    case Key::auto_crop: reals(c, p.crop); break;
    case Key::auto_scale:
        for (int& v : p.scale)
            if (!c.integer(v)) break;
        break;
    case Key::jpeg_min: c.real(p.jpeg_detect_minimum); break;
    case Key::noise: reals(c, p.noise); break;
    case Key::noise_threshold: reals(c, p.noise_threshold); break;
    case Key::sharp_mode: {
        const std::string word = c.next();
        if (starts_with_nocase(word, "symmetric")) p.sharp_symmetric = true;
        else if (starts_with_nocase(word, "asymmetric")) p.sharp_symmetric = false;
        break;
    }
    case Key::sharp_phantom: {
        int v = 0;
        if (c.integer(v)) p.sharp_phantom = v == 1;
        break;
    }
    case Key::contrast_power: c.real(p.contrast_power); break;
    }
    return 1;
}

bool exists(const char* name) {
    struct stat s {};
    return ::stat(name, &s) == 0;
}

struct EngineFree {
    void operator()(char* p) const noexcept { qeng_internal_free(p); }
};

}  // namespace

int AIEInfoClassicParseLine(QEngState* st, AIEInfoClassicParams& p, std::string_view line) {
    Cursor c{line};
    const std::string token = c.next();
    if (token.empty() || token[0] == '#') return 1;
    return parse_key(st, p, token, c);
}

int AIEInfoClassicReadText(QEngState* st, AIEInfoClassicParams& p, std::string_view text) {
    while (!text.empty()) {
        // A line longer than the limit goes on as the next line, as a file line read in
        // pieces of the limit does.
        std::size_t end = text.find('\n');
        std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        if (take > line_limit) take = line_limit;
        if (AIEInfoClassicParseLine(st, p, text.substr(0, take)) != 1) return 0;
        text.remove_prefix(take);
    }
    return 1;
}

int AIEInfoClassicReadDefaults(QEngState* st, AIEInfoClassicParams& p, const char* name) {
    if (name == nullptr || !exists(name)) return AIEInfoClassicReadText(st, p, defaults_text);
    QEngIO* io = QEngIO_FileName(name, "r");
    if (io == nullptr) {
        // A readable file that does not open ran out of memory: that is no missing file.
        if (::access(name, R_OK) == 0) throw std::bad_alloc();
        return 1;
    }
    char buf[line_limit + 2];
    int r = 1;
    while (r == 1 && QEngIOGets(io, buf, int(line_limit)) > 0) r = AIEInfoClassicParseLine(st, p, buf);
    io->close(io);
    return r;
}

int AIEInfoInit(QEngState* st, AIEInfoClassicParams& p, const char* name, bool debug) {
    p = AIEInfoClassicParams{};
    if (name != nullptr) {
        if (debug) std::fprintf(stderr, "Using config file %s\n", name);
        return AIEInfoClassicReadDefaults(st, p, name);
    }
    std::unique_ptr<char, EngineFree> found(QEngFindFile("aieClassic.dat", "", nullptr));
    return AIEInfoClassicReadDefaults(st, p, found ? found.get() : nullptr);
}

}  // namespace imgforge::enhance

extern "C" IMGFORGE_API const char* __QEngGetAIEInfoClassicFile_aieinfo(void) {
    return imgforge::enhance::defaults_text;
}
