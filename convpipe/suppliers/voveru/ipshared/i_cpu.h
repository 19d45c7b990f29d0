// What the processor class is decided from, apart from reading it, so that every family
// of processor can be checked on any machine.
#pragma once

#include <cstdint>

namespace convpipe::ip {

struct CpuFacts {
    bool alignment_check_toggles = false;  // flags bit 18
    bool cpuid_toggles = false;            // flags bit 21
    std::uint32_t highest_leaf = 0;        // CPUID leaf 0, eax
    std::uint32_t signature = 0;           // CPUID leaf 1, eax
};

// The facts of the machine running this code (all false/0 off x86).
CpuFacts read_cpu_facts();

// The class of a processor with those facts: 3, 4, 5, 7 or 8.
int processor_class_from(const CpuFacts& facts);

}  // namespace convpipe::ip
