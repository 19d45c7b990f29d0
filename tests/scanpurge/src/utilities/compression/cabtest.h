// What the cabinet tests share: a machine whose system folder holds the built-in cabinet
// library, texts of random words, and a writer of crafted cabinets (stored data, any
// names, flags and sizes) for the refusals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bytebuffer.h"
#include "orvelexception.h"
#include "scanpurge_machine.h"

namespace cabtest {

class CabinetTest : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("compression");
        settings("");
    }
};

inline ByteBuffer random_text(size_t bytes, unsigned seed = 187) {
    static const char* const words[] = {"scan", "page", "cabinet", "folder", "the", "of", "deflate", "block",
                                        "document", "and", "a", "driver", "attribute", "tone", "margin"};
    std::mt19937 rng(seed);
    ByteBuffer out;
    out.reserve(bytes);
    while (out.size() < bytes) {
        const char* w = words[rng() % (sizeof words / sizeof words[0])];
        for (; *w && out.size() < bytes; ++w) out.push_back(static_cast<unsigned char>(*w));
        if (out.size() < bytes) out.push_back(rng() % 9 == 0 ? '\n' : ' ');
    }
    return out;
}

inline ByteBuffer random_bytes(size_t bytes, unsigned seed = 7) {
    std::mt19937 rng(seed);
    ByteBuffer out(bytes);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

struct CraftedFile {
    std::string name;
    std::vector<unsigned char> data;
    uint16_t folder = 0;        // 0xFFFD: continued from a previous cabinet
    int64_t claimed_size = -1;  // the size the entry records, when not the data's
};

inline void le16(ByteBuffer& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void le32(ByteBuffer& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}

// One folder of stored blocks (at most 32768 bytes each, checksum 0) holding the files'
// data in order; flags 1 adds a previous cabinet's names.
inline ByteBuffer crafted_cabinet(const std::vector<CraftedFile>& files, uint16_t flags = 0) {
    std::vector<unsigned char> folder;
    for (const CraftedFile& f : files)
        if (f.folder == 0) folder.insert(folder.end(), f.data.begin(), f.data.end());
    std::vector<std::vector<unsigned char>> blocks;
    for (size_t at = 0; at < folder.size(); at += 32768)
        blocks.emplace_back(folder.begin() + at, folder.begin() + std::min(folder.size(), at + 32768));
    ByteBuffer names;
    if (flags & 1) {
        const char prev[] = "prev.cab\0disk1";
        names.insert(names.end(), prev, prev + sizeof prev);
    }
    size_t files_bytes = 0;
    for (const CraftedFile& f : files) files_bytes += 16 + f.name.size() + 1;
    const uint32_t files_at = uint32_t(36 + names.size() + 8);
    const uint32_t data_at = uint32_t(files_at + files_bytes);
    size_t data_bytes = 0;
    for (const auto& b : blocks) data_bytes += 8 + b.size();
    ByteBuffer c{'M', 'S', 'C', 'F'};
    le32(c, 0);
    le32(c, uint32_t(data_at + data_bytes));
    le32(c, 0);
    le32(c, files_at);
    le32(c, 0);
    c.push_back(3);
    c.push_back(1);
    le16(c, 1);
    le16(c, uint32_t(files.size()));
    le16(c, flags);
    le16(c, 0);
    le16(c, 0);
    c.insert(c.end(), names.begin(), names.end());
    le32(c, data_at);
    le16(c, uint32_t(blocks.size()));
    le16(c, 0);
    uint32_t offset = 0;
    for (const CraftedFile& f : files) {
        le32(c, f.claimed_size >= 0 ? uint32_t(f.claimed_size) : uint32_t(f.data.size()));
        le32(c, f.folder == 0 ? offset : 0);
        le16(c, f.folder);
        le16(c, 0x226C);
        le16(c, 0x59BA);
        le16(c, 0);
        c.insert(c.end(), f.name.begin(), f.name.end());
        c.push_back(0);
        if (f.folder == 0) offset += uint32_t(f.data.size());
    }
    for (const auto& b : blocks) {
        le32(c, 0);
        le16(c, uint32_t(b.size()));
        le16(c, uint32_t(b.size()));
        c.insert(c.end(), b.begin(), b.end());
    }
    return c;
}

// The type code of what body throws ("034:000"), or "none".
template <class Body>
std::string thrown_code(Body&& body) {
    try {
        body();
    } catch (const OrvelException& e) {
        return scanpurge_test::u8(e.GetExceptionTypeByNumericCode());
    } catch (const std::exception& e) {
        return std::string("foreign: ") + e.what();
    }
    return "none";
}

}  // namespace cabtest
