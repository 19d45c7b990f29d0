// Guarded memory piles and the default pile cpmem.
#include "cpmem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// A free that is refused leaves the block alone and says so in both places.
void free_error(const std::string& text) {
    log_line("cpFree", text);
    std::fputs(text.c_str(), stderr);
}

}  // namespace

extern "C" {

void* cpMalloc(std::size_t size, std::int32_t, CpMemPile* pile) {
    if (!pile) pile = &cpmem;
    if (size == 0) {
        log_line("cpMalloc", "Error: Request to allocate 0 bytes\n");
        return nullptr;
    }
    if (pile != &cpmem) log_line("cpMalloc", unknown_pile_text(pile));
    // The size word is 32 bits and so are the counters.
    auto total = imgforge::checked_add(round4(size), guard_bytes);
    void* raw = (size <= UINT32_MAX - guard_bytes && total) ? std::malloc(*total) : nullptr;
    if (!raw) {
        char text[80];
        std::snprintf(text, sizeof text, "Error: Request to allocate %d bytes failed\n",
                      static_cast<int>(size));
        log_line("cpMalloc", text);
        return nullptr;
    }
    auto* p = static_cast<unsigned char*>(raw);
    // Only the caller's bytes need clearing: the guard words are written below.
    std::memset(p + header_bytes, 0, round4(size));
    pile->bytesInUse += static_cast<std::uint32_t>(size);
    if (pile->bytesInUse > pile->peakBytes) pile->peakBytes = pile->bytesInUse;
    ++pile->liveBlocks;
    store_word(p, static_cast<std::uint32_t>(size));
    store_word(p + 4, block_key);
    store_word(p + header_bytes + round4(size), block_key);
    return p + header_bytes;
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
    if (pile != &cpmem) free_error(unknown_pile_text(pile));
    auto* user = static_cast<unsigned char*>(block);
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
    unsigned char* tail = head + header_bytes + round4(size);
    if (load_word(tail) != block_key) {
        free_error("Error: Memory key corrupted, memory after buffer invalid\n");
        return;
    }
    --pile->liveBlocks;
    store_word(head + 4, 0);
    store_word(tail, 0);
    pile->bytesInUse -= size;
    std::free(head);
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
