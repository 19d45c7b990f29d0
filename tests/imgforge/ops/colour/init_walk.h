// An operation's init through every allocation failure, for faults the shared walk cannot
// see: a header field an init loses to memory while still succeeding, or a failure that a
// chained operation reports under another code. Leaks are the shared walk's to judge.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/memory.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_state.h"

namespace colourtest {

// The "Photometry" fields of output header 0 that hold a map.
inline std::string map_fields(QEngState* st) {
    auto* out = static_cast<QEngHeaderStruct*>(st->outHeaders[0]);
    std::string t;
    for (const char* f : {"model", "map", "values"}) {
        const char* v = QEHdrGetHeaderParam(out->rest, "Photometry", f);
        t += std::string(f) + "=" + (v ? v : "-") + " ";
    }
    return t;
}

// Allocation n of the init fails for n = 1, 2, ... until an init makes fewer than n: each
// failed init gives 0 or -1 and, where it says anything, a "QE-06" message; each that gets
// by gives what describe finds after the clean init. The number of failed inits.
inline int walk_init(const char* op, const optest::Args& args, QEngHeaderStruct* input,
                     const std::function<std::string(QEngState*)>& describe) {
    optest::Words w = args.words();
    QEngHeaderStruct* list[2] = {input, nullptr};
    w.insert(w.end(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName(op, w.data(), &st), 1);
    if (st == nullptr) return 0;
    const std::string clean = describe(st);
    QEngCallEnd(st);
    bool completed = false;
    int failed = 0;
    for (long n = 1; n < 100000 && !completed; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        const long before = imgforge::memory_testing::allocation_count();
        imgforge::memory_testing::fail_allocation(n);
        st = nullptr;
        const int r = QEngCallInitByName(op, w.data(), &st);
        imgforge::memory_testing::fail_allocation(0);
        completed = imgforge::memory_testing::allocation_count() - before < n;
        if (r == 1) {
            EXPECT_EQ(describe(st), clean);
        } else {
            ++failed;
            EXPECT_TRUE(r == 0 || r == -1) << r;
            const char* msg = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
            if (msg != nullptr && *msg != '\0') {
                EXPECT_NE(std::string(msg).find("QE-06"), std::string::npos) << msg;
            }
        }
        if (st != nullptr) QEngCallEnd(st);
    }
    EXPECT_TRUE(completed);
    return failed;
}

}  // namespace colourtest
