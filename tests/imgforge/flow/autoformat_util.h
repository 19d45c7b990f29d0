// What the automatic formatting tests share: input headers described in a line, the
// operation's arguments, and building its nodes under a node of a test graph, read back as
// text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "flow/graph.h"
#include "flowtest_util.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "standins.h"

namespace aftest {

// An input header: part counts, depths (one for all, or one per part), interleave,
// alignment, photometry, kind and compression.
struct In {
    // The defaults describe a plain page: one image part of 8-bit linear grey in scanlines. A row
    // names just what differs from that.
    unsigned image = 1, mask = 0, omega = 0;
    // One entry serves every part. Otherwise there has to be an entry for each part, image parts
    // first, then mask, then omega: parts(3, 1, 0) with depths({8, 8, 8, 1}) is three 8-bit image
    // parts and a 1-bit mask. The list must not be empty, as Headers reads it without a check.
    std::vector<unsigned> bits{8};
    int interleave = QENG_INTERLEAVE_SCANLINE;
    unsigned align = 0;
    // parts() does not touch this, so three image parts remain linear grey until photo() says
    // otherwise.
    int photometry = QENG_COLOR_GRAY_LINEAR;
    int type = QENG_HDR_TYPE_INTERNAL;
    int compression = 0;
    // At 1 bit a row of 37 pixels is 4 bytes and 5 bits, so it ends inside a byte.
    unsigned width = 37, lines = 5;

    // Like the other setters it changes a copy and returns it, so calls can be chained on a
    // temporary and the header they start from stays as it was.
    In parts(unsigned i, unsigned m, unsigned o) const {
        In c = *this;
        c.image = i;
        c.mask = m;
        c.omega = o;
        return c;
    }
    // Replaces the whole list by one entry, so it may come before or after parts() in a chain.
    In depth(unsigned d) const {
        In c = *this;
        c.bits = {d};
        return c;
    }
    In depths(std::vector<unsigned> d) const {
        In c = *this;
        c.bits = std::move(d);
        return c;
    }
    In photo(int p) const {
        In c = *this;
        c.photometry = p;
        return c;
    }
    In pixel() const {
        In c = *this;
        c.interleave = QENG_INTERLEAVE_PIXEL;
        return c;
    }
    In aligned(unsigned a) const {
        In c = *this;
        c.align = a;
        return c;
    }
    In compressed() const {
        In c = *this;
        c.compression = 1;
        return c;
    }
    In info() const {
        In c = *this;
        c.type = QENG_HDR_TYPE_INFO;
        return c;
    }
    In pixr() const {
        In c = *this;
        c.type = QENG_HDR_TYPE_PIXR;
        return c;
    }
    In size(unsigned w, unsigned l) const {
        In c = *this;
        c.width = w;
        c.lines = l;
        return c;
    }
};

// Generic headers made from In lines, with the null-ended list the operation takes.
class Headers {
public:
    explicit Headers(const std::vector<In>& inputs) {
        for (const In& in : inputs) {
            auto h = std::make_unique<QEngGenericHeader>();
            *h = QEngGenericHeader{};
            // The fields are set after this call, so that nothing it writes can undo them.
            QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(h.get()));
            h->type = in.type;
            h->imageParts = in.image;
            h->maskParts = in.mask;
            h->extraParts = in.omega;
            const unsigned parts = in.image + in.mask + in.omega;
            // The second bound keeps the writes inside the header's array when a row asks for more
            // parts than it holds; the part counts above stay as asked.
            for (unsigned k = 0; k < parts && k < QENG_HDR_MAX_PARTS; ++k)
                h->bitsPerSample[k] = in.bits.size() == 1 ? in.bits[0] : in.bits[k];
            h->dimCount = 2;
            h->dims[0] = in.width;
            h->dims[1] = in.lines;
            h->interleave = in.interleave;
            h->alignment = in.align;
            h->photometry = in.photometry;
            // The byte counts derive from the parts, depths, sizes, interleave and alignment, so
            // those must be set by now. A header without parts skips the step, and compression is
            // set only afterwards.
            if (parts > 0) QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(h.get()));
            h->compression = in.compression;
            // The address is that of the heap object, which does not move when the owning pointer
            // goes into owned_ or when that vector grows.
            list_.push_back(reinterpret_cast<QEngHeaderStruct*>(h.get()));
            owned_.push_back(std::move(h));
        }
        // This null is what ends the list for the operation; without inputs the list is the null
        // alone.
        list_.push_back(nullptr);
    }
    ~Headers() {
        // The destructor's body runs before the members are destroyed, so the headers still exist
        // while their parameter lists are freed.
        for (auto& h : owned_) QEHdrFree(h->rest);
    }
    Headers(const Headers&) = delete;
    Headers& operator=(const Headers&) = delete;
    QEngHeaderStruct** list() { return list_.data(); }
    QEngHeaderStruct* at(std::size_t i) { return list_[i]; }
    std::size_t count() const { return owned_.size(); }

private:
    std::vector<std::unique_ptr<QEngGenericHeader>> owned_;
    std::vector<QEngHeaderStruct*> list_;
};

struct Args {
    std::vector<std::string> formats;
    bool formats_empty = false;  // "formats:#s" given with no line
    // Null leaves the argument out. The text is borrowed, so its owner has to outlive the call.
    const char* qengine = nullptr;
    const char* dotfile = nullptr;
    std::vector<std::string> args;
    const char* target = nullptr;
    std::vector<std::string> levels;
    int primary = 0;
    bool debug = false;
};

// The argument vector of Args over headers; the words point into a and the vector's own
// storage.
class Argv {
public:
    // An argument is written as its name word, its values and a closing 0, and QENG_ARGV_END
    // closes the vector. Formats of two lines give the name, two text pointers and 0. Values go in
    // as addresses, so a, headers and required must outlive this object.
    Argv(const Args& a, QEngHeaderStruct** headers, int* required, QFlow* graph, QFlowNode* node) {
        auto w = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
        // The vector holds the address of this member, so a copy of the object would still point
        // at the primary_ of the first.
        primary_ = a.primary;
        words_ = {w("input:h"), w(headers), 0, w("primary:i"), w(&primary_), 0};
        auto texts = [&](const char* spec, const std::vector<std::string>& list) {
            words_.push_back(w(spec));
            for (const std::string& s : list) words_.push_back(w(s.c_str()));
            words_.push_back(0);
        };
        if (!a.formats.empty() && !a.formats_empty) texts("formats:#s", a.formats);
        if (a.formats_empty) texts("formats:#s", {});
        if (!a.args.empty()) texts("args:#s", a.args);
        if (!a.levels.empty()) texts("levels:#s", a.levels);
        if (a.qengine != nullptr) words_.insert(words_.end(), {w("qengine:s"), w(a.qengine), 0});
        if (a.dotfile != nullptr) words_.insert(words_.end(), {w("dotfile:s"), w(a.dotfile), 0});
        if (a.target != nullptr) words_.insert(words_.end(), {w("target:s"), w(a.target), 0});
        if (a.debug) words_.insert(words_.end(), {w("debug:"), 0});
        if (required != nullptr) words_.insert(words_.end(), {w("required:v"), w(required), 0});
        if (graph != nullptr)
            words_.insert(words_.end(), {w("qflow:v"), w(graph), 0, w("qflow_engine:v"), w(node), 0});
        words_.push_back(QENG_ARGV_END);
    }
    QEngWord* get() { return words_.data(); }

private:
    int primary_ = 0;
    std::vector<QEngWord> words_;
};

// What the operation added under its node of an enclosing graph.
struct Built {
    int init = 0;
    std::string message;
    std::vector<std::string> nodes;  // "<input>: <operation> <name>=<value> ...", in order
    // The -1 shows that the operation wrote nothing here.
    int required = -1;
    bool outputs_linked = false;  // output j of the node has a source for every input j
    bool all_straight = false;    // and that source is input j itself
};

// The input port of the parent from which node's input 0 comes, through the chain.
inline std::string origin(const QFlowNode* node, const QFlowNode* parent) {
    // Climbs from node to node through their single inputs until the source is a port of the
    // parent: for a convert behind an interleave on input 0 it takes two steps and gives "0". A
    // node without exactly one input gives "*", a missing link "?", and 64 steps bound the walk
    // should the links form a ring.
    for (int guard = 0; guard < 64 && node != parent; ++guard) {
        if (node->inputs.size() != 1) return "*";
        const QFlowPortEnd* up = node->inputs[0] && node->inputs[0]->end ? node->inputs[0]->end->upstream : nullptr;
        if (up == nullptr) return "?";
        if (up->node == parent) return std::to_string(up->port);
        node = up->node;
    }
    return "?";
}

// The quotes seen in expected texts, as in levels="4", belong to the values; none are added here.
// A null value and an empty one look alike.
inline std::string describe(const QFlowNode* n, const QFlowNode* parent) {
    std::string t = origin(n, parent) + ": " + n->operation;
    for (int i = 0; i < QFParams_GetCount(&n->params); ++i) {
        const QFParamPair* p = QFParams_Get(&n->params, i);
        t += std::string(" ") + p->name + "=" + (p->value ? p->value : "");
    }
    return t;
}

inline Built build_nested(Headers& headers, const Args& a) {
    Built b;
    QFlow* g = nullptr;
    EXPECT_EQ(QFlow_New(&g), 0);
    QFlowNode* af = nullptr;
    // The node has to be in the graph before the init call, because Argv passes both to the
    // operation, which adds its own nodes as children of this one.
    EXPECT_EQ(QFlow_DAGAddQEng(g, "af", "autoformat", nullptr, 0, &af, 0), 0);
    int required = -1;
    Argv argv(a, headers.list(), &required, g, af);
    QEngState* st = nullptr;
    b.init = QEngCallInitByName("autoformat", argv.get(), &st);
    // The text is reached through the state, so it is copied before the state is ended.
    if (st != nullptr && QEngGetErrorMsg(st) != nullptr) b.message = QEngGetErrorMsg(st);
    if (st != nullptr) {
        // Required after a refused init as well, as long as a state was handed back.
        EXPECT_EQ(QEngCallEnd(st), 1);
    }
    b.required = required;
    // The children are read after the operation has ended: they belong to the graph and last until
    // it is deleted.
    for (const QFlowNode* c : af->children) b.nodes.push_back(describe(c, af));
    b.outputs_linked = af->outputs.size() == headers.count();
    b.all_straight = b.outputs_linked;
    for (std::size_t j = 0; j < af->outputs.size(); ++j) {
        const QFlowPortEnd* e = af->outputs[j] ? af->outputs[j]->end : nullptr;
        if (e == nullptr || e->upstream == nullptr) {
            b.outputs_linked = b.all_straight = false;
            continue;
        }
        // A missing input port gives null here, which cannot equal the source found above, so the
        // output then does not count as straight.
        const QFlowPortEnd* in = j < af->inputs.size() && af->inputs[j] ? af->inputs[j]->end : nullptr;
        if (e->upstream != in) b.all_straight = false;
    }
    QFlow_Delete(g);
    return b;
}

// The graph tests' operations, the engine's own and the stand-ins registered.
class FormatTest : public flowtest::FlowOpsTest {
protected:
    void SetUp() override {
        FlowOpsTest::SetUp();
        standins_ = std::make_unique<standin::Registration>();
        ASSERT_TRUE(standins_->ok());
    }
    void TearDown() override {
        standins_.reset();
        FlowOpsTest::TearDown();
    }

private:
    std::unique_ptr<standin::Registration> standins_;
};

}  // namespace aftest
