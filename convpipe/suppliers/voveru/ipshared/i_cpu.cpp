// The processor class and the hooks around wide row kernels. On x86 the class comes from
// what the flags register and CPUID of the running machine say; elsewhere the processor
// counts as one without CPUID.
#include "i_cpu.h"

#include "i_utils.h"
#include "iprunlist.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define IP_HAVE_X86 1
#endif

namespace convpipe::ip {

namespace {

#if defined(__x86_64__)
// Whether a flags bit can be changed; the flags are restored before returning. The stack
// pointer steps over the red zone first, which the compiler may use under a leaf frame.
bool flag_toggles(std::uint64_t mask) {
    std::uint64_t before, after;
    __asm__ volatile(
        "subq $128, %%rsp\n\t"
        "pushfq\n\t"
        "popq %0\n\t"
        "movq %0, %1\n\t"
        "xorq %2, %1\n\t"
        "pushq %1\n\t"
        "popfq\n\t"
        "pushfq\n\t"
        "popq %1\n\t"
        "pushq %0\n\t"
        "popfq\n\t"
        "addq $128, %%rsp\n\t"
        : "=&r"(before), "=&r"(after)
        : "r"(mask)
        : "cc", "memory");
    return ((before ^ after) & mask) != 0;
}
#elif defined(__i386__)
bool flag_toggles(std::uint32_t mask) {
    std::uint32_t before, after;
    __asm__ volatile(
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl %2, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "pushl %0\n\t"
        "popfl\n\t"
        : "=&r"(before), "=&r"(after)
        : "r"(mask)
        : "cc", "memory");
    return ((before ^ after) & mask) != 0;
}
#endif

constexpr unsigned alignment_check_bit = 18;
constexpr unsigned cpuid_bit = 21;

}  // namespace

CpuFacts read_cpu_facts() {
    CpuFacts f;
#ifdef IP_HAVE_X86
    f.alignment_check_toggles = flag_toggles(1u << alignment_check_bit);
    if (!f.alignment_check_toggles) return f;
    f.cpuid_toggles = flag_toggles(1u << cpuid_bit);
    if (!f.cpuid_toggles) return f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    f.highest_leaf = a;
    if (a == 0) return f;
    __cpuid(1, a, b, c, d);
    f.signature = a;
#endif
    return f;
}

int processor_class_from(const CpuFacts& f) {
    if (!f.alignment_check_toggles) return 3;
    if (!f.cpuid_toggles || f.highest_leaf == 0) return 4;
    // The base family field only: later processors report 15 there and count as "other".
    switch ((f.signature >> 8) & 0xFu) {
        case 4: return 4;
        case 5: return 5;
        case 6: return 7;
        default: return 8;
    }
}

}  // namespace convpipe::ip

extern "C" {

IPErrorCode ipGetProcessorClass(IPWState* state, int* processorClass) {
    using namespace convpipe::ip;
    if (!processorClass) return IP_FAIL(state, IPW_NULL_POINTER);
#ifdef IP_HAVE_X86
    // Read once: row converters ask per row, and under a hypervisor each cpuid traps.
    static const int cls = processor_class_from(read_cpu_facts());
    *processorClass = cls;
#else
    *processorClass = 4;
#endif
    return IPS_OK;
}

intptr_t ipMmxBegin(intptr_t value) { return value; }

intptr_t ipMmxEnd(intptr_t value) {
#ifdef IP_HAVE_X86
    // Leaves the x87 tag word empty after MMX use; harmless when none happened.
    __asm__ volatile("emms" ::: "memory");
#endif
    return value;
}

}  // extern "C"
