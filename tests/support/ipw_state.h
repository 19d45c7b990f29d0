// The raster core's state with every hook left to its default, for tests that only need
// somewhere to report.
#pragma once

#include <gtest/gtest.h>

#include "ipwstate.h"

namespace testsupport {

struct IpwState {
    IPWState* st = nullptr;
    IpwState() {
        EXPECT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr, &st),
                  0);
    }
    ~IpwState() { ipwDestroyState(&st); }
    IpwState(const IpwState&) = delete;
    IpwState& operator=(const IpwState&) = delete;
};

}  // namespace testsupport
