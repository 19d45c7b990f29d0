// The layered TIFF writer's job description: the job file token reader (exported as
// fxReadJobToken), job files, jobs made from the writer's arguments, page folders and page
// definitions, the default resolution and the job printout.
//
// Job files and page definitions are outside input: every number that picks a record (page
// number, layer number, strip count, band number) is checked against the records before it
// is used, and a token longer than the reader's buffer is refused rather than cut silently.
#include "io/fxjob.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/messages.h"
#include "io/tifql_chain.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_memory.h"

// Returns 1 with a token, 0 at the end of the input, and -1 for bad arguments or a token that does
// not fit. The kind comes from the first character, or from a colon met later. The line "Strips:
// 10 20 # note" gives a key "Strips" and then a plain token "10 20": the colon ends the first
// call, and the comment ends the second.
extern "C" IMGFORGE_API int fxReadJobToken(QEngIO* in, char* token, size_t size, int* kind) {
    if (in == nullptr || token == nullptr || size == 0 || kind == nullptr) return -1;
    std::size_t n = 0;
    bool overflow = false;
    auto put = [&](int c) {
        // One byte is always held back for the terminator, so a buffer of size 8 takes 7
        // characters. Further characters are still read but dropped.
        if (n + 1 < size) token[n++] = char(c);
        else overflow = true;
    };
    // The byte is read as unsigned so that 0xFF comes back as 255 and cannot be taken for the -1
    // that marks the end. A failed read looks the same as the end.
    auto get = [&]() -> int {
        unsigned char c = 0;
        return QEngIOReadBytes(in, &c, 1) == 1 ? c : -1;
    };
    auto skip_line = [&]() {
        for (int c = get(); c != -1 && c != '\n'; c = get()) {
        }
    };
    token[0] = '\0';
    int c = get();
    // Blank lines and comment lines can alternate any number of times, so the skipping repeats
    // until something else, or the end, is found.
    for (;;) {
        while (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = get();
        if (c != '#') break;
        skip_line();
        c = get();
    }
    if (c == -1) {
        *kind = FX_TOKEN_END;
        return 0;
    }
    // Delimiters are consumed but not stored. Inside them a colon or # is ordinary text, which is
    // how a quoted value can hold either.
    if (c == '"' || c == '<' || c == '[') {
        const int close = c == '"' ? '"' : c == '<' ? '>' : ']';
        *kind = c == '"' ? FX_TOKEN_QUOTED : c == '<' ? FX_TOKEN_TAG : FX_TOKEN_LAYER;
        // A newline also ends the token, so a missing closing mark swallows the rest of its own
        // line and no more.
        for (c = get(); c != -1 && c != close && c != '\n'; c = get()) put(c);
    } else {
        *kind = FX_TOKEN_PLAIN;
        for (; c != -1 && c != '\n'; c = get()) {
            // The first unquoted colon ends the token as a key, wherever it stands. A value such
            // as a:b must therefore be quoted, or it is read as the key "a" followed by the value
            // "b".
            if (c == ':') {
                *kind = FX_TOKEN_KEY;
                break;
            }
            if (c == '#') {
                skip_line();
                break;
            }
            // Quotes in the middle of a plain token are dropped and their content is taken
            // literally, newlines included: a "b:c" d becomes a b:c d. The loop's own step then
            // reads the character after the closing quote.
            if (c == '"') {
                for (c = get(); c != -1 && c != '"'; c = get()) put(c);
                if (c == -1) break;
                continue;
            }
            put(c);
        }
        while (n > 0 && (token[n - 1] == ' ' || token[n - 1] == '\t' || token[n - 1] == '\r')) --n;
    }
    token[n] = '\0';
    // Overflow is reported only after the whole token has been consumed. The buffer still holds
    // its terminated beginning, which Tokens::next quotes in its message.
    return overflow ? -1 : 1;
}

namespace imgforge::io::fxjob {
namespace {

// Includes the terminator, so the longest token accepted is 4095 bytes.
constexpr std::size_t token_size = 4096;

// Compares without case. The sizes are compared first because std::equal reads as many characters
// from b as a has.
bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char can hold for bytes
               // above 127, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool starts(std::string_view text, std::string_view word) {
    return text.size() >= word.size() && same(text.substr(0, word.size()), word);
}

// atoi without the locale: blanks, a sign, digits; anything else reads as 0. Values past
// the int range saturate so that no later check sees a wrapped number.
int to_int(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long long v = 0;
    // The cap at 2^40 is applied at each digit, so v * 10 plus a digit stays far inside long long
    // however many digits follow. Reading stops at the first non-digit: "12abc" gives 12.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = std::min<long long>(v * 10 + (s[i] - '0'), 1LL << 40);
    v = neg ? -v : v;
    // The range is symmetric, so the smallest int never comes out and the result can be negated
    // without overflow.
    return int(std::clamp<long long>(v, -2147483647LL, 2147483647LL));
}

// from_chars ignores the locale but accepts neither leading blanks nor a plus sign, so these are
// removed first. Text that is no number, or one out of range, leaves the result at 0. It does
// accept "inf" and "nan", which to_itu_lab has to handle.
double to_double(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '+')) s.remove_prefix(1);
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Splits at white space and never yields an empty word. The words are views into s, so the string
// behind it must outlive them.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        const std::size_t b = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

// The integer after the first letters of a word ("Page12" -> 12, "Layer 3" -> 3); false
// when no digit follows.
bool number_after(std::string_view text, std::size_t letters, int& n) {
    std::string_view rest = text.substr(std::min(letters, text.size()));
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Index of the first expected digit: 1 after a minus sign, else 0. Negative numbers are let
    // through so that callers can refuse them by range with a message. A plus sign is not
    // accepted, and n is left as it was on failure.
    const std::size_t digits = rest.size() > 0 && rest.front() == '-' ? 1 : 0;
    if (rest.size() <= digits || rest[digits] < '0' || rest[digits] > '9') return false;
    n = to_int(rest);
    return true;
}

// The result is never negative, so a given quality cannot be confused with the -1 that stands for
// "not given".
int clamp100(int v) { return std::clamp(v, 0, 100); }

// Owns an opened stream for one scope, which closes it on each return path. Copying is deleted
// because two owners would close it twice.
struct File {
    QEngIO* io = nullptr;
    explicit File(const char* path) : io(QEngIO_FileName(path, "rb")) {}
    ~File() {
        if (io != nullptr) io->close(io);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

// The token stream of one file; a token too long for the buffer is an error.
class Tokens {
public:
    // The stream is borrowed and must outlive this object. The buffer is allocated once and reused
    // for each token.
    explicit Tokens(QEngIO* io) : io_(io), buf_(token_size) {}
    // false at the end of the file or on a token too long (why set).
    bool next(int& kind, std::string& text, std::string& why) {
        // Buffer, size and kind are valid here, so with a stream given a negative result means
        // overflow. The buffer is then full, and taking 40 bytes of it for the message stays
        // inside it.
        const int r = fxReadJobToken(io_, buf_.data(), buf_.size(), &kind);
        if (r < 0) {
            why = "QEngWriteTifQL: A token of the job file is longer than " + std::to_string(token_size - 1) +
                  " bytes: \"" + std::string(buf_.data(), 40) + "...\".";
            return false;
        }
        text = buf_.data();
        // At the end of the input this is false with why untouched. Callers therefore clear why
        // before their loop and test it afterwards to tell the end from an error.
        return r == 1;
    }

private:
    QEngIO* io_;
    std::vector<char> buf_;
};

// Unrecognised text gives the same profile as "C", so a misspelt profile is not reported.
int fax_profile_of(std::string_view v) {
    if (same(v, "S")) return profile_s;
    if (same(v, "F")) return profile_f;
    if (same(v, "J")) return profile_j;
    if (same(v, "C")) return profile_c;
    if (same(v, "L")) return profile_l;
    if (same(v, "M")) return profile_m;
    if (same(v, "QLM")) return profile_qlm;
    return profile_c;
}

bool first_is_t(std::string_view v) { return !v.empty() && (v[0] == 'T' || v[0] == 't'); }

// Returns the layer's compression and also adds its bit to the job-wide mask, which collects the
// methods of all layers. MH with JPEG gives 2 | 32 = 34, which printJobDescription lists as MH and
// JPEG. An unknown name returns comp_none and adds no bit.
int add_compression(FxJob& job, std::string_view v) {
    struct Code { const char* name; int comp; int bit; };
    static const Code codes[] = {{"MH", comp_mh, 2}, {"MR", comp_mr, 4}, {"MMR", comp_mmr, 8}, {"JPEG", comp_jpeg, 32}};
    for (const Code& c : codes)
        if (same(v, c.name)) {
            job.codingMethods |= c.bit;
            return c.comp;
        }
    return comp_none;
}

// Applies one key of the document section. Unknown keys are ignored, and a repeated key replaces
// the earlier value.
bool document_key(FxJob& job, const std::string& key, const std::string& v) {
    if (same(key, "Source")) {
        job.hasSource = true;
        job.source = v;
    } else if (same(key, "Output")) {
        job.output = v;
    } else if (same(key, "ImageDescription")) {
        job.hasDescription = true;
        job.description = v;
    } else if (same(key, "DocumentName")) {
        job.hasDocName = true;
        job.docName = v;
    } else if (same(key, "FaxProfile")) {
        job.faxProfile = fax_profile_of(v);
    } else if (same(key, "ByteOrder")) {
        // 1 is big-endian and 2 little-endian, as the printout shows. Only the first letter
        // counts, and an empty value gives 2.
        job.byteOrder = !v.empty() && (v[0] == 'B' || v[0] == 'b') ? 1 : 2;
    } else if (same(key, "FillOrder")) {
        job.fillOrder = to_int(v);
    } else if (same(key, "ProfileType")) {
        job.profileType = to_int(v);
    } else if (same(key, "ModeNumber")) {
        job.modeNumber = to_int(v);
        job.hasModeNumber = true;
    } else if (same(key, "VersionYear")) {
        job.versionYear = v;
    } else if (same(key, "GPIFD")) {
        // Only the word "false" turns this off; other text, even an empty value, turns it on.
        job.writeGPIFD = !same(v, "false");
    } else if (same(key, "Software")) {
        job.writeSoftware = !same(v, "false");
    }
    return true;
}

// Applies one key to one layer. It returns false with why set for values that later arithmetic or
// array indexing could not stand, and ignores unknown keys. After a failure the layer may be half
// changed, which is harmless because readJob then discards the whole job.
bool layer_key(FxJob& job, FxJobLayer& l, const std::string& key, const std::string& v, std::string& why) {
    if (same(key, "Resolution")) {
        const auto w = words(v);
        // A missing second number reads as 0 and is refused below, so a single value is not taken
        // for both directions.
        const int x = w.size() > 0 ? to_int(w[0]) : 0, y = w.size() > 1 ? to_int(w[1]) : 0;
        // Resolutions divide the mask's in the page checks: a zero would divide by zero.
        if (x <= 0 || y <= 0) {
            why = "QEngWriteTifQL: Resolution \"" + v + "\" must be two positive numbers.";
            return false;
        }
        l.xres = x;
        l.yres = y;
    } else if (same(key, "ResolutionUnit")) {
        l.resUnit = same(v, "cm") ? 3 : 2;
    } else if (same(key, "JPEGOptimize")) {
        if (same(v, "true")) l.jpegOptimize = 1;
    } else if (same(key, "JPEGVisual")) {
        l.jpegVisual = clamp100(to_int(v));
    } else if (same(key, "JPEGQuality")) {
        l.jpegQuality = clamp100(to_int(v));
    } else if (same(key, "BinaryHint")) {
        l.binaryHint = same(v, "true") ? 1 : 0;
    } else if (same(key, "Orientation")) {
        l.orientation = to_int(v);
    } else if (same(key, "BitRate")) {
        l.bitRate = to_int(v);
    } else if (same(key, "Bits/Sample")) {
        l.bitsPerSample = to_int(v);
    } else if (same(key, "ImageColorspace")) {
        if (same(v, "LAB")) l.colorSpace = QENG_COLOR_FAXLAB;
        else if (same(v, "CIELAB") || same(v, "ICCLAB")) l.colorSpace = QENG_COLOR_CIELAB;
        else if (same(v, "YCbCr")) l.colorSpace = QENG_COLOR_YCBCR;
        else if (same(v, "RGB")) l.colorSpace = QENG_COLOR_RGB_LINEAR;
        else if (same(v, "CMYK")) l.colorSpace = QENG_COLOR_CMYK_LINEAR;
    } else if (same(key, "Decode")) {
        const auto w = words(v);
        // All twelve entries are written: missing ones become 0 and surplus words are ignored, so
        // a repeated key leaves nothing behind from the earlier one.
        for (std::size_t i = 0; i < 12; ++i) l.decode[i] = i < w.size() ? to_int(w[i]) : 0;
        l.hasDecode = 1;
    } else if (same(key, "Compression")) {
        l.compression = add_compression(job, v);
    } else if (same(key, "ChromaSubsampling")) {
        const auto w = words(v);
        l.chroma[0] = w.size() > 0 ? to_int(w[0]) : 0;
        l.chroma[1] = w.size() > 1 ? to_int(w[1]) : 0;
    } else if (same(key, "ByteAlignEOL")) {
        // Text flags are only ever switched on here; a value not beginning with T leaves the flag
        // as it was.
        if (first_is_t(v)) l.flags |= flag_byte_align;
    } else if (same(key, "BadFaxLines")) {
        if (first_is_t(v)) l.flags |= flag_bad_fax_lines;
    } else if (same(key, "PhotometryMinIsBlack")) {
        if (first_is_t(v)) l.flags |= flag_min_is_black;
    } else if (same(key, "Strips")) {
        const auto w = words(v);
        int count = 0;
        for (std::string_view s : w) {
            const int rows = to_int(s);
            // A zero ends the list, and so does a word that is no number, since to_int reads it as
            // 0: "10 20 0 30" keeps two counts.
            if (rows == 0) break;
            if (rows < 0) {
                why = "QEngWriteTifQL: Strip row count " + std::to_string(rows) + " is negative.";
                return false;
            }
            // Tested before the store, so a list may hold exactly max_strip_counts entries and
            // only one more is refused.
            if (count == max_strip_counts) {
                why = "QEngWriteTifQL: More than " + std::to_string(max_strip_counts) +
                      " strip row counts given: \"" + v + "\".";
                return false;
            }
            l.stripRowCounts[std::size_t(count++)] = rows;
        }
        // The list is zero-terminated as well as counted. With a full list this writes at index
        // max_strip_counts, so the array must have one element more than that.
        l.stripRowCounts[std::size_t(count)] = 0;
        l.stripCount = count;
    }
    return true;
}

}  // namespace

int __ConvertRes(double value) {
    if (value == 38.5) return 100;
    if (value == 77 || value == 80) return 200;
    if (value == 154 || value == 160) return 400;
    // Written as a negated range test so that NaN, for which both comparisons are false, also ends
    // here with 0. The cast below would be undefined for it and for values outside int.
    if (!(value > -2147483647.0 && value < 2147483647.0)) return 0;
    return int(value);
}

// Works out a resolution when none was given. The header's resolution and aspect come first, and
// the image width is used only when the header has no positive resolution. Both x and y are set on
// every path.
void __DetermineDefaultRes(int width, const QEngHeaderStruct* h, int& x, int& y) {
    double res = 0, aspect = 0;
    int one = 1;
    QEHdr* rest = h != nullptr ? h->rest : nullptr;
    const bool has_res = QEHdrGetHeaderDoubles(rest, "Origin", "resolution", &res, &one) == 1 && res > 0;
    // The count is passed by address, so it is set again before the second lookup, whatever the
    // first one left in it.
    one = 1;
    const bool has_aspect = QEHdrGetHeaderDoubles(rest, "Origin", "aspect", &aspect, &one) == 1 && aspect > 0;
    if (has_res) {
        x = __ConvertRes(res);
        if (has_aspect) {
            // The aspect scales the converted x, not the header's raw value: resolution 300 with
            // aspect 0.5 gives 300 x 150. The minimum keeps the cast to int defined for a huge
            // aspect. The product passes through __ConvertRes again, so 80 would become 200.
            y = __ConvertRes(double(int(std::min(aspect * x, 2147483647.0))));
        } else {
            // Without an aspect, y is the usual partner of x, which is not always equal to it: 204
            // goes with 196 and 408 with 391. An x of 200 takes the default.
            switch (x) {
            case 100: y = 100; break;
            case 204: y = 196; break;
            case 300: y = 300; break;
            case 400: y = 400; break;
            case 408: y = 391; break;
            case 600: y = 600; break;
            case 1200: y = 1200; break;
            default: y = 200; break;
            }
        }
        return;
    }
    std::fputs("QEngWriteTIFQL: Warning, resolution not specified\n                and is not in header, assuming ",
               stderr);
    int r = 200;
    // Each row holds three line widths at one resolution. The first of each is the same 8.64 inch
    // line: 1728 dots at 200 per inch, 2592 at 300, 3456 at 400. A width not listed keeps 200.
    switch (width) {
    case 864: case 1024: case 1216: r = 100; break;
    case 1728: case 2048: case 2432: r = 200; break;
    case 2592: case 3072: case 3648: r = 300; break;
    case 3456: case 4096: case 4864: r = 400; break;
    case 5184: case 6144: case 7296: r = 600; break;
    case 10368: case 12288: case 14592: r = 1200; break;  // 10368 = 1200 dpi x 8.64 in
    default: break;
    }
    std::fprintf(stderr, "%d x %d\n\n", r, r);
    x = y = r;
}

// Builds a job of one page with one layer from the writer's arguments, or returns null with why
// set when an argument is out of range. Without an input header the layer keeps its own default
// depth and colour space.
std::unique_ptr<FxJob> fxCreateJob(const JobArgs& a, const QEngHeaderStruct* in, std::string& why) {
    auto job = std::make_unique<FxJob>();
    job->faxProfile = a.hasProfile ? a.profile : profile_s;
    job->writeGPIFD = a.addGPIFD ? 1 : 0;
    job->byteOrder = a.hasFillOrder ? a.fillOrder : 1;
    // A null string is stored as empty. Where null and empty must stay distinct, as for the
    // description and the document name, a separate flag records which it was.
    auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
    job->output = text(a.filename);
    job->hasDescription = a.imgdesc != nullptr;
    job->description = text(a.imgdesc);
    job->hasDocName = a.docname != nullptr;
    job->docName = text(a.docname);
    job->artist = text(a.artist);
    job->copyright = text(a.copyright);
    job->make = text(a.make);
    job->model = text(a.model);
    job->target = text(a.target);
    job->host = text(a.host);
    job->iccProfile = text(a.iccprofile);
    job->qTables = a.loadQ;
    job->profileType = 1;
    job->modeNumber = 0;
    job->hasModeNumber = true;
    job->versionYear = "2000";
    job->pageCount = 1;
    job->pages[0] = std::make_unique<FxJobPage>();
    // Slot numbering matches readJob: 0 for profiles without layers, 1 for the lower layer, 2 for
    // the mask. In a layered profile a linear gray input becomes the mask; other inputs, or none,
    // become the lower layer.
    int slot = 0;
    if (layered_profile(job->faxProfile)) slot = in != nullptr && in->photometry == QENG_COLOR_GRAY_LINEAR ? 2 : 1;
    FxJobLayer& l = job->pages[0]->layers[std::size_t(slot)];
    if (layered_profile(job->faxProfile)) l.present = 1;
    // -1 marks a value that was not given. The printout depends on it to choose between visual and
    // plain quality.
    l.jpegQuality = a.hasQuality ? clamp100(a.quality) : -1;
    l.jpegVisual = a.hasVisual ? clamp100(a.visual) : -1;
    l.jpegOptimize = a.optimize ? 1 : 0;
    l.binaryHint = a.binaryHints ? 1 : 0;
    if (a.hasResolution) {
        l.xres = __ConvertRes(a.resolution[0]);
        l.yres = __ConvertRes(a.resolution[1]);
        // Checked after conversion, because truncation can produce a zero: 0.5 is positive but
        // becomes 0.
        if (l.xres <= 0 || l.yres <= 0) {
            why = msg_text(msg::arguments, "QEngWriteTifQL: The resolution must be positive.");
            return nullptr;
        }
    }
    l.resUnit = 2;
    if (a.hasOrientation) {
        if (a.orientation < 1 || a.orientation > 8) {
            why = msg_text(msg::arguments, "QEngWriteTifQL: Orientation must be between 1 and 8.");
            return nullptr;
        }
        l.orientation = a.orientation;
    }
    if (in != nullptr) {
        l.bitsPerSample = int(in->bitsPerSample[0]);
        l.colorSpace = in->photometry;
    }
    if (a.hasDecode) {
        // The length must be exact because the copy below writes into the layer's fixed array
        // without any bound of its own.
        if (a.decode.size() != 12) {
            why = msg_text(msg::arguments, "QEngWriteTifQL: Need 12 decode parameters.");
            return nullptr;
        }
        std::copy(a.decode.begin(), a.decode.end(), l.decode.begin());
        l.hasDecode = 1;
    }
    if (int(a.mh) + int(a.mr) + int(a.mmr) + int(a.jpeg) + int(a.jbig) > 1) {
        why = msg_text(msg::arguments, "QEngWriteTifQL: One one type of compression can be specifed.");
        return nullptr;
    }
    // These are the bits add_compression uses, so both ways of making a job fill the mask alike.
    // With none of jpeg, mmr and mr given, the result is MH with bit 2.
    const int bit = a.jpeg ? 32 : a.mmr ? 8 : a.mr ? 4 : 2;
    l.compression = a.jpeg ? comp_jpeg : a.mmr ? comp_mmr : a.mr ? comp_mr : comp_mh;
    job->codingMethods |= bit;
    if (a.hasChroma) {
        l.chroma[0] = a.chroma[0];
        l.chroma[1] = a.chroma[1];
    }
    // The polarity flag is inverted: min-is-black is set unless the caller asked for min-is-white.
    l.flags = (a.byteAlign ? flag_byte_align : 0) | (a.badFaxLines ? flag_bad_fax_lines : 0) |
              (a.minIsWhite ? 0 : flag_min_is_black);
    return job;
}

std::unique_ptr<FxJob> fxReadJob(const char* path, std::string& why) {
    File f(path);
    if (f.io == nullptr) {
        why = "QEngWriteTIFQL: Error opening Job file.\n";
        return nullptr;
    }
    return readJob(f.io, why);
}

// Runs a small state machine over the tokens. A tag selects the document or a page, a bracket
// selects a layer slot, and a key waits for the next value. For example <Page2> [Mask] Resolution:
// 400 400 sets both resolutions of pages[1], slot 2. Errors return null with why set, and the
// partly built job is freed.
std::unique_ptr<FxJob> readJob(QEngIO* in, std::string& why) {
    auto job = std::make_unique<FxJob>();
    Tokens tokens(in);
    enum { none, document, page } mode = none;
    FxJobPage* current = nullptr;
    // Until the first bracket inside a page, keys go to slot 0, the one printed for profiles
    // without layers.
    int slot = 0;
    std::string key, text;
    int kind = 0;
    // An empty why after the loop is what marks success, so text left by the caller must not
    // survive.
    why.clear();
    while (tokens.next(kind, text, why)) {
        if (kind == FX_TOKEN_TAG) {
            // A key still waiting for its value is dropped at a section change, so that it cannot
            // pick up a value from the next section.
            key.clear();
            int n = 0;
            if (same(text, "Document")) {
                mode = document;
            } else if (starts(text, "Page") && number_after(text, 4, n)) {
                // Checked before n is used as an index. Page numbers start at 1, the array at 0.
                if (n < 1 || n > max_pages) {
                    why = "QEngWriteTifQL: Page number " + std::to_string(n) + " is outside 1 to " +
                          std::to_string(max_pages) + ".";
                    return nullptr;
                }
                auto& p = job->pages[std::size_t(n - 1)];
                // A second description would replace the first page and count it twice, so it is
                // refused.
                if (p) {
                    why = "QEngWriteTifQL: Page " + std::to_string(n) + " is described twice.";
                    return nullptr;
                }
                p = std::make_unique<FxJobPage>();
                // Set together with the mode, so current is never null while the mode is page. The
                // layer code below relies on this without testing.
                current = p.get();
                ++job->pageCount;
                mode = page;
            }
        } else if (kind == FX_TOKEN_LAYER) {
            key.clear();
            if (mode != page) continue;
            int n = 0;
            if (same(text, "Lower")) slot = 1;
            else if (same(text, "Mask")) slot = 2;
            else if (same(text, "Upper")) slot = 3;
            else if (starts(text, "Layer") && number_after(text, 5, n)) {
                // Numbered layers start at 0 and sit one slot higher: Layer0 is slot 1, the same
                // as Lower, and Layer14 is slot 15.
                if (n < 0 || n > 14) {
                    char m[160];
                    // The message counts layers from 1. The addition is done in long long because
                    // to_int can return the largest int.
                    std::snprintf(m, sizeof m,
                                  "QEngWriteTifQL: Invalid layer %lld. Maximum number of layers allowed in a "
                                  "TIFF-FX file is %d.\n",
                                  static_cast<long long>(n) + 1, 15);
                    why = m;
                    return nullptr;
                }
                slot = n + 1;
                // Only the numbered form resets these four settings. Opening the same numbered
                // layer again discards them but keeps the others, such as resolution and
                // compression.
                FxJobLayer& l = current->layers[std::size_t(slot)];
                l.jpegOptimize = 0;
                l.jpegVisual = -1;
                l.jpegQuality = -1;
                l.binaryHint = 0;
            } else {
                continue;
            }
            current->layers[std::size_t(slot)].present = 1;
        } else if (kind == FX_TOKEN_KEY) {
            key = text;
        } else if (!key.empty()) {
            // A value with no key before it is skipped. One that follows a key outside any section
            // is also dropped, since neither branch takes it.
            if (mode == document) {
                document_key(*job, key, text);
            } else if (mode == page && !layer_key(*job, current->layers[std::size_t(slot)], key, text, why)) {
                return nullptr;
            }
            // Each key takes one value, so a second value on a later line is ignored rather than
            // overwriting the first.
            key.clear();
        }
    }
    // The loop also ends on an over-long token. A job read only up to that point must not be
    // returned as complete.
    if (!why.empty()) return nullptr;
    return job;
}

namespace {

// The slot of a page definition's layer key ("lower", "mask", "upper", "layer<n>"); -1
// when it is none, -2 for a layer number outside 0 to 14.
int spec_slot(std::string_view key) {
    // Source slots start at 0 for the lower layer, one less than the slots of a job, where 0
    // belongs to the page itself.
    if (same(key, "lower")) return 0;
    if (same(key, "mask")) return 1;
    if (same(key, "upper")) return 2;
    int n = 0;
    if (starts(key, "layer") && number_after(key, 5, n)) return n >= 0 && n < source_slots ? n : -2;
    return -1;
}

// Base colours are kept as 8-bit ITU L*a*b*: a colour given in another space is converted
// as a one-pixel image of 8-bit samples by changespace (run through qerun), then brought to
// 8 bits by convert when changespace delivers another depth. False with why set
// ("ReadTifFX: %s\n" with the failing step's message).
bool to_itu_lab(FxLayerSpec& base, const std::string& value, std::string& why) {
    // Translates the photometric codes of read_spec's table into the engine's colour spaces. Code
    // 10 is absent because read_spec does not call this for colours already in the target space.
    int space = QENG_COLOR_UNKNOWN;
    switch (base.colorSpace) {
    case 8: case 9: space = QENG_COLOR_CIELAB; break;
    case 2: space = QENG_COLOR_RGB_LINEAR; break;
    case 6: space = QENG_COLOR_CMY_LINEAR; break;
    case 5: space = QENG_COLOR_CMYK_LINEAR; break;
    case 11: space = QENG_COLOR_ITUL; break;
    default: break;
    }
    QEngGenericHeader g{};
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
    // Initialisation comes before the assignments below so that it cannot undo them. The generic
    // header is passed under the engine's header type, so the two must share their layout.
    QEngInitGenericHeader(h);
    g.type = QENG_HDR_TYPE_INTERNAL;
    g.imageParts = std::uint32_t(base.samples);
    for (int i = 0; i < base.samples; ++i) g.bitsPerSample[i] = 8;
    g.dimCount = 2;
    g.dims[0] = g.dims[1] = 1;
    g.interleave = QENG_INTERLEAVE_PIXEL;
    g.photometry = space;
    unsigned char pixel[4] = {};
    // Adding 0.5 before truncation rounds to the nearest: 127.6 becomes 128, 300 becomes 255, and
    // -3 becomes 0. NaN and infinities become 0, since casting them is undefined.
    for (int i = 0; i < base.samples; ++i)
        // Clamped as a double: a job's value can lie far outside any int.
        pixel[i] = static_cast<unsigned char>(
            std::isfinite(base.values[i]) ? std::clamp(base.values[i] + 0.5, 0.0, 255.0) : 0.0);
    // Frees what has been attached to the header on each of the many returns below. It is declared
    // after g, so it is destroyed while g still exists.
    struct HeaderRest {
        QEngGenericHeader& g;
        ~HeaderRest() { QEHdrFree(g.rest); }
    } rest{g};
    std::string m;
    // Ends the message with exactly one newline, whether or not the failing step supplied one, and
    // returns false so that callers can return it directly.
    auto failed = [&](const std::string& text) {
        why = "ReadTifFX: " + text + (text.empty() || text.back() != '\n' ? "\n" : "");
        return false;
    };
    // Must follow the assignments of size, depth and sample count, which describe the single
    // pixel.
    if (QEngHeaderFillInBytes(h) < 0)
        return failed(msg_text(msg::input_format, "The base colour \"%s\" cannot be described.", value.c_str()));
    // The pixel goes through as a single line of base.samples bytes. Start and feed must both give
    // 1 before the output and its header are read.
    tiffql::Chain change;
    if (change.start({"changespace", "-outspace", QEngClr2Str(QENG_COLOR_FAXLAB), "-precise"}, h, m) != 1 ||
        change.feed(pixel, std::uint64_t(base.samples), 1, true, m) != 1)
        return failed(m);
    std::vector<unsigned char> lab = change.out();
    // Points into change, which therefore has to stay alive while the second chain reads this
    // header.
    const QEngHeaderStruct* out = change.header();
    const std::uint32_t bits = out->bitsPerSample[0];
    if (bits != 8) {
        tiffql::Chain depth;
        if (depth.start({"convert", "-to", "8"}, const_cast<QEngHeaderStruct*>(out), m) != 1 ||
            depth.feed(lab.data(), lab.size(), 1, true, m) != 1)
            return failed(m);
        lab = depth.out();
    }
    // Guards the three reads below against a step that succeeded but delivered less than a full
    // pixel.
    if (lab.size() < 3)
        return failed(
            msg_text(msg::input_format, "The base colour \"%s\" was not converted to faxlab.", value.c_str()));
    // The sample count can change here, from one for L or four for CMYK. The fourth value is
    // cleared because CMYK had filled it. 10 is the code of LAB in read_spec's table.
    base.samples = 3;
    for (int i = 0; i < 3; ++i) base.values[i] = lab[std::size_t(i)];
    base.values[3] = 0;
    base.colorSpace = 10;
    return true;
}

// Parses "file x y", optionally followed by a colour space and its samples. For example "none 0 0
// RGB 255 255 255" gives a layer without a file whose base colour is white, stored as L*a*b*.
// Words are split at white space, so a file name cannot contain a blank, even in a quoted value.
bool read_spec(const std::string& value, const std::string& folder, FxLayerSpec& spec, std::string& why) {
    const auto w = words(value);
    if (w.size() < 3) {
        why = "QEngWriteTifQL: Layer entry \"" + value + "\" needs a file (or none), x and y.";
        return false;
    }
    // Starts from a blank entry, so a repeated layer key in one band replaces the earlier entry
    // entirely instead of merging with it.
    spec = FxLayerSpec{};
    spec.defined = 1;
    if (!same(w[0], "none")) {
        spec.hasFile = true;
        spec.file = std::string(w[0]);
        // Relative names are taken from the folder of the page definition, not from the current
        // directory. Absolute names stay as they are.
        if (spec.file[0] != '/' && !folder.empty()) spec.file = folder + "/" + spec.file;
    }
    spec.x = to_int(w[1]);
    spec.y = to_int(w[2]);
    if (w.size() == 3) return true;
    struct Space { const char* name; int photometric; int samples; };
    static const Space spaces[] = {{"LAB", 10, 3}, {"CIELAB", 8, 3}, {"ICCLAB", 9, 3}, {"RGB", 2, 3},
                                   {"CMY", 6, 3},  {"CMYK", 5, 4},   {"L", 11, 1}};
    const Space* s = nullptr;
    for (const Space& c : spaces)
        if (same(w[3], c.name)) s = &c;
    // An unknown space name is not an error: the layer keeps its file and position, and the rest
    // of the line is ignored.
    if (s == nullptr) return true;
    // The samples follow four leading words, so CMYK needs 8 words in all and RGB 7. Extra words
    // are ignored.
    if (w.size() < 4 + std::size_t(s->samples)) {
        why = "QEngWriteTifQL: Layer entry \"" + value + "\" gives too few colour samples.";
        return false;
    }
    for (int i = 0; i < s->samples; ++i) spec.values[i] = to_double(w[4 + std::size_t(i)]);
    spec.colorSpace = s->photometric;
    spec.samples = s->samples;
    // LAB values are already in the stored space and skip the conversion, so they are also neither
    // rounded nor clamped here.
    if (s->photometric != 10 && !to_itu_lab(spec, value, why)) {
        std::fputs(why.c_str(), stderr);
        return false;
    }
    return true;
}

}  // namespace

int readPageDefinition(const std::string& path, std::vector<FxPageBand>& bands, std::string& why) {
    File f(path.c_str());
    if (f.io == nullptr) {
        why = "QEngWriteTifQL: Cannot open the page definition \"" + path + "\".";
        return -1;
    }
    // A path without a slash gives an empty folder, and read_spec then leaves relative names
    // unchanged.
    const std::size_t cut = path.find_last_of('/');
    const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
    return readPageDefinition(f.io, path, folder, bands, why);
}

// Each bracket starts a band, and the keys after it fill that band. Bands are appended to the
// caller's list in file order, and on -1 the list may already hold some of them. "[Strip0]
// scanlines: 100" and then "mask: m.tif 0 0" give band 0 with 100 lines and a file in slot 1.
int readPageDefinition(QEngIO* in, const std::string& path, const std::string& folder,
                       std::vector<FxPageBand>& bands, std::string& why) {
    Tokens tokens(in);
    std::string key, text;
    int kind = 0;
    why.clear();
    while (tokens.next(kind, text, why)) {
        if (kind == FX_TOKEN_LAYER) {
            key.clear();
            int n = 0;
            // The first five characters are skipped whatever they are, so "Strip2" and "Band 2"
            // both give 2.
            if (!number_after(text, 5, n) || n < 0 || n >= max_strip_counts) {
                why = "QEngWriteTifQL: Band \"" + text + "\" of \"" + path + "\" needs a band number from 0 to " +
                      std::to_string(max_strip_counts - 1) + ".";
                return -1;
            }
            // Bands with the same number are not merged; each bracket adds a new one. The
            // reference is used at once because a later append may move the elements.
            FxPageBand& b = bands.emplace_back();
            b.number = n;
        } else if (kind == FX_TOKEN_KEY) {
            key = text;
        } else if (!key.empty() && (kind == FX_TOKEN_PLAIN || kind == FX_TOKEN_QUOTED)) {
            // Entries before the first band have nowhere to go and are skipped; back() on an empty
            // list would be undefined.
            if (bands.empty()) {
                key.clear();
                continue;
            }
            FxPageBand& b = bands.back();
            if (same(key, "scanlines")) {
                b.scanlines = to_int(text);
                // Text that is no number reads as 0 and is refused here too.
                if (b.scanlines <= 0) {
                    why = "QEngWriteTifQL: Band " + std::to_string(b.number) + " has " + text + " scan lines.";
                    return -1;
                }
            } else {
                const int s = spec_slot(key);
                if (s == -2) {
                    why = "QEngWriteTifQL: Layer \"" + key + "\" is outside layers 0 to 14.";
                    return -1;
                }
                // A slot of -1 is an unknown key and is ignored, while a known layer with a
                // malformed entry stops the reading.
                if (s >= 0 && !read_spec(text, folder, b.layers[std::size_t(s)], why)) return -1;
            }
            key.clear();
        }
    }
    return why.empty() ? 1 : -1;
}

namespace {

// Cuts at the first dot, so "mask.old.tif" gives "mask". A name without a dot is returned whole,
// because find then gives npos.
std::string name_before_dot(const std::string& name) { return name.substr(0, name.find('.')); }

// The folder's entries: name and whether it is a folder; false when it cannot be listed.
bool list_folder(const std::string& dir, std::vector<std::pair<std::string, bool>>& entries) {
    QEngSmartArray list = nullptr;
    if (QEngListDir(dir.c_str(), nullptr, &list) != 1) return false;
    // The list ends with a null pointer. Names are copied into strings, so nothing refers to the
    // list when it is freed below.
    for (QEngSmartArray p = list; *p != nullptr; ++p) {
        auto* e = reinterpret_cast<QEngDirEntry*>(*p);
        entries.emplace_back(e->name, e->isFolder == 1);
    }
    QEngFreeSmartArray(list);
    return true;
}

// Fills one page from its folder. A definition or description entry takes precedence, and loose
// layer files are looked at only when there is none.
int scan_page_folder(const std::string& dir, FxSrcpage& page, std::string& why) {
    std::vector<std::pair<std::string, bool>> entries;
    if (!list_folder(dir, entries)) {
        why = "QEngWriteTifQL: Cannot list the page folder \"" + dir + "\".";
        return -1;
    }
    // Sorting makes the outcome independent of the order in which the system lists the folder,
    // both for which definition is found first and for which file wins a slot.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_folder] : entries) {
        const std::string stem = name_before_dot(name);
        if (same(stem, "definition") || same(stem, "description")) {
            page.kind = kind_definition;
            page.folder = dir;
            if (readPageDefinition(dir + "/" + name, page.bands, why) != 1) return -1;
            // Counts distinct slots over all bands, not entries: lower and mask in band 0 and
            // lower again in band 1 make 2 layers.
            std::array<bool, source_slots> used{};
            for (const FxPageBand& b : page.bands)
                for (int s = 0; s < source_slots; ++s) used[std::size_t(s)] = used[std::size_t(s)] || b.layers[std::size_t(s)].defined;
            page.layerCount = int(std::count(used.begin(), used.end(), true));
            return 1;
        }
    }
    for (const auto& [name, is_folder] : entries) {
        if (is_folder) continue;
        const int s = spec_slot(name_before_dot(name));
        if (s == -2) {
            why = "QEngWriteTifQL: Layer file \"" + dir + "/" + name + "\" is outside layers 0 to 14.";
            return -1;
        }
        if (s < 0) continue;
        // A slot is counted once even when two names lead to it. With layer0.tif and lower.tif
        // both on slot 0, the count is 1 and lower.tif, later in the order, is kept.
        if (page.layerFiles[std::size_t(s)].empty()) ++page.layerCount;
        page.layerFiles[std::size_t(s)] = dir + "/" + name;
    }
    return 1;
}

}  // namespace

// Turns the source into a list of pages: the operation's input when source is null, a single page
// for a file, or one page for each "page" entry of a folder. Returns 1, or -1 with why set, in
// which case out may be incomplete and must not be used.
int analyzeSrc(const std::string* source, FxSourcePages& out, std::string& why) {
    out.pages.clear();
    if (source == nullptr) {
        auto p = std::make_unique<FxSrcpage>();
        p->fromInput = true;
        p->layerCount = 1;
        out.pages.push_back(std::move(p));
        return 1;
    }
    const int kind = QEngIndentifyFile(source->c_str());
    if (kind == -1) {
        std::printf(" Could not obtain file status information for path >%s<\n", source->c_str());
        why = msg_text(msg::processing,
                       "QEngWriteTifQL: Could not obtain file status information for path >%s<", source->c_str());
        return -1;
    }
    // 0 means a plain file, taken as a one-layer page in slot 0. Results other than 0 and -1 go on
    // to be listed as a folder.
    if (kind == 0) {
        auto p = std::make_unique<FxSrcpage>();
        p->layerFiles[0] = *source;
        p->layerCount = 1;
        out.pages.push_back(std::move(p));
        return 1;
    }
    std::vector<std::pair<std::string, bool>> entries;
    if (!list_folder(*source, entries)) {
        why = msg_text(msg::processing, "QEngWriteTifQL: Cannot list the source folder \"%s\".", source->c_str());
        return -1;
    }
    for (const auto& [name, is_folder] : entries) {
        if (!starts(name, "page")) continue;
        auto p = std::make_unique<FxSrcpage>();
        int n = 0;
        // The number only decides the order, so gaps and repeats are allowed. A name without a
        // number gets 0 and sorts before page1.
        p->number = number_after(name, 4, n) ? n : 0;
        const std::string path = *source + "/" + name;
        if (is_folder) {
            if (scan_page_folder(path, *p, why) != 1) return -1;
        } else {
            p->layerFiles[0] = path;
            p->layerCount = 1;
        }
        out.pages.push_back(std::move(p));
    }
    // Pages go by the number after "page", so page2 comes before page10; names with the
    // same number keep their text order.
    std::stable_sort(out.pages.begin(), out.pages.end(), [](const auto& a, const auto& b) {
        return a->number < b->number;
    });
    if (out.pages.size() > std::size_t(max_pages)) {
        why = msg_text(msg::processing,
                       "QEngWriteTifQL: The source folder \"%s\" has %zu pages; at most %d are written to one file.",
                       source->c_str(), out.pages.size(), max_pages);
        out.pages.clear();
        return -1;
    }
    return 1;
}

// Writes the job to stderr, leaving stdout free, and returns the number of pages.
int printJobDescription(const FxJob& job) {
    std::FILE* e = stderr;
    std::fputs("\nJob Description:\n", e);
    std::fprintf(e, "Source: \"%s\"\n", job.hasSource ? job.source.c_str() : "stdin");
    std::fprintf(e, "Output: \"%s\"\n", job.output.c_str());
    std::fputs("\nGPIFD:\n", e);
    static const char* const names[] = {"?", "S", "F", "J", "C", "L", "M", "QLTIFF B", "QLTIFF C", "QLTIFF M"};
    const int p = job.faxProfile;
    // The range test keeps an unexpected profile value from indexing outside the table.
    std::fprintf(e, "  FaxProfile: %s\n", p >= 1 && p <= 9 ? names[p] : "?");
    std::fprintf(e, "  Image Description: \"%s\"\n", job.hasDescription ? job.description.c_str() : "(not defined)");
    std::fprintf(e, "  Document Name: \"%s\"\n", job.hasDocName ? job.docName.c_str() : "(not defined)");
    std::fprintf(e, "  ByteOrder: %s\n", job.byteOrder == 1 ? "BigEndian" : "LittleEndian");
    std::fprintf(e, "  FillOrder: %d\n", job.fillOrder);
    std::fprintf(e, "  ModeNumber: %d\n", job.modeNumber);
    std::fprintf(e, "  ProfileType: %d\n", job.profileType);
    std::fprintf(e, "  ModeNumber: %d\n", job.modeNumber);
    std::fprintf(e, "  VersionYear: %s\n", job.versionYear.c_str());
    std::fprintf(e, "  Software: %s\n", job.software.c_str());
    std::fprintf(e, "  Creation Time: %s\n", job.creationTime.c_str());
    std::fputs("  CodingMethod:", e);
    static const char* const methods[] = {" MH", " MR", " MMR", " T.85-JBIG", " JPEG", " T.43-JBIG"};
    // Entry b of the table belongs to bit 2 << b, so MH is 2, MMR is 8 and JPEG is 32, the values
    // add_compression sets.
    for (int b = 0; b < 6; ++b)
        if (job.codingMethods & (2 << b)) std::fputs(methods[b], e);
    std::fputs("\n", e);
    const bool colour = p == profile_c || p == profile_l || layered_profile(p);
    auto block = [&](const FxJobLayer& l) {
        // A zero in either direction means that no usable resolution was given, so the pair is
        // shown as undefined.
        if (l.xres == 0 || l.yres == 0) std::fputs("    Resolution: (not defined)\n", e);
        else std::fprintf(e, "    Resolution: %d %d\n", l.xres, l.yres);
        std::fprintf(e, "    ResolutionUnit: %s\n", l.resUnit == 2 ? "inch" : l.resUnit == 3 ? "cm" : "(not defined)");
        std::fprintf(e, "    Orientation: %d\n", l.orientation);
        if (l.bitsPerSample == 0) std::fputs("    Bits/Sample: (Obtained from input image)\n", e);
        else std::fprintf(e, "    Bits/Sample: %d\n", l.bitsPerSample);
        if (l.colorSpace == 0) std::fputs("    ImageColorSpace: (Obtained from input image)\n", e);
        else std::fprintf(e, "    ImageColorSpace: %d\n", l.colorSpace);
        if (colour) {
            const auto& d = l.decode;
            std::fprintf(e, "    Decode: %d/%d %d/%d %d/%d %d/%d %d/%d %d/%d\n", d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                         d[7], d[8], d[9], d[10], d[11]);
        }
        const char* c = l.compression == comp_mh ? "MH" : l.compression == comp_mr ? "MR"
                      : l.compression == comp_mmr ? "MMR" : l.compression == comp_jpeg ? "JPEG" : "Unknown";
        std::fprintf(e, "    Compression: %s\n", c);
        if (l.compression == comp_jpeg) {
            // Visual quality is preferred when both were given, and nothing is printed when both
            // are -1.
            const int q = l.jpegVisual != -1 ? l.jpegVisual : l.jpegQuality;
            if (q != -1) std::fprintf(e, "    JPEG Visual Compression: %d\n", q);
            std::fprintf(e, "    Optimize JPEG Compression: %s", l.jpegOptimize ? "Yes\n" : "No\n");
        }
        if (colour) std::fprintf(e, "    ChromaSubsampling: %d %d\n", l.chroma[0], l.chroma[1]);
        std::fprintf(e, "    ByteAlignment on EOL: %s\n", l.flags & flag_byte_align ? "True" : "False");
        std::fprintf(e, "    Write BadFaxLines: %s\n", l.flags & flag_bad_fax_lines ? "True" : "False");
    };
    // All page slots are visited because page numbers may have gaps: a job with pages 1 and 3 has
    // a count of 2 but uses indices 0 and 2.
    for (int n = 0; n < max_pages; ++n) {
        const auto& page = job.pages[std::size_t(n)];
        if (!page) continue;
        std::fprintf(e, "\nPage %d:\n", n + 1);
        if (layered_profile(p)) {
            // Every slot is printed whether or not the job described it, so untouched layers
            // appear with their default values.
            for (int s = 0; s < job_slots; ++s) {
                std::fprintf(e, "  Layer %d\n", s);
                block(page->layers[std::size_t(s)]);
            }
        } else {
            block(page->layers[0]);
        }
    }
    return job.pageCount;
}

}  // namespace imgforge::io::fxjob
