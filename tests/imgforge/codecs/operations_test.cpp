// Every built-in operation's descriptor against its operation: the specifiers are well
// formed and unique, and the operation binds its arguments through exactly that list (an
// operation whose variables drift from its descriptor fails to parse any vector).
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "core/descriptors.h"
#include "core/text/argv.h"
#include "op_runner.h"

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(BuiltinOperations, SpecifiersAreWellFormedAndUnique) {
    int count = 0;
    for (const QEngFuncDesc* const* d = imgforge::builtin_operations(); *d != nullptr; ++d, ++count) {
        SCOPED_TRACE((*d)->name);
        ASSERT_NE((*d)->argSpecs, nullptr);
        std::set<std::string> names;
        bool takes_input = false;
        for (const char* const* spec = (*d)->argSpecs; *spec != nullptr; ++spec) {
            EXPECT_GE(imgforge::arg_destination_count(*spec), 0) << *spec;
            // A vector entry matches its whole specifier, so a name may come once per type
            // of value (the memory readers' "interleave:i" and "interleave:s").
            const std::string s = lower(*spec);
            EXPECT_TRUE(names.insert(s).second) << "twice: " << *spec;
            takes_input = takes_input || s == "input:h";
        }
        if ((*d)->numInputs != 0) {
            EXPECT_TRUE(takes_input) << "every built-in operation with inputs takes their headers as input:h";
        }
    }
    EXPECT_GE(count, 11);
}

class BuiltinOperationsBind : public optest::RegisteredEngineTest {};

// Each init point gets a vector holding only its input header. Whatever else it may refuse,
// it must not fail to bind: the kit refuses a binding list that differs from the
// descriptor's specifiers, and every operation reports that as a parse failure.
TEST_F(BuiltinOperationsBind, EveryOperationBindsItsDescriptorsList) {
    QEngGenericHeader h = optest::raster(8, 1, 16, 4);
    for (const QEngFuncDesc* const* d = imgforge::builtin_operations(); *d != nullptr; ++d) {
        SCOPED_TRACE((*d)->name);
        ASSERT_NE((*d)->initFunc, nullptr);
        QEngHeaderStruct* inputs[2] = {optest::hs(h), nullptr};
        // A file that cannot exist keeps the file readers and writers off the standard
        // streams; operations without "filename:s" ignore the entry.
        QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0,
                           reinterpret_cast<QEngWord>("filename:s"),
                           reinterpret_cast<QEngWord>("/nonexistent-folder/operations-test"), 0, QENG_ARGV_END};
        QEngState* st = nullptr;
        const int r = (*d)->initFunc(argv, &st);
        ASSERT_NE(st, nullptr);
        const char* m = QEngGetErrorMsg(st);
        const std::string message = m != nullptr ? lower(m) : std::string();
        EXPECT_EQ(message.find("pars"), std::string::npos) << "init " << r << ": " << message;
        // An end that reports a failure (crc finding no file) returns -1 and is called again.
        EXPECT_NE(QEngAbsoluteCallEnd(st), 0);
    }
}

}  // namespace
