// The fixture of the connection's tests: the connection and the store torn down after each
// test, and every global block, automation string and bitmap handed out given back.
#pragma once

#include <gtest/gtest.h>

#include "devconn.h"

class LeakChecked : public ::testing::Test {
protected:
    void SetUp() override {
        blocks_ = BpGlobalLiveBlocks();
        strings_ = BpSysStringLive();
    }
    void TearDown() override {
        briskscanui::DeviceConnection::Destroy();
        briskscanui::CProfileStore::Destroy();
        unsetenv("TESTPUB_HTTP_PORT");
        EXPECT_EQ(BpGlobalLiveBlocks(), blocks_);
        EXPECT_EQ(BpSysStringLive(), strings_);
        EXPECT_EQ(BpGdiLiveObjects(), 0);
    }
    long blocks_ = 0, strings_ = 0;
};
