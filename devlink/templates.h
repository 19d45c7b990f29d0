// A user's template list: TicketInfo records in ascending code-unit order of their names,
// each name once, owned by the list, with a cursor for walking them.
#ifndef DEVLINK_TEMPLATES_H
#define DEVLINK_TEMPLATES_H

#include <memory>
#include <vector>

#include "devlink.h"

namespace devlink {

struct TicketFree {
    void operator()(TicketInfo* t) const;
};
using TicketPtr = std::unique_ptr<TicketInfo, TicketFree>;

class COrvTicketList {
public:
    // Takes the record: S_OK, or S_FALSE (the record stays the caller's) when its name is
    // listed. E_INVALIDARG for null or a record without a name.
    HRESULT AddTicket(TicketInfo* ticket);
    // Takes the record, freeing a listed one of the same name.
    HRESULT ReplaceTicket(TicketInfo* ticket);
    // S_OK, also when no record has the name; E_INVALIDARG for null.
    HRESULT DeleteTicket(const WCHAR* name);
    // The first record (the cursor moves there) and the one after the cursor; null at the end.
    const TicketInfo* First();
    const TicketInfo* Next();
    size_t size() const { return tickets_.size(); }

private:
    std::vector<TicketPtr> tickets_;
    size_t cursor_ = 0;
};

}  // namespace devlink

#endif
