// Rows of a program whose benchmarks take a page's index as their argument: the rows of
// each page it loaded (sample scans missing from the corpus are left out of its pages, and
// so out of its benchmarks), named by the index as the benchmarks are.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "rows.h"

namespace benchsupport {

// rows_of(index) gives a page's rows; true, so that a namespace-scope constant can hold it.
template <class RowsOf>
bool add_page_rows(std::size_t pages, RowsOf rows_of) {
    for (std::size_t i = 0; i < pages; ++i) {
        const std::vector<benchrows::Row> rows = rows_of(std::to_string(i));
        for (const benchrows::Row& r : rows) benchrows::add({r});
    }
    return true;
}

}  // namespace benchsupport
