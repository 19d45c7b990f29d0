// The settings sheet's model as one small page for the desktop's browser, since on this
// system a user has no window: the received scans newest first with their thumbnails, a
// template saved to the devices and the profile store, and a copy into a folder or a send
// by e-mail of the scans ticked.
//
// The page is served over HTTP/1.1 on 127.0.0.1 only, on a port the system picks, by a
// thread of its own; what the requests ask of the model is done on the user-interface
// thread, at the main window's timer tick (PollWebPage), which every modal loop of the
// program dispatches. Every request must carry the session's token: the address opened
// in the browser holds it once, and the page answers with a cookie for the rest. A
// request for another host name (DNS rebinding), or a form sent from another origin, is
// refused with 403.
#ifndef BRISKSCANUI_WEBPAGE_H
#define BRISKSCANUI_WEBPAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "bpcontrols.h"
#include "bpui.h"

namespace briskscanui {

// Starts the server once per run: a listening socket on 127.0.0.1 and a new random token.
// True when it runs (already or now); false when no socket or no random bytes were had.
bool StartWebPage();
// The page's address with the session's token ("http://127.0.0.1:PORT/?token=HEX"); empty
// while the server does not run.
std::u16string WebPageAddress();
// "Display UI": starts the server when needed and opens its address in the desktop's
// browser through the shell; false when either failed.
bool OpenWebPage(HWND owner);
// Runs what the waiting requests ask of the model; on the user-interface thread only.
void PollWebPage();
// Ends the server thread and closes its socket; requests still waiting get 503.
void StopWebPage();

// The parts of the page's protocol that a request's bytes reach, kept apart for the tests.
namespace web {
// What the checks need of a request's head (the bytes before its empty line).
struct RequestHead {
    std::string method, path, query, host, origin, cookie, content_type;
    int hosts = 0;  // Host lines seen: exactly one is accepted
    size_t content_length = 0;
};
// Parses the request line and the header lines; null when well formed, else why not (the
// text of a 400 answer). A chunked body, a second or a broken Content-Length is refused.
const char* parse_head(const std::string& head, RequestHead* out);
// The value of the named cookie in a Cookie header (the last one given), or empty.
std::string cookie_value(const std::string& header, const std::string& name);
// "%XX" and "+" of a form or query value decoded; false for a broken escape or a NUL.
bool url_decode(const std::string& in, std::string* out);
// The name=value pairs of an application/x-www-form-urlencoded body or a query string,
// in order; false when one does not decode.
bool parse_form(const std::string& body, std::vector<std::pair<std::string, std::string>>* out);
// Text made safe for HTML content and quoted attribute values.
std::string html_escape(const std::string& text);
// A BMP file of a 24-bit bitmap; empty for another bitmap.
std::vector<uint8_t> bitmap_file(HBITMAP bitmap);
}  // namespace web

}  // namespace briskscanui

#endif
