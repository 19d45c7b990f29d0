// What the files of the engine text data family share: the reader's byte sources, the
// case-blind name match, the data-set nodes and their building blocks, and the stream
// writer. The family: textdata_reader.cpp (tokens), textdata_tree.cpp (data sets built
// from tokens, copied and freed), textdata_writer.cpp (canonical text) and
// textdata_lookup.cpp (finding, setting and deleting by item, section and key).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/text/textdata.h"
#include "qeng_io.h"

namespace imgforge::textdata {

using Node = QEngUserCMData;

// A quoted string's head (before a colon) is at most this long; the reader and the writer
// must agree on it.
constexpr std::size_t head_max = 31;
// A quoted string with this head and a colon is a Base64 data block.
constexpr char data_head[] = "<<<<Base64Data";

inline bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f'; }

// Names match with ASCII case ignored.
inline bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

class StringBytes final : public ByteSource {
public:
    explicit StringBytes(std::string_view s) : s_(s) {}
    int get() override { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

class StreamBytes final : public ByteSource {
public:
    explicit StreamBytes(QEngIO* io) : io_(io) {}
    int get() override {
        unsigned char c = 0;
        if (io_->read == nullptr || io_->read(io_, &c, 1) != 1) return -1;
        return c;
    }

private:
    QEngIO* io_;
};

// ---- Nodes (textdata_tree.cpp) ----

struct NodeFree {
    void operator()(Node* n) const noexcept { QEngFreeUserCMData(n); }
};
using NodePtr = std::unique_ptr<Node, NodeFree>;

inline std::string_view name_of(const Node* n) {
    return {n->text, static_cast<std::size_t>(n->length)};
}

inline bool named(const Node* n, std::string_view name) { return iequal(name_of(n), name); }

// A new node of kind holding a copy of text; null when memory runs out.
NodePtr make_node(int kind, std::string_view text);
// The first node of kind named name in chain, or null.
Node* find_in(Node* chain, int kind, std::string_view name);
// Appends child after parent's last child.
void append_child(Node* parent, Node* child);
// Appends at the end of the top level; false when the set's first node does not allow
// node's kind there.
bool append_top(Node*& root, Node* node);

// ---- Output (textdata_writer.cpp) ----

// Writes all of s to out; false when the stream stops taking bytes.
bool write_all(QEngIO* out, std::string_view s);

}  // namespace imgforge::textdata
