// Information inputs for the tests of the operations that take an information record: a
// record of named fields laid out one after another in the order given, the information
// header that describes it (optest::info_header) and the input the operation test kit takes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "optest.h"

namespace inforecords {

struct Record {
    std::vector<std::string> specs;
    optest::Bytes data;
    optest::HeaderPtr h;  // made by done()

    // 32-bit integers: "name:i" for one, "name:Ni" for N.
    Record& field(const std::string& name, const std::vector<std::int32_t>& values) {
        return add(name, "i", values.size(), values.data(), 4 * values.size());
    }
    // 32-bit integers given as their bytes.
    Record& bytes_field(const std::string& name, const optest::Bytes& int32s) {
        return add(name, "i", int32s.size() / 4, int32s.data(), int32s.size() / 4 * 4);
    }
    // Doubles: "name:f" or "name:Nf".
    Record& reals(const std::string& name, const std::vector<double>& values) {
        return add(name, "f", values.size(), values.data(), 8 * values.size());
    }
    // A text of size bytes ("name:Nc"), cut to size and padded with zeros.
    Record& text(const std::string& name, const std::string& value, std::size_t size) {
        std::string t = value.substr(0, size);
        t.resize(size, '\0');
        specs.push_back(name + ":" + std::to_string(size) + "c");
        data.insert(data.end(), t.begin(), t.end());
        return *this;
    }
    // Makes the header of the fields given so far.
    Record& done() {
        std::vector<const char*> p;
        for (const std::string& s : specs) p.push_back(s.c_str());
        h = optest::info_header(p, data.size());
        return *this;
    }
    optest::Input input() const { return optest::Input{h.get(), data, data.size()}; }

    // A record of the given specs over the given bytes, as they stand: for records that
    // disagree with their specs on purpose.
    static Record raw(const std::vector<std::string>& specs, optest::Bytes data) {
        Record r;
        r.specs = specs;
        r.data = std::move(data);
        return std::move(r.done());
    }

private:
    Record& add(const std::string& name, const char* type, std::size_t count, const void* values, std::size_t bytes) {
        specs.push_back(name + ":" + (count == 1 ? "" : std::to_string(count)) + type);
        const std::size_t at = data.size();
        data.resize(at + bytes);
        if (bytes > 0) std::memcpy(data.data() + at, values, bytes);
        return *this;
    }
};

}  // namespace inforecords
