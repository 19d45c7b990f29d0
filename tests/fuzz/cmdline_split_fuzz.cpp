// Fuzzes command lines as processes and the calling application read them: the split into
// arguments (CommandLineToArgvW's rules, which CreateProcessW follows), its round trip
// through quoting, and the program and the rundll32 command that Application takes from a
// line. The input is the line twice over: its bytes as code units, and, when even, as
// UTF-16LE units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "application.h"
#include "bptokens.h"

#include "fuzz_reach.h"

namespace {

std::vector<std::u16string> split(const std::u16string& line) {
    int count = -1;
    WCHAR** argv = CommandLineToArgvW(line.c_str(), &count);
    if (argv == nullptr || count < 0) std::abort();
    std::vector<std::u16string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
    if (argv[count] != nullptr) std::abort();
    LocalFree(argv);
    return out;
}

// The inverse of the split: blanks, tabs and quotes make an argument quoted, quotes are
// escaped, backslashes doubled where a quote follows them.
std::u16string quote(const std::u16string& arg) {
    if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string::npos) return arg;
    std::u16string out = u"\"";
    size_t slashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++slashes;
            continue;
        }
        out.append(c == u'"' ? 2 * slashes + 1 : slashes, u'\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, u'\\');
    return out + u"\"";
}

void check(std::u16string line) {
    // A zero ends the line for every reader.
    line = line.substr(0, line.find(u'\0'));
    const std::vector<std::u16string> args = split(line);
    size_t units = 0;
    for (const auto& a : args) units += a.size();
    if (units > line.size()) std::abort();
    std::u16string joined;
    for (const auto& a : args) joined += (joined.empty() ? u"" : u" ") + quote(a);
    if (split(joined) != args) std::abort();
    if (!args.empty()) fuzzreach::mark();

    const CYString text(line.c_str());
    const CYString program = Application::GetProgramOfCommandLine(text);
    if (program.GetLength() > text.GetLength() || program.Find(u'"') >= 0) std::abort();
    CYString lowered = program;
    lowered.MakeLower();
    if (lowered.Compare(program) != 0) std::abort();
    const int exe = program.Find(u".exe");
    if (exe >= 0 && exe + 4 != program.GetLength()) std::abort();
    const CYString rundll = Application::GetRundll32CommandOf(text);
    if (rundll.GetLength() > text.GetLength()) std::abort();

    // CreateProcessW splits the same way before it looks for its program: none runs here.
    PROCESS_INFORMATION info{};
    if (CreateProcessW(u"\\nonexistent\\program.exe", line.c_str(), nullptr, &info)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    check(std::u16string(data, data + size));
    if (size % 2 == 0) {
        std::u16string wide(size / 2, u'\0');
        for (size_t i = 0; i < wide.size(); ++i) wide[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
        check(wide);
    }
    return 0;
}
