// Descriptor records: allocating, deep copies and freeing, and the methods a copy
// carries; the fields a copy owns are engine memory.
#include <algorithm>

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

bool copy_text(const char* src, const char** dst) {
    *dst = nullptr;
    if (src == nullptr) return true;
    *dst = engine_strdup(src);
    return *dst != nullptr;
}

bool copy_list(const char* const* src, const char* const** dst) {
    *dst = nullptr;
    if (src == nullptr) return true;
    std::size_t n = 0;
    while (src[n] != nullptr) ++n;
    auto** out = static_cast<char**>(qeng_internal_calloc(n + 1, sizeof(char*)));
    if (out == nullptr) return false;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = engine_strdup(src[i]);
        if (out[i] == nullptr) {
            free_list(out);
            return false;
        }
    }
    *dst = out;
    return true;
}

bool copy_depths(const int* src, const int** dst) {
    *dst = nullptr;
    if (src == nullptr) return true;
    std::size_t n = 0;
    while (src[n] != -1) ++n;
    auto* out = static_cast<int*>(qeng_internal_malloc((n + 1) * sizeof(int)));
    if (out == nullptr) return false;
    std::copy(src, src + n + 1, out);
    *dst = out;
    return true;
}

}  // namespace

void free_list(const char* const* list) {
    if (list == nullptr) return;
    for (const char* const* p = list; *p != nullptr; ++p) qeng_internal_free(const_cast<char*>(*p));
    qeng_internal_free(const_cast<char**>(list));
}

// Frees the texts and lists a copy owns and leaves them null.
void clear_owned(QEngFuncDesc* d) {
    qeng_internal_free(const_cast<char*>(d->name));
    qeng_internal_free(const_cast<char*>(d->initSymbol));
    qeng_internal_free(const_cast<char*>(d->description));
    qeng_internal_free(const_cast<char*>(d->documentation));
    qeng_internal_free(const_cast<int*>(d->bitDepths));
    free_list(d->argSpecs);
    free_list(d->colorSpaces);
    free_list(d->tests);
    free_list(d->formats);
    free_list(d->categories);
    d->name = d->initSymbol = d->description = d->documentation = nullptr;
    d->bitDepths = nullptr;
    d->argSpecs = d->colorSpaces = d->tests = d->formats = d->categories = nullptr;
}

void set_methods(QEngFuncDesc* d) {
    d->head.copy = copy_method;
    d->head.reserved = 0;
    d->head.free = free_method;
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
    if (!d) return nullptr;
    set_methods(d.get());
    d->initFunc = desc->initFunc;
    d->numInputs = desc->numInputs;
    d->numOutputs = desc->numOutputs;
    d->synchronous = desc->synchronous;
    d->interleaveMask = desc->interleaveMask;
    const bool ok = copy_text(desc->name, &d->name) && copy_text(desc->initSymbol, &d->initSymbol) &&
                    copy_text(desc->description, &d->description) &&
                    copy_text(desc->documentation, &d->documentation) &&
                    copy_depths(desc->bitDepths, &d->bitDepths) &&
                    copy_list(desc->argSpecs, &d->argSpecs) &&
                    copy_list(desc->colorSpaces, &d->colorSpaces) &&
                    copy_list(desc->tests, &d->tests) && copy_list(desc->formats, &d->formats) &&
                    copy_list(desc->categories, &d->categories);
    if (!ok) {
        clear_owned(d.get());
        return nullptr;
    }
    return d.release();
}

IMGFORGE_API void QEngFreeFuncDesc(QEngFuncDesc* desc) {
    if (desc == nullptr) return;
    clear_owned(desc);
    qeng_internal_free(desc);
}

}  // extern "C"
