// Guarded memory piles and the default pile cpmem.
#include "cpmem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/checked.h"
#include "cplog.h"

extern "C" {
CpMemPile cpmem = {0, 0, 0, 0};
}

namespace {

constexpr std::uint32_t block_key = 0x35C38A19;
// The size word and the first key before the caller's bytes, the second key after them.
constexpr std::size_t header_bytes = 8;
constexpr std::size_t guard_bytes = 12;

std::size_t round4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::uint32_t load_word(const unsigned char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
void store_word(unsigned char* p, std::uint32_t w) { std::memcpy(p, &w, 4); }

void log_line(const char* call, const std::string& text) {
    cpPrintStatus(call, text.c_str(), static_cast<std::int32_t>(text.size()));
}

std::string unknown_pile_text(const CpMemPile* pile) {
    char text[64];
    std::snprintf(text, sizeof text, "Unknown memory pile: 0x%x\n",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pile)));
    return text;
}

// The reports are out of line: the common calls then need no frame for them.
[[gnu::noinline, gnu::cold]] void unknown_pile(const char* call, const CpMemPile* pile,
                                               bool to_stderr) {
    const std::string text = unknown_pile_text(pile);
    log_line(call, text);
    if (to_stderr) std::fputs(text.c_str(), stderr);
}

[[gnu::noinline, gnu::cold]] void alloc_error(const char* text) { log_line("cpMalloc", text); }

[[gnu::noinline, gnu::cold]] void alloc_failed(std::size_t size) {
    char text[80];
    std::snprintf(text, sizeof text, "Error: Request to allocate %d bytes failed\n",
                  static_cast<int>(size));
    log_line("cpMalloc", text);
}

// A free that is refused leaves the block alone and says so in both places.
[[gnu::noinline, gnu::cold]] void free_error(const char* text) {
    log_line("cpFree", text);
    std::fputs(text, stderr);
}

// Blocks given back are kept by size class for the next request of their class, so an
// allocate-and-free pair costs a list pop and push and the zeroing of the asked bytes
// instead of a heap round trip. Every block of a class is allocated at the class's size,
// and the class follows from the size word, so a freed block finds its list without a
// word of its own. Rounded sizes above 64 KiB come from calloc, which can hand out fresh
// pages without clearing them.
constexpr std::size_t cached_rounded_max = 65536;
constexpr unsigned class_count = 121;

// Classes 1-64: whole blocks of up to 1 KiB in steps of 16. Then eight classes a doubling
// of the rounded size (65-71 stay empty: a block past 1 KiB holds at least 1013 bytes).
unsigned class_of(std::size_t rounded) {
    const std::size_t whole = rounded + guard_bytes;
    if (whole <= 1024) return static_cast<unsigned>((whole + 15) >> 4);
    const unsigned k = 63u - static_cast<unsigned>(__builtin_clzll(rounded - 1));
    const auto sub = static_cast<unsigned>((rounded - 1 - (std::size_t{1} << k)) >> (k - 3));
    return 64 + (k - 9) * 8 + sub + 1;
}

// Rounded sizes up to this take the calls' short paths: one class step of 16 bytes.
constexpr std::size_t short_max = 512;
unsigned class_of_short(std::size_t rounded) {
    return static_cast<unsigned>((rounded + guard_bytes + 15) >> 4);
}

// The lists keep at most 16 KiB (or 2 blocks) of a class, under 3 MiB in all, so a burst
// of frees does not pin memory for good. The bound is per class, so a call updates no
// count but its own list's.
constexpr std::size_t class_keep_bytes = 16 * 1024;

struct SizeClass {
    std::uint32_t bytes;  // of a whole block, guards included
    std::uint32_t keep;   // blocks the lists keep
};

constexpr SizeClass size_class(unsigned c) {
    std::size_t bytes = 0;
    if (c <= 64) {
        bytes = std::size_t{c} << 4;
    } else {
        const unsigned k = (c - 65) / 8 + 9, sub = (c - 65) % 8;
        bytes = (std::size_t{1} << k) + (sub + 1) * (std::size_t{1} << (k - 3)) + guard_bytes;
    }
    const std::size_t keep = bytes ? class_keep_bytes / bytes : 0;
    return {static_cast<std::uint32_t>(bytes), static_cast<std::uint32_t>(keep < 2 ? 2 : keep)};
}

struct SizeClasses {
    SizeClass c[class_count];
    constexpr SizeClasses() : c{} {
        for (unsigned i = 0; i < class_count; ++i) c[i] = size_class(i);
    }
};
constexpr SizeClasses classes;
static_assert(classes.c[class_count - 1].bytes == cached_rounded_max + guard_bytes);

constexpr std::size_t most_kept() {
    std::size_t sum = 0;
    for (unsigned i = 1; i < class_count; ++i)
        sum += std::size_t{classes.c[i].bytes} * classes.c[i].keep;
    return sum;
}
static_assert(most_kept() < 3 * 1024 * 1024);

struct FreeList {
    unsigned char* head;  // the next block's address is kept in its first caller bytes
    std::uint32_t count;
};

struct FreeLists {
    FreeList list[class_count];
};

// One thread at a time owns the lists: the first to use them, until it ends. Another
// thread's calls go to the heap, so a caller that breaks the serialisation the counters
// ask for gets wrong counts, not one block handed to two owners. The owner is read with
// one plain load, the lists need no lock, and no per-thread storage is looked up.
FreeLists free_lists;
std::atomic<std::uintptr_t> lists_owner{0};

std::uintptr_t this_thread() {
#if defined(__has_builtin) && __has_builtin(__builtin_thread_pointer)
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
    return std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1;
#endif
}

unsigned char* next_of(const unsigned char* head) {
    unsigned char* next;
    std::memcpy(&next, head + header_bytes, sizeof next);
    return next;
}

// At the owner's end its blocks go back to the heap and the lists to the next thread.
struct Reaper {
    ~Reaper() {
        if (lists_owner.load(std::memory_order_acquire) != this_thread()) return;
        for (FreeList& l : free_lists.list) {
            while (l.head) {
                unsigned char* next = next_of(l.head);
                std::free(l.head);
                l.head = next;
            }
            l.count = 0;
        }
        lists_owner.store(0, std::memory_order_release);
    }
};

[[gnu::noinline]] FreeLists* claim_lists(std::uintptr_t me) {
    std::uintptr_t none = 0;
    if (!lists_owner.compare_exchange_strong(none, me, std::memory_order_acq_rel))
        return nullptr;
    static thread_local Reaper reaper;
    (void)reaper;
    return &free_lists;
}

// The lists when this thread owns them or can claim them, else null.
FreeLists* own_lists() {
    const std::uintptr_t me = this_thread();
    const std::uintptr_t owner = lists_owner.load(std::memory_order_acquire);
    if (owner == me) return &free_lists;
    return owner == 0 ? claim_lists(me) : nullptr;
}

// Takes a freed block into its class list, or gives it to the heap when the list is full.
// Out of line, as is every path that makes a call, so that the short paths of cpMalloc and
// cpFree save no registers.
[[gnu::noinline]] void keep_or_free(unsigned char* head, std::size_t rounded) {
    FreeLists* lists = rounded <= cached_rounded_max ? own_lists() : nullptr;
    if (!lists) {
        std::free(head);
        return;
    }
    const unsigned c = class_of(rounded);
    FreeList& l = lists->list[c];
    const SizeClass& sc = classes.c[c];
    if (l.count >= sc.keep) {
        std::free(head);
        return;
    }
    std::memcpy(head + header_bytes, &l.head, sizeof l.head);
    l.head = head;
    ++l.count;
}

// Zeroes n bytes, n a multiple of 4 up to short_max, in 16-byte stores (the last ones
// overlapping) instead of a call: records and texts are short.
[[gnu::always_inline]] inline void zero_short(unsigned char* p, std::size_t n) {
    using Lane = unsigned char __attribute__((vector_size(16)));
    const Lane z{};
    if (n >= 32) {
        unsigned char* const last = p + n - 32;
        for (; p < last; p += 32) {
            std::memcpy(p, &z, 16);
            std::memcpy(p + 16, &z, 16);
            asm("" : "+r"(p));  // kept as stores, not made a memset call
        }
        std::memcpy(last, &z, 16);
        std::memcpy(last + 16, &z, 16);
    } else if (n >= 16) {
        std::memcpy(p, &z, 16);
        std::memcpy(p + n - 16, &z, 16);
    } else if (n >= 8) {
        std::memset(p, 0, 8);
        std::memset(p + n - 8, 0, 8);
    } else {
        std::memset(p, 0, 4);
    }
}

void zero(unsigned char* p, std::size_t n) {
    if (n <= short_max)
        zero_short(p, n);
    else
        std::memset(p, 0, n);
}

// A block for rounded caller bytes with those bytes zero, or null when the heap refuses.
unsigned char* take_block(std::size_t rounded) {
    if (rounded > cached_rounded_max)
        return static_cast<unsigned char*>(std::calloc(1, rounded + guard_bytes));
    const unsigned c = class_of(rounded);
    FreeLists* lists = own_lists();
    unsigned char* head = lists ? lists->list[c].head : nullptr;
    if (head) {
        FreeList& l = lists->list[c];
        l.head = next_of(head);
        --l.count;
    } else {
        head = static_cast<unsigned char*>(std::malloc(classes.c[c].bytes));
        if (!head) return nullptr;
    }
    // Only the caller's bytes: the guard words are written over, and a class's spare
    // bytes past them are never handed out.
    zero(head + header_bytes, rounded);
    return head;
}

// The bytes in use, peak and live blocks counted, the guard words written, the caller's
// address returned.
void* hand_out(unsigned char* head, std::size_t size, CpMemPile* pile) {
    pile->bytesInUse += static_cast<std::uint32_t>(size);
    if (pile->bytesInUse > pile->peakBytes) pile->peakBytes = pile->bytesInUse;
    ++pile->liveBlocks;
    store_word(head, static_cast<std::uint32_t>(size));
    store_word(head + 4, block_key);
    store_word(head + header_bytes + round4(size), block_key);
    return head + header_bytes;
}

[[gnu::noinline]] void* alloc_on(std::size_t size, CpMemPile* pile) {
    if (size == 0) {
        alloc_error("Error: Request to allocate 0 bytes\n");
        return nullptr;
    }
    if (pile != &cpmem) unknown_pile("cpMalloc", pile, false);
    // The size word is 32 bits and so are the counters.
    unsigned char* head = size <= UINT32_MAX - guard_bytes ? take_block(round4(size)) : nullptr;
    if (!head) {
        alloc_failed(size);
        return nullptr;
    }
    return hand_out(head, size, pile);
}

// The checks and the accounting of a free, each refusal reported and the block left alone.
// Short blocks kept by this thread go into their list here; the rest out of line.
[[gnu::always_inline]] inline void free_on(unsigned char* user, CpMemPile* pile) {
    if (reinterpret_cast<std::uintptr_t>(user) % 4 != 0) {
        free_error("Error: Invalid memory free, buffer is not long aligned\n");
        return;
    }
    unsigned char* head = user - header_bytes;
    if (round4(load_word(head)) < 4) {
        free_error("Error: Memory corruption, memory before buffer invalid\n");
        return;
    }
    if (load_word(user - 4) != block_key) {
        // An address one word past the caller's still finds its header.
        if (load_word(user - 8) != block_key) {
            free_error("Error: Memory key corrupted, memory before buffer invalid\n");
            return;
        }
        head -= 4;
    }
    const std::uint32_t size = load_word(head);
    const std::size_t rounded = round4(size);
    unsigned char* tail = head + header_bytes + rounded;
    if (load_word(tail) != block_key) {
        free_error("Error: Memory key corrupted, memory after buffer invalid\n");
        return;
    }
    --pile->liveBlocks;
    store_word(head + 4, 0);
    store_word(tail, 0);
    pile->bytesInUse -= size;
    if (rounded <= short_max && lists_owner.load(std::memory_order_acquire) == this_thread()) {
        const unsigned c = class_of_short(rounded);
        FreeList& l = free_lists.list[c];
        if (l.count < classes.c[c].keep) {
            std::memcpy(head + header_bytes, &l.head, sizeof l.head);
            l.head = head;
            ++l.count;
            return;
        }
    }
    keep_or_free(head, rounded);
}

[[gnu::noinline]] void free_on_other(unsigned char* user, CpMemPile* pile) {
    unknown_pile("cpFree", pile, true);
    free_on(user, pile);
}

}  // namespace

extern "C" {

void* cpMalloc(std::size_t size, std::int32_t, CpMemPile* pile) {
    if (!pile) pile = &cpmem;
    // A short block of the default pile, kept by this thread, goes out without a call.
    if (pile == &cpmem && size - 1 < short_max &&
        lists_owner.load(std::memory_order_acquire) == this_thread()) {
        const std::size_t rounded = round4(size);
        FreeList& l = free_lists.list[class_of_short(rounded)];
        if (unsigned char* head = l.head) {
            l.head = next_of(head);
            --l.count;
            zero_short(head + header_bytes, rounded);
            return hand_out(head, size, pile);
        }
    }
    return alloc_on(size, pile);
}

void* cpCalloc(std::size_t count, std::size_t size, std::int32_t reserved, CpMemPile* pile) {
    auto bytes = imgforge::checked_mul(count, size);
    if (!bytes || *bytes > SIZE_MAX) return nullptr;
    return cpMalloc(static_cast<std::size_t>(*bytes), reserved, pile);
}

void cpFree(void* block, std::int32_t, CpMemPile* pile) {
    if (!pile) pile = &cpmem;
    if (!block) {
        free_error("Error: Free-ing NULL pointer\n");
        return;
    }
    if (pile != &cpmem) {
        free_on_other(static_cast<unsigned char*>(block), pile);
        return;
    }
    free_on(static_cast<unsigned char*>(block), pile);
}

void* cpRealloc(void* block, std::size_t size, std::int32_t flag, CpMemPile* pile) {
    if (flag != 0 || !pile) return nullptr;
    void* fresh = cpMalloc(size, 0, pile);
    if (!fresh) return nullptr;
    if (block) {
        const auto* user = static_cast<const unsigned char*>(block);
        std::size_t old_size = load_word(user - header_bytes);
        std::memcpy(fresh, block, old_size < size ? old_size : size);
        cpFree(block, 0, pile);
    }
    return fresh;
}

CpMemPile* cpGetPeak(CpMemPile* pile, std::uint32_t* current, std::uint32_t* peak,
                     std::int32_t reset) {
    if (!pile) pile = &cpmem;
    if (current) *current = pile->bytesInUse;
    if (peak) *peak = pile->peakBytes;
    if (reset == 1) pile->peakBytes = pile->bytesInUse;
    return pile;
}

}  // extern "C"
