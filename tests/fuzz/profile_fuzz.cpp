// Fuzzes profile files read through UTF8Ini's wide calls over the platform's ANSI
// profile engine: the input is the file, whatever its bytes (UTF-8, a single-byte code page
// or UTF-16 with its mark). Every section listed is read whole, every key of it read into a
// small and a large buffer (and by the platform's wide reader, which must agree), as a
// number and as a struct; then a value written to the first section must read back as
// written. Buffers are exactly sized, so a write past a size the caller gave is caught.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "utf8ini.h"

#include "fuzz_reach.h"
#include "scratch.h"

namespace {

// The file every input is written to, in a folder of this run removed at exit.
struct Scratch {
    fuzzscratch::Folder folder{"/tmp/profile_fuzz_XXXXXX"};
    std::u16string file;
    Scratch() {
        if (folder.path.empty()) std::abort();
        file = fuzzscratch::windows_path(folder.path + "/p.ini");
    }
};

const Scratch& scratch() {
    static const Scratch s;
    return s;
}

// The strings of a list of size bytes, each within it.
std::vector<std::u16string> list_of(const std::vector<WCHAR>& buffer) {
    std::vector<std::u16string> out;
    size_t at = 0;
    while (at < buffer.size() && buffer[at] != 0) {
        size_t end = at;
        while (end < buffer.size() && buffer[end] != 0) ++end;
        if (end == buffer.size()) std::abort();  // a list must end inside its buffer
        out.emplace_back(buffer.data() + at, end - at);
        at = end + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    const WCHAR* file = scratch().file.c_str();
    if (BpReplaceFileContents(file, data, size) != 0) std::abort();

    std::vector<WCHAR> names(2048);
    const unsigned long count = UTF8Ini::GetPrivateProfileSectionNamesW(names.data(), names.size() * 2, file);
    const std::vector<std::u16string> sections = list_of(names);
    if (count == 0 || sections.empty()) return 0;
    fuzzreach::mark();

    for (const std::u16string& section : sections) {
        std::vector<WCHAR> entries(1024);
        UTF8Ini::GetPrivateProfileSectionW(section.c_str(), entries.data(), entries.size() * 2, file);
        for (const std::u16string& entry : list_of(entries)) {
            const std::u16string key = entry.substr(0, entry.find(u'='));
            if (key.empty()) continue;
            std::vector<WCHAR> small(3), large(512);
            const int cut = UTF8Ini::GetPrivateProfileStringW(section.c_str(), key.c_str(), u"", small.data(), 3, file);
            if (cut < 0 || cut > 6 || small[2] != 0) std::abort();
            const int whole =
                UTF8Ini::GetPrivateProfileStringW(section.c_str(), key.c_str(), u"-", large.data(), 512, file);
            if (whole < 0 || whole > 1024 || (whole > 0 && large[size_t(whole) / 2 - 1] != 0)) std::abort();
            // The platform's wide INF reader runs over the same engine: in the UTF-8 code
            // page it reads what UTF8Ini reads.
            std::vector<WCHAR> inf(512);
            const DWORD units = ::GetPrivateProfileStringW(section.c_str(), key.c_str(), u"-", inf.data(), 512, file);
            if (units >= 512 || inf[units] != 0 || std::u16string(inf.data()) != std::u16string(large.data()))
                std::abort();
            (void)UTF8Ini::GetPrivateProfileIntW(section.c_str(), key.c_str(), 7, file);
            unsigned char blob[4];
            (void)UTF8Ini::GetPrivateProfileStructW(section.c_str(), key.c_str(), blob, sizeof blob, file);
        }
    }

    // A value written reads back unchanged, whatever the file held before.
    if (!UTF8Ini::WritePrivateProfileStringW(sections[0].c_str(), u"fuzzkey", u"wért 1", file)) std::abort();
    std::vector<WCHAR> back(16);
    if (UTF8Ini::GetPrivateProfileStringW(sections[0].c_str(), u"fuzzkey", u"", back.data(), 16, file) != 14 ||
        std::u16string(back.data()) != u"wért 1")
        std::abort();
    return 0;
}
