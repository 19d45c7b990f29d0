// The classic enhancement analysis's defaults: the built-in text (also written out as the
// installed "aieClassic.dat"), its line reader and the parameter set's start.
#include "enhance/aie_classic.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/messages.h"
#include "core/platform/files.h"
#include "enhance/aie_params.h"
#include "qeng_env.h"
#include "qeng_memory.h"

namespace imgforge::enhance {

// The built-in text, data/aieClassic.dat compiled in with a closing zero: comment lines are
// free text; the sections, their order and the active lines are what the analysis and its
// analyzers read.
extern const unsigned char aieclassic_dat[];

namespace {

const char* const defaults_text = reinterpret_cast<const char*>(aieclassic_dat);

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
    // A line longer than the limit goes on as the next line, as a file line read in pieces
    // of the limit does.
    TextLines lines(text, line_limit);
    bool ended = false;
    for (std::string piece; lines.next(piece, ended);)
        if (AIEInfoClassicParseLine(st, p, piece) != 1) return 0;
    return 1;
}

int AIEInfoClassicReadDefaults(QEngState* st, AIEInfoClassicParams& p, const char* name) {
    if (name == nullptr || !exists(name)) return AIEInfoClassicReadText(st, p, defaults_text);
    const auto text = read_small_file(name);
    // A file that exists and does not open or read gives nothing: no error.
    return text ? AIEInfoClassicReadText(st, p, *text) : 1;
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
