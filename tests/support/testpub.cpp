// The test template publisher: InitTicketMgrInterface hands out the same 12-byte record on
// every call. PublishTicket sends "<folder>\<name>.qtp" to the device's template store as
// an HTTP PUT of /webservices/office/template_management/1/<name>.qtp (after a GET that
// tells adding from replacing); RemoveTicket sends a DELETE. The host name is resolved as
// devlink resolves it (briskplat); the port is TESTPUB_HTTP_PORT (default 80). Both
// return 0, or -1 when the device did not take the request. Built without the export
// (TESTPUB_NO_EXPORT) it stands for a module that is no publisher.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "briskplat.h"

namespace {

struct TicketMgrInterface {
    uint32_t iSize;
    int32_t (*PublishTicket)(const char16_t*, const char16_t*, const char16_t*, int32_t*);
    int32_t (*RemoveTicket)(const char16_t*, const char16_t*);
};

std::string utf8(const char16_t* s) {
    std::string out(BpWcsLen(s) * 3 + 1, '\0');
    out.resize(BpWideToUtf8(s, out.data(), out.size()));
    return out;
}

// The template's path in the store, its name percent-encoded (RFC 3986) so that no byte
// of it changes the request.
std::string target(const char16_t* name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string t = "/webservices/office/template_management/1/";
    for (unsigned char c : utf8(name) + ".qtp") {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            t += char(c);
        } else {
            t += '%';
            t += hex[c >> 4];
            t += hex[c & 15];
        }
    }
    return t;
}

// One request on its own connection; the status code, or -1.
int request(const char16_t* host, const std::string& method, const std::string& path, const std::string& body) {
    uint8_t addr[4];
    if (host == nullptr || BpGetHostAddress4(utf8(host).c_str(), addr) != 0) return -1;
    const char* port_text = std::getenv("TESTPUB_HTTP_PORT");
    const int port = port_text != nullptr ? std::atoi(port_text) : 80;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    std::memcpy(&sa.sin_addr, addr, 4);
    int status = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        const std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + utf8(host) +
                                 "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        std::string reply;
        char buf[4096];
        for (ssize_t n; sent == text.size() && (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
        if (reply.rfind("HTTP/1.1 ", 0) == 0 && reply.size() >= 12) status = std::atoi(reply.c_str() + 9);
    }
    close(fd);
    return status;
}

int32_t publish(const char16_t* host, const char16_t* name, const char16_t* folder, int32_t* result) {
    if (result != nullptr) *result = 0;
    if (name == nullptr || folder == nullptr) return -1;
    const std::u16string file = std::u16string(folder) + u"\\" + name + u".qtp";
    void* data = nullptr;
    size_t bytes = 0;
    if (BpReadWholeFile(file.c_str(), &data, &bytes) != 0) return -1;
    const std::string body(static_cast<const char*>(data), bytes);
    GlobalFree(data);
    const std::string path = target(name);
    const int found = request(host, "GET", path, "");  // add (404) or replace (200)
    if (found != 200 && found != 404) return -1;
    const int put = request(host, "PUT", path, body);
    return put == 200 || put == 201 ? 0 : -1;
}

int32_t remove_ticket(const char16_t* host, const char16_t* name) {
    if (name == nullptr) return -1;
    return request(host, "DELETE", target(name), "") == 200 ? 0 : -1;
}

}  // namespace

#ifndef TESTPUB_NO_EXPORT
extern "C" __attribute__((visibility("default"))) const TicketMgrInterface* InitTicketMgrInterface() {
    static const TicketMgrInterface table{12, publish, remove_ticket};
    return &table;
}
#else
extern "C" __attribute__((visibility("default"))) int TestpubNothing() { return publish(nullptr, nullptr, nullptr, nullptr) + remove_ticket(nullptr, nullptr); }
#endif
