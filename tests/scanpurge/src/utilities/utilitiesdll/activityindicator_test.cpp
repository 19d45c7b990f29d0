// CActivityIndicator on the platform's thread dialogs, judged from the UI journal's
// progress-bar lines against a plain model of the bar: the accelerating timer and its
// restart while the caller's thread does not pump messages, manual steps and their wrap,
// the stops with and without a dialog, the template without a detail line, and copies
// sharing one dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activityindicator.h"
#include "bpinput.h"
#include "scanpurge_test_text.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> journal() {
    char path[4096];
    std::vector<std::string> lines;
    if (!BpUiFilePath(0, ".ui", path, sizeof path)) return lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::vector<std::string> progress_lines() {
    std::vector<std::string> out;
    for (const std::string& l : journal())
        if (l.rfind("progress ", 0) == 0) out.push_back(l);
    return out;
}

bool has_line(const std::string& line) {
    for (const std::string& l : journal())
        if (l == line) return true;
    return false;
}

// Waits (bounded) until the journal satisfies done; false when it never did.
bool wait_for_journal(const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The bar as the indicator moves it, for ticks timer messages: the journal lines expected.
std::vector<std::string> bar_model(bool accelerating, int range, int ticks) {
    std::vector<std::string> lines = {"progress 1228 range 0 " + std::to_string(range), "progress 1228 pos 0"};
    int position = 0, step = 0;
    for (int t = 0; t < ticks; ++t) {
        const int increment = accelerating ? ++step : 1;
        const int previous = position;
        position = std::min(position + increment, range);
        lines.push_back("progress 1228 delta " + std::to_string(increment) + " pos " + std::to_string(position));
        if (previous >= range) {
            lines.push_back("progress 1228 pos " + std::to_string(range - 1));
            lines.push_back("progress 1228 pos 0");
            position = 0, step = 0;
        }
    }
    return lines;
}

class ActivityIndicatorTest : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("activityindicator");
        settings("");
        owner_ = BpCreateLocalWindow(nullptr, nullptr, u"owner");
        SetWindowPos(owner_, nullptr, 100, 100, 600, 400, 0);
    }
    void TearDown() override {
        BpDestroyLocalWindow(owner_);
        MachineTest::TearDown();
    }
    HWND owner_ = nullptr;
};

TEST_F(ActivityIndicatorTest, TimerAcceleratesAndRestartsWhileTheCallerIsBusy) {
    CActivityIndicator busy(owner_, CYString(u"Busy"), CYString(u"Removing drivers"), 100, 100);
    // 15 ticks reach the end (1 + 2 + ... + 14 passes 100), the 16th starts again at 1.
    const std::vector<std::string> expected = bar_model(true, 100, 16);
    // This thread pumps no messages while it waits: the dialog's own thread moves the bar.
    ASSERT_TRUE(wait_for_journal([&] { return progress_lines().size() >= expected.size(); }))
        << "the bar stopped moving";
    std::vector<std::string> seen = progress_lines();
    seen.resize(expected.size());
    EXPECT_EQ(seen, expected);

    int dialog_template = 0;
    const HWND dialog = BpThreadDialogAt(0, &dialog_template);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog_template, 173) << "a detail line chooses the template with the text";
    RECT r{};
    ASSERT_TRUE(GetWindowRect(dialog, &r));
    EXPECT_EQ(r.left, 100 + (600 - BP_THREAD_DIALOG_WIDTH) / 2) << "centred over the owner";
    EXPECT_EQ(r.top, 100 + (400 - BP_THREAD_DIALOG_HEIGHT) / 2);
    WCHAR text[64];
    GetWindowTextW(dialog, text, 64);
    EXPECT_EQ(scanpurge_test::u8(text), "Busy");
    GetDlgItemTextW(dialog, 1229, text, 64);
    EXPECT_EQ(scanpurge_test::u8(text), "Removing drivers");

    busy.StopActivity();
    EXPECT_EQ(BpThreadDialogAt(0, nullptr), nullptr) << "the dialog's thread has ended";
    EXPECT_TRUE(has_line("timer start 7 100"));
    EXPECT_TRUE(has_line("timer stop 7"));
    EXPECT_TRUE(has_line("dialog 173 end 0"));
    EXPECT_TRUE(has_line("foreground owner"));
}

TEST_F(ActivityIndicatorTest, ManualStepsWrapAfterShowingTheEnd) {
    CActivityIndicator steps(nullptr, CYString(u"Steps"), CYString(), 0, 3);
    ASSERT_TRUE(wait_for_journal([] { return progress_lines().size() >= 2; }));
    ASSERT_TRUE(wait_for_journal([] { return has_line("dialog 174 title Steps"); }));
    const HWND dialog = BpThreadDialogAt(0, nullptr);
    ASSERT_NE(dialog, nullptr);
    for (int i = 0; i < 3; ++i) steps.NextActivity();
    const auto before_wrap = Clock::now();
    steps.NextActivity();  // the bar stood at its end: range - 1 shown, then 0
    EXPECT_GE(Clock::now() - before_wrap, std::chrono::milliseconds(100)) << "the end stays in view 100 ms";
    steps.NextActivity();
    EXPECT_EQ(progress_lines(), bar_model(false, 3, 5)) << "one unit a step, no timer";
    EXPECT_FALSE(has_line("timer start 7 0"));
    for (const std::string& l : journal()) EXPECT_EQ(l.find("item 1229"), std::string::npos) << l;

    // The dialog shows the wait cursor wherever the mouse is over it.
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    EXPECT_EQ(SendMessageW(dialog, WM_SETCURSOR, WPARAM(dialog), 0), 1);
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_WAIT));
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));

    RECT r{};
    ASSERT_TRUE(GetWindowRect(dialog, &r));
    EXPECT_EQ(r.left, (1024 - BP_THREAD_DIALOG_WIDTH) / 2) << "centred over the desktop without an owner";
    steps.StopActivity();
    EXPECT_TRUE(has_line("dialog 174 end 0"));
    EXPECT_EQ(journal().back(), "dialog 174 end 0") << "no owner to bring forward";
}

TEST_F(ActivityIndicatorTest, StopRightAfterStartEndsTheDialogThread) {
    CActivityIndicator quick(owner_);
    for (int round = 0; round < 3; ++round) {
        quick.StartActivity(CYString(u"Quick"), CYString(u"d"), 50, 10);
        quick.StopActivity();
        EXPECT_EQ(BpThreadDialogAt(0, nullptr), nullptr) << "round " << round;
    }
    int opened = 0, ended = 0;
    for (const std::string& l : journal()) opened += l == "dialog 173 open", ended += l == "dialog 173 end 0";
    EXPECT_EQ(opened, 3);
    EXPECT_EQ(ended, 3);
}

TEST_F(ActivityIndicatorTest, StopWithoutADialogOnlyBringsTheOwnerForward) {
    CActivityIndicator idle(owner_);
    const auto start = Clock::now();
    idle.StopActivity();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500)) << "it waits for a dialog that might be starting";
    EXPECT_EQ(journal(), std::vector<std::string>{"foreground owner"});
    EXPECT_EQ(GetForegroundWindow(), owner_);
}

TEST_F(ActivityIndicatorTest, CopiesShareOneDialogUntilTheLastGoes) {
    auto first = std::make_unique<CActivityIndicator>(owner_, CYString(u"Shared"), CYString(), 0, 10);
    ASSERT_TRUE(wait_for_journal([] { return has_line("dialog 174 title Shared"); }));
    {
        CActivityIndicator second(*first);
        CActivityIndicator third(nullptr);
        third = second;
        first.reset();  // not the last copy: the dialog stays
        ASSERT_NE(BpThreadDialogAt(0, nullptr), nullptr);
        EXPECT_FALSE(has_line("dialog 174 end 0"));
        second.NextActivity();
        third.NextActivity();
        EXPECT_EQ(progress_lines(), bar_model(false, 10, 2)) << "both copies step the one bar";
    }
    EXPECT_EQ(BpThreadDialogAt(0, nullptr), nullptr) << "the last copy stopped it";
    EXPECT_TRUE(has_line("dialog 174 end 0"));
    // A copy stopped by another's StopActivity waits on no handle when it goes.
    CActivityIndicator a(owner_, CYString(u"Again"), CYString(), 0, 10);
    CActivityIndicator b(a);
    a.StopActivity();
    EXPECT_EQ(BpThreadDialogAt(0, nullptr), nullptr);
}

}  // namespace
