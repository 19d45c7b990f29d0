// Scratch space for fuzz targets that work on files: a folder of the run, removed with all
// it holds at exit, files written into it, and paths spelt as the Windows-shaped layer
// takes them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace fuzzscratch {

// A new folder made from pattern (a path ending in XXXXXX), removed with its contents when
// it goes; when none can be made, path is fallback and nothing is removed.
struct Folder {
    std::string path;
    explicit Folder(std::string pattern, std::string fallback = {}) {
        made_ = mkdtemp(pattern.data()) != nullptr;
        path = made_ ? pattern : fallback;
    }
    ~Folder() {
        std::error_code ignored;
        if (made_) std::filesystem::remove_all(path, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

private:
    bool made_ = false;
};

// Writes text as the whole of the file at path; nothing when it cannot be opened.
inline void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The path with backslashes, in UTF-16.
inline std::u16string windows_path(const std::string& path) {
    std::u16string w;
    for (char c : path) w += c == '/' ? u'\\' : char16_t(c);
    return w;
}

}  // namespace fuzzscratch
