// Image load and save: format names, the four process-wide function tables indexed by
// format, and the toolkit's own text format in slot 1. Exports QiImageFormat*,
// Qi{Real,Color}Image{Set,Get}{Load,Save}Function, Qi{Real,Color}Image{Load,Save}* and the
// text functions.
//
// Numbers are read and written without the user's locale. The text reader reads as C's
// "%f%c" pairs do: blanks before a number are skipped, and the one character after it ends
// the value; a line feed there ends the row.
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "core/platform/files.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

// Bounds all four tables and the name list in QiImageFormatTypeToName; a new format id needs this
// raised, a name added there and a case in QiImageFormatNameToType, because choose indexes without
// a range check.
constexpr int format_count = 4;

// A null entry means the format has no function for that operation. The tables start out all null
// before any constructor runs, so static initialisers elsewhere may already fill them.
std::array<QiRealImageLoadFunction, format_count> real_load{};
std::array<QiRealImageSaveFunction, format_count> real_save{};
std::array<QiColorImageLoadFunction, format_count> color_load{};
std::array<QiColorImageSaveFunction, format_count> color_save{};

// A null function empties the slot. The return value is 0 for a refused type as well, so the fail
// call is the only sign of it.
template <class F>
int set_slot(std::array<F, format_count>& table, int type, F function) {
    if (type < 0 || type >= format_count) {
        fail(QI_LEVEL_INTERNAL_ERROR, QI_ERR_INDEX_OUT_OF_BOUNDS, type, 1, format_count - 1);
        return 0;
    }
    table[std::size_t(type)] = function;
    return 0;
}

// Null has two meanings here: an empty slot, which is quiet, or a type outside the table, which
// also calls fail.
template <class F>
F get_slot(const std::array<F, format_count>& table, int type) {
    if (type < 0 || type >= format_count) {
        fail(QI_LEVEL_INTERNAL_ERROR, QI_ERR_INDEX_OUT_OF_BOUNDS, type, 1, format_count - 1);
        return nullptr;
    }
    return table[std::size_t(type)];
}

// The slot function for a load or save, or the status that stops it (in *status).
template <class F>
F choose(const std::array<F, format_count>& table, const char* file_name, const char* format_name,
         int* status) {
    // A given format name wins over the extension, so "a.png" with "txt" is handled as text. An
    // unrecognised name does not fall back to the extension.
    const int type = format_name != nullptr ? QiImageFormatNameToType(format_name)
                                            : QiImageFormatFromFilename(file_name);
    // For an unrecognised name QiImageFormatNameToType has already called fail; this second call
    // replaces neither the null result nor its meaning, but supplies the status the caller
    // returns.
    if (type == QI_FORMAT_UNKNOWN) {
        *status = fail(QI_LEVEL_ERROR, QI_ERR_UNKNOWN_FORMAT, file_name != nullptr ? file_name : "");
        return nullptr;
    }
    // No range check is needed, since both name functions return only the known format constants.
    // *status stays untouched when a function is found.
    F f = table[std::size_t(type)];
    if (f == nullptr)
        *status = fail(QI_LEVEL_ERROR, QI_ERR_FORMAT_NOT_SUPPORTED, QiImageFormatTypeToName(type));
    return f;
}

// The result of fclose is dropped here, so a writer that must notice a failed flush has to release
// the pointer and close the file itself, as save_text does. unique_ptr skips the deleter for a
// null pointer.
struct FileClose {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// The range from tab to carriage return includes the line feed. Blank lines therefore vanish, and
// a space before a line feed hides the row's end: "1,2 \n3,4\n" parses as one row of four.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One number as "%f" reads it, rounded to float; the position after it, or null when no
// number starts at p. Out-of-range values become infinities or zeros as strtof gives them.
const char* parse_float(const char* p, const char* end, float& value) {
    bool negative = false;
    // The sign is consumed here and applied at the end, so "-0" keeps its negative zero. The next
    // test refuses a second sign, which from_chars would otherwise accept in "+-3".
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // from_chars takes no '+', and a '-' only before the digits; the sign is ours.
    if (p < end && (*p == '+' || *p == '-')) return nullptr;
    float v = 0.0f;
    auto [next, ec] = std::from_chars(p, end, v, std::chars_format::general);
    // from_chars leaves v unchanged in this case but still moves next past the whole number, so
    // the value is chosen here and parsing can go on.
    if (ec == std::errc::result_out_of_range) {
        // Large exponents overflow and negative ones underflow.
        const char* e = p;
        while (e < next && *e != 'e' && *e != 'E') ++e;
        // "1e99" has a digit after the e and becomes infinity, while "1e-99" has a minus there and
        // becomes 0. The bound on next keeps e[1] inside the number.
        const bool tiny = e + 1 < next && e[1] == '-';
        v = tiny ? 0.0f : HUGE_VALF;
    } else if (ec != std::errc()) {
        return nullptr;
    }
    value = negative ? -v : v;
    return next;
}

// A parsed text plane: its values in order and the shape its line ends give.
struct TextPlane {
    // Row after row without gaps, so sample x of row y is at y * width + x once the shape has been
    // checked.
    std::vector<float> values;
    std::size_t width = 0;
    // Counts only rows closed by a line feed.
    std::size_t height = 0;
    std::size_t bad_line = 0;  // 1-based line whose count differs from the first's, or 0
};

// Reports no error itself: it stops at the first thing that is not a number and leaves load_text
// to compare the count of values with the shape. "1,2\n3,4\n" gives four values, width 2 and
// height 2; empty text gives 0 × 0.
TextPlane parse_text(std::string_view text) {
    TextPlane t;
    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t in_row = 0;
    for (;;) {
        while (p < end && is_blank(*p)) ++p;
        float v;
        const char* next = parse_float(p, end, v);
        // A number touching the end of the text is dropped. In "1,2\n3,4" the 4 is lost, three
        // values face a 2 × 1 shape, and load_text refuses the file.
        if (next == nullptr || next == end) break;  // no number, or none of its character
        const char after = *next;
        // Whatever character follows is skipped unexamined, so a comma, semicolon or tab separates
        // equally well.
        p = next + 1;
        t.values.push_back(v);
        ++in_row;
        if (after != '\n') continue;
        // The first finished row fixes the width. With "1,2\n3\n" the second row holds 1 value
        // against 2 while height is still 1, so bad_line becomes 2.
        if (t.height == 0)
            t.width = in_row;
        else if (in_row != t.width && t.bad_line == 0)
            t.bad_line = t.height + 1;
        ++t.height;
        in_row = 0;
        if (t.bad_line != 0) break;
    }
    return t;
}

// One plane written as text; false when writing fails.
bool write_text(std::FILE* f, const QiRealImage& plane, float scale) {
    std::string line;
    // With sign, point and six decimals that makes 47 characters, so to_chars cannot run out of
    // room and its error code needs no test.
    char number[64];  // a float's largest fixed form has 39 digits before the point
    for (uint32_t y = 0; y < plane.height; ++y) {
        line.clear();
        for (uint32_t x = 0; x < plane.width; ++x) {
            // The product is taken in float and only then widened: 0.5 at scale 255 is written as
            // 127.500000. Six fixed decimals mean very small samples come out as zero, so a saved
            // plane need not load back exactly.
            const double v = double(plane.rows[y][x] * scale);
            const auto r = std::to_chars(number, number + sizeof number, v,
                                         std::chars_format::fixed, 6);
            line.append(number, r.ptr);
            // The last value of each row gets the line feed, which parse_text needs to count the
            // row, including the final one.
            line.push_back(x + 1 < plane.width ? ',' : '\n');
        }
        // A full count only means the stream took the bytes; errors from buffered data may show up
        // at fclose, which save_text checks.
        if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) return false;
    }
    return true;
}

// True for anything stat can reach, directories included; any stat failure counts as absent.
bool file_exists(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0;
}

}  // namespace

// Declared ahead because the exported wrappers call these before their definitions. They use
// strings and vectors, which can throw, so the wrappers run them through guard.
int load_text(QiRealImage* plane, const char* file_name);
int save_text(QiRealImage* plane, const char* file_name, float scale);
int load_color_text(QiColorImage* image, const char* file_name);
int save_color_text(QiColorImage* image, const char* file_name, float scale);

// Until this has run, choose answers a text request with QI_ERR_FORMAT_NOT_SUPPORTED unless a
// setter has filled the slot. It overwrites whatever the four slots hold.
void register_text_format() {
    real_load[QI_FORMAT_TEXT] = QiRealImageLoadTXT;
    real_save[QI_FORMAT_TEXT] = QiRealImageSaveTXT;
    color_load[QI_FORMAT_TEXT] = QiColorImageLoadTXT;
    color_save[QI_FORMAT_TEXT] = QiColorImageSaveTXT;
}

// Clears the slots whoever filled them, including functions installed through the setters.
void unregister_text_format() {
    real_load[QI_FORMAT_TEXT] = nullptr;
    real_save[QI_FORMAT_TEXT] = nullptr;
    color_load[QI_FORMAT_TEXT] = nullptr;
    color_save[QI_FORMAT_TEXT] = nullptr;
}

}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

// Case is ignored. A null name is unknown without a fail call, while an unrecognised one calls
// fail. A recognised name says nothing about whether its slot is filled.
IMGFORGE_API int QiImageFormatNameToType(const char* name) {
    if (name == nullptr) return QI_FORMAT_UNKNOWN;
    if (strcasecmp(name, "txt") == 0) return QI_FORMAT_TEXT;
    if (strcasecmp(name, "png") == 0) return QI_FORMAT_PNG;
    if (strcasecmp(name, "jpg") == 0 || strcasecmp(name, "jpeg") == 0) return QI_FORMAT_JPEG;
    fail(QI_LEVEL_ERROR, QI_ERR_FORMAT_NOT_SUPPORTED, name);
    return QI_FORMAT_UNKNOWN;
}

// The order of the names must follow the format constants. The strings are static, so callers must
// not free them; -1 or 4 gives "Unknown".
IMGFORGE_API const char* QiImageFormatTypeToName(int type) {
    static constexpr const char* names[format_count] = {"Unknown", "Text", "PNG", "JPEG"};
    return type >= 0 && type < format_count ? names[type] : names[0];
}

// Only the text after the last dot counts, so "scan.old.PNG" is PNG. The search covers the whole
// path, so a dot in a directory name is found when the file name has none.
IMGFORGE_API int QiImageFormatFromFilename(const char* file_name) {
    if (file_name == nullptr) return QI_FORMAT_UNKNOWN;
    const char* dot = std::strrchr(file_name, '.');
    return dot != nullptr ? QiImageFormatNameToType(dot + 1) : QI_FORMAT_UNKNOWN;
}

IMGFORGE_API int QiRealImageSetLoadFunction(int type, QiRealImageLoadFunction f) {
    return set_slot(real_load, type, f);
}
IMGFORGE_API int QiRealImageSetSaveFunction(int type, QiRealImageSaveFunction f) {
    return set_slot(real_save, type, f);
}
IMGFORGE_API int QiColorImageSetLoadFunction(int type, QiColorImageLoadFunction f) {
    return set_slot(color_load, type, f);
}
IMGFORGE_API int QiColorImageSetSaveFunction(int type, QiColorImageSaveFunction f) {
    return set_slot(color_save, type, f);
}
IMGFORGE_API QiRealImageLoadFunction QiRealImageGetLoadFunction(int type) {
    return get_slot(real_load, type);
}
IMGFORGE_API QiRealImageSaveFunction QiRealImageGetSaveFunction(int type) {
    return get_slot(real_save, type);
}
IMGFORGE_API QiColorImageLoadFunction QiColorImageGetLoadFunction(int type) {
    return get_slot(color_load, type);
}
IMGFORGE_API QiColorImageSaveFunction QiColorImageGetSaveFunction(int type) {
    return get_slot(color_save, type);
}

// choose sets status whenever it returns null, so the 0 here is never returned as a false success.
// The plane is left for the slot function to check.
IMGFORGE_API int QiRealImageLoad(QiRealImage* plane, const char* file_name, const char* format_name) {
    int status = 0;
    QiRealImageLoadFunction f = choose(real_load, file_name, format_name, &status);
    return f != nullptr ? f(plane, file_name) : status;
}

IMGFORGE_API int QiRealImageSave(QiRealImage* plane, const char* file_name, const char* format_name,
                                 float scale, void* extra) {
    int status = 0;
    QiRealImageSaveFunction f = choose(real_save, file_name, format_name, &status);
    return f != nullptr ? f(plane, file_name, scale, extra) : status;
}

IMGFORGE_API int QiColorImageLoadSetGamma(QiColorImage* image, const char* file_name,
                                          const char* format_name, double gamma1, double gamma2) {
    int status = 0;
    QiColorImageLoadFunction f = choose(color_load, file_name, format_name, &status);
    return f != nullptr ? f(image, file_name, gamma1, gamma2) : status;
}

IMGFORGE_API int QiColorImageLoad(QiColorImage* image, const char* file_name,
                                  const char* format_name) {
    return QiColorImageLoadSetGamma(image, file_name, format_name, 0.0, 0.0);
}

// A gray image goes through the real-image table, so it needs a plane saver for the format and not
// a colour one. A null image skips that test and reaches the colour function.
IMGFORGE_API int QiColorImageSave(QiColorImage* image, const char* file_name,
                                  const char* format_name, float scale, void* extra) {
    if (image != nullptr && image->colorSpace == QI_COLORSPACE_GRAY)
        return QiRealImageSave(QiColorImageGetImage(image, 0), file_name, format_name, scale, extra);
    int status = 0;
    QiColorImageSaveFunction f = choose(color_save, file_name, format_name, &status);
    return f != nullptr ? f(image, file_name, scale, extra) : status;
}

IMGFORGE_API int QiRealImageLoadTXT(QiRealImage* plane, const char* file_name) {
    return guard("QiRealImageLoadTXT", [&] { return load_text(plane, file_name); });
}

// The unnamed last parameter is there only to match the table's function type; text saving takes
// no extra options.
IMGFORGE_API int QiRealImageSaveTXT(QiRealImage* plane, const char* file_name, float scale, void*) {
    return guard("QiRealImageSaveTXT", [&] { return save_text(plane, file_name, scale); });
}

// Both gammas are ignored: the values are stored as read.
IMGFORGE_API int QiColorImageLoadTXT(QiColorImage* image, const char* file_name, double, double) {
    return guard("QiColorImageLoadTXT", [&] { return load_color_text(image, file_name); });
}

IMGFORGE_API int QiColorImageSaveTXT(QiColorImage* image, const char* file_name, float scale,
                                     void*) {
    return guard("QiColorImageSaveTXT", [&] { return save_color_text(image, file_name, scale); });
}

}  // extern "C"

namespace imgforge::toolkit {

// The file is read, parsed and checked before the plane is touched, so on failure the caller keeps
// the old contents.
int load_text(QiRealImage* plane, const char* file_name) {
    if (plane == nullptr || file_name == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const SmallFile text = read_small_file_checked(file_name);
    if (text.fault == SmallFile::Fault::open) return fail(QI_LEVEL_ERROR, QI_ERR_OPEN_READ, file_name);
    if (text.fault == SmallFile::Fault::read) return fail(QI_LEVEL_ERROR, QI_ERR_READ, file_name);
    const TextPlane t = parse_text(text.bytes);
    // Tested before the shape, because parsing stopped at this line and its number is the more
    // exact report.
    if (t.bad_line != 0)
        return fail(QI_LEVEL_ERROR, QI_ERR_READ_LINE, file_name, int(std::min<std::size_t>(t.bad_line, INT32_MAX)));
    // Catches values after the last finished row, as in "1,2\n3,x". The product cannot overflow,
    // since each finished row holds width values; the limits protect the narrowing to uint32_t
    // below.
    if (t.values.size() != t.width * t.height || t.width > UINT32_MAX || t.height > UINT32_MAX)
        return fail(QI_LEVEL_ERROR, QI_ERR_READ, file_name);
    // Its storage passes to the caller's plane by the plain struct copy at the end, so it must not
    // be freed here afterwards.
    QiRealImage loaded;
    if (int r = QiRealImageInit(&loaded, uint32_t(t.width), uint32_t(t.height)); r != 0) return r;
    for (std::size_t y = 0; y < t.height; ++y)
        std::copy(t.values.begin() + std::ptrdiff_t(y * t.width),
                  t.values.begin() + std::ptrdiff_t((y + 1) * t.width), loaded.rows[y]);
    // Only a complete load replaces the plane.
    QiRealImageFree(plane);
    *plane = loaded;
    return 0;
}

int save_text(QiRealImage* plane, const char* file_name, float scale) {
    if (plane == nullptr || file_name == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // Opening truncates an existing file at once, so a later write failure leaves it incomplete.
    File f(std::fopen(file_name, "wb"));
    if (!f) return fail(QI_LEVEL_ERROR, QI_ERR_OPEN_WRITE, file_name);
    const bool written = write_text(f.get(), *plane, scale);
    // The close comes first in the condition so that it happens even after a failed write, and
    // release stops FileClose from closing the file again.
    if (std::fclose(f.release()) != 0 || !written)
        return fail(QI_LEVEL_ERROR, QI_ERR_WRITE, file_name);
    return 0;
}

int load_color_text(QiColorImage* image, const char* file_name) {
    if (image == nullptr || file_name == nullptr) return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    const std::string base(file_name);
    // For "a.txt" this looks for "a.txt.R", and if that exists the three-file form is used even
    // when "a.txt" exists too.
    if (!file_exists(base + ".R")) {
        // Anything but a one-plane gray image is replaced by an empty gray one before the file is
        // opened, so a failed load then leaves the image empty.
        if (image->colorSpace != QI_COLORSPACE_GRAY || image->depth != 1) {
            QiColorImageFree(image);
            if (int r = QiColorImageInit(image, 0, 0, QI_COLORSPACE_GRAY); r != 0) return r;
        }
        return load_text(&image->planes[0], file_name);
    }
    // Three files fill three planes: an image of fewer becomes RGB first.
    if (image->depth < 3 || image->planes == nullptr) {
        QiColorImageFree(image);
        if (int r = QiColorImageInit(image, 0, 0, QI_COLORSPACE_RGB); r != 0) return r;
    }
    static constexpr const char* suffixes[] = {".R", ".G", ".B"};
    // Each plane is replaced as its file succeeds: if ".G" fails, plane 0 is already new while
    // planes 1 and 2 are unchanged.
    for (int i = 0; i < 3; ++i)
        if (int r = load_text(&image->planes[i], (base + suffixes[i]).c_str()); r != 0)
            return r;
    return 0;
}

int save_color_text(QiColorImage* image, const char* file_name, float scale) {
    if (image == nullptr || file_name == nullptr || image->planes == nullptr)
        return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT);
    // One file under the plain name, which load_color_text reads back when no ".R" file stands
    // beside it.
    if (image->colorSpace == QI_COLORSPACE_GRAY || image->depth < 3)
        return save_text(&image->planes[0], file_name, scale);
    const std::string base(file_name);
    static constexpr const char* suffixes[] = {".R", ".G", ".B"};
    // Only the first three planes are written. The first failure ends the loop, and files already
    // written stay on disk.
    for (int i = 0; i < 3; ++i)
        if (int r = save_text(&image->planes[i], (base + suffixes[i]).c_str(), scale); r != 0)
            return r;
    return 0;
}

}  // namespace imgforge::toolkit
