// The publisher behind devlink's record: each call checks its texts, reads the template
// file and makes its own service client.
#include <string>

#include "service.h"
#include "tmplpub.h"
#include "wide.h"

namespace tmplpub {

namespace {

constexpr size_t kMaxPath = 260;

// The host and template name go into a URL: only a real host and a plain file name.
bool checked(const WCHAR* host, const WCHAR* name, std::string* host_text, std::u16string* file) {
    if (host == nullptr || name == nullptr) return false;
    *host_text = briskplat::utf8(host);
    if (!IsHostName(*host_text) || !IsTemplateName(name)) return false;
    *file = std::u16string(name) + u".qtp";
    return true;
}

HRESULT PublishTicket(const WCHAR* host, const WCHAR* name, const WCHAR* folder, int32_t* result) {
    if (result == nullptr) return E_INVALIDARG;
    *result = 0;
    std::string host_text;
    std::u16string file;
    if (!checked(host, name, &host_text, &file) || folder == nullptr) return E_INVALIDARG;
    const std::u16string path = std::u16string(folder) + u"\\" + file;
    if (file.size() > kMaxPath || path.size() > kMaxPath) return E_OUTOFMEMORY;
    void* data = nullptr;
    size_t bytes = 0;
    const DWORD read = BpReadWholeFile(path.c_str(), &data, &bytes);
    if (read == ERROR_FILE_NOT_FOUND || read == ERROR_PATH_NOT_FOUND || read == ERROR_ACCESS_DENIED) return E_FAIL;
    if (read == ERROR_NOT_ENOUGH_MEMORY) return E_OUTOFMEMORY;
    if (read != ERROR_SUCCESS) return HRESULT_FROM_WIN32(read);
    // The device is given the file's bytes as they stand.
    const std::string content(static_cast<const char*>(data), bytes);
    GlobalFree(data);
    if (content.empty()) return E_FAIL;  // nothing was sent: no success to report
    TemplateService service(host_text);
    if (!service.ready()) return E_FAIL;
    if (service.Add(file, content) == S_OK) return S_OK;
    // A refused handshake or a device that is not there: no replacement to try.
    if (!service.reached()) return E_FAIL;
    uint32_t word = 0;
    if (service.GetRecord(file, &word) != S_OK) return E_FAIL;
    return service.Replace(file, content, word) == S_OK ? S_OK : E_FAIL;
}

HRESULT RemoveTicket(const WCHAR* host, const WCHAR* name) {
    std::string host_text;
    std::u16string file;
    if (!checked(host, name, &host_text, &file)) return E_INVALIDARG;
    if (file.size() > kMaxPath) return E_OUTOFMEMORY;
    TemplateService service(host_text);
    if (!service.ready()) return E_FAIL;
    uint32_t word = 0;
    if (service.GetRecord(file, &word) != S_OK) return E_FAIL;
    return service.Delete(file, word) == S_OK ? S_OK : E_FAIL;
}

TicketMgrInterface record;

}  // namespace

}  // namespace tmplpub

extern "C" TicketMgrInterface* InitTicketMgrInterface(void) {
    tmplpub::record.iSize = 12;
    tmplpub::record.PublishTicket = tmplpub::PublishTicket;
    tmplpub::record.RemoveTicket = tmplpub::RemoveTicket;
    return &tmplpub::record;
}
