// The engine library's version record, and that nothing of the build's date or time is
// in the library: its bytes depend on the sources alone (reproducible builds).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <string>

#include "qeng.h"

namespace {

TEST(EngineVersion, RecordHoldsNoBuildDate) {
    const char** record = QEngineVersion();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record[0], nullptr);  // the engine library has no version text
    ASSERT_NE(record[1], nullptr);
    EXPECT_STREQ(record[1], "imgforge build");
    EXPECT_EQ(record[2], nullptr);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The first text of the form __TIME__ gives ("hh:mm:ss"), or an empty one.
std::string find_time(const std::string& b) {
    for (std::size_t i = b.find(':', 2); i != std::string::npos && i + 6 <= b.size();
         i = b.find(':', i + 1)) {
        if (b[i + 3] != ':') continue;
        const std::size_t at = i - 2;
        const char* p = b.data() + at;
        if (digit(p[0]) && digit(p[1]) && digit(p[3]) && digit(p[4]) && digit(p[6]) &&
            digit(p[7]))
            return b.substr(at, 8);
    }
    return {};
}

// The first text of the form __DATE__ gives ("Mmm dd yyyy"), or an empty one.
std::string find_date(const std::string& b) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (const char* mon : months)
        for (std::size_t i = b.find(mon); i != std::string::npos; i = b.find(mon, i + 1)) {
            if (i + 11 > b.size()) break;
            const char* p = b.data() + i;
            if (p[3] == ' ' && (p[4] == ' ' || digit(p[4])) && digit(p[5]) && p[6] == ' ' &&
                digit(p[7]) && digit(p[8]) && digit(p[9]) && digit(p[10]))
                return b.substr(i, 11);
        }
    return {};
}

// A build stamp made of the compiler's __DATE__ and __TIME__ would leave these forms.
TEST(EngineVersion, LibraryBytesCarryNoCompilerDateOrTime) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&QEngineVersion), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    std::ifstream in(info.dli_fname, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(in) << info.dli_fname;
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    ASSERT_TRUE(in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
    ASSERT_GT(bytes.size(), 4096u);
    EXPECT_EQ(find_date(bytes), "") << info.dli_fname;
    EXPECT_EQ(find_time(bytes), "") << info.dli_fname;
}

}  // namespace
