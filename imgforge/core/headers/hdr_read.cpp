// Reading image headers from streams and texts.
//
// Exports QEHdrRead and QEHdrNonDestructiveRead.
//
// The header reader takes one byte at a time, so it never consumes a byte of the image
// data after the end-of-header mark: a header can be read from a pipe and the same stream
// handed on to the chunk loaders.
#include <cstring>
#include <string>

#include "core/headers/hdr.h"
#include "core/memory.h"
#include "core/messages.h"

namespace imgforge::hdr {
namespace {

class StreamBytes final : public textdata::ByteSource {
public:
    StreamBytes(QEngIO* io, std::string* copy) : io_(io), copy_(copy) {}
    int get() override {
        unsigned char c = 0;
        if (io_->read == nullptr || io_->read(io_, &c, 1) != 1) return -1;
        if (copy_ != nullptr) copy_->push_back(static_cast<char>(c));
        return c;
    }

private:
    QEngIO* io_;
    std::string* copy_;
};

class StringBytes final : public textdata::ByteSource {
public:
    explicit StringBytes(std::string_view s) : s_(s) {}
    int get() override { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }
    std::size_t consumed() const { return pos_; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// The reader stops right after a top-level End, which then is the last entry; a set that
// ends otherwise ran out of input.
bool ends_with_end(const QEHdr* set) {
    const QEHdr* last = set;
    while (last->next != nullptr) last = last->next;
    return last->kind == set->kind && last->length == 3 &&
           (last->text[0] | 0x20) == 'e' && (last->text[1] | 0x20) == 'n' &&
           (last->text[2] | 0x20) == 'd';
}

}  // namespace

int read(textdata::ByteSource& src, QEHdr** hdr) {
    *hdr = nullptr;
    QEHdr* set = nullptr;
    const int r = textdata::read_set(src, &set, true, false);
    if (r != 1 || set == nullptr || !ends_with_end(set)) {
        QEngFreeUserCMData(set);
        return r == 1 ? -1 : r;
    }
    // The mark: whatever follows "[End]" up to a form feed, then up to a line feed.
    int c;
    do c = src.get();
    while (c >= 0 && c != QEHDR_MARK_FORM_FEED);
    while (c >= 0 && c != QEHDR_MARK_LINE_FEED) c = src.get();
    *hdr = set;
    return 1;
}

int read_string(std::string_view text, QEHdr** hdr, std::size_t* consumed) {
    StringBytes src(text);
    const int r = read(src, hdr);
    if (consumed != nullptr) *consumed = src.consumed();
    return r;
}

}  // namespace imgforge::hdr

using namespace imgforge;

extern "C" {

int QEHdrRead(QEngIO* in, QEHdr** hdr) {
    if (hdr != nullptr) *hdr = nullptr;
    if (in == nullptr || hdr == nullptr) return 0;
    return guard_or<int>(-1, [&]() -> int {
        hdr::StreamBytes src(in, nullptr);
        return hdr::read(src, hdr);
    });
}

int QEHdrNonDestructiveRead(QEngIO* in, QEHdr** hdr, unsigned char** bytes, int* length) {
    if (hdr != nullptr) *hdr = nullptr;
    if (bytes != nullptr) *bytes = nullptr;
    if (length != nullptr) *length = 0;
    if (in == nullptr || hdr == nullptr || bytes == nullptr || length == nullptr) return 0;
    return guarded(
        [&]() -> int {
            std::string copy;
            hdr::StreamBytes src(in, &copy);
            const int r = hdr::read(src, hdr);
            if (copy.empty()) return -1;
            unsigned char* out = copy.size() < static_cast<std::size_t>(INT32_MAX)
                                     ? static_cast<unsigned char*>(qeng_internal_malloc(copy.size()))
                                     : nullptr;
            if (out == nullptr) {
                QEHdrFree(*hdr);
                *hdr = nullptr;
                return -1;
            }
            std::memcpy(out, copy.data(), copy.size());
            *bytes = out;
            *length = static_cast<int>(copy.size());
            return r;
        },
        [&](bool) -> int {
            QEHdrFree(*hdr);
            *hdr = nullptr;
            return -1;
        });
}

}  // extern "C"
