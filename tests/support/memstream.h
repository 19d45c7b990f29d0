// An engine stream over a string held here, so that the tests of a family that reads or
// writes streams stand apart from the stream family itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "qeng_io.h"

namespace testsupport {

struct MemStream {
    QEngIO io{};  // first, so that the stream's callbacks find the record
    std::string data;
    std::size_t pos = 0;
    long accept = -1;          // bytes the writer still takes; -1: all
    std::size_t max_read = 0;  // bytes one read gives at most; 0: as many as asked
    int flushes = 0;
    explicit MemStream(std::string d = "") : data(std::move(d)) {
        io.read = [](QEngIO* s, void* b, int n) {
            auto* m = reinterpret_cast<MemStream*>(s);
            std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), m->data.size() - m->pos);
            if (m->max_read != 0) k = std::min(k, m->max_read);
            std::memcpy(b, m->data.data() + m->pos, k);
            m->pos += k;
            return static_cast<int>(k);
        };
        io.write = [](QEngIO* s, const void* b, int n) {
            auto* m = reinterpret_cast<MemStream*>(s);
            if (m->accept == 0) return 0;
            if (m->accept > 0 && n > m->accept) n = static_cast<int>(m->accept);
            if (m->accept > 0) m->accept -= n;
            m->data.append(static_cast<const char*>(b), static_cast<std::size_t>(n));
            return n;
        };
        io.flush = [](QEngIO* s) {
            ++reinterpret_cast<MemStream*>(s)->flushes;
            return 1;
        };
    }
    std::string rest() const { return data.substr(pos); }
};

}  // namespace testsupport
