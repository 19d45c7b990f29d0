// Descriptor records: allocating, deep copies and freeing, and the methods a copy
// carries; the fields a copy owns are engine memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/descriptors.h"
#include "core/memory.h"
#include "qeng_desc.h"

namespace imgforge {
namespace {

QEngSmartObject* copy_method(const QEngSmartObject* self) {
    return reinterpret_cast<QEngSmartObject*>(
        QEngCopyFuncDesc(reinterpret_cast<const QEngFuncDesc*>(self)));
}
void free_method(QEngSmartObject* self) { QEngFreeFuncDesc(reinterpret_cast<QEngFuncDesc*>(self)); }

// A copy keeps its texts, lists and depth table in one engine block, which its head's
// reserved word points to: a record per node of every graph would otherwise cost a score
// of allocations. The block starts with its size, so a field that a reader or caller has
// since pointed at memory of its own is told apart and freed on its own.
struct OwnedBlock {
    std::size_t bytes;
};
constexpr std::size_t block_head_bytes = alignof(std::max_align_t);
static_assert(sizeof(OwnedBlock) <= block_head_bytes);

std::size_t list_length(const char* const* list) {
    std::size_t n = 0;
    while (list[n] != nullptr) ++n;
    return n;
}

std::size_t depth_count(const int* depths) {
    std::size_t n = 0;
    while (depths[n] != -1) ++n;
    return n;
}

const char* const* QEngFuncDesc::*const list_fields[] = {
    &QEngFuncDesc::argSpecs, &QEngFuncDesc::colorSpaces, &QEngFuncDesc::tests,
    &QEngFuncDesc::formats, &QEngFuncDesc::categories};
const char* QEngFuncDesc::*const text_fields[] = {&QEngFuncDesc::name, &QEngFuncDesc::initSymbol,
                                                  &QEngFuncDesc::description,
                                                  &QEngFuncDesc::documentation};

// Lays src's texts, lists and depths out in one block owned by dst (whose fields are
// empty). No sum can overflow: the block holds no more than src holds already.
bool copy_owned(const QEngFuncDesc& src, QEngFuncDesc& dst) {
    std::size_t pointers = 0, chars = 0;
    for (auto field : list_fields) {
        const char* const* list = src.*field;
        if (list == nullptr) continue;
        const std::size_t n = list_length(list);
        pointers += n + 1;
        for (std::size_t i = 0; i < n; ++i) chars += std::strlen(list[i]) + 1;
    }
    for (auto field : text_fields)
        if (src.*field != nullptr) chars += std::strlen(src.*field) + 1;
    const std::size_t depths = src.bitDepths != nullptr ? depth_count(src.bitDepths) + 1 : 0;
    const std::size_t bytes = block_head_bytes + pointers * sizeof(char*) + depths * sizeof(int) + chars;
    auto* block = static_cast<unsigned char*>(qeng_internal_malloc(bytes));
    if (block == nullptr) return false;
    reinterpret_cast<OwnedBlock*>(block)->bytes = bytes;
    auto** slot = reinterpret_cast<const char**>(block + block_head_bytes);
    auto* depth = reinterpret_cast<int*>(slot + pointers);
    auto* text = reinterpret_cast<char*>(depth + depths);
    auto copy_text = [&](const char* t) {
        const std::size_t n = std::strlen(t) + 1;
        char* out = static_cast<char*>(std::memcpy(text, t, n));
        text += n;
        return out;
    };
    for (auto field : list_fields) {
        const char* const* list = src.*field;
        if (list == nullptr) continue;
        dst.*field = slot;
        for (; *list != nullptr; ++list) *slot++ = copy_text(*list);
        *slot++ = nullptr;
    }
    for (auto field : text_fields)
        if (src.*field != nullptr) dst.*field = copy_text(src.*field);
    if (depths != 0) dst.bitDepths = std::copy(src.bitDepths, src.bitDepths + depths, depth) - depths;
    dst.head.reserved = reinterpret_cast<intptr_t>(block);
    return true;
}

bool in_block(const QEngFuncDesc* d, const void* p) {
    const auto block = static_cast<std::uintptr_t>(d->head.reserved);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    return block != 0 && at >= block && at - block < reinterpret_cast<const OwnedBlock*>(block)->bytes;
}

void free_field(const QEngFuncDesc* d, const void* p) {
    if (!in_block(d, p)) qeng_internal_free(const_cast<void*>(p));
}

void free_list_field(const QEngFuncDesc* d, const char* const* list) {
    if (!in_block(d, list)) free_list(list);
}

}  // namespace

void free_list(const char* const* list) {
    if (list == nullptr) return;
    for (const char* const* p = list; *p != nullptr; ++p) qeng_internal_free(const_cast<char*>(*p));
    qeng_internal_free(const_cast<char**>(list));
}

// Frees the texts and lists a copy owns and leaves them null.
void clear_owned(QEngFuncDesc* d) {
    for (auto field : text_fields) free_field(d, d->*field);
    free_field(d, d->bitDepths);
    for (auto field : list_fields) free_list_field(d, d->*field);
    qeng_internal_free(reinterpret_cast<void*>(d->head.reserved));
    d->head.reserved = 0;
    for (auto field : text_fields) d->*field = nullptr;
    d->bitDepths = nullptr;
    for (auto field : list_fields) d->*field = nullptr;
}

void clear_arg_specs(QEngFuncDesc* d) {
    free_list_field(d, d->argSpecs);
    d->argSpecs = nullptr;
}

void set_methods(QEngFuncDesc* d) {
    d->head.copy = copy_method;
    d->head.free = free_method;
}

bool copy_descriptor(const QEngFuncDesc& src, QEngFuncDesc& dst) {
    set_methods(&dst);
    if (!copy_owned(src, dst)) return false;
    dst.initFunc = src.initFunc;
    dst.numInputs = src.numInputs;
    dst.numOutputs = src.numOutputs;
    dst.synchronous = src.synchronous;
    dst.interleaveMask = src.interleaveMask;
    return true;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API QEngFuncDesc* QEngAllocFuncDesc(void) {
    auto d = engine_calloc<QEngFuncDesc>();
    if (!d) return nullptr;
    set_methods(d.get());
    d->synchronous = 1;
    d->interleaveMask = QENG_DESC_ANY_INTERLEAVE;
    return d.release();
}

IMGFORGE_API QEngFuncDesc* QEngCopyFuncDesc(const QEngFuncDesc* desc) {
    if (desc == nullptr) return nullptr;
    auto d = engine_calloc<QEngFuncDesc>();
    if (!d || !copy_descriptor(*desc, *d)) return nullptr;
    return d.release();
}

IMGFORGE_API void QEngFreeFuncDesc(QEngFuncDesc* desc) {
    if (desc == nullptr) return;
    clear_owned(desc);
    qeng_internal_free(desc);
}

}  // extern "C"
