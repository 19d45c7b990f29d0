// The JPEG scans of the corpus as tests and benchmarks read them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct JpegPage {
    int width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> pixels;  // pixel interleaved
};

// A scan of the corpus decoded as it is stored, or to grey when grey is set; empty when
// the file is absent.
JpegPage read_corpus_jpeg(const std::string& name, bool grey = false);

}  // namespace testsupport
