// Processor class: the decision table, and the class of this machine against what the
// kernel reports in /proc/cpuinfo.
#include "ipshared/i_cpu.h"
#include "iprunlist.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using convpipe::ip::CpuFacts;
using convpipe::ip::processor_class_from;

// Builds a CPUID signature with the family in bits 8 to 11 and the low four bits fixed at 3, so
// family 6 gives 0x603. Families above 15 do not fit in this field and would be cut.
std::uint32_t signature_of_family(unsigned family) { return (family & 0xFu) << 8 | 0x3u; }

TEST(ProcessorClass, DecisionTable) {
    struct Case { const char* what; CpuFacts facts; int want; };
    // The facts are two flags, the highest leaf and the signature. With no leaves the signature
    // must be ignored: family 6 still gives 4. Bits above the base family, as in the family 15
    // case, do not change the class, and families other than 4, 5 and 6 give 8.
    const Case cases[] = {
        {"no alignment-check flag", {false, false, 0, 0}, 3},
        {"no CPUID", {true, false, 0, 0}, 4},
        {"CPUID without leaves", {true, true, 0, signature_of_family(6)}, 4},
        {"family 4", {true, true, 1, signature_of_family(4)}, 4},
        {"family 5", {true, true, 1, signature_of_family(5)}, 5},
        {"family 6", {true, true, 0x16, signature_of_family(6)}, 7},
        {"family 15", {true, true, 0x10, signature_of_family(15) | 0x00A00000u}, 8},
        {"family 3", {true, true, 1, signature_of_family(3)}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(processor_class_from(c.facts), c.want);
    }
}

TEST(ProcessorClass, ThisMachine) {
    int cls = 0;
    ASSERT_EQ(ipGetProcessorClass(nullptr, &cls), IPS_OK);
    EXPECT_EQ(ipGetProcessorClass(nullptr, nullptr), IPW_NULL_POINTER);
#if defined(__x86_64__) || defined(__i386__)
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    int family = -1;
    while (std::getline(in, line))
        if (line.rfind("cpu family", 0) == 0) {
            family = std::stoi(line.substr(line.find(':') + 1));
            // The first processor's entry is enough.
            break;
        }
    if (family < 0) GTEST_SKIP() << "no cpu family in /proc/cpuinfo";
    // The kernel shows base + extended family; the base field is 15 from family 15 on.
    const int want = family == 4 ? 4 : family == 5 ? 5 : family == 6 ? 7 : 8;
    EXPECT_EQ(cls, want) << "cpu family " << family;
#else
    EXPECT_EQ(cls, 4);
#endif
}

TEST(MmxHooks, ReturnTheirArgumentAndFloatingPointStillWorks) {
    EXPECT_EQ(ipMmxBegin(17), 17);
    EXPECT_EQ(ipMmxEnd(-3), -3);
    // The volatile keeps the multiplication at run time. MMX shares registers with x87 floating
    // point.
    volatile double x = 1.5;
    EXPECT_EQ(x * 2.0, 3.0);
}

}  // namespace
