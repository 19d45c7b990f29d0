// Stand-ins for the formatting operations that other families will build (cspace and
// levels): each records the parameters it was initialised with and gives the output
// header its operation promises, passing the pixels through unchanged. Tests use them
// end to end only where the real conversion is an identity; elsewhere they read what the
// stand-ins recorded.
//
//   cspace  "outspace:#s" "operator:#s" "levels:#s" "outgamma:f": the photometry becomes
//           the outspace (a palette of the operator's colour for "buildmap") with its part
//           count of image parts
//   levels  "levels:#i": the header stays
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
    int kind;  // 0 cspace, 2 levels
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
    } else if (kind == 2) {
        int h = 0, n = 0;
        int* values = nullptr;
        r = QEngParseArgs(argv, "levels:#i", &h, &n, &values, "input:h", &has_input, &input, QENG_ARGV_END);
        std::string t;
        for (int i = 0; i < n; ++i) t += (i ? " " : "") + std::to_string(values[i]);
        qeng_internal_free(values);
        if (h) call.args.push_back("levels=" + t);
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
inline int levels_init(QEngArgv argv, QEngState** state) { return init(argv, state, 2, "levels"); }

inline const char* const cspace_args[] = {"outspace:#s", "operator:#s", "levels:#s", "outgamma:f", "input:h", nullptr};
inline const char* const levels_args[] = {"levels:#i", "input:h", nullptr};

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
        static const QEngFuncDesc all[] = {describe("cspace", cspace_init, cspace_args),
                                           describe("levels", levels_init, levels_args)};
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

}  // namespace standin
