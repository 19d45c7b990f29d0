// The device's template-management web service, one client a call: the four calls over
// HTTPS with libcurl, failures as result codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "briskplat.h"

namespace tmplpub {

// What the reply's head tells: the status code of its last status line (replies to
// interim 1xx lines come first) and its Content-Length (-1 when none or unreadable).
struct ReplyHead {
    int status = 0;
    long long content_length = -1;
};

// Takes one line of a reply's head (its line end included or not). False for a status line
// or header that is malformed; the head keeps what it had.
bool ReadReplyLine(std::string_view line, ReplyHead* head);

// A host name as a URL may carry it: a DNS name (letters, digits and hyphens in labels of
// 1 to 63, 253 in all), a dotted IPv4 address, or an IPv6 literal with or without brackets.
bool IsHostName(std::string_view host);
// A template name that names a file in the service's folder: no "/", "\" or "..", not empty.
bool IsTemplateName(std::u16string_view name);
// RFC 3986 percent-encoding of UTF-8 text, unreserved characters kept.
std::string PercentEncode(std::string_view text);

class TemplateService {
public:
    // The service of the device at host (already checked), or nothing when libcurl fails.
    explicit TemplateService(const std::string& host);
    ~TemplateService();
    TemplateService(const TemplateService&) = delete;
    TemplateService& operator=(const TemplateService&) = delete;

    bool ready() const { return curl_ != nullptr; }
    // The calls the publisher relies on; each S_OK or E_FAIL. file is "<name>.qtp".
    HRESULT GetRecord(const std::u16string& file, uint32_t* record_word);
    HRESULT Add(const std::u16string& file, const std::string& content);
    HRESULT Replace(const std::u16string& file, const std::string& content, uint32_t record_word);
    HRESULT Delete(const std::u16string& file, uint32_t record_word);
    // Whether the last call reached the service (the TLS handshake included).
    bool reached() const { return reached_; }

private:
    HRESULT Call(const char* method, const std::u16string& file, const std::string* body, bool add_only, int* status);

    void* curl_ = nullptr;
    std::string endpoint_;
    bool reached_ = false;
};

}  // namespace tmplpub
