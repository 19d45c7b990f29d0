// Cabinets made by gcab for the tests of the disk cabinet iteration and extraction. gcab
// stores what it finds on disk (folders as backslashes) and drops ".." and leading
// separators, so members whose names no packer would write are packed under a stand-in of
// the same length and renamed in the cabinet's file table, which no checksum covers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace gcab_cabinet {

struct Member {
    std::string name;  // as stored, backslashes between folders
    std::string data;
    bool renamed = false;  // packed under a stand-in and renamed in place
};

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Packs the members with `gcab -c -z` into cab; false (with a test failure) when a step fails.
inline bool make(const std::filesystem::path& cab, const std::vector<Member>& members) {
    namespace fs = std::filesystem;
    const fs::path src = cab.string() + ".src";
    fs::remove_all(src);
    fs::create_directories(src);
    std::string args;
    std::vector<std::pair<std::string, std::string>> renames;
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        std::string on_disk = m.name;
        if (m.renamed) {
            on_disk.assign(m.name.size(), 'Z');
            on_disk[0] = char('A' + i);
            renames.emplace_back(on_disk, m.name);
        }
        for (char& c : on_disk)
            if (c == '\\') c = '/';
        fs::create_directories((src / on_disk).parent_path());
        std::ofstream(src / on_disk, std::ios::binary) << m.data;
        args += " " + gcab_cabinet::quoted(on_disk);
    }
    if (testsupport::run("cd " + quoted(src) + " && gcab -c -z " + quoted(cab) + args) != 0) {
        ADD_FAILURE() << "gcab failed";
        return false;
    }
    auto bytes = testsupport::read_file(cab);
    for (const auto& [stand_in, name] : renames) {
        const std::string text(bytes.begin(), bytes.end());
        const size_t at = text.find(stand_in + '\0');
        if (at == std::string::npos) {
            ADD_FAILURE() << "no stored name " << stand_in;
            return false;
        }
        std::copy(name.begin(), name.end(), bytes.begin() + long(at));
    }
    testsupport::write_file(cab, bytes);
    return true;
}

// The names `cabextract -l` lists (folders shown with slashes).
inline std::vector<std::string> listed(const std::filesystem::path& cab) {
    std::string out;
    std::vector<std::string> names;
    if (testsupport::run("cabextract -l " + quoted(cab), &out) != 0) return names;
    size_t at = 0;
    while ((at = out.find(" | ", at)) != std::string::npos) {
        const size_t second = out.find(" | ", at + 3);
        const size_t eol = out.find('\n', at);
        if (second == std::string::npos || second > eol) {
            at = eol;
            continue;
        }
        const std::string name = out.substr(second + 3, eol - second - 3);
        if (name != "Name") names.push_back(name);
        at = eol;
    }
    return names;
}

}  // namespace gcab_cabinet
