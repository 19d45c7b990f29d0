// Text helpers of the utility library's tests: UTF-8 views of CYStrings and Python's
// answers to a list of expressions.
#pragma once

#include <string>
#include <vector>

#include "cystring.h"
#include "scanpurge_machine.h"
#include "testsupport.h"

namespace scanpurge_test {

// Debian's Python evaluates each expression (a str, or bytes shown as hex) after the
// prelude's definitions; one answer per expression, in order.
inline std::vector<std::string> python_answers(const std::vector<std::string>& exprs, const std::string& prelude = "") {
    std::string program = "import sys, zlib\n" + prelude + "\nout = []\n";
    for (const std::string& e : exprs) program += "v = (" + e + ")\nout.append(v.hex() if isinstance(v, bytes) else str(v))\n";
    program += "sys.stdout.buffer.write('\\x1e'.join(out).encode('utf-8'))\n";
    testsupport::TempDir dir;
    const auto script = dir / "answers.py";
    testsupport::write_file(script, std::vector<unsigned char>(program.begin(), program.end()));
    std::string out;
    if (testsupport::run(testsupport::python() + " " + script.string(), &out) != 0) return {};
    std::vector<std::string> answers;
    size_t start = 0;
    for (size_t at; (at = out.find('\x1e', start)) != std::string::npos; start = at + 1)
        answers.push_back(out.substr(start, at - start));
    answers.push_back(out.substr(start));
    return answers;
}

}  // namespace scanpurge_test
