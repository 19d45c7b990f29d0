// The floor of a file reader: the files' bytes through read() in blocks of a mebibyte, each
// copied out. With one_more, each block passes once more through a chunk of 64 KiB before
// it is copied out: the least a reader does that must touch every byte once after read().
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace benchsupport {

// False when a file cannot be read whole or the bytes are not out's size.
inline bool read_files(const std::vector<std::string>& names, std::vector<std::uint8_t>& out, bool one_more) {
    static std::vector<std::uint8_t> block(std::size_t(1) << 20), piece(std::size_t(64) << 10);
    std::size_t at = 0;
    for (const std::string& name : names) {
        const int fd = ::open(name.c_str(), O_RDONLY);
        if (fd < 0) return false;
        ssize_t n = 0;
        while ((n = ::read(fd, block.data(), block.size())) > 0) {
            const std::size_t take = std::min(std::size_t(n), out.size() - std::min(at, out.size()));
            if (!one_more) {
                std::memcpy(out.data() + at, block.data(), take);
            } else {
                for (std::size_t k = 0; k < take; k += piece.size()) {
                    const std::size_t m = std::min(piece.size(), take - k);
                    std::memcpy(piece.data(), block.data() + k, m);
                    benchmark::DoNotOptimize(piece.data());
                    std::memcpy(out.data() + at + k, piece.data(), m);
                }
            }
            at += std::size_t(n);
        }
        if (::close(fd) != 0 || n < 0) return false;
    }
    benchmark::DoNotOptimize(out.data());
    return at == out.size();
}

}  // namespace benchsupport
