// Threshold-by-map row kernels against the NumPy model (threshmap_model.py) at the widths
// where words begin and end, with the identity, constant and random maps.
#include "ipthreshmap.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// An 8-bit row of host words, first pixel in the top byte.
std::vector<uint32_t> row_of(const std::vector<unsigned char>& px) {
    // There is always one word beyond the pixels, so even width 0 has a valid address. The filler
    // bytes are not zero, so a kernel that lets bytes past the last pixel affect its result can be
    // caught.
    std::vector<uint32_t> w((px.size() + 3) / 4 + 1, 0x5A5A5A5Au);
    for (size_t p = 0; p < px.size(); ++p) {
        const unsigned shift = static_cast<unsigned>(24 - 8 * (p % 4));
        // Clears the filler byte before setting the pixel: pixel 5 goes to word 1 at shift 16,
        // whatever the byte order of the host.
        w[p / 4] = (w[p / 4] & ~(0xFFu << shift)) | uint32_t{px[p]} << shift;
    }
    return w;
}

TEST(ThresholdRowByMap, AgreesWithNumPy) {
    std::mt19937 rng(31);
    std::vector<unsigned char> identity(256), constant(256, 128), random_map(256);
    for (int i = 0; i < 256; ++i) identity[i] = static_cast<unsigned char>(i), random_map[i] = static_cast<unsigned char>(rng());
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> results;
    int n = 0;
    for (int32_t width : {0, 1, 2, 3, 5, 31, 32, 33, 63, 64, 65, 100, 257})
        for (const auto* map : {&identity, &constant, &random_map})
            for (bool swapped : {false, true}) {
                std::vector<unsigned char> a(static_cast<size_t>(width)), b(a.size());
                for (auto& v : a) v = static_cast<unsigned char>(rng());
                for (size_t i = 0; i < b.size(); ++i)  // equal pixels now and then: strict test
                    b[i] = rng() % 5 == 0 ? a[i] : static_cast<unsigned char>(rng());
                const auto ra = row_of(a), rb = row_of(b);
                const size_t words = (static_cast<size_t>(width) + 31) / 32;
                // The last word is a guard. The others also start with a pattern, so the kernel
                // must write the 0 bits itself, including those after the last pixel. At width 0
                // the guard is the only word.
                std::vector<uint32_t> out(words + 1, 0xA5A5A5A5u);
                (swapped ? ipThresholdRowByMapSwapped : ipThresholdRowByMap)(
                    nullptr, ra.data(), rb.data(), out.data(), map->data(), width);
                EXPECT_EQ(out[words], 0xA5A5A5A5u) << "written past the row at width " << width;
                const std::string name = "c" + std::to_string(n++);
                manifest += name + (swapped ? " swapped " : " plain ") + std::to_string(width) + "\n";
                testsupport::write_file(dir / (name + ".a"), a);
                testsupport::write_file(dir / (name + ".b"), b);
                testsupport::write_file(dir / (name + ".map"), *map);
                std::vector<unsigned char> got(4 * words);
                // An empty vector may return a null data pointer, which memcpy must not be given
                // even for zero bytes.
                if (!got.empty()) std::memcpy(got.data(), out.data(), got.size());
                results.emplace_back(name + " width " + std::to_string(width), got);
                // The identity map tests B < A both ways; the constant 128 tests B < 128 and
                // 128 < A.
                if (map == &identity || map == &constant)
                    for (size_t x = 0; x < a.size(); ++x) {
                        const bool want = map == &identity ? b[x] < a[x] : swapped ? 128 < a[x] : b[x] < 128;
                        // Pixel 0 is the top bit of its word: pixel 33 is read from word 1 at
                        // shift 30. Equal pixels under the identity map must give 0.
                        ASSERT_EQ((out[x / 32] >> (31 - x % 32)) & 1u, want ? 1u : 0u) << width << " " << x;
                    }
            }
    // The manifest can be written only after the loops, when it has one line for each case; the
    // model script runs once over all of them.
    testsupport::write_file(dir / "manifest.txt", std::vector<unsigned char>(manifest.begin(), manifest.end()));
    const auto script = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/ipshared/threshmap_model.py";
    std::string log;
    // Stops here if the script fails, with its output as the message, since the comparison below
    // depends on the .exp files.
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + dir.path().string(), &log), 0) << log;
    // The index doubles as the case number: n and results grow together, once per case, so
    // results[i] belongs to the case named c followed by i.
    for (size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i].second, testsupport::read_file(dir / ("c" + std::to_string(i) + ".exp"))) << results[i].first;
}

}  // namespace
