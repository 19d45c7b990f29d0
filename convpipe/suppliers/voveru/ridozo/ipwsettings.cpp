// The settings list of a state: name=value pairs read from a settings file, looked up by
// exact name, with the process environment standing in while no settings are loaded.
//
// The reader keeps the file format's quirks: a name is everything up to "=", so blanks,
// line ends and whole lines without "=" become part of the next name; a value is quoted
// (' or ", may span lines) or runs to the line end, and the rest of its line is skipped.
#include "ipshared/i_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::state_ptr;

constexpr std::size_t text_step_bytes = 64;

struct FileClose {
    void operator()(std::FILE* f) const noexcept {
        // Not repeated on EINTR: the stream is gone after the first call either way, and a
        // second fclose would free it twice.
        std::fclose(f);
    }
};

// One character, repeating reads that a signal interrupted. EOF with `failed` set means a
// read error rather than the end of the file.
int next_char(std::FILE* f, bool& failed) {
    for (;;) {
        errno = 0;
        const int c = std::fgetc(f);
        if (c != EOF) return c;
        if (std::ferror(f) && errno == EINTR) {
            std::clearerr(f);
            continue;
        }
        if (std::ferror(f)) failed = true;
        return EOF;
    }
}

// A zero-terminated text in set-0 blocks that grow by 64 bytes, the new part zeroed.
class SettingsText {
public:
    explicit SettingsText(IPWState* st)
        : st_(st), buf_(static_cast<char*>(convpipe::ip::state_calloc(st, AllocSet::general, 1,
                                                                      text_step_bytes)),
                        convpipe::ip::StateFree{st, AllocSet::general}),
          cap_(text_step_bytes) {}

    bool ok() const { return buf_ != nullptr; }

    // False when the text cannot grow; what was collected stays.
    bool append(char c) {
        if (len_ + 1 >= cap_) {
            const std::size_t bigger = cap_ + text_step_bytes;
            void* p = convpipe::ip::state_realloc(st_, AllocSet::general, buf_.get(), bigger);
            if (!p) return false;
            (void)buf_.release();  // realloc took the old block
            buf_.reset(static_cast<char*>(p));
            std::memset(buf_.get() + cap_, 0, text_step_bytes);
            cap_ = bigger;
        }
        buf_.get()[len_++] = c;
        return true;
    }

    char* release() { return buf_.release(); }

private:
    IPWState* st_;
    state_ptr<char> buf_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

SettingsNode** list_tail(IPWState* st) {
    SettingsNode** tail = &st->settings;
    while (*tail) tail = &(*tail)->next;
    return tail;
}

// Reports nothing: its caller gives the one line of this level.
IPErrorCode load_entries(IPWState* st, std::FILE* f) {
    SettingsNode** tail = list_tail(st);
    bool failed = false;
    for (;;) {
        int c = next_char(f, failed);
        if (c == EOF) return failed ? IPF_READ_ERROR : IPS_OK;

        auto* node = static_cast<SettingsNode*>(
            convpipe::ip::state_calloc(st, AllocSet::general, 1, sizeof(SettingsNode)));
        if (!node) return IPS_NO_MEMORY;
        *tail = node;  // the list owns the node from here, whatever follows
        tail = &node->next;

        SettingsText name(st);
        if (!name.ok()) return IPS_NO_MEMORY;
        while (c != '=') {
            if (!name.append(static_cast<char>(c))) {
                node->name = name.release();
                return IPS_NO_MEMORY;
            }
            c = next_char(f, failed);
            if (c == EOF) {
                node->name = name.release();
                return failed ? IPF_READ_ERROR : IPF_EARLY_END;
            }
        }
        node->name = name.release();

        c = next_char(f, failed);
        if (c == EOF) return failed ? IPF_READ_ERROR : IPS_OK;

        const bool quoted = c == '\'' || c == '"';
        const int quote = c;
        SettingsText value(st);
        if (!value.ok()) return IPS_NO_MEMORY;
        int end = quoted ? next_char(f, failed) : c;
        for (;;) {
            if (end == EOF) break;
            if (quoted ? end == quote : (end == '\n' || end == '\r')) break;
            if (!value.append(static_cast<char>(end))) {
                node->value = value.release();
                return IPS_NO_MEMORY;
            }
            end = next_char(f, failed);
        }
        node->value = value.release();
        if (failed) return IPF_READ_ERROR;
        if (end == EOF) return IPS_OK;
        while (end != '\n' && end != EOF) end = next_char(f, failed);
        if (failed) return IPF_READ_ERROR;
    }
}

}  // namespace

extern "C" {

IPErrorCode ipwLoadSettings(IPWState* state, const char* path) {
    if (!path) return IPS_OK;
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    std::unique_ptr<std::FILE, FileClose> f(static_cast<std::FILE*>(ipOpenFile(path, "r")));
    if (!f) return IPW_FAIL(state, IPF_READ_ERROR);
    const IPErrorCode rc = load_entries(state, f.get());
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    return IPS_OK;
}

const char* ipwGetEnv(IPWState* state, const char* name) {
    if (!state || !name) return nullptr;
    if (!state->settings) return std::getenv(name);
    for (const SettingsNode* n = state->settings; n; n = n->next)
        if (n->name && std::strcmp(n->name, name) == 0) return n->value;
    return nullptr;
}

IPErrorCode ipwFreeSettings(IPWState* state) {
    using convpipe::ip::state_free;
    if (!state) return IPW_FAIL(state, IPW_NULL_IPWSTATE);
    SettingsNode* n = state->settings;
    state->settings = nullptr;
    while (n) {
        SettingsNode* next = n->next;
        state_free(state, AllocSet::general, n->name);
        state_free(state, AllocSet::general, n->value);
        state_free(state, AllocSet::general, n);
        n = next;
    }
    return IPS_OK;
}

}  // extern "C"
