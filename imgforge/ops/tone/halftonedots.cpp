// The sources of halftone dots: dot files (read as job-file tokens), pattern files with
// their level files, dot strings and the built-in dot.
#include "halftonedots.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>

#include "core/platform/files.h"
#include "qeng_fxjob.h"
#include "qeng_io.h"
#include "qeng_messages.h"

namespace imgforge::tone::halftone {
namespace {

struct IOClose {
    void operator()(QEngIO* io) const {
        if (io != nullptr) io->close(io);
    }
};
using IOPtr = std::unique_ptr<QEngIO, IOClose>;

// The whole of a file; false when it cannot be opened or read.
bool read_file(const std::string& name, std::string& text) {
    auto bytes = read_small_file(name.c_str());
    if (!bytes) return false;
    text = std::move(*bytes);
    return true;
}

// The tokens of a dot file, from its text.
class Tokens {
public:
    explicit Tokens(std::string text) : text_(std::move(text)), buf_(1 << 16) {
        // The text stream writes a terminator past what it holds; keep room for it.
        text_.push_back('\0');
        io_.reset(QEngIO_Str(text_.data(), intptr_t(text_.size() - 1)));
    }
    bool ok() const { return bool(io_) && !bad_; }
    void rewind() {
        QEngIOStrReset(io_.get());
        bad_ = false;
    }
    // The next token's kind (FX_TOKEN_END at the end or on a line too long to hold).
    int next() {
        int kind = FX_TOKEN_END;
        const int r = fxReadJobToken(io_.get(), buf_.data(), buf_.size(), &kind);
        if (r < 0) {
            bad_ = true;
            kind = FX_TOKEN_END;
        }
        if (r == 0) kind = FX_TOKEN_END;
        return kind;
    }
    const char* text() const { return buf_.data(); }

private:
    std::string text_;
    std::vector<char> buf_;
    IOPtr io_;
    bool bad_ = false;
};

bool is_dot_name(const char* t) { return strcasecmp(t, "dot") == 0; }

// A screen's cell from its header; false for a cell that holds no row.
bool make_screen(Screen& s, int levels, int height, int shift) {
    // The counts come from a dot file or string: a cell of 2048 x 2048 thresholds is past any screen.
    constexpr int max_levels = 1 << 22;
    if (height < 1 || levels < 1 || levels < height || levels > max_levels) return false;
    s.levels = levels;
    s.height = height;
    s.shift = shift;
    s.width = levels / height;
    s.thresholds.assign(std::size_t(levels) + 1, 0);
    return true;
}

// Reads one dot from the tokens; kind is the token that ended it. False for a bad screen.
bool parse_dot(Tokens& t, int& kind, Dot& dot) {
    kind = t.next();
    while (kind == FX_TOKEN_PLAIN) {
        std::string head = t.text();
        for (char& c : head)
            if (c == ',') c = ' ';
        int levels = 0, height = 0, shift = 0;
        if (std::sscanf(head.c_str(), "%d %d %d", &levels, &height, &shift) < 3) return false;
        Screen s;
        if (!make_screen(s, levels, height, shift)) return false;
        for (int r = 0; r < s.height; ++r) {
            int filled = 0;
            kind = t.next();
            while (kind == FX_TOKEN_PLAIN) {
                // Numbers past the row's width on its last line are dropped.
                const char* p = t.text();
                int v = 0;
                while (filled < s.width && scan_number(p, v)) s.thresholds[std::size_t(r * s.width + filled++)] = v;
                if (filled == s.width) break;
                kind = t.next();
            }
            if (!t.ok()) return false;
        }
        dot.push_back(std::move(s));
        kind = t.next();
    }
    return t.ok() && !dot.empty();
}

bool read_dot_file(const std::string& name, std::vector<Dot>& dots) {
    std::string text;
    if (!read_file(name, text)) return false;
    Tokens t(std::move(text));
    if (!t.ok()) return false;
    bool named = false;
    for (int k = t.next(); k != FX_TOKEN_END; k = t.next()) named = named || k == FX_TOKEN_LAYER;
    if (!t.ok()) return false;
    t.rewind();
    if (!named) {
        Dot d;
        int kind = 0;
        if (!parse_dot(t, kind, d)) return false;
        dots.push_back(std::move(d));
        return true;
    }
    int kind = t.next();
    while (kind != FX_TOKEN_END) {
        if (kind == FX_TOKEN_LAYER && is_dot_name(t.text())) {
            Dot d;
            if (!parse_dot(t, kind, d)) return false;
            dots.push_back(std::move(d));
            continue;  // the token that ended the dot may start the next
        }
        kind = t.next();
    }
    return t.ok();
}

// The numbers of a level file, one at a time.
class LevelFile {
public:
    bool open(const std::string& name) { return read_file(name, text_); }
    // False at the end of the file before a number that some byte follows.
    bool next(int& value) {
        while (pos_ < text_.size() && !is_digit(text_[pos_])) ++pos_;
        if (pos_ >= text_.size()) return false;
        long v = 0;
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            v = v * 10 + (text_[pos_++] - '0');
            if (v > 0x7fffffff) v = 0x7fffffff;
        }
        if (pos_ >= text_.size()) return false;
        value = int(v);
        return true;
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    std::string text_;
    std::size_t pos_ = 0;
};

// The three header numbers and thresholds of a dot string.
bool string_dot(const std::string& text, int max, Dot& dot) {
    std::string s = text;
    for (char& c : s)
        if (c == ',') c = ' ';
    const char* p = s.c_str();
    int levels = 0, height = 0, shift = 0;
    scan_number(p, levels);
    scan_number(p, height);
    scan_number(p, shift);
    Screen sc;
    if (!make_screen(sc, levels, height, shift)) return false;
    const int scale = max / 255;  // 1 at 8 bits, 257 at 16
    for (int i = 0; i < levels; ++i) {
        int v = 0;
        scan_number(p, v);
        sc.thresholds[std::size_t(i)] = int(std::int64_t(v) * scale & 0x7fffffff);
    }
    dot.push_back(std::move(sc));
    return true;
}

}  // namespace

bool scan_number(const char*& p, int& value) {
    while (*p != '\0' && !(*p >= '0' && *p <= '9')) ++p;
    if (*p == '\0') {
        value = 0;
        return false;
    }
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p++ - '0');
        if (v > 0x7fffffff) v = 0x7fffffff;
    }
    if (v == 0 && *p != '\0' && static_cast<unsigned char>(*p) != 0xff) v = 1;
    value = int(v);
    return true;
}

int even_level(int i, int levels, int range) { return int((i + 0.5) * range / levels); }

bool load_dot_files(const std::vector<std::string>& files, std::vector<Dot>& dots) {
    for (const std::string& f : files)
        if (!read_dot_file(f, dots)) return false;
    return !dots.empty();
}

bool load_pattern_files(const std::vector<std::string>& patterns, const std::vector<std::string>& levels,
                        int max, std::vector<Dot>& dots) {
    std::vector<Dot> read;
    if (!load_dot_files(patterns, read)) return false;
    const int range = max < 256 ? 256 : max + 1;
    for (std::size_t k = 0; k < read.size(); ++k) {
        LevelFile lf;
        const bool from_file = k < levels.size();
        if (from_file && !lf.open(levels[k])) return false;
        for (Screen& s : read[k]) {
            std::vector<int> level(std::size_t(s.levels));
            for (int i = 0; i < s.levels; ++i) {
                if (!from_file)
                    level[std::size_t(i)] = even_level(i, s.levels, range);
                else if (!lf.next(level[std::size_t(i)]))
                    return false;
            }
            for (int c = 0; c < s.width * s.height; ++c) {
                const int v = s.thresholds[std::size_t(c)];
                if (v < 1 || v > s.levels) {
                    QEngError("\nQEngHalftone: halftone pattern value out of range, %d.\n", v);
                    return false;
                }
                s.thresholds[std::size_t(c)] = level[std::size_t(v - 1)];
            }
        }
    }
    dots.insert(dots.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    return true;
}

bool load_dot_strings(const std::vector<std::string>& strings, int max, std::vector<Dot>& dots) {
    for (const std::string& s : strings) {
        Dot d;
        if (!string_dot(s, max, d)) return false;
        dots.push_back(std::move(d));
    }
    return !dots.empty();
}

Dot default_dot(int max) {
    static const int cell[32] = {116, 108, 100, 124, 132, 172, 164, 156, 60, 52,  68,  84,  220, 228, 236, 188,
                                 28,  20,  44,  76,  212, 252, 244, 180, 4,  12,  36,  92,  140, 204, 196, 148};
    Screen s;
    make_screen(s, 32, 4, 4);
    for (int i = 0; i < 32; ++i) s.thresholds[std::size_t(i)] = cell[i] * (max / 255);
    return Dot{std::move(s)};
}

}  // namespace imgforge::tone::halftone
