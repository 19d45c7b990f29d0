// A stand-in for the colour-space switcher cspace: it records the parameters it was
// initialised with and gives the output header its operation promises, passing the pixels
// through unchanged. Tests use it end to end only where the real conversion is an
// identity; elsewhere they read what it recorded.
//
//   cspace  "outspace:#s" "operator:#s" "levels:#s" "outgamma:f": the photometry becomes
//           the outspace (a palette of the operator's colour for "buildmap") with its part
//           count of image parts
//
// Hidden makes the engine's own operations of some names unfindable while it lives, for
// the tests of what a caller says when an operation it needs is missing.
//
// The breaker stands for a node that fails in an operation's own graph, for the tests of
// whose text the operation then gives.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/descriptors.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"
#include "qeng_shape.h"
#include "testops.h"

namespace standin {

// What one stand-in init was given, in order of the inits.
struct Call {
    std::string op;
    std::vector<std::string> args;  // "name=value value", in the specifiers' order
    std::uint32_t in_photometry = 0;
    std::uint32_t in_depth = 0;
};

inline std::mutex& calls_lock() {
    static std::mutex m;
    return m;
}
inline std::vector<Call>& calls() {
    static std::vector<Call> c;
    return c;
}
inline std::vector<Call> take_calls() {
    std::lock_guard<std::mutex> hold(calls_lock());
    std::vector<Call> c;
    c.swap(calls());
    return c;
}

struct Op {
    QEBase base;
    QEngHeaderStruct* header;
    std::uint32_t line_bytes;
    int kind;  // 0 cspace
};

inline int line(QEBase* b, unsigned char* in, unsigned char* out) {
    auto& op = *reinterpret_cast<Op*>(b);
    if (in != out) std::memcpy(out, in, op.line_bytes);
    return 1;
}
inline int destroy(QEBase* b) {
    flowtest::detail::free_header(reinterpret_cast<Op*>(b)->header);
    return 1;
}
inline int begin(QEBase*) { return 1; }
inline int end(QEBase*, int) { return 1; }

inline std::string texts(int n, char** list) {
    std::string t;
    for (int i = 0; i < n; ++i) {
        if (i > 0) t += ' ';
        t += list[i] != nullptr ? list[i] : "";
        qeng_internal_free(list[i]);
    }
    qeng_internal_free(list);
    return t;
}

inline int init(QEngArgv argv, QEngState** state, int kind, const char* name) {
    Call call;
    call.op = name;
    int has_input = 0;
    void* input = nullptr;
    int r = 1;
    if (kind == 0) {
        int h1 = 0, h2 = 0, h3 = 0, h4 = 0, n1 = 0, n2 = 0, n3 = 0;
        char **l1 = nullptr, **l2 = nullptr, **l3 = nullptr;
        double gamma = 0;
        r = QEngParseArgs(argv, "outspace:#s", &h1, &n1, &l1, "operator:#s", &h2, &n2, &l2, "levels:#s", &h3, &n3,
                          &l3, "outgamma:f", &h4, &gamma, "input:h", &has_input, &input, QENG_ARGV_END);
        if (h1) call.args.push_back("outspace=" + texts(n1, l1));
        if (h2) call.args.push_back("operator=" + texts(n2, l2));
        if (h3) call.args.push_back("levels=" + texts(n3, l3));
        if (h4) call.args.push_back("outgamma=" + std::to_string(gamma).substr(0, 4));
    } else {
        r = QEngParseArgs(argv, "input:h", &has_input, &input, QENG_ARGV_END);
    }
    QEngHeaderStruct* in = flowtest::detail::first_input(input);
    if (in != nullptr) {
        call.in_photometry = static_cast<std::uint32_t>(in->photometry);
        call.in_depth = in->bitsPerSample[0];
    }
    {
        std::lock_guard<std::mutex> hold(calls_lock());
        calls().push_back(call);
    }
    QEBase* b = nullptr;
    if (QEBase_New(&b, sizeof(Op), name) != 1) return 0;
    *state = &b->state;
    auto& op = *reinterpret_cast<Op*>(b);
    b->destroyHook = destroy;
    b->beginImageHook = begin;
    b->endImageHook = end;
    b->workCallback.siso = line;
    if (r != 1) return QEngSetError(*state, -1, "QE-02: %s: bad arguments", name);
    if (in == nullptr) return QEngSetError(*state, -1, "QE-120: %s: needs one input", name);
    op.line_bytes = flowtest::detail::line_bytes_of(in);
    op.header = flowtest::detail::copy_header(in);
    if (op.header == nullptr) return QEngSetError(*state, -1, "QE-06: %s: cannot copy the header", name);
    QEngHeaderStruct& out = *op.header;
    if (kind == 0 && !call.args.empty()) {
        const std::string space = call.args[0].substr(std::string("outspace=").size());
        if (space == "buildmap") {
            out.photometry = QENG_COLOR_BUILD_MAP;
            std::string oper = "rgbLinear";
            for (const std::string& a : call.args)
                if (a.rfind("operator=", 0) == 0) oper = a.substr(9);
            out.rest = QEHdrSetHeaderParam(out.rest, "Photometry", "operator", oper.c_str());
            out.imageParts = 1;
        } else {
            out.photometry = QEngStr2Clr(space.c_str());
            const int parts = QEngGetImageParts(out.photometry);
            if (parts > 0) {
                const std::uint32_t d = out.bitsPerSample[0];
                const std::uint32_t extra = out.maskParts + out.extraParts;
                std::vector<std::uint32_t> rest(out.bitsPerSample + out.imageParts,
                                                out.bitsPerSample + out.imageParts + extra);
                out.imageParts = static_cast<std::uint32_t>(parts);
                for (int i = 0; i < parts; ++i) out.bitsPerSample[i] = d;
                for (std::size_t i = 0; i < rest.size(); ++i) out.bitsPerSample[static_cast<std::size_t>(parts) + i] = rest[i];
            }
        }
        QEngHeaderFillInBytes(&out);
    }
    return QEBase_SISO(b, in, op.header, 0);
}

inline int cspace_init(QEngArgv argv, QEngState** state) { return init(argv, state, 0, "cspace"); }

inline const char* const cspace_args[] = {"outspace:#s", "operator:#s", "levels:#s", "outgamma:f", "input:h", nullptr};

inline QEngFuncDesc describe(const char* name, QEngInitPoint init, const char* const* args) {
    QEngFuncDesc d{};
    d.name = name;
    d.initFunc = init;
    d.argSpecs = args;
    d.numInputs = 1;
    d.numOutputs = 1;
    d.synchronous = 1;
    d.interleaveMask = QENG_DESC_SCANLINE;
    return d;
}

// The stand-ins, named by the operations they stand for; a withdrawn one is left out.
class Registration {
public:
    explicit Registration(const std::vector<std::string>& withdrawn = {}) {
        static const QEngFuncDesc all[] = {describe("cspace", cspace_init, cspace_args)};
        for (const QEngFuncDesc& d : all) {
            bool out = false;
            for (const std::string& w : withdrawn) out = out || w == d.name;
            if (!out) list_.push_back(&d);
        }
        list_.push_back(nullptr);
        ok_ = list_.size() == 1 || QEngRegisterFuncDescList(list_.data(), &handle_) == 1;
        ok_ = ok_ && QEngRegisterFuncDescList(imgforge::builtin_operations(), &builtin_) == 1;
        take_calls();
    }
    ~Registration() {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
        if (builtin_ != 0) QEngUnregisterFuncDescList(builtin_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    bool ok() const { return ok_; }

private:
    std::vector<const QEngFuncDesc*> list_;
    QEngFuncDescHandle handle_ = 0;
    QEngFuncDescHandle builtin_ = 0;
    bool ok_ = false;
};

// Stand-ins for the colour quantisers and the tone curve that the colormap operation "maps"
// runs by name, keeping what it relies on:
//   heckbertmap, diversemap, octreemap  "entries:i" "colormap:v" "length:v" "input:h": given
//           the map as one chunk (an image one pixel wide, a line per entry), they write the
//           entries at evenly spaced places (entry i * n / target) into the buffer and their
//           count into the length; mapper_bend() makes one misbehave
//   trc     "trcdata:v" (a vector of one table) "width:i" "ignoremap:" "input:h": every byte of the first part's
//           line, an index i, becomes table entry i; the header is copied
// Each init is recorded in calls(), the arguments as "name=value"; the quantisers' chunks
// in mapper_chunks().
struct MapperBend {
    std::string fail;  // "", "init", "init-nostate", "trc-nostate", "process" or "end"
    int length = 0;    // when not 0, the length reported
};
inline MapperBend& mapper_bend() {
    static MapperBend b;
    return b;
}
inline std::vector<std::vector<unsigned char>>& mapper_chunks() {
    static std::vector<std::vector<unsigned char>> c;
    return c;
}

struct MapperOp {
    QEngState state;
    QEngChunk in_chunk, out_chunk;
    QEngChunk* in_list[2];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    int entries, channels;
    unsigned char* colormap;
    int* length;
    const std::uint16_t* table;  // trc
    std::vector<unsigned char>* out;
    std::uint32_t first_bytes, line_bytes;
};

inline std::string header_text(const QEngHeaderStruct* h) {
    if (h == nullptr) return "none";
    std::string t = std::to_string(h->dims[0]) + "x" + std::to_string(h->dims[1]) + " type " + std::to_string(h->type) +
                    " interleave " + std::to_string(h->interleave) + " compression " + std::to_string(h->compression) +
                    " photometry " + std::to_string(h->photometry) + " parts " + std::to_string(h->imageParts) + "/" +
                    std::to_string(h->maskParts) + "/" + std::to_string(h->extraParts) + " bits";
    for (unsigned p = 0; p < h->imageParts + h->maskParts + h->extraParts && p < QENG_HDR_MAX_PARTS; ++p)
        t += " " + std::to_string(h->bitsPerSample[p]) + ":" + std::to_string(h->bytesPerLine[p]);
    return t;
}

inline int mapper_end(QEngState* st) {
    auto* op = reinterpret_cast<MapperOp*>(st);
    flowtest::detail::free_header(op->headers[0]);
    delete op->out;
    const bool failing = mapper_bend().fail == "end" && op->table == nullptr;
    QEngFreeState(st);
    return failing ? 0 : 1;
}

inline int quantiser_process(QEngState* st) {
    auto& op = *reinterpret_cast<MapperOp*>(st);
    const QEngChunk& in = op.in_chunk;
    if (mapper_bend().fail == "process") return QEngSetError(st, 0, "QE-09: mapper: cannot quantise");
    if (in.data == nullptr || in.lines < 1 || op.channels < 1 || in.bytes < in.lines * op.channels)
        return QEngSetError(st, 0, "QE-121: mapper: no map");
    {
        std::lock_guard<std::mutex> hold(calls_lock());
        mapper_chunks().emplace_back(in.data, in.data + in.bytes);
    }
    const int n = in.lines, target = op.entries;
    const int count = n <= target ? n : target;
    for (int i = 0; i < count; ++i) {
        const int from = n <= target ? i : int(std::int64_t{i} * n / target);
        std::memcpy(op.colormap + std::size_t(i) * std::size_t(op.channels), in.data + std::size_t(from) * std::size_t(op.channels),
                    std::size_t(op.channels));
    }
    *op.length = mapper_bend().length != 0 ? mapper_bend().length : count;
    return 1;
}

inline int trc_process(QEngState* st) {
    auto& op = *reinterpret_cast<MapperOp*>(st);
    const QEngChunk& in = op.in_chunk;
    op.out_chunk = in;
    if (in.lines <= 0 || in.data == nullptr) return 1;
    op.out->assign(in.data, in.data + std::size_t(in.lines) * op.line_bytes);
    for (int l = 0; l < in.lines; ++l)
        for (std::uint32_t x = 0; x < op.first_bytes; ++x) {
            unsigned char& v = (*op.out)[std::size_t(l) * op.line_bytes + x];
            v = static_cast<unsigned char>(op.table[v] & 0xff);
        }
    op.out_chunk.data = op.out->data();
    op.out_chunk.bytes = int(op.out->size());
    return 1;
}

inline int mapper_init(QEngArgv argv, QEngState** state, const char* name) {
    const bool trc = std::string(name) == "trc";
    Call call;
    call.op = name;
    int has_input = 0, h1 = 0, h2 = 0, h3 = 0, h4 = 0, entries = 0, width = 0;
    void *input = nullptr, *colormap = nullptr, *length = nullptr, *table = nullptr;
    int r = trc ? QEngParseArgs(argv, "trcdata:v", &h1, &table, "width:i", &h2, &width, "ignoremap:", &h3, "input:h",
                                &has_input, &input, QENG_ARGV_END)
                : QEngParseArgs(argv, "entries:i", &h1, &entries, "colormap:v", &h2, &colormap, "length:v", &h3, &length,
                                "debug:", &h4, "input:h", &has_input, &input, QENG_ARGV_END);
    QEngHeaderStruct* in = flowtest::detail::first_input(input);
    if (trc) {
        std::string t;
        for (int i = 0; h1 && table != nullptr && i < 256; ++i)
            t += (i ? " " : "") + std::to_string(static_cast<const std::uint16_t* const*>(table)[0][i]);
        if (h1) call.args.push_back("trcdata=" + t);
        if (h2) call.args.push_back("width=" + std::to_string(width));
        if (h3) call.args.push_back("ignoremap");
    } else {
        if (h1) call.args.push_back("entries=" + std::to_string(entries));
        if (h2) call.args.push_back(std::string("colormap=") + (colormap != nullptr ? "buffer" : "null"));
        if (h3) call.args.push_back(std::string("length=") + (length != nullptr ? "int" : "null"));
        if (h4) call.args.push_back("debug");
    }
    call.args.push_back("input=" + header_text(in));
    if (in != nullptr) {
        call.in_photometry = static_cast<std::uint32_t>(in->photometry);
        call.in_depth = in->bitsPerSample[0];
    }
    {
        std::lock_guard<std::mutex> hold(calls_lock());
        calls().push_back(call);
    }
    if (!trc && mapper_bend().fail == "init-nostate") return -1;  // refused before making a state
    if (trc && mapper_bend().fail == "trc-nostate") return -1;
    QEngState* st = nullptr;
    if (QEngAllocState(&st, sizeof(MapperOp)) != 1) return 0;
    *state = st;
    auto& op = *reinterpret_cast<MapperOp*>(st);
    op.in_list[0] = &op.in_chunk;
    op.out_list[0] = &op.out_chunk;
    st->inChunks = op.in_list;
    st->outChunks = op.out_list;
    st->outHeaders = op.headers;
    st->endPoint = mapper_end;
    st->processPoint = trc ? trc_process : quantiser_process;
    if (r != 1) return QEngSetError(st, -1, "QE-02: %s: bad arguments", name);
    if (in == nullptr) return QEngSetError(st, -1, "QE-120: %s: needs one input", name);
    if (!trc && mapper_bend().fail == "init") return QEngSetError(st, -1, "QE-04: %s: refused", name);
    op.headers[0] = flowtest::detail::copy_header(in);
    if (op.headers[0] == nullptr) return QEngSetError(st, -1, "QE-06: %s: cannot copy the header", name);
    if (trc) {
        if (!h1 || table == nullptr) return QEngSetError(st, -1, "QE-02: trc: no table");
        op.table = static_cast<const std::uint16_t* const*>(table)[0];
        op.out = new std::vector<unsigned char>();
        op.line_bytes = flowtest::detail::line_bytes_of(in);
        op.first_bytes = in->interleave == QENG_INTERLEAVE_PIXEL ? 0 : in->bytesPerLine[0];
        return 1;
    }
    if (!h1 || !h2 || !h3 || colormap == nullptr || length == nullptr || entries < 1)
        return QEngSetError(st, -1, "QE-02: %s: needs entries, colormap and length", name);
    op.entries = entries;
    op.channels = static_cast<int>(in->imageParts);
    op.colormap = static_cast<unsigned char*>(colormap);
    op.length = static_cast<int*>(length);
    return 1;
}

inline int heckbertmap_init(QEngArgv argv, QEngState** state) { return mapper_init(argv, state, "heckbertmap"); }
inline int diversemap_init(QEngArgv argv, QEngState** state) { return mapper_init(argv, state, "diversemap"); }
inline int octreemap_init(QEngArgv argv, QEngState** state) { return mapper_init(argv, state, "octreemap"); }
inline int trc_init(QEngArgv argv, QEngState** state) { return mapper_init(argv, state, "trc"); }

inline const char* const heckbertmap_args[] = {"entries:i", "debug:", "colormap:v", "length:v", "partial:",
                                               "fast:", "slow:", "window:wi", "fwindow:wf", "input:h", nullptr};
inline const char* const mapper_args[] = {"entries:i", "debug:",    "colormap:v", "length:v",
                                          "window:wi", "fwindow:wf", "input:h",    nullptr};
inline const char* const trc_args[] = {"trc:#s",    "knots:s",    "trcdata:v",       "knotsdata:v", "width:i",
                                       "length:i",  "seps:#i",    "map:s",           "omegatag:s",  "ignoremap:",
                                       "window:wi", "fwindow:wf", "fieldname_trc:#s", "input:h",     nullptr};

// The mapper stand-ins registered over an engine that has its own; a withdrawn one is left
// out. The bend and the records start afresh.
class MapperRegistration {
public:
    explicit MapperRegistration(const std::vector<std::string>& withdrawn = {}) {
        static const QEngFuncDesc all[] = {describe("heckbertmap", heckbertmap_init, heckbertmap_args),
                                           describe("diversemap", diversemap_init, mapper_args),
                                           describe("octreemap", octreemap_init, mapper_args),
                                           describe("trc", trc_init, trc_args)};
        for (const QEngFuncDesc& d : all) {
            bool out = false;
            for (const std::string& w : withdrawn) out = out || w == d.name;
            if (!out) list_.push_back(&d);
        }
        list_.push_back(nullptr);
        ok_ = list_.size() == 1 || QEngRegisterFuncDescList(list_.data(), &handle_) == 1;
        mapper_bend() = MapperBend{};
        take_calls();
        mapper_chunks().clear();
    }
    ~MapperRegistration() {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
        mapper_bend() = MapperBend{};
    }
    MapperRegistration(const MapperRegistration&) = delete;
    MapperRegistration& operator=(const MapperRegistration&) = delete;
    bool ok() const { return ok_; }

private:
    std::vector<const QEngFuncDesc*> list_;
    QEngFuncDescHandle handle_ = 0;
    bool ok_ = false;
};

// While it lives, the operations of the names given cannot be bound: a newer descriptor of
// each name has neither an init function nor an init symbol that resolves.
class Hidden {
public:
    explicit Hidden(const std::vector<std::string>& names) : names_(names) {
        for (const std::string& n : names_) {
            QEngFuncDesc d = describe(n.c_str(), nullptr, none_args());
            d.initSymbol = "imgf_hidden_operation";
            descs_.push_back(d);
        }
        for (std::size_t k = 0; k < descs_.size(); ++k) {
            descs_[k].name = names_[k].c_str();
            list_.push_back(&descs_[k]);
        }
        list_.push_back(nullptr);
        ok_ = QEngRegisterFuncDescList(list_.data(), &handle_) == 1;
    }
    ~Hidden() {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
    }
    Hidden(const Hidden&) = delete;
    Hidden& operator=(const Hidden&) = delete;
    bool ok() const { return ok_; }

private:
    static const char* const* none_args() {
        static const char* const a[] = {"input:h", nullptr};
        return a;
    }
    std::vector<std::string> names_;
    std::vector<QEngFuncDesc> descs_;
    std::vector<const QEngFuncDesc*> list_;
    QEngFuncDescHandle handle_ = 0;
    bool ok_ = false;
};

// One stand-in registered over an engine that may have its own (newest registration wins);
// the records start afresh.
class StandInRegistration {
public:
    explicit StandInRegistration(const QEngFuncDesc& d) {
        list_[0] = &d;
        ok_ = QEngRegisterFuncDescList(list_, &handle_) == 1;
        take_calls();
    }
    ~StandInRegistration() {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
    }
    StandInRegistration(const StandInRegistration&) = delete;
    StandInRegistration& operator=(const StandInRegistration&) = delete;
    bool ok() const { return ok_; }

private:
    const QEngFuncDesc* list_[2] = {nullptr, nullptr};
    QEngFuncDescHandle handle_ = 0;
    bool ok_ = false;
};

// A stand-in "crop" for a node failing in an operation's own graph: it takes its header and
// fails at its first chunk of lines; started by end_breaker_init, its end also fails once
// before it frees its state, leaving the graph a text when it is cleaned up.
struct BreakerOp {
    QEngState state;
    QEngChunk in_chunk, out_chunk;
    QEngChunk* in_list[2];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    bool fail_end, end_failed;
};
inline int breaker_process(QEngState* st) {
    auto& op = *reinterpret_cast<BreakerOp*>(st);
    op.out_chunk = QEngChunk{};
    if (op.in_chunk.lines <= 0) return 1;
    return QEngSetError(st, 0, "QE-09: breaker: fails at its first chunk");
}
inline int breaker_end(QEngState* st) {
    auto* op = reinterpret_cast<BreakerOp*>(st);
    if (op->fail_end && !op->end_failed) {
        op->end_failed = true;
        return QEngSetError(st, -1, "QE-09: breaker: its end fails once");
    }
    if (op->headers[0] != nullptr) op->headers[0]->free(op->headers[0]);
    return QEngFreeState(st);
}
inline int breaker_init(QEngArgv argv, QEngState** state) {
    int has_input = 0;
    void* input = nullptr;
    QEngParseArgs(argv, "input:h", &has_input, &input, QENG_ARGV_END);
    if (QEngAllocState(state, sizeof(BreakerOp)) != 1) return 0;
    auto& op = *reinterpret_cast<BreakerOp*>(*state);
    op.in_list[0] = &op.in_chunk;
    op.out_list[0] = &op.out_chunk;
    (*state)->inChunks = op.in_list;
    (*state)->outChunks = op.out_list;
    (*state)->outHeaders = op.headers;
    (*state)->processPoint = breaker_process;
    (*state)->endPoint = breaker_end;
    QEngHeaderStruct* in = input != nullptr ? static_cast<QEngHeaderStruct**>(input)[0] : nullptr;
    op.headers[0] = in != nullptr ? in->copy(in) : nullptr;
    return op.headers[0] != nullptr ? 1 : QEngSetError(*state, -1, "QE-120: breaker: no input");
}

inline int end_breaker_init(QEngArgv argv, QEngState** state) {
    const int r = breaker_init(argv, state);
    if (*state != nullptr) reinterpret_cast<BreakerOp*>(*state)->fail_end = true;
    return r;
}

inline const char* const breaker_args[] = {"window:wi", "input:h", nullptr};

}  // namespace standin
