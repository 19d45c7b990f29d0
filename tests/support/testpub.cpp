// A test template publisher: InitTicketMgrInterface hands out the same 12-byte record on
// every call; its entries publish and remove nothing. Built without the export
// (TESTPUB_NO_EXPORT) it stands for a module that is no publisher.
#include <cstdint>

namespace {

struct TicketMgrInterface {
    uint32_t iSize;
    int32_t (*PublishTicket)(const char16_t*, const char16_t*, const char16_t*, int32_t*);
    int32_t (*RemoveTicket)(const char16_t*, const char16_t*);
};

int32_t publish(const char16_t*, const char16_t*, const char16_t*, int32_t* result) {
    if (result != nullptr) *result = 0;
    return 0;
}

int32_t remove_ticket(const char16_t*, const char16_t*) { return 0; }

}  // namespace

#ifndef TESTPUB_NO_EXPORT
extern "C" __attribute__((visibility("default"))) const TicketMgrInterface* InitTicketMgrInterface() {
    static const TicketMgrInterface table{12, publish, remove_ticket};
    return &table;
}
#else
extern "C" __attribute__((visibility("default"))) int TestpubNothing() { return publish(nullptr, nullptr, nullptr, nullptr) + remove_ticket(nullptr, nullptr); }
#endif
