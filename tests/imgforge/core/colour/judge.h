// Hands what the colour code computed to the NumPy judge (colour_judge.py) as JSON and
// reports the judge's verdict.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace colour_test {

// A small JSON writer: numbers with full precision, arrays, objects.
class Json {
public:
    Json& key(const std::string& k) {
        sep();
        s_ << '"' << k << "\":";
        fresh_ = true;
        return *this;
    }
    Json& num(double v) {
        sep();
        char b[40];
        std::snprintf(b, sizeof b, "%.17g", v);
        s_ << b;
        return *this;
    }
    Json& str(const std::string& v) {
        sep();
        s_ << '"' << v << '"';
        return *this;
    }
    template <class It>
    Json& nums(It first, It last) {
        open('[');
        for (; first != last; ++first) num(double(*first));
        return close(']');
    }
    template <class C>
    Json& nums(const C& c) { return nums(std::begin(c), std::end(c)); }
    Json& open(char c) {
        sep();
        s_ << c;
        fresh_ = true;
        return *this;
    }
    Json& close(char c) {
        s_ << c;
        fresh_ = false;
        return *this;
    }
    std::string text() const { return s_.str(); }

private:
    void sep() {
        if (!fresh_) s_ << ',';
        fresh_ = false;
    }
    std::ostringstream s_;
    bool fresh_ = true;
};

// Runs the judge on the JSON; the test fails with the judge's report unless it agrees.
inline void expect_judged(const std::string& kind, const Json& j) {
    testsupport::TempDir dir;
    const auto file = dir / (kind + ".json");
    const std::string t = j.text();
    testsupport::write_file(file, std::vector<unsigned char>(t.begin(), t.end()));
    std::string out;
    const std::string judge =
        (testsupport::source_dir() / "tests/imgforge/core/colour/colour_judge.py").string();
    const int rc = testsupport::run(testsupport::python() + " " + judge + " " + kind + " " +
                                        file.string() + " 2>&1",
                                    &out);
    EXPECT_EQ(rc, 0) << kind << " judge:\n" << out;
}

}  // namespace colour_test
