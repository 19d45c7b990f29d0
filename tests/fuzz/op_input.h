// The input of the targets that drive an operation from a text: "key value" lines, up to
// an optional line naming where the raw bytes begin, and the argument words those lines
// build, with storage that keeps every value a word points at in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "qeng_argv.h"

namespace fuzzinput {

// The input cut at the first occurrence of marker (a whole line such as "records\n"): the
// text before it, and the bytes after it (none when the marker is absent).
struct Split {
    std::string head;
    std::vector<unsigned char> tail;
};

inline Split split(const std::uint8_t* data, std::size_t size, const std::string& marker) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t mark = all.find(marker);
    Split s{all.substr(0, mark), {}};
    if (mark != std::string::npos) s.tail.assign(data + mark + marker.size(), data + size);
    return s;
}

// Takes text's first word off it, with the one space after the word, as "in >> word"
// then getline would: words end at white space.
inline std::string take_word(std::string& text) {
    const char* const space = " \t\n\v\f\r";
    const std::size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos) {
        text.clear();
        return {};
    }
    const std::size_t end = std::min(text.find_first_of(space, begin), text.size());
    std::string word = text.substr(begin, end - begin);
    text.erase(0, end);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    return word;
}

// A line's first word, the rest of it, and where the next line starts in the text.
struct Line {
    std::string key, rest;
    std::size_t next = 0;
};

// The lines of text, split where getline would split them.
inline std::vector<Line> lines(const std::string& text) {
    std::vector<Line> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string rest = text.substr(at, end - at);
        at = std::min(end + 1, text.size());
        std::string key = take_word(rest);
        out.push_back({std::move(key), std::move(rest), at});
    }
    return out;
}

// Argument words and the values they point at. Deques never move what they hold, so a
// word taken early still points at its value when later ones are added.
struct Words {
    std::vector<QEngWord> words;
    std::deque<std::string> texts;
    std::deque<int> ints;
    std::deque<double> reals;

    QEngWord text(const std::string& t) {
        texts.push_back(t);
        return QEngWord(texts.back().c_str());
    }
    void flag(const char* spec) { words.insert(words.end(), {QEngWord(spec), 0}); }
    void string(const char* spec, const std::string& v) { words.insert(words.end(), {QEngWord(spec), text(v), 0}); }
    void integer(const char* spec, const std::string& v) {
        ints.push_back(std::atoi(v.c_str()));
        words.insert(words.end(), {QEngWord(spec), QEngWord(&ints.back()), 0});
    }
    void real(const char* spec, const std::string& v) {
        reals.push_back(std::strtod(v.c_str(), nullptr));
        words.insert(words.end(), {QEngWord(spec), QEngWord(&reals.back()), 0});
    }
};

}  // namespace fuzzinput
