// The template-management web service over HTTPS: PUT, GET and DELETE of
// ".../template_management/1/<name>.qtp", the device's certificate always verified.
#include "service.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "wide.h"

namespace tmplpub {

namespace {

constexpr char kServicePath[] = "webservices/office/template_management/1";
// An endpoint longer than this gets no curl handle, so each later Call returns E_FAIL.
constexpr size_t kMaxEndpoint = 514;
// Bounds one whole transfer, connecting included. PublishTicket may make three (add, look up,
// replace), so it can block for about 60 seconds.
constexpr long kTimeoutSeconds = 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs exactly four decimal parts of 0 to 255. The loop runs while at <= size, so a trailing dot
// yields an empty last part and is refused: "1.2.3." fails. Leading zeros are refused because some
// parsers read them as octal.
bool is_ipv4(std::string_view s) {
    int parts = 0;
    size_t at = 0;
    while (at <= s.size()) {
        size_t end = s.find('.', at);
        if (end == std::string_view::npos) end = s.size();
        const std::string_view p = s.substr(at, end - at);
        if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
        int v = 0;
        for (char c : p) {
            if (!is_digit(c)) return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255) return false;
        ++parts;
        at = end + 1;
    }
    return parts == 4;
}

// Checks the shape and does not parse the groups: "::1" passes with its two colons, while
// "host:443" fails on its letters. Brackets are optional here; the constructor adds them when they
// are absent.
bool is_ipv6(std::string_view s) {
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    if (s.size() < 2 || s.size() > 45) return false;
    int colons = 0;
    for (char c : s) {
        if (c == ':') ++colons;
        else if (!is_hex(c) && c != '.') return false;
    }
    return colons >= 2 && colons <= 7;
}

// One trailing dot, the DNS root, is allowed and not counted in the 253 characters.
bool is_dns_name(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.empty() || s.size() > 253) return false;
    size_t at = 0;
    while (at <= s.size()) {
        size_t end = s.find('.', at);
        if (end == std::string_view::npos) end = s.size();
        const std::string_view label = s.substr(at, end - at);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_alnum(c) && c != '-') return false;
        at = end + 1;
    }
    // All digits and dots would be a malformed IPv4 address, not a name.
    for (char c : s)
        if (!is_digit(c) && c != '.') return true;
    return false;
}

std::once_flag curl_started;

// Returning less than was offered would make libcurl abort the transfer. Without this callback it
// would write the body to standard output.
size_t keep_body(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

size_t keep_head(char* data, size_t size, size_t count, void* out) {
    ReadReplyLine(std::string_view(data, size * count), static_cast<ReplyHead*>(out));
    return size * count;
}

// Borrows the body, which must outlive the transfer; at counts the bytes already handed over.
struct Upload {
    const std::string* body;
    size_t at = 0;
};

// Returns 0 once the body is used up, which ends the upload. With a 65536-byte buffer, a body of
// 100000 bytes goes out as 65536, then 34464.
size_t give_body(char* dst, size_t size, size_t count, void* in) {
    auto* u = static_cast<Upload*>(in);
    const size_t n = std::min(size * count, u->body->size() - u->at);
    std::memcpy(dst, u->body->data() + u->at, n);
    u->at += n;
    return n;
}

}  // namespace

// Takes one header line at a time. A status line resets the head, so after an interim "100
// Continue" the final reply's status is the one that stays.
bool ReadReplyLine(std::string_view line, ReplyHead* head) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return true;  // the end of a head
    if (line.substr(0, 5) == "HTTP/") {
        const size_t sp = line.find(' ');
        // Three digits must follow the space: in "HTTP/1.1 200 OK" sp is 8 and the digits are at 9
        // to 11. "HTTP/2 204", with no reason text, just fits.
        if (sp == std::string_view::npos || line.size() < sp + 4) return false;
        int status = 0;
        for (size_t i = sp + 1; i < sp + 4; ++i) {
            if (!is_digit(line[i])) return false;
            status = status * 10 + (line[i] - '0');
        }
        if (line.size() > sp + 4 && line[sp + 4] != ' ') return false;
        if (status < 100) return false;
        *head = ReplyHead{};
        head->status = status;
        return true;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Header names are case-insensitive, so the name is lowered before it is compared.
    std::string name(line.substr(0, colon));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (name != "content-length") return true;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // Eighteen digits stay below the long long maximum of about 9.2e18, so the sum cannot
    // overflow.
    if (v.empty() || v.size() > 18) return false;
    long long n = 0;
    for (char c : v) {
        if (!is_digit(c)) return false;
        n = n * 10 + (c - '0');
    }
    head->content_length = n;
    return true;
}

bool IsHostName(std::string_view host) { return is_ipv4(host) || is_ipv6(host) || is_dns_name(host); }

bool IsTemplateName(std::u16string_view name) {
    if (name.empty() || name.find(u"..") != std::u16string_view::npos) return false;
    for (char16_t c : name)
        if (c == u'/' || c == u'\\' || c < 0x20) return false;
    return true;
}

// Works on UTF-8 bytes: a space becomes "%20" and é becomes "%C3%A9". The unsigned char keeps c >>
// 4 within 0 to 15 for bytes above 0x7F.
std::string PercentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (is_alnum(char(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

TemplateService::TemplateService(const std::string& host) {
    std::call_once(curl_started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::string authority = host;
    // An IPv6 literal needs brackets in a URL, or its colons would be read as the start of a port:
    // "fe80::1" becomes "[fe80::1]".
    if (host.find(':') != std::string::npos && host.front() != '[') authority = "[" + host + "]";
    if (const char* port = std::getenv("TMPLPUB_HTTPS_PORT")) {
        // Text that is no number gives 0 and is ignored like an out-of-range port, leaving the
        // HTTPS default.
        const long p = std::strtol(port, nullptr, 10);
        if (p > 0 && p < 65536) authority += ":" + std::to_string(p);
    }
    endpoint_ = "https://" + authority + "/" + kServicePath;
    if (endpoint_.size() > kMaxEndpoint) return;
    curl_ = curl_easy_init();
}

TemplateService::~TemplateService() {
    if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// A non-null body makes the request a PUT through CURLOPT_UPLOAD; method is used only without one.
// S_OK means a 2xx reply. On E_FAIL, reached_ tells a device that answered from a transfer that
// failed.
HRESULT TemplateService::Call(const char* method, const std::u16string& file, const std::string* body, bool add_only,
                              int* status) {
    *status = 0;
    reached_ = false;
    if (curl_ == nullptr) return E_FAIL;
    CURL* c = static_cast<CURL*>(curl_);
    // Clears the previous call's options, such as the upload mode, but keeps open connections for
    // reuse.
    curl_easy_reset(c);
    const std::string url = endpoint_ + "/" + PercentEncode(briskplat::utf8(file.c_str()));
    std::string reply;
    ReplyHead head;
    Upload upload{body};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    // Asks the server to refuse the PUT if the file already exists, so Add does not overwrite.
    if (add_only) headers = curl_slist_append(headers, "If-None-Match: *");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name; VERIFYPEER checks its chain.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv("TMPLPUB_CA_FILE"); ca != nullptr && *ca != 0) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a multi-threaded
    // host process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keep_head);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &head);
    if (body != nullptr) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, give_body);
        curl_easy_setopt(c, CURLOPT_READDATA, &upload);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(body->size()));
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    }
    const CURLcode rc = curl_easy_perform(c);
    // libcurl does not copy the list, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return E_FAIL;
    reached_ = true;
    *status = head.status;
    // Redirects are not followed, so a 3xx reply counts as failure, as 4xx and 5xx do.
    return head.status >= 200 && head.status < 300 ? S_OK : E_FAIL;
}

// Serves as an existence check: callers go on to Replace or Delete only after a 2xx reply.
HRESULT TemplateService::GetRecord(const std::u16string& file, uint32_t* record_word) {
    // The service names a stored template by its file: the record word stays 0.
    int status = 0;
    *record_word = 0;
    return Call("GET", file, nullptr, false, &status);
}

HRESULT TemplateService::Add(const std::u16string& file, const std::string& content) {
    int status = 0;
    return Call("PUT", file, &content, true, &status);
}

// The same PUT as Add without the If-None-Match condition, so an existing file is overwritten.
HRESULT TemplateService::Replace(const std::u16string& file, const std::string& content, uint32_t) {
    int status = 0;
    return Call("PUT", file, &content, false, &status);
}

HRESULT TemplateService::Delete(const std::u16string& file, uint32_t) {
    int status = 0;
    return Call("DELETE", file, nullptr, false, &status);
}

}  // namespace tmplpub
