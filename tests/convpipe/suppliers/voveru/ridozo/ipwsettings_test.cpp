// The settings file: its entry rules (names up to "=", quoted and plain values, skipped
// rests of lines), the failures, and the lookup with the environment standing in.
#include "ipwstate.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, const char*>>;  // value null: no value

// Owns a state made by ipwCreateState, with take as its message callback. The state is given this
// as user pointer, so a holder must stay where it was built and not be copied or moved.
struct StateHolder {
    IPWState* st = nullptr;
    std::vector<std::string> lines;
    StateHolder() {
        EXPECT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, take, this, 0, nullptr, nullptr,
                                 nullptr, &st),
                  IPS_OK);
    }
    // Messages sent during destruction still find a live vector, because members are destroyed
    // only after this body has run.
    ~StateHolder() { EXPECT_EQ(ipwDestroyState(&st), IPS_OK); }
    static void take(void* u, const char* t) { static_cast<StateHolder*>(u)->lines.emplace_back(t); }
};

// Each call in the same folder overwrites settings.txt, so a text has to be loaded before the next
// one is written. The bytes go out unchanged, which the carriage return case needs.
std::string write_settings(const testsupport::TempDir& dir, const std::string& text) {
    const std::string path = (dir / "settings.txt").string();
    testsupport::write_file(path, std::vector<unsigned char>(text.begin(), text.end()));
    return path;
}

// Walks the linked list beside the expected pairs. A null value and an empty string are different
// results here, so the two are checked on separate paths.
void expect_list(const IPWState* st, const Pairs& want) {
    size_t i = 0;
    for (const SettingsNode* n = st->settings; n; n = n->next, ++i) {
        // Returns from the function before want[i] could be read past its end.
        ASSERT_LT(i, want.size()) << "extra node " << n->name;
        EXPECT_EQ(std::string(n->name), want[i].first) << "node " << i;
        if (!want[i].second)
            EXPECT_EQ(n->value, nullptr) << "node " << i;
        else if (!n->value)
            ADD_FAILURE() << "node " << i << " has no value";
        else
            EXPECT_EQ(std::string(n->value), want[i].second) << "node " << i;
    }
    // Catches a list that ended too early, which the loop alone would accept.
    EXPECT_EQ(i, want.size());
}

struct SettingsCase {
    const char* what;
    std::string text;
    IPErrorCode expect;
    Pairs nodes;
};

TEST(IpwLoadSettings, EntryRules) {
    const std::string long_name(200, 'k');
    // Has to outlive cases, since Pairs keeps only the pointer from c_str().
    const std::string long_value(300, 'v');
    // A name runs up to "=" even across a line feed: "x\ny=2" gives the name "x\ny". "e=" at the
    // end of the file gives a null value, while "z=" before a line feed gives an empty one. In the
    // last case the unfinished name stays in the list, with no value, although the load fails.
    const SettingsCase cases[] = {
        {"plain and quoted, rest of line skipped", "a=1\nb=\"x y\"z\n", IPS_OK,
         {{"a", "1"}, {"b", "x y"}}},
        {"last line without line feed", "c=3", IPS_OK, {{"c", "3"}}},
        {"quoted last value without line feed", "d='q'", IPS_OK, {{"d", "q"}}},
        {"end right after equals", "e=", IPS_OK, {{"e", nullptr}}},
        {"line without equals joins the next name", "x\ny=2\n", IPS_OK, {{"x\ny", "2"}}},
        {"quoted value spans lines", "m=\"one\ntwo\" tail\nn=5\n", IPS_OK,
         {{"m", "one\ntwo"}, {"n", "5"}}},
        {"single quotes keep double quotes", "s='say \"hi\"'\n", IPS_OK, {{"s", "say \"hi\""}}},
        {"carriage return ends a value", "r=7\r\nt=8\r\n", IPS_OK, {{"r", "7"}, {"t", "8"}}},
        {"blanks belong to name and value", " sp = v \n", IPS_OK, {{" sp ", " v "}}},
        {"empty value before line feed", "z=\nw=1\n", IPS_OK, {{"z", ""}, {"w", "1"}}},
        {"names and values past 64 bytes", long_name + "=" + long_value + "\n", IPS_OK,
         {{long_name, long_value.c_str()}}},
        {"empty file", "", IPS_OK, {}},
        {"end of file inside a name", "a=1\nbroken", IPF_EARLY_END, {{"a", "1"}, {"broken", nullptr}}},
    };
    // Loads append to the list, so every case gets a fresh state as well as a fresh folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        StateHolder h;
        EXPECT_EQ(ipwLoadSettings(h.st, write_settings(dir, c.text).c_str()), c.expect);
        expect_list(h.st, c.nodes);
        // A failed load sends exactly one message, a successful one none.
        EXPECT_EQ(h.lines.size(), c.expect == IPS_OK ? 0u : 1u);
    }
}

TEST(IpwLoadSettings, LoadsAppendAndFreeEmpties) {
    testsupport::TempDir dir;
    StateHolder h;
    ASSERT_EQ(ipwLoadSettings(h.st, write_settings(dir, "a=1\n").c_str()), IPS_OK);
    ASSERT_EQ(ipwLoadSettings(h.st, write_settings(dir, "a=2\nb=3\n").c_str()), IPS_OK);
    // The second "a" neither replaces the first nor is dropped; both nodes stay, in load order.
    expect_list(h.st, {{"a", "1"}, {"a", "2"}, {"b", "3"}});
    EXPECT_STREQ(ipwGetEnv(h.st, "a"), "1");  // the first node of that name
    // A null path counts as success, not as a missing file.
    EXPECT_EQ(ipwLoadSettings(h.st, nullptr), IPS_OK);
    EXPECT_EQ(ipwFreeSettings(h.st), IPS_OK);
    // The head pointer is reset too, so the holder's destructor later meets a state without
    // settings.
    EXPECT_EQ(h.st->settings, nullptr);
}

TEST(IpwLoadSettings, MissingFileIsReported) {
    testsupport::TempDir dir;
    StateHolder h;
    EXPECT_EQ(ipwLoadSettings(h.st, (dir / "absent").string().c_str()), IPF_READ_ERROR);
    EXPECT_EQ(h.lines.size(), 1u);
    // A folder opens but cannot be read.
    EXPECT_EQ(ipwLoadSettings(h.st, dir.path().string().c_str()), IPF_READ_ERROR);
    // A null state has an error code of its own.
    EXPECT_EQ(ipwLoadSettings(nullptr, "x"), IPW_NULL_IPWSTATE);
}

TEST(IpwGetEnv, EnvironmentOnlyWhileNoSettings) {
    // Set before the first lookup, so the variable is there for both the hit and the later miss.
    ASSERT_EQ(setenv("IPSTATE_TEST_VAR", "from-env", 1), 0);
    testsupport::TempDir dir;
    StateHolder h;
    EXPECT_STREQ(ipwGetEnv(h.st, "IPSTATE_TEST_VAR"), "from-env");
    ASSERT_EQ(ipwLoadSettings(h.st, write_settings(dir, "Key=v\n").c_str()), IPS_OK);
    // The variable is still set in the environment, but one loaded entry is enough to turn that
    // fallback off, even for names the file doesn't contain.
    EXPECT_EQ(ipwGetEnv(h.st, "IPSTATE_TEST_VAR"), nullptr);
    EXPECT_STREQ(ipwGetEnv(h.st, "Key"), "v");
    EXPECT_EQ(ipwGetEnv(h.st, "key"), nullptr);  // case matters
    // A name has to match in full; the beginning of "Key" finds nothing.
    EXPECT_EQ(ipwGetEnv(h.st, "Ke"), nullptr);
    EXPECT_EQ(ipwGetEnv(h.st, nullptr), nullptr);
    // The environment belongs to the whole process, so the variable would otherwise remain visible
    // to tests that run later.
    unsetenv("IPSTATE_TEST_VAR");
}

}  // namespace
