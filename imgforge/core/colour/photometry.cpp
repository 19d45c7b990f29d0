// Helpers of the colour families over the header section "Photometry".
#include "core/colour/photometry.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "qeng_hdr.h"

namespace imgforge::colour {

// Accepts a null header, which the setters and the delete below do not: they write h->rest.
const char* photo_get(QEngHeaderStruct* h, const char* key) {
    return h == nullptr ? nullptr : QEHdrGetHeaderParam(h->rest, photometry_section, key);
}

void photo_set(QEngHeaderStruct* h, const char* key, const std::string& text) {
    // The call returns the list to use from now on, so it has to be stored back; the old pointer
    // may no longer be its start.
    h->rest = QEHdrSetHeaderParam(h->rest, photometry_section, key, text.c_str());
}

void photo_set_doubles(QEngHeaderStruct* h, const char* key, const double* v, int n) {
    h->rest = QEHdrSetHeaderDoubles(h->rest, photometry_section, key, v, n, n);
}

void photo_delete(QEngHeaderStruct* h, const char* key) {
    h->rest = QEHdrDeleteHeaderField(h->rest, photometry_section, key);
}

std::optional<double> parse_number(std::string_view t) {
    // std::from_chars does not accept a leading plus sign, so it is taken off first.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole token must be used up, so "12abc" fails. The finite test is needed because
    // from_chars also reads "inf" and "nan".
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::vector<double>> parse_numbers(std::string_view text) {
    std::vector<double> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i == text.size()) break;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        const auto v = parse_number(text.substr(i, j - i));
        // One bad token rejects the whole list, where leading_numbers in whitepoint.cpp would keep
        // the numbers before it.
        if (!v) return std::nullopt;
        out.push_back(*v);
        i = j;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string fixed(double v, int width, int precision) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    std::string s = ec == std::errc() ? std::string(buf, end) : std::string("0");
    // Pads on the left and never cuts: 3.14159 with width 8 and precision 3 gives three spaces and
    // 3.142.
    if (int(s.size()) < width) s.insert(0, std::size_t(width) - s.size(), ' ');
    return s;
}

// The characters go through unsigned char because std::tolower is undefined for negative values
// other than EOF.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace imgforge::colour
