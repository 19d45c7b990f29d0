// What the skew and crop analyses' tests share: model cases made with the corpus folder
// passed on, and a case's "name=value;..." arguments as engine arguments.
#pragma once

#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "optest.h"
#include "testsupport.h"

namespace analysis_test {

// The cases a model script writes when given a case file and the corpus folder (left out
// when the corpus is absent); none, with a test failure, when it fails.
inline std::vector<optest::Case> model_cases_with_corpus(const std::string& relative) {
    testsupport::TempDir dir;
    const auto file = dir / "model.cases";
    const std::string corpus = testsupport::corpus_dir().string();
    if (!optest::run_model(optest::model_path(relative), file.string() + (corpus.empty() ? "" : " " + corpus)))
        return {};
    return optest::read_cases(file);
}

// Arguments from "name=value;...": a name among flags is a flag, among ints an "i"
// argument, else a double ("f") or, as "a/b", two ("ff"). The values live here, as long
// as the Args that point at them.
struct CaseArgs {
    std::deque<double> values;
    std::deque<std::string> specs;
    optest::Args args;

    CaseArgs(const std::string& text, std::initializer_list<const char*> ints,
             std::initializer_list<const char*> flags = {}) {
        const auto among = [](const std::string& key, std::initializer_list<const char*> names) {
            for (const char* n : names)
                if (key == n) return true;
            return false;
        };
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find(';', at);
            if (end == std::string::npos) end = text.size();
            const std::string item = text.substr(at, end - at);
            at = end + 1;
            const std::size_t eq = item.find('=');
            const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
            if (among(key, flags)) {
                specs.push_back(key + ":");
                args.flag(specs.back().c_str());
                continue;
            }
            if (among(key, ints)) {
                args.ints((key + ":i").c_str(), {std::atoi(value.c_str())});
                continue;
            }
            const std::size_t slash = value.find('/');
            optest::Words w;
            if (slash == std::string::npos) {
                specs.push_back(key + ":f");
                values.push_back(std::strtod(value.c_str(), nullptr));
                w = {reinterpret_cast<QEngWord>(specs.back().c_str()), reinterpret_cast<QEngWord>(&values.back()), 0};
            } else {
                specs.push_back(key + ":ff");
                values.push_back(std::strtod(value.substr(0, slash).c_str(), nullptr));
                double* first = &values.back();
                values.push_back(std::strtod(value.substr(slash + 1).c_str(), nullptr));
                w = {reinterpret_cast<QEngWord>(specs.back().c_str()), reinterpret_cast<QEngWord>(first),
                     reinterpret_cast<QEngWord>(&values.back()), 0};
            }
            args.raw(w);
        }
    }
    CaseArgs(const CaseArgs&) = delete;
    CaseArgs& operator=(const CaseArgs&) = delete;
};

}  // namespace analysis_test
