// Compiled, not run: which records the kit takes. Each RECORD_CASE is one compile (see
// tests/CMakeLists.txt); "owning" must build, the others must stop at the kit's check with
// its own words, under whichever compiler builds the tree.
#include <functional>
#include <string>
#include <vector>

#include "core/opkit.h"

namespace {

using namespace imgforge;

struct Plan {
    std::vector<int> steps;
};

#if RECORD_CASE == 1
// What records hold: containers, owned pointers (plain, with a deleter, arrays), handles.
struct Op {
    opkit::OpHead head;
    std::vector<int> values;
    std::string name;
    opkit::Owned<Plan> plan;
    opkit::Owned<unsigned char[]> marks;
    engine_ptr<std::uint32_t> index;
    opkit::Text text;
};
#elif RECORD_CASE == 2
// The head not first: the record's address is not the state's.
struct Op {
    int lines;
    opkit::OpHead head;
};
#elif RECORD_CASE == 3
// A field that is not standard layout, held by value.
struct Op {
    opkit::OpHead head;
    std::function<int()> work;
};
#elif RECORD_CASE == 4
// A field of another access than the head's: not standard layout either.
struct Op {
    opkit::OpHead head;
    int count() const { return lines_; }

private:
    int lines_;
};
#endif

}  // namespace

int make(QEngState** state) { return opkit::new_op<Op>(state, "check") != nullptr; }
