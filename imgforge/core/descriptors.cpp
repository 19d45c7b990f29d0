// Operation descriptors: the table of registered descriptors, copies, descriptor files,
// binding by name, and the engine's built-in descriptors with its own library entry points.
//
// The table holds pointers to the registered descriptors in 251 buckets by name hash;
// each registration gets a fresh handle, never reused, so a stale handle removes nothing.
#include "core/descriptors.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/libraries.h"
#include "core/lock.h"
#include "core/memory.h"
#include "core/messages.h"
#include "qeng_env.h"
#include "qeng_hash.h"
#include "qeng_textdata.h"

namespace imgforge {
namespace {

constexpr std::size_t bucket_count = 251;

struct Node {
    QEngFuncDescHandle handle;
    const QEngFuncDesc* desc;
    QEngLibrary* library;  // whose register entry was running, or null
    Node* next;
};

// Guarded by 'INFO'.
Node* buckets[bucket_count] = {};
QEngFuncDescHandle last_handle = 0;

std::size_t bucket_of(const char* name) {
    return static_cast<std::size_t>(QEngHashBytes(name, std::strlen(name))) % bucket_count;
}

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

QEngSmartObject* copy_method(const QEngSmartObject* self) {
    return reinterpret_cast<QEngSmartObject*>(
        QEngCopyFuncDesc(reinterpret_cast<const QEngFuncDesc*>(self)));
}
void free_method(QEngSmartObject* self) { QEngFreeFuncDesc(reinterpret_cast<QEngFuncDesc*>(self)); }

void set_methods(QEngFuncDesc* d) {
    d->head.copy = copy_method;
    d->head.reserved = 0;
    d->head.free = free_method;
}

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

// Copies of the descriptors the filter accepts, as a new null-ended list.
template <class Filter>
int collect(QEngFuncDesc*** list, Filter accept) {
    if (list == nullptr) return 0;
    *list = nullptr;
    EngineLock hold(lock_keys::descriptors);
    std::size_t n = 0;
    for (Node* b : buckets)
        for (Node* node = b; node != nullptr; node = node->next) n += accept(*node);
    engine_ptr<QEngFuncDesc*> out(
        static_cast<QEngFuncDesc**>(qeng_internal_calloc(n + 1, sizeof(QEngFuncDesc*))));
    if (!out) return 0;
    std::size_t i = 0;
    for (Node* b : buckets)
        for (Node* node = b; node != nullptr; node = node->next) {
            if (!accept(*node)) continue;
            out.get()[i] = QEngCopyFuncDesc(node->desc);
            if (out.get()[i] == nullptr) {
                QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(out.release()));
                return 0;
            }
            ++i;
        }
    *list = out.release();
    return 1;
}

bool starts_with(const std::string& s, const char* head) {
    return s.compare(0, std::strlen(head), head) == 0;
}

std::vector<std::string> words_of(const std::string& s) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (j > i) words.push_back(s.substr(i, j - i));
        i = j;
    }
    return words;
}

// A decimal number that fills the whole word.
bool parse_int(const std::string& s, int* value) {
    const char* first = s.data();
    const char* last = first + s.size();
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, *value);
    return ec == std::errc() && end == last && first != last;
}

// A null-ended list of engine copies of words; null on no memory.
char** make_list(const std::vector<std::string>& words) {
    auto** out = static_cast<char**>(qeng_internal_calloc(words.size() + 1, sizeof(char*)));
    if (out == nullptr) return nullptr;
    for (std::size_t i = 0; i < words.size(); ++i) {
        out[i] = engine_strdup(words[i].c_str());
        if (out[i] == nullptr) {
            free_list(out);
            return nullptr;
        }
    }
    return out;
}

// Appends a copy of text to a null-ended list in place.
bool append_text(const char* const** list, const std::string& text) {
    std::size_t n = 0;
    if (*list != nullptr)
        while ((*list)[n] != nullptr) ++n;
    char* copy = engine_strdup(text.c_str());
    if (copy == nullptr) return false;
    auto** grown = static_cast<char**>(
        qeng_internal_realloc(const_cast<char**>(*list), (n + 2) * sizeof(char*)));
    if (grown == nullptr) {
        qeng_internal_free(copy);
        return false;
    }
    grown[n] = copy;
    grown[n + 1] = nullptr;
    *list = grown;
    return true;
}

bool replace_text(const char** field, const std::string& text) {
    char* copy = engine_strdup(text.c_str());
    if (copy == nullptr) return false;
    qeng_internal_free(const_cast<char*>(*field));
    *field = copy;
    return true;
}

bool is_value_token(int kind) {
    return kind == QENG_UCM_VALUE || kind == QENG_UCM_STRING || kind == QENG_UCM_DATA;
}

// Applies one key and its value to a descriptor being read; false on no memory.
bool apply_key(QEngFuncDesc* d, const std::string& key, const std::string& value, bool seen[5]) {
    enum { init_seen, description_seen, documentation_seen, input_seen, output_seen };
    auto first_text = [&](int which, const char** field) {
        if (seen[which]) return true;
        seen[which] = true;
        return replace_text(field, value);
    };
    if (key == "init") return first_text(init_seen, &d->initSymbol);
    if (key == "description") return first_text(description_seen, &d->description);
    if (key == "documentation") return first_text(documentation_seen, &d->documentation);
    if (key == "arg") return append_text(&d->argSpecs, value);
    if (key == "test") return append_text(&d->tests, value);
    if (key == "format") return append_text(&d->formats, value);
    if (key == "input" || key == "output") {
        const int which = key == "input" ? input_seen : output_seen;
        if (seen[which]) return true;
        seen[which] = true;
        int n = 0;
        if (parse_int(words_of(value).empty() ? std::string() : words_of(value)[0], &n))
            (key == "input" ? d->numInputs : d->numOutputs) = n;
        return true;
    }
    if (key == "synchronous") {
        const char c = value.empty() ? '\0' : value[0];
        d->synchronous = c == '1' || c == 'T' || c == 't' || c == 'Y' || c == 'y';
        return true;
    }
    const bool any = starts_with(value, "any");
    if (starts_with(key, "cspace") || starts_with(key, "categories")) {
        const char* const** field = starts_with(key, "cspace") ? &d->colorSpaces : &d->categories;
        free_list(*field);
        *field = nullptr;
        if (any && field == &d->colorSpaces) return true;
        *field = make_list(words_of(value));
        return *field != nullptr;
    }
    if (starts_with(key, "bit")) {
        qeng_internal_free(const_cast<int*>(d->bitDepths));
        d->bitDepths = nullptr;
        if (any) return true;
        std::vector<int> depths;
        for (const std::string& w : words_of(value)) {
            int n = 0;
            // A word that is no number names no depth; -1 would end the list early.
            if (parse_int(w, &n) && n != -1) depths.push_back(n);
        }
        depths.push_back(-1);
        auto* out = static_cast<int*>(qeng_internal_malloc(depths.size() * sizeof(int)));
        if (out == nullptr) return false;
        std::copy(depths.begin(), depths.end(), out);
        d->bitDepths = out;
        return true;
    }
    if (starts_with(key, "interleave")) {
        if (any) {
            d->interleaveMask = QENG_DESC_ANY_INTERLEAVE;
            return true;
        }
        int mask = 0;
        for (const std::string& w : words_of(value)) {
            if (w == "scanline") mask |= QENG_DESC_SCANLINE;
            if (w == "pixel") mask |= QENG_DESC_PIXEL;
            if (w == "frame") mask |= QENG_DESC_FRAME;
            if (w == "compression") mask |= QENG_DESC_COMPRESSION;
        }
        d->interleaveMask = mask;
        return true;
    }
    return true;
}

QEngFuncDescHandle engine_handle = 0;  // guarded by 'LIBR' through the library layer
bool engine_registered = false;

// Word 2 stands where a build time-stamp goes, and holds a fixed text: two builds of the
// same sources give the same library, byte for byte, whenever they are made.
const char* const engine_version[] = {nullptr, "imgforge build", nullptr};

}  // namespace

int StreamTokens::get() {
    if (pos_ == have_) {
        if (ended_ || io_->read == nullptr) return -1;
        have_ = io_->read(io_, block_, static_cast<int>(sizeof block_));
        pos_ = 0;
        if (have_ < 1) {
            have_ = 0;
            ended_ = true;
            return -1;
        }
    }
    return block_[pos_++];
}

int read_limited_token(StreamTokens& in, std::string& text, std::size_t max_bytes) {
    const int kind = textdata::read_token(in, text, false);
    if (kind == QENG_UCM_VALUE)
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (kind != QENG_UCM_END && kind != QENG_UCM_ERROR && text.size() > max_bytes)
        return QENG_UCM_ERROR;
    return kind;
}

int forget_library_descriptors(const QEngLibrary* library) {
    if (library == nullptr) return 0;
    EngineLock hold(lock_keys::descriptors);
    int removed = 0;
    for (Node*& head : buckets)
        for (Node** link = &head; *link != nullptr;) {
            Node* node = *link;
            if (node->library == library) {
                *link = node->next;
                qeng_internal_free(node);
                ++removed;
            } else {
                link = &node->next;
            }
        }
    return removed;
}

QEngFunc engine_symbol(const char* symbol) {
    if (symbol == nullptr) return nullptr;
    if (std::strcmp(symbol, "QEngineRegister") == 0) return reinterpret_cast<QEngFunc>(QEngineRegister);
    if (std::strcmp(symbol, "QEngineUnregister") == 0)
        return reinterpret_cast<QEngFunc>(QEngineUnregister);
    if (std::strcmp(symbol, "QEngineVersion") == 0) return reinterpret_cast<QEngFunc>(QEngineVersion);
    const QEngFuncDesc* const* builtins = nullptr;
    try {
        builtins = builtin_operations();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    for (const QEngFuncDesc* const* p = builtins; *p != nullptr; ++p) {
        const QEngFuncDesc* d = *p;
        if (d->initSymbol == nullptr || d->initFunc == nullptr) continue;
        // The symbol part of the descriptor's binding text.
        const char* bang = std::strrchr(d->initSymbol, '!');
        const char* name = bang != nullptr ? bang + 1 : d->initSymbol;
        if (std::strcmp(name, symbol) == 0) return reinterpret_cast<QEngFunc>(d->initFunc);
    }
    return nullptr;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngRegisterFuncDescList(const QEngFuncDesc* const* list,
                                          QEngFuncDescHandle* handle) {
    if (list == nullptr || handle == nullptr) return 0;
    *handle = 0;
    std::size_t n = 0;
    for (; list[n] != nullptr; ++n)
        if (list[n]->name == nullptr) return 0;
    if (n == 0) return 1;
    // All nodes are made before any is linked, so a failure registers nothing.
    std::vector<engine_ptr<Node>> nodes;
    try {
        nodes.reserve(n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
        nodes.push_back(engine_calloc<Node>());
        if (!nodes.back()) return 0;
    }
    EngineLock hold(lock_keys::descriptors);
    const QEngFuncDescHandle h = ++last_handle;
    QEngLibrary* library = current_library();
    for (std::size_t i = 0; i < n; ++i) {
        Node* node = nodes[i].get();
        node->handle = h;
        node->desc = list[i];
        node->library = library;
        Node*& head = buckets[bucket_of(list[i]->name)];
        node->next = head;
        head = nodes[i].release();
    }
    *handle = h;
    return 1;
}

IMGFORGE_API int QEngRegisterFuncDesc(const QEngFuncDesc* desc, QEngFuncDescHandle* handle) {
    if (desc == nullptr) return 0;
    const QEngFuncDesc* const list[] = {desc, nullptr};
    return QEngRegisterFuncDescList(list, handle);
}

IMGFORGE_API int QEngUnregisterFuncDesc(QEngFuncDescHandle handle) {
    if (handle == 0) return 0;
    EngineLock hold(lock_keys::descriptors);
    for (Node*& head : buckets)
        for (Node** link = &head; *link != nullptr;) {
            Node* node = *link;
            if (node->handle == handle) {
                *link = node->next;
                qeng_internal_free(node);
            } else {
                link = &node->next;
            }
        }
    return 1;
}

IMGFORGE_API int QEngUnregisterFuncDescList(QEngFuncDescHandle handle) {
    return QEngUnregisterFuncDesc(handle);
}

IMGFORGE_API int QEngFindAndReadFuncDesc(const char* name, QEngFuncDesc* desc) {
    if (name == nullptr || desc == nullptr) return 0;
    clear_owned(desc);
    set_methods(desc);
    QEngFuncDesc* copy = nullptr;
    {
        EngineLock hold(lock_keys::descriptors);
        for (Node* node = buckets[bucket_of(name)]; node != nullptr; node = node->next)
            if (std::strcmp(node->desc->name, name) == 0) {
                copy = QEngCopyFuncDesc(node->desc);
                if (copy == nullptr) return 0;
                break;
            }
    }
    if (copy == nullptr) return 0;
    *desc = *copy;  // the record takes over the copy's texts and lists
    qeng_internal_free(copy);
    return 1;
}

IMGFORGE_API int QEngLoadInitPointByName(const char* name, QEngInitPoint* init) {
    if (init == nullptr) return 0;
    *init = nullptr;
    if (name == nullptr) return 0;
    engine_ptr<QEngFuncDesc> desc(QEngAllocFuncDesc());
    if (!desc) return 0;
    const bool found = QEngFindAndReadFuncDesc(name, desc.get()) == 1;
    int result = 0;
    if (found) {
        if (desc->initFunc != nullptr) {
            *init = desc->initFunc;
            result = 1;
        } else if (desc->initSymbol != nullptr) {
            result = QEngRetrieveInit(desc->initSymbol, init) == 1 ? 1 : 0;
        }
    }
    QEngFreeFuncDesc(desc.release());
    if (result != 1) *init = nullptr;
    return result;
}

IMGFORGE_API int QEngFindAllFuncDesc(QEngFuncDesc*** list) {
    return collect(list, [](const Node&) { return true; });
}

IMGFORGE_API int QEngGetAllLibraryFuncDesc(QEngLibrary* library, QEngFuncDesc*** list) {
    return collect(list, [library](const Node& n) { return n.library == library; });
}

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

IMGFORGE_API int QEngReadFuncDesc(QEngIO* in, QEngFuncDesc* desc) {
    if (in == nullptr || desc == nullptr) return 0;
    clear_owned(desc);
    set_methods(desc);
    desc->initFunc = nullptr;
    desc->numInputs = desc->numOutputs = 1;
    desc->synchronous = 1;
    desc->interleaveMask = QENG_DESC_ANY_INTERLEAVE;
    return engine_guard(nullptr, [&]() -> int {
        StreamTokens tokens(in);
        std::string key, value;
        bool seen[5] = {};
        bool named = false;
        int kind = read_limited_token(tokens, key, max_key_bytes);
        // Bounded by the input: every turn consumes at least one token or ends.
        for (;;) {
            if (kind == QENG_UCM_END) return 1;
            if (kind == QENG_UCM_ERROR) return 0;
            if (kind == QENG_UCM_SECTION) {
                if (named) return 1;
                if (!replace_text(&desc->name, key)) return 0;
                named = true;
            } else if (kind == QENG_UCM_KEY) {
                const int vkind = read_limited_token(tokens, value, max_value_bytes);
                if (vkind == QENG_UCM_END) return 0;
                if (vkind == QENG_UCM_ERROR) return 0;
                if (!is_value_token(vkind)) {
                    // The key has no value; what follows is read as the next token.
                    key.swap(value);
                    kind = vkind;
                    continue;
                }
                if (vkind != QENG_UCM_DATA && !apply_key(desc, key, value, seen)) return 0;
            }
            kind = read_limited_token(tokens, key, max_key_bytes);
        }
    });
}

IMGFORGE_API char* QEngFuncDescFileName(const char* name) {
    if (name == nullptr) return nullptr;
    return QEngFindFile(name, "dot",
                        ".,${HOME}/.qedata/qeng,${QE_RELEASE}/data/qeng,${QETOP}/data/qeng");
}

IMGFORGE_API int QEngineRegister(const char*) {
    if (engine_registered) return 0;
    QEngFuncDescHandle h = 0;
    const int registered = engine_guard(nullptr, [&] { return QEngRegisterFuncDescList(builtin_operations(), &h); });
    if (registered != 1) return 0;
    engine_handle = h;
    engine_registered = true;
    return 1;
}

IMGFORGE_API int QEngineUnregister(void) {
    if (!engine_registered) return 1;
    if (engine_handle != 0 && QEngUnregisterFuncDesc(engine_handle) != 1) return 0;
    engine_handle = 0;
    engine_registered = false;
    return 1;
}

IMGFORGE_API const char** QEngineVersion(void) { return const_cast<const char**>(engine_version); }

}  // extern "C"
