// Descriptor files: the text format read into a descriptor record, the token source the
// descriptor and registry readers share, and where a descriptor file is found.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "core/descriptors.h"
#include "core/memory.h"
#include "core/messages.h"
#include "qeng_desc.h"
#include "qeng_env.h"
#include "qeng_textdata.h"

namespace imgforge {
namespace {

// compare clamps the range to the length of s, so a text shorter than head is simply unequal. Keys
// matched this way accept any ending: "cspace" and "cspaces" pick the same field.
bool starts_with(const std::string& s, const char* head) {
    return s.compare(0, std::strlen(head), head) == 0;
}

// Only spaces and tabs separate words; a blank text gives an empty vector.
std::vector<std::string> words_of(const std::string& s) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        // Trailing blanks leave j equal to i, and this test keeps them from adding an empty word.
        if (j > i) words.push_back(s.substr(i, j - i));
        i = j;
    }
    return words;
}

// A decimal number that fills the whole word.
bool parse_int(const std::string& s, int* value) {
    const char* first = s.data();
    const char* last = first + s.size();
    // from_chars takes a minus sign but no plus, so the plus is stepped over here.
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, *value);
    // "12px" fails because end stops before last, yet *value already holds 12 by then; callers
    // must use the value only on true.
    return ec == std::errc() && end == last && first != last;
}

// A null-ended list of engine copies of words; null on no memory.
char** make_list(const std::vector<std::string>& words) {
    // The zeroed extra slot ends the list, and zeroed slots let free_list stop at the first
    // unfilled one when a copy fails. No words still give a list, holding just the null.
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
    // Copying before growing means that a failure at either step leaves *list as it was.
    char* copy = engine_strdup(text.c_str());
    if (copy == nullptr) return false;
    // With two entries n is 2 and four slots are asked for: the old two, the copy at 2 and the
    // null at 3.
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
    // The old text is freed only once the copy exists, so a failure leaves the field usable.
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
        // The first occurrence counts even when its value is no number: "abc" followed by 3 leaves
        // the count unchanged.
        if (seen[which]) return true;
        seen[which] = true;
        int n = 0;
        // Only the first word matters, so "3 images" gives 3; an empty value fails to parse and
        // keeps the count already set.
        if (parse_int(words_of(value).empty() ? std::string() : words_of(value)[0], &n))
            (key == "input" ? d->numInputs : d->numOutputs) = n;
        return true;
    }
    if (key == "synchronous") {
        const char c = value.empty() ? '\0' : value[0];
        // The first character alone decides: "true", "Yes" and "1" give 1, while "on" or an empty
        // value gives 0.
        d->synchronous = c == '1' || c == 'T' || c == 't' || c == 'Y' || c == 'y';
        return true;
    }
    const bool any = starts_with(value, "any");
    if (starts_with(key, "cspace") || starts_with(key, "categories")) {
        const char* const** field = starts_with(key, "cspace") ? &d->colorSpaces : &d->categories;
        // Freeing and clearing first lets a repeated key replace the list, and leaves null, not a
        // dangling pointer, if make_list fails.
        free_list(*field);
        *field = nullptr;
        // For colour spaces "any" is stored as a null list; for categories it is kept as an
        // ordinary word.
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
        // "8 16" becomes 8, 16, -1. A value without usable numbers becomes just -1, which differs
        // from the null that "any" leaves.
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
        // Words add up, so "scanline pixel" sets both bits; unknown words add none.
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
    // Unknown keys are ignored, since false would end the whole read.
    return true;
}

}  // namespace

int StreamTokens::get() {
    if (pos_ == have_) {
        if (ended_ || io_->read == nullptr) return -1;
        have_ = io_->read(io_, block_, static_cast<int>(sizeof block_));
        pos_ = 0;
        // Zero and negative counts both end the stream for good. Resetting have_ to 0 keeps it
        // equal to pos_, so later calls come back to the ended_ test and never read the block.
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
    // The limit is checked after trimming, so trailing blanks of a plain value don't count; a text
    // of exactly max_bytes passes.
    if (kind != QENG_UCM_END && kind != QENG_UCM_ERROR && text.size() > max_bytes)
        return QENG_UCM_ERROR;
    return kind;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngReadFuncDesc(QEngIO* in, QEngFuncDesc* desc) {
    if (in == nullptr || desc == nullptr) return 0;
    clear_owned(desc);
    set_methods(desc);
    desc->initFunc = nullptr;
    // These defaults stand for any key the input leaves out.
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
                // A second section ends the record successfully, with its heading already
                // consumed.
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
                    // The token just read becomes the current one, and continue skips the fetch at
                    // the bottom, which would otherwise lose it.
                    kind = vkind;
                    continue;
                }
                // A data value is consumed but not applied, and reading goes on.
                if (vkind != QENG_UCM_DATA && !apply_key(desc, key, value, seen)) return 0;
            }
            // Value tokens without a key match neither branch and are passed over here.
            kind = read_limited_token(tokens, key, max_key_bytes);
        }
    });
}

IMGFORGE_API char* QEngFuncDescFileName(const char* name) {
    if (name == nullptr) return nullptr;
    return QEngFindFile(name, "dot",
                        ".,${HOME}/.qedata/qeng,${QE_RELEASE}/data/qeng,${QETOP}/data/qeng");
}

}  // extern "C"
