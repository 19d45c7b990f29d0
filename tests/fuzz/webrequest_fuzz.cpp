// Fuzzes what the settings page reads of a request before any check: the head (request
// line and header lines), the session cookie, and the url-encoded query and form. A head
// that parses has a target path from the root and at most its Host lines counted; a form
// that decodes holds no NUL; every decoded text, escaped, holds no markup character.
//
// Input: the request as bytes; what follows the first empty line is the form. The seeds
// are requests as Chromium sends them to the page, and broken ones, written by hand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_reach.h"
#include "webpage.h"

namespace {

void check_escaped(const std::string& text) {
    const std::string e = briskscanui::web::html_escape(text);
    if (e.find_first_of("<>\"'") != std::string::npos) __builtin_trap();
}

void check_form(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> form;
    if (!briskscanui::web::parse_form(text, &form)) return;
    for (const auto& [k, v] : form) {
        if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) __builtin_trap();
        check_escaped(k);
        check_escaped(v);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    const std::string request(reinterpret_cast<const char*>(data), size);
    const size_t end = request.find("\r\n\r\n");
    const std::string head = request.substr(0, end), body = end == std::string::npos ? "" : request.substr(end + 4);
    briskscanui::web::RequestHead h;
    if (briskscanui::web::parse_head(head, &h) != nullptr) return 0;
    fuzzreach::mark();
    if (h.path.empty() || h.path[0] != '/' || h.hosts < 0 || h.path.find('?') != std::string::npos) __builtin_trap();
    check_escaped(briskscanui::web::cookie_value(h.cookie, "bsq_session"));
    check_form(h.query);
    check_form(body);
    return 0;
}
