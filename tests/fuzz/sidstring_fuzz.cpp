// Fuzzes SID strings and account lookups as clients pass them: the bytes as a UTF-16 SID
// string through conversion both ways and the lookups by SID and by name, each against
// buffers of the sizes the lookups report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "briskplat.h"

#include "fuzz_reach.h"

namespace {

void load_accounts() {
    static bool done = false;
    if (done) return;
    done = true;
    char path[] = "/tmp/sidstring_fuzz_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    const char text[] = "computer OrvelPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                        "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
    FILE* f = fdopen(fd, "w");
    fputs(text, f);
    fclose(f);
    BpLoadAccounts(path);
    remove(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    load_accounts();
    std::u16string text(size / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    // Clients pass terminated texts: cut at the first null, as the callee sees it.
    text = text.c_str();
    PSID sid = nullptr;
    if (ConvertStringSidToSidW(text.c_str(), &sid)) {
        fuzzreach::mark();
        WCHAR* back = nullptr;
        if (!IsValidSid(sid) || !ConvertSidToStringSidW(sid, &back)) std::abort();
        PSID again = nullptr;
        if (!ConvertStringSidToSidW(back, &again) || !EqualSid(sid, again)) std::abort();
        LocalFree(again);
        LocalFree(back);
        DWORD name_len = 0, domain_len = 0;
        SID_NAME_USE use;
        if (!LookupAccountSidW(sid, nullptr, &name_len, nullptr, &domain_len, &use) &&
            GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            std::vector<WCHAR> name(name_len), domain(domain_len);
            if (!LookupAccountSidW(sid, name.data(), &name_len, domain.data(), &domain_len, &use)) std::abort();
        }
        LocalFree(sid);
    }
    DWORD sid_len = 0, domain_len = 0;
    SID_NAME_USE use;
    if (!LookupAccountNameW(text.c_str(), nullptr, &sid_len, nullptr, &domain_len, &use) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        fuzzreach::mark();
        std::vector<uint8_t> buf(sid_len);
        std::vector<WCHAR> domain(domain_len);
        if (!LookupAccountNameW(text.c_str(), buf.data(), &sid_len, domain.data(), &domain_len, &use)) std::abort();
    }
    return 0;
}
