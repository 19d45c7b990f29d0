// Kernel unit selection table.
#include "ipkernelunit.h"

#include <gtest/gtest.h>

namespace {

// Checks how the kernel unit is picked: 32 when the state's wideKernels option is non-zero and
// both addresses and both strides are multiples of 32, otherwise 4. ipGetKernelUnit looks at the
// option alone, so a misaligned row can give 4 from one call and 32 from the other.
TEST(KernelUnit, SelectionTable) {
    struct Case {
        const char* what;
        int wide;
        intptr_t src, src_stride, dst, dst_stride;
        int want;
    };
    // One low bit in one value is enough for 4: 36 is 32 + 4, and 0x2010 leaves 16. Zero and -64
    // have their low five bits clear and count as multiples.
    const Case cases[] = {
        {"all multiples of 32, zeros too", 1, 0x1000, 96, 0, 0, 32},
        {"one value of 36", 1, 0x1000, 36, 0x2000, 64, 4},
        {"stride 4, aligned addresses", 1, 0x1000, 4, 0x2000, 4, 4},
        {"misaligned destination row", 1, 0x1000, 64, 0x2010, 64, 4},
        {"bit 4 alone", 1, 16, 32, 32, 32, 4},
        {"negative multiple of 32", 1, 0x1000, -64, 0x2000, 64, 32},
        {"option off, aligned values", 0, 0x1000, 64, 0x2000, 64, 4},
        {"option off, odd values", 0, 3, 5, 7, 9, 4},
        {"option is any non-zero", 7, 32, 32, 32, 32, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IPWState st{};
        st.wideKernels = c.wide;
        int unit = 0;
        ASSERT_EQ(ipChooseKernelUnit(&st, c.src, c.src_stride, c.dst, c.dst_stride, &unit), IPS_OK);
        EXPECT_EQ(unit, c.want);
        ASSERT_EQ(ipGetKernelUnit(&st, &unit), IPS_OK);
        EXPECT_EQ(unit, c.wide ? 32 : 4);
    }
}

TEST(KernelUnit, RefusesNullAndAnswersAvailability) {
    IPWState st{};
    int unit = 99;
    EXPECT_EQ(ipGetKernelUnit(nullptr, &unit), IPW_NULL_IPWSTATE);
    EXPECT_EQ(ipGetKernelUnit(&st, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(ipChooseKernelUnit(nullptr, 0, 0, 0, 0, &unit), IPW_NULL_IPWSTATE);
    // The refused calls must leave the output alone, so it still holds its starting value.
    EXPECT_EQ(unit, 99);
#if defined(__x86_64__)
    EXPECT_EQ(ipWideKernelsAvailable(nullptr), 1);
#else
    const int a = ipWideKernelsAvailable(nullptr);
    EXPECT_TRUE(a == 0 || a == 1);
#endif
}

}  // namespace
