// A stand-in for the rendering family's "label", which thumbnail runs by name for an Info
// input, keeping what thumbnail relies on:
//   label  "string:s" "fposition:ff" "ffit:ff" "center:" "create:ii" "input:h": with
//          "create" and no input it makes a blank (255) 8-bit grey raster of that width and
//          height; it draws no text.
// Each init is recorded in label_calls() as "string=... fposition=x y ffit=x y center
// create=w h", the arguments it was given in that order.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../../flow/testops.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"

namespace labelstandin {

// Makes blank white rasters under the name "label" and logs the arguments of each init, so a test
// can see what text and placement were requested without any drawing. A Registration installs the
// descriptor; label_init logs the call, then sets up a QEBase whose line callback, label_line,
// writes rows until the requested height is reached. The log is shared by the whole process and
// this mutex guards it.
inline std::mutex& lock() {
    static std::mutex m;
    return m;
}
// Gives unlocked access to the log; label_init and take_calls take lock() first.
inline std::vector<std::string>& label_calls() {
    static std::vector<std::string> c;
    return c;
}
// Empties the log while reading it, so calls from one step of a test don't show up in the next.
inline std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> hold(lock());
    std::vector<std::string> c;
    c.swap(label_calls());
    return c;
}

// base must come first, because the hooks receive a QEBase pointer and cast it to this type.
// header is the operation's own copy, and made counts the lines written so far.
struct LabelOp {
    QEBase base;
    QEngHeaderStruct* header;
    std::uint32_t width, height, made;
};

inline int label_line(QEBase* b, unsigned char* line) {
    auto& op = *reinterpret_cast<LabelOp*>(b);
    // One 8-bit part means a line is exactly width bytes.
    std::memset(line, 255, op.width);
    // The stream is finished during the call that writes the last line: for "create" 3 2 the
    // second call ends it.
    if (++op.made == op.height) b->finishOutputStream(b, 0);
    return 1;
}
inline int label_destroy(QEBase* b) {
    flowtest::detail::free_header(reinterpret_cast<LabelOp*>(b)->header);
    return 1;
}
inline int label_begin(QEBase*) { return 1; }
inline int label_end(QEBase*, int) { return 1; }

inline int label_init(QEngArgv argv, QEngState** state) {
    int has_string = 0, has_pos = 0, has_fit = 0, center = 0, has_create = 0, has_input = 0;
    char* text = nullptr;
    double pos[2] = {0, 0}, fit[2] = {0, 0};
    int create[2] = {0, 0};
    void* input = nullptr;
    const int r = QEngParseArgs(argv, "string:s", &has_string, &text, "fposition:ff", &has_pos, &pos[0], &pos[1],
                                "ffit:ff", &has_fit, &fit[0], &fit[1], "center:", &center, "create:ii", &has_create,
                                &create[0], &create[1], "input:h", &has_input, &input, QENG_ARGV_END);
    std::string call;
    char number[128];
    // Absent options add nothing, so a call without a string starts with the space that precedes
    // the next option, such as " fposition=0.5 1".
    if (has_string) call += std::string("string=") + (text != nullptr ? text : "");
    qeng_internal_free(text);
    if (has_pos) {
        // %g drops trailing zeros, so 0.50 is logged as 0.5 and 1.0 as 1; expected strings in
        // tests have to be written that way.
        std::snprintf(number, sizeof number, " fposition=%g %g", pos[0], pos[1]);
        call += number;
    }
    if (has_fit) {
        std::snprintf(number, sizeof number, " ffit=%g %g", fit[0], fit[1]);
        call += number;
    }
    if (center) call += " center";
    if (has_create) {
        std::snprintf(number, sizeof number, " create=%d %d", create[0], create[1]);
        call += number;
    }
    // Logged only when a header is really there, not merely when the option was passed. The input
    // is otherwise unused.
    if (has_input && flowtest::detail::first_input(input) != nullptr) call += " input";
    {
        // Comes before the checks, so refused calls are logged as well.
        std::lock_guard<std::mutex> hold(lock());
        label_calls().push_back(call);
    }
    QEBase* b = nullptr;
    if (QEBase_New(&b, sizeof(LabelOp), "label") != 1) return 0;
    *state = &b->state;
    auto& op = *reinterpret_cast<LabelOp*>(b);
    b->destroyHook = label_destroy;
    b->beginImageHook = label_begin;
    b->endImageHook = label_end;
    b->workCallback.so = label_line;
    if (r != 1) return QEngSetError(*state, -1, "QE-02: label: bad arguments");
    // Zero and negative sizes are refused here, ahead of the casts to unsigned below, where -1
    // would become a huge width.
    if (!has_create || create[0] < 1 || create[1] < 1)
        return QEngSetError(*state, -1, "QE-02: label: the stand-in only creates rasters");
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.dimCount = 2;
    h.dims[0] = static_cast<std::uint32_t>(create[0]);
    h.dims[1] = static_cast<std::uint32_t>(create[1]);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    // h lives on the stack, so the operation keeps a copy that lasts until label_destroy frees it.
    op.header = flowtest::detail::copy_header(reinterpret_cast<QEngHeaderStruct*>(&h));
    if (op.header == nullptr) return QEngSetError(*state, -1, "QE-06: label: cannot copy the header");
    op.width = h.dims[0];
    op.height = h.dims[1];
    return QEBase_SO(b, op.header);
}

inline const char* const label_args[] = {
    "string:s", "fposition:ff", "ffit:ff", "center:", "create:ii", "input:h", nullptr};

// The stand-in registered over the engine's own operations (newest registration wins).
class Registration {
public:
    Registration() {
        static QEngFuncDesc d = [] {
            QEngFuncDesc f{};
            f.name = "label";
            f.initFunc = label_init;
            f.argSpecs = label_args;
            f.numInputs = 0;
            f.numOutputs = 1;
            f.synchronous = 1;
            f.interleaveMask = QENG_DESC_SCANLINE;
            return f;
        }();
        // Static along with the descriptor, as the engine is handed their addresses.
        static const QEngFuncDesc* const list[] = {&d, nullptr};
        ok_ = QEngRegisterFuncDescList(list, &handle_) == 1;
        // Clears calls logged before this registration, giving the test an empty log.
        take_calls();
    }
    ~Registration() {
        // A handle still at zero means there is no registration to take back.
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    bool ok() const { return ok_; }

private:
    QEngFuncDescHandle handle_ = 0;
    bool ok_ = false;
};

}  // namespace labelstandin
