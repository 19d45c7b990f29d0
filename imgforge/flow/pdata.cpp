// Printable-data templates (see pdata.h): the packing of the compact graph form.
#include "flow/pdata.h"

#include "core/text/textdata.h"

namespace imgforge::pdata {
namespace {

// Packs values into printable text by walking a template, and unpacks them by walking a template
// over that text. Both directions take the template one character at a time, copying or matching
// literals and handling one value per directive, with the same hex widths. Texts carry no length:
// their last Base64 group holds "=", which tells the reader where to stop. An unknown or cut-off
// directive makes either direction give up with nothing.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Zero marks a directive without a hex width, which both walks refuse; they handle "s" before
// asking.
int hex_digits(char directive) {
    switch (directive) {
        case 'c': return 2;
        case 'h': return 4;
        case 'i': return 8;
        default: return 0;
    }
}

// Decodes groups of four from in at pos up to and including the first whose fourth
// character is "="; a group may hold "=" only at its end ("x===", "xx==", "xxx=", "====").
bool decode_text(std::string_view in, std::size_t& pos, std::string& out, std::size_t max_text) {
    out.clear();
    for (;;) {
        if (in.size() - pos < 4) return false;
        const std::string_view g = in.substr(pos, 4);
        pos += 4;
        int pad = 0;
        while (pad < 4 && g[3 - pad] == '=') ++pad;
        if (pad == 4) return true;  // the closing group of a text of 3n bytes
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            // Only the trailing run of "=" counts as zero bits; one further forward gets -1 and
            // fails the text.
            const int d = k < 4 - pad ? b64_value(g[k]) : 0;
            if (d < 0) return false;
            v = v << 6 | static_cast<unsigned>(d);
        }
        // "QUI=" yields two bytes and "QQ==" one, while "x===" carries too few bits for any.
        const int bytes = pad == 0 ? 3 : 3 - pad;
        if (bytes < 1) return false;
        for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>(v >> (16 - 8 * k) & 0xff));
        // Tested after each group, so out never grows more than three bytes past the limit.
        if (out.size() > max_text) return false;
        if (pad > 0) return true;
    }
}

}  // namespace

std::optional<std::string> encode(std::string_view tmpl, const std::vector<Value>& values) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] != '%') {
            out.push_back(tmpl[i]);
            continue;
        }
        if (++i >= tmpl.size()) return std::nullopt;
        const char d = tmpl[i];
        if (d == '%') {
            out.push_back('%');
            continue;
        }
        if (next >= values.size()) return std::nullopt;
        const Value& v = values[next++];
        if (d == 's') {
            out += textdata::base64_encode(v.text);
            // A length divisible by 3 leaves no "=" to stop at: "ABC" becomes "QUJD====", an empty
            // text just "====".
            if (v.text.size() % 3 == 0) out += "====";
            continue;
        }
        const int n = hex_digits(d);
        if (n == 0) return std::nullopt;
        // Highest digit first: 0x1f under "%h" gives "001f". Digits above the width are dropped,
        // so 0x1ab under "%c" gives "ab".
        for (int k = n - 1; k >= 0; --k) out.push_back(digits[v.number >> (4 * k) & 15]);
    }
    return out;
}

// On failure, values still holds what was read before the mismatch.
std::optional<std::size_t> decode(std::string_view in, std::string_view tmpl,
                                  std::vector<Value>& values, std::size_t max_text) {
    values.clear();
    std::size_t pos = 0;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        char d = tmpl[i];
        if (d == '%') {
            if (++i >= tmpl.size()) return std::nullopt;
            d = tmpl[i];
            if (d != '%') {
                Value v;
                if (d == 's') {
                    if (!decode_text(in, pos, v.text, max_text)) return std::nullopt;
                } else {
                    const int n = hex_digits(d);
                    if (n == 0 || in.size() - pos < static_cast<std::size_t>(n))
                        return std::nullopt;
                    for (int k = 0; k < n; ++k) {
                        const int h = hex_value(in[pos++]);
                        if (h < 0) return std::nullopt;
                        v.number = v.number << 4 | static_cast<std::uint32_t>(h);
                    }
                }
                values.push_back(std::move(v));
                continue;
            }
        }
        if (pos >= in.size() || in[pos] != d) return std::nullopt;
        ++pos;
    }
    // Input left over after the template is no error; a caller wanting a full match compares this
    // with in.size().
    return pos;
}

}  // namespace imgforge::pdata
