// The settings page for the desktop's browser (webpage.h): a loopback HTTP/1.1 server on a
// thread of its own, which reads one request per connection, refuses what lacks the
// session's token or comes for another host or from another origin, and hands the rest
// to the user-interface thread; there the page is built from the sheet's received-jobs
// list and the profile store, and the forms run the delivery pages' and the Scan Settings
// page's own operations.
#include "webpage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "../imgforge/core/byteorder.h"
#include "delivery.h"
#include "joblist.h"
#include "mailer.h"
#include "bpmail.h"
#include "progstrings.h"
#include "quickscan.h"
#include "scansettings.h"

namespace briskscanui {

namespace {

constexpr size_t max_head_bytes = 16 * 1024, max_body_bytes = 64 * 1024;
constexpr int socket_timeout_s = 5;
// A send waits for the mail thread, whose form waits at most 30 s, then for the relay.
constexpr auto model_timeout = std::chrono::seconds(90);
// Written as two hex digits a byte, this makes a token of 64 characters.
constexpr size_t token_bytes = 32;
constexpr char cookie_name[] = "bsq_session";
// The pages' own text limits, so that the browser saves nothing the sheet could not.
constexpr size_t base_limit = 10, profile_text_limit = 255, template_name_limit = 20;

// The first call measures and the second converts. The string is sized without the terminator, and
// the size + 1 lets the call write its zero onto the one std::string already keeps there.
std::string utf8_of(const std::u16string& s) {
    std::string out(BpWideToUtf8(s.c_str(), nullptr, 0), '\0');
    BpWideToUtf8(s.c_str(), out.data(), out.size() + 1);
    return out;
}

std::u16string wide_of(const std::string& s) {
    std::u16string out(BpUtf8ToWide(s.c_str(), nullptr, 0), u'\0');
    BpUtf8ToWide(s.c_str(), out.data(), out.size() + 1);
    return out;
}

// Changes ASCII letters only, whatever the locale, so bytes of UTF-8 sequences pass unaltered.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

// Compares without stopping at the first difference, so that the time taken tells nothing
// of how much of a guessed token was right.
bool same_secret(const std::string& a, const std::string& b) {
    // The length may be told early: the token has a fixed length that is no secret.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

struct Request {
    std::string method, path, query;
    // The decoded fields, from the query of a GET or the body of a POST, in the order sent. A
    // repeated name is kept each time, as the ticked "row" boxes need.
    std::vector<std::pair<std::string, std::string>> form;
    // The first field of that name. A missing field and one sent empty both give an empty string.
    std::string value(const char* name) const {
        for (const auto& [k, v] : form)
            if (k == name) return v;
        return {};
    }
    std::vector<std::string> values(const char* name) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : form)
            if (k == name) out.push_back(v);
        return out;
    }
};

struct Response {
    int status = 200;
    // Each line in extra_headers must end with its own CRLF, because Serve adds just the blank
    // line that closes the header.
    std::string type = "text/html; charset=utf-8", extra_headers;
    std::string body;
};

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
    }
}

Response plain(int status, const std::string& text) {
    Response r;
    r.status = status;
    r.type = "text/plain; charset=utf-8";
    r.body = text + "\n";
    return r;
}

// A request waiting for the user-interface thread.
struct Job {
    Request request;
    Response response;
    // Both flags are read and written under the server's lock_. The request needs no lock once the
    // job is queued, since the server thread does not touch it again. Shared ownership keeps a job
    // alive for whichever side finishes with it last.
    bool done = false, abandoned = false;
};

// Two threads meet here. Run, Serve, Answer and AskModel work on the server's own thread; Start,
// Stop, Take and Finish are called from the user-interface thread. waiting_, stopping_ and the
// jobs' flags belong to lock_. The port, token, host and origin are set before the thread starts
// and not changed afterwards, so they are read without it.
class Server {
public:
    ~Server() { Stop(); }
    bool Start();
    void Stop();
    uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    // The next request for the model, or null.
    std::shared_ptr<Job> Take();
    void Finish(const std::shared_ptr<Job>& job, Response response);

private:
    void Run();
    void Serve(int fd);
    Response Answer(const std::string& head, int fd);
    Response AskModel(Request request);

    int listen_fd_ = -1, stop_fds_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::string token_, host_, origin_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> waiting_;
    bool stopping_ = false;
};

// Meant for one call on a new object: the token is appended to, and a stopped server does not
// start again. On failure nothing keeps running, and Stop or the destructor closes what was
// opened.
bool Server::Start() {
    unsigned char random[token_bytes];
    // getrandom gives fewer bytes only when interrupted; a short token is never used.
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return false;
    static constexpr char hex[] = "0123456789abcdef";
    // High half first: the byte 0xA7 adds "a7".
    for (unsigned char c : random) token_ += hex[c >> 4], token_ += hex[c & 15];
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never another interface
    // Port 0 lets the system pick a free one; getsockname below reads back which it was.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe2(stop_fds_, O_CLOEXEC) != 0) {
        Stop();
        return false;
    }
    port_ = ntohs(a.sin_port);
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    // The last step, because the new thread reads the sockets, token, host and origin at once.
    thread_ = std::thread([this] { Run(); });
    return true;
}

// The order matters. Waiting jobs are abandoned first, which wakes a thread blocked in AskModel;
// the pipe then wakes one blocked in poll; only after the join are the descriptors closed, so the
// thread cannot use a closed or reused one. The lock is let go before the join because the thread
// needs it to leave AskModel. A second call finds nothing left to do.
void Server::Stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        for (auto& j : waiting_) j->abandoned = true;
        waiting_.clear();
        changed_.notify_all();
    }
    if (stop_fds_[1] >= 0) {
        const char c = 0;
        (void)!write(stop_fds_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&listen_fd_, &stop_fds_[0], &stop_fds_[1]})
        if (*fd >= 0) close(*fd), *fd = -1;
}

void Server::Run() {
    for (;;) {
        // The pipe's reading end lets Stop interrupt a wait that has no time-out.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // One request a connection; a client that stalls is dropped after the time-out.
        const timeval t{socket_timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
        // Connections are served one after another, so a slow one holds up the rest; they wait in
        // the listen queue of 16. A page's thumbnails arrive this way too, each on its own
        // connection.
        Serve(fd);
        close(fd);
    }
}

// A send may take just part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// connection the browser has closed into an error result; without it SIGPIPE would end the
// program. A time-out also returns false.
bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

void Server::Serve(int fd) {
    std::string data;
    size_t head_end = std::string::npos;
    char buf[4096];
    while (head_end == std::string::npos) {
        // Tested before each read of up to 4096 bytes, so data can reach 16384 + 4096 = 20480
        // bytes before a request is refused. The count includes any part of the body that came
        // along with the header.
        if (data.size() > max_head_bytes) {
            Response r = plain(431, "The request's header is too large.");
            send_all(fd, "HTTP/1.1 431 " + std::string(reason(431)) + "\r\nContent-Length: " +
                             std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body);
            return;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Closed, failed or timed out before the header was complete: there is no request to
        // answer, so the connection just ends.
        if (n <= 0) return;
        data.append(buf, size_t(n));
        head_end = data.find("\r\n\r\n");
    }
    const Response r = Answer(data, fd);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    out += "Content-Type: " + r.type + "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    // Not no-referrer: under it a browser sends "Origin: null" with the page's own forms.
    out += "Referrer-Policy: same-origin\r\n";
    // Nothing but the page itself: no scripts, no other site's images, forms only to here,
    // and never inside another site's frame.
    out += "Content-Security-Policy: default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
           "form-action 'self'; frame-ancestors 'none'\r\n";
    out += r.extra_headers + "\r\n" + r.body;
    send_all(fd, out);
}

// Reads and checks one request: everything the model is not needed for is answered here.
Response Server::Answer(const std::string& data, int fd) {
    const size_t head_end = data.find("\r\n\r\n");
    const std::string head = data.substr(0, head_end);
    // Serve calls this only once the blank line has been found, so the + 4 stays within data. What
    // follows is the start of the body, perhaps all of it, perhaps nothing.
    std::string body = data.substr(head_end + 4);
    web::RequestHead rh;
    if (const char* why = web::parse_head(head, &rh)) return plain(400, why);
    Request req;
    req.method = rh.method, req.path = rh.path, req.query = rh.query;
    // Another name for this address is a page of another site that had its name point
    // here (DNS rebinding): only the address that was opened is served.
    if (rh.hosts != 1 || rh.host != host_) return plain(403, "Forbidden: unknown host.");
    if (req.method != "GET" && req.method != "POST") return plain(405, "Only GET and POST are served.");

    const std::string session = web::cookie_value(rh.cookie, cookie_name);
    // The one request let in without the cookie, so it must come before the session check below. A
    // query on "/" is taken for a token and nothing else; if none matches, the answer is 403 even
    // for a browser that has the cookie.
    if (req.method == "GET" && req.path == "/" && !req.query.empty()) {
        std::vector<std::pair<std::string, std::string>> q;
        if (!web::parse_form(req.query, &q)) return plain(400, "Malformed query.");
        for (const auto& [k, v] : q)
            if (k == "token" && same_secret(v, token_)) {
                // The token leaves the address bar at once; the cookie carries the session.
                Response r;
                r.status = 303;
                r.extra_headers = "Location: /\r\nSet-Cookie: " + std::string(cookie_name) + "=" + token_ +
                                  "; Path=/; HttpOnly; SameSite=Strict\r\n";
                return r;
            }
        return plain(403, "Forbidden: this page needs the address the program opened.");
    }
    // From here on each request needs the cookie, the thumbnails included.
    if (!same_secret(session, token_)) return plain(403, "Forbidden: this page needs the address the program opened.");

    if (req.method == "POST") {
        // A form another site's page sends here carries that site's origin.
        if (rh.origin != origin_) return plain(403, "Forbidden: the form comes from another origin.");
        if (rh.content_type.rfind("application/x-www-form-urlencoded", 0) != 0)
            return plain(415, "Forms are sent url-encoded.");
        // The stated length is checked before any of the body is read, so a large form costs no
        // memory.
        if (rh.content_length > max_body_bytes) return plain(413, "The form is too large.");
        // Counts what arrived with the header: with a length of 300 and 120 bytes already here,
        // 180 more are awaited.
        while (body.size() < rh.content_length) {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return plain(400, "The form ended early.");
            body.append(buf, size_t(n));
        }
        // Drops bytes beyond the stated length, which would otherwise become part of the last
        // field.
        body.resize(rh.content_length);
        if (!web::parse_form(body, &req.form)) return plain(400, "Malformed form.");
    } else if (!req.query.empty() && !web::parse_form(req.query, &req.form)) {
        return plain(400, "Malformed query.");
    }
    return AskModel(std::move(req));
}

// Runs on the server thread, which sleeps here until the user-interface thread calls Finish.
// wait_for lets lock_ go while it sleeps, so Take and Finish can get it. A late, an abandoned and
// a refused job all end as 503, and in each case the caller gets an answer.
Response Server::AskModel(Request request) {
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    std::unique_lock<std::mutex> hold(lock_);
    if (stopping_) return plain(503, "The program is ending.");
    waiting_.push_back(job);
    if (!changed_.wait_for(hold, model_timeout, [&] { return job->done || job->abandoned; })) {
        // Late, the job is no longer wanted; one already begun still runs to its end.
        job->abandoned = true;
        return plain(503, "The program is busy; try again.");
    }
    // Woken without a result: Stop has abandoned the job.
    if (!job->done) return plain(503, "The program is ending.");
    return job->response;
}

// Abandoned jobs are dropped on the way, so a request whose browser was already told 503 does not
// copy or send anything later. Null means there is nothing left to do for now.
std::shared_ptr<Job> Server::Take() {
    std::lock_guard<std::mutex> hold(lock_);
    while (!waiting_.empty()) {
        auto j = waiting_.front();
        waiting_.pop_front();
        if (!j->abandoned) return j;
    }
    return nullptr;
}

// May come after AskModel has given up; the response is then stored in a job nobody reads, and is
// freed with it.
void Server::Finish(const std::shared_ptr<Job>& job, Response response) {
    std::lock_guard<std::mutex> hold(lock_);
    job->response = std::move(response);
    job->done = true;
    changed_.notify_all();
}

std::unique_ptr<Server> server;
// True while PollWebPage runs a request; touched on the user-interface thread only, so it needs no
// lock.
bool polling = false;

// ---- The model's side, on the user-interface thread ----------------------------------

std::string h(const std::u16string& s) { return web::html_escape(utf8_of(s)); }
std::string h(const std::string& s) { return web::html_escape(s); }
// Program strings are escaped as well, because they go into the page's markup as they are.
std::string text(UINT id) { return h(LoadProgramString(id)); }

// The received-jobs list while the sheet shows it (its rows point at refs that live only
// as long as the sheet), after any refill under way; null otherwise.
JobList* open_list() {
    // All of these must hold before the list view may be used. The wait comes last, so the rows
    // read afterwards are those of a finished refill.
    QuickScanApp* app = QuickScanApp::Existing();
    JobList* l = JobList::Existing();
    if (app == nullptr || !app->settings_open() || l == nullptr || l->list_view() == nullptr) return nullptr;
    l->WaitForWorker();
    return l;
}

struct Row {
    // The row's position in the list view, kept because rows_of leaves out rows it cannot read: if
    // the second of three fails, the remaining two carry 0 and 2. Selecting by position in the
    // vector would hit the wrong scan.
    int index;
    ItemRef ref;
    std::u16string name;
    ItemInfo info;
    bool has_info;
};

// An entry without a reference or a readable name is skipped. One whose details cannot be read
// stays in the list with has_info false, and page shows it without resolution and size.
std::vector<Row> rows_of(JobList* l) {
    std::vector<Row> rows;
    DeviceConnection* c = DeviceConnection::Existing();
    if (l == nullptr || c == nullptr) return rows;
    const int n = BpListViewRowCount(l->list_view());
    for (int i = 0; i < n; ++i) {
        const ItemRef* r = l->RefOfRow(i);
        WCHAR name[text_chars] = {};
        if (r == nullptr || FAILED(c->GetItemName(r->Item, r->Device, name))) continue;
        Row row{i, *r, name, {}, false};
        row.has_info = SUCCEEDED(c->GetItemInfo(r->Item, r->Device, &row.info));
        rows.push_back(row);
    }
    return rows;
}

// Device, item and name, such as "0:3:Scan 12". The key is compared as a whole and not taken apart
// again, so a colon in the name does no harm.
std::string row_key(const Row& r) {
    return std::to_string(r.ref.Device) + ":" + std::to_string(r.ref.Item) + ":" + utf8_of(r.name);
}

// The new boxes' last text since count, or empty: the operations report through them.
std::string last_box_since(long count) {
    // The caller notes the count before an operation; a higher one now means the operation showed
    // a box, and the newest is read. Line breaks become single spaces: "A\r\nB" gives "A B".
    const long now = BpMessageBoxCount();
    if (now <= count) return {};
    WCHAR t[1024] = {};
    BpMessageBoxShown(now - 1, t, 1024, nullptr, 0, nullptr);
    std::string s = utf8_of(t);
    std::string out;
    for (char ch : s)
        if (ch != '\r') out += ch == '\n' ? ' ' : ch;
    return out;
}

struct Notice {
    bool error = false;
    // Plain text, which page escapes. replace_form below goes into the page as markup, so whoever
    // fills it must escape the values in it.
    std::string text;
    std::string replace_form;  // the template form again, to confirm a replacement
};

// If no entry has the selected code, none is marked and the browser shows the first.
void options(std::string* out, int combo_id, int32_t selected) {
    for (const auto& e : SettingEntries(combo_id))
        *out += "<option value=\"" + std::to_string(e.code) + "\"" + (e.code == selected ? " selected" : "") + ">" +
                h(e.text) + "</option>";
}

// Builds the whole page afresh from the current list for each answer, so the result of an action
// and the state after it appear together. With the sheet closed, a hint takes the place of the
// scans; the forms still appear, and the operations that need the list refuse.
std::string page(const Notice& notice) {
    std::string o = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + text(127) +
                    "</title><style>body{font-family:sans-serif;margin:1em}li.scan{list-style:none;margin:4px 0;"
                    "background:#7f7f7f;color:#fff;padding:4px}li.scan img{vertical-align:middle;margin-right:8px}"
                    "#notice.error{color:#a00}#notice.ok{color:#060}fieldset{margin:1em 0}label{display:block}"
                    "</style></head><body><h1>" +
                    text(127) + "</h1>";
    if (!notice.text.empty())
        o += "<p id=\"notice\" class=\"" + std::string(notice.error ? "error" : "ok") + "\">" + h(notice.text) +
             "</p>" + notice.replace_form;
    JobList* l = open_list();
    // Copying and sending share this one form, so the ticked scans go with either button and
    // formaction tells them apart. Both buttons send the fields of both parts, which is why the
    // file name is "base" in one and "attachment" in the other.
    o += "<form method=\"post\" id=\"deliver\"><h2>Received scans</h2>";
    if (l == nullptr) {
        o += "<p id=\"closed\">The settings are closed: choose " + text(123) + " in the tray menu.</p>";
    } else {
        const std::vector<Row> rows = rows_of(l);
        if (rows.empty()) o += "<p id=\"empty\">No scans received.</p>";
        o += "<ol id=\"scans\">";
        for (const Row& r : rows) {
            // The checkbox carries the full key, which select_rows checks against the list again.
            // The image has only the row index, enough for a picture that changes nothing.
            o += "<li class=\"scan\"><label><input type=\"checkbox\" name=\"row\" value=\"" + h(row_key(r)) +
                 "\"><img class=\"thumb\" alt=\"\" width=\"70\" height=\"90\" src=\"/thumb?row=" +
                 std::to_string(r.index) + "\"><span class=\"name\">" + h(r.name) + "</span>";
            if (r.has_info) {
                const std::string dpi = std::to_string(ResolutionDpi(r.info.Resolution));
                o += " <span class=\"info\">" + text(80) + " " + dpi + "x" + dpi + ", " + text(137) + ": " +
                     std::to_string(r.info.SizeKB) + "K</span>";
            }
            o += "</label></li>";
        }
        o += "</ol>";
    }
    o += "<fieldset id=\"copy\"><legend>" + text(131) + "</legend><label>" + text(164) +
         " <input name=\"base\" maxlength=\"10\"></label><label>" + text(4) +
         " <input name=\"folder\" size=\"60\"></label><button type=\"submit\" formaction=\"/copy\" id=\"copy-button\">" +
         text(91) + "</button></fieldset>";
    o += "<fieldset id=\"send\"><legend>" + text(132) + "</legend><label>" + text(148) +
         " <input name=\"attachment\" maxlength=\"10\"></label><label>" + text(5) + " <input name=\"to\" size=\"60\"></label><label>" +
         text(6) + " <input name=\"cc\" size=\"60\"></label><label>" + text(7) +
         " <input name=\"subject\" maxlength=\"255\" size=\"60\"></label><label>" + text(99) +
         " <textarea name=\"message\" maxlength=\"255\"></textarea></label><button type=\"submit\" formaction=\"/send\" "
         "id=\"send-button\">" +
         text(113) + "</button></fieldset></form>";
    o += "<form method=\"post\" action=\"/template\" id=\"template\"><h2>" + text(20) + "</h2><label>" + text(165) +
         " <input name=\"name\" maxlength=\"20\"></label><label>" + text(78) + " <select name=\"format\">";
    // The last argument is the code preselected in a new page, not a position in the list.
    options(&o, id_format_combo, 2);
    o += "</select></label><label>" + text(80) + " <select name=\"resolution\">";
    options(&o, id_resolution_combo, 0);
    o += "</select></label><label>" + text(118) + " <select name=\"type\">";
    options(&o, id_type_combo, 0);
    o += "</select></label><label>" + text(79) + " <select name=\"size\">";
    options(&o, id_size_combo, 20);
    o += "</select></label><label>" + text(27) + " <select name=\"sides\">";
    options(&o, id_sides_combo, 0);
    o += "</select></label><label>" + text(24) + " <select name=\"colour\"><option value=\"colour\" selected>" + text(25) +
         "</option><option value=\"bw\">" + text(26) + "</option></select></label><label><input type=\"radio\" "
         "name=\"delivery\" value=\"preview\" checked> " + text(32) + "</label><label><input type=\"radio\" "
         "name=\"delivery\" value=\"direct\"> " + text(163) + "</label><label>" + text(164) +
         " <input name=\"base\" maxlength=\"10\"></label><label>" + text(4) +
         " <input name=\"folder\" size=\"60\"></label><label><input type=\"checkbox\" name=\"keep\" value=\"1\"> " +
         text(167) + "</label><button type=\"submit\" id=\"template-button\">" + text(35) + "</button></form>";
    o += "</body></html>";
    return o;
}

Response page_with(int status, Notice notice) {
    Response r;
    r.status = status;
    r.body = page(notice);
    return r;
}

// A refusal still shows the full page, so the user can try again from it. The fields come back
// empty, since page does not refill them.
Response refused(int status, const std::string& why) {
    Notice n;
    n.error = true;
    n.text = why;
    return page_with(status, n);
}

// Counts UTF-16 units, as the sheet's fields do, and not bytes: an "é" is two bytes in UTF-8 but
// one unit, while a character outside the basic plane counts as two.
bool fits(const std::string& value, size_t limit_units) { return wide_of(value).size() <= limit_units; }

// Selects exactly the ticked rows in the sheet's list, each found by its device, index and
// name: a refill since the page was built may have given an index to another scan.
Response select_rows(JobList* l, const Request& req, bool* ok) {
    *ok = false;
    if (l == nullptr) return refused(409, "The settings are closed: the scans cannot be reached.");
    const std::vector<std::string> wanted = req.values("row");
    if (wanted.empty()) return refused(400, "Tick at least one scan.");
    const std::vector<Row> rows = rows_of(l);
    // Row -1 stands for the whole list. Whatever the user had selected in the sheet is cleared
    // first, because the delivery works on the selection and would include it.
    BpListViewSelect(l->list_view(), -1, 0);
    for (const std::string& w : wanted) {
        const Row* found = nullptr;
        for (const Row& r : rows)
            if (row_key(r) == w) found = &r;
        // One missing scan refuses the request as a whole, and the selection is cleared again so
        // that the rows found so far do not stay selected.
        if (found == nullptr) {
            BpListViewSelect(l->list_view(), -1, 0);
            return refused(409, "The list of scans has changed; reload the page.");
        }
        BpListViewSelect(l->list_view(), found->index, 1);
    }
    *ok = true;
    return {};
}

Response copy_scans(const Request& req) {
    const std::string base = req.value("base"), folder = req.value("folder");
    // One unit less than text_chars, to leave room for the terminating zero in buffers of that
    // size.
    if (!fits(base, base_limit) || !fits(folder, text_chars - 1)) return refused(400, "A field is too long.");
    JobList* l = open_list();
    bool ok = false;
    Response r = select_rows(l, req, &ok);
    if (!ok) return r;
    // Noted before the delivery so that last_box_since finds just the boxes it shows. The number
    // of scans is read beforehand too, so the notice does not depend on what the delivery does to
    // the selection.
    const long boxes = BpMessageBoxCount();
    const int count = l->GetSelectedCount();
    if (!DeliverSelectedToFolder(l, wide_of(base).c_str(), wide_of(folder).c_str(), nullptr)) {
        const std::string why = last_box_since(boxes);
        return refused(400, why.empty() ? "Not every scan could be copied." : why);
    }
    Notice n;
    n.text = "Copied " + std::to_string(count) + (count == 1 ? " scan" : " scans") + " into " + folder + ".";
    return page_with(200, n);
}

// The page is the user's message form: the send it starts is confirmed once the form shows.
struct FormConfirm {
    // The count of forms before the send. If it was 4, the first tick that sees 5 queues the
    // answer, and answered keeps later ticks from queueing another that a following form would
    // take.
    long shown_before;
    bool answered = false;
    static void tick(void* self) {
        auto* f = static_cast<FormConfirm*>(self);
        if (!f->answered && BpMailFormsShown() > f->shown_before) {
            BpQueueMailFormAnswer(1);
            f->answered = true;
        }
    }
};

Response send_scans(const Request& req) {
    const std::string base = req.value("attachment"), to = req.value("to"), cc = req.value("cc"),
                      subject = req.value("subject"), message = req.value("message");
    if (!fits(base, base_limit) || !fits(to, text_chars - 1) || !fits(cc, text_chars - 1) ||
        !fits(subject, profile_text_limit) || !fits(message, profile_text_limit))
        return refused(400, "A field is too long.");
    // Caught before the list is touched, so a blank recipient leaves the sheet's selection as it
    // was.
    if (trim(to).empty()) return refused(400, utf8_of(LoadProgramString(159)));
    JobList* l = open_list();
    bool ok = false;
    Response r = select_rows(l, req, &ok);
    if (!ok) return r;
    EmailProfile f{};
    BpWcsCopy(f.AttachmentName, text_chars, wide_of(base).c_str());
    BpWcsCopy(f.EmailTo, text_chars, wide_of(to).c_str());
    BpWcsCopy(f.EmailCc, text_chars, wide_of(cc).c_str());
    BpWcsCopy(f.EmailSubject, text_chars, wide_of(subject).c_str());
    BpWcsCopy(f.EmailMessage, text_chars, wide_of(message).c_str());
    const long boxes = BpMessageBoxCount();
    // Must be counted before the send starts, or its own form would be taken for an earlier one
    // and stay unanswered.
    FormConfirm confirm{BpMailFormsShown()};
    bool started = false;
    {
        // The pump points at this frame: it goes with it, whatever the send does.
        struct PumpSet {
            explicit PumpSet(FormConfirm* c) { SetMessagePump(FormConfirm::tick, c); }
            ~PumpSet() { SetMessagePump(nullptr, nullptr); }
        } pump(&confirm);
        started = DeliverSelectedByEmail(l, f, nullptr);
    }
    // A true result from the delivery is not enough: the mail form reports separately whether the
    // message went out, and both must agree before the page says so.
    const HRESULT sent = LastMailFormResult();
    if (!started || sent != S_OK) {
        const std::string why = last_box_since(boxes);
        return refused(400, why.empty() ? "The message was not sent." : why);
    }
    Notice n;
    n.text = "Sent to " + to + ".";
    return page_with(200, n);
}

// Accepts a value only if its whole text is a number and the combo's own table has it, so a
// made-up request cannot store a code the sheet does not offer. "2x" and an empty value fail, and
// code is then left unchanged.
bool code_of(const std::string& value, int combo_id, int32_t* code) {
    int32_t v = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size()) return false;
    for (const auto& e : SettingEntries(combo_id))
        if (e.code == v) return *code = v, true;
    return false;
}

// Checks everything before it builds and publishes the template, so a refusal leaves the store as
// it was. The order also decides what the user hears first: lengths, name, settings, the question
// about replacing, the count limit and last the delivery folder.
Response save_template(const Request& req) {
    CProfileStore* store = CProfileStore::Instance();
    if (DeviceConnection::Existing() == nullptr || store == nullptr || !store->OpenProfileKeys())
        return refused(409, "The profile store cannot be opened.");
    const std::u16string name = wide_of(req.value("name"));
    const bool direct = req.value("delivery") == "direct";
    const std::string base = req.value("base"), folder = req.value("folder");
    if (name.size() > template_name_limit || !fits(base, base_limit) || !fits(folder, text_chars - 1))
        return refused(400, "A field is too long.");
    const long boxes = BpMessageBoxCount();
    if (name.empty() || !IsValidTemplateName(name.c_str())) {
        // Shown as a box and then read back, so the page repeats the sheet's own wording.
        MessageBoxW(nullptr, LoadProgramString(106).c_str(), LoadProgramString(107).c_str(), MB_OK);
        return refused(400, last_box_since(boxes));
    }
    UserTemplate t{};
    if (!code_of(req.value("format"), id_format_combo, &t.DocumentFormat) ||
        !code_of(req.value("resolution"), id_resolution_combo, &t.Resolution) ||
        !code_of(req.value("type"), id_type_combo, &t.OriginalType) ||
        !code_of(req.value("size"), id_size_combo, &t.OriginalSize) ||
        !code_of(req.value("sides"), id_sides_combo, &t.Plex))
        return refused(400, "A setting has no such value.");
    // Another case of a stored name is that template: it keeps its name, after a question.
    DWORD count = 0;
    // Without the count, a stored name could be missed and the limit not checked, so a failure
    // ends here.
    if (!store->GetTemplateCount(&count)) return refused(409, "The profile store cannot be read.");
    std::u16string stored_name;
    for (DWORD i = 0; i < count && stored_name.empty(); ++i) {
        std::unique_ptr<UserTemplate> s;
        // A template that cannot be loaded is passed over. The loop ends at the first match.
        if (store->LoadTemplate(i, &s) && s && BpWcsICmp(s->Name, name.c_str()) == 0) stored_name = s->Name;
    }
    // With "Letter" stored, a posted "LETTER" is answered by 409 and a Yes button. That button
    // sends the same fields again with replace=1, and the template is then saved under "Letter".
    if (!stored_name.empty() && req.value("replace") != "1") {
        Notice n;
        n.error = true;
        n.text = utf8_of(LoadProgramString(51));
        std::string again = "<form method=\"post\" action=\"/template\" id=\"replace\">";
        // The whole request goes into hidden fields, so nothing has to be remembered between the
        // two requests. An earlier "replace" is left out because value takes the first field of a
        // name, and an old one would hide the "1" added below.
        for (const auto& [k, v] : req.form)
            if (k != "replace") again += "<input type=\"hidden\" name=\"" + h(k) + "\" value=\"" + h(v) + "\">";
        again += "<input type=\"hidden\" name=\"replace\" value=\"1\"><button type=\"submit\" id=\"replace-button\">Yes"
                 "</button></form>";
        n.replace_form = again;
        return page_with(409, n);
    }
    // Replacing a template adds none, so the limit applies to new names only.
    if (stored_name.empty() && count >= max_template_entries)
        return refused(409, "No more templates can be saved: delete one first.");
    if (direct && !CheckDirectDelivery(nullptr, wide_of(base).c_str(), wide_of(folder).c_str()))
        return refused(400, last_box_since(boxes));
    // Any value other than "bw" counts as colour.
    t.ColorMode = req.value("colour") == "bw" ? 0 : 3;
    // Preview holds 1 for direct delivery and 0 for the preview choice. SaveCopy below likewise
    // holds 0 when "keep" is ticked and 1 when it is not.
    t.Preview = direct ? 1 : 0;
    t.NamingPolicy = 3;
    if (direct) {
        BpWcsCopy(t.BaseFileNaem, text_chars, wide_of(base).c_str());
        BpWcsCopy(t.SaveTo, text_chars, wide_of(folder).c_str());
        t.SaveCopy = req.value("keep") == "1" ? 0 : 1;
    }
    // The stored spelling wins over the typed one, so the existing entry is replaced and no second
    // one arises that differs only in case.
    BpWcsCopy(t.Name, text_chars, stored_name.empty() ? name.c_str() : stored_name.c_str());
    if (!PublishTemplate(&t)) return refused(409, "The template could not be stored.");
    Notice n;
    n.text = "Template " + utf8_of(t.Name) + " saved.";
    return page_with(200, n);
}

// Finds the scan by its row index alone, so after a refill the picture may be that of another
// scan; the copy and send forms use the full key instead.
Response thumbnail(const Request& req) {
    JobList* l = open_list();
    int row = -1;
    const std::string v = req.value("row");
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), row);
    if (l == nullptr || ec != std::errc() || p != v.data() + v.size() || row < 0) return plain(404, "No such scan.");
    int image = -1;
    if (!BpListViewGetRow(l->list_view(), row, nullptr, 0, &image, nullptr, nullptr) || image < 0)
        return plain(404, "No such scan.");
    // The copy belongs to this function and is deleted as soon as its bytes are taken. A null one
    // is passed on, because bitmap_file answers it with an empty result.
    HBITMAP b = BpImageListCopyImage(BpListViewGetImageList(l->list_view()), image);
    const std::vector<uint8_t> file = web::bitmap_file(b);
    if (b != nullptr) DeleteObject(b);
    if (file.empty()) return plain(404, "No thumbnail.");
    Response r;
    r.type = "image/bmp";
    r.body.assign(file.begin(), file.end());
    return r;
}

// Method and path must both match exactly. A GET on "/copy" therefore gets 404, and nothing that
// changes data can be reached by a mere link.
Response handle(const Request& req) {
    if (req.method == "GET" && req.path == "/") return page_with(200, {});
    if (req.method == "GET" && req.path == "/thumb") return thumbnail(req);
    if (req.method == "POST" && req.path == "/copy") return copy_scans(req);
    if (req.method == "POST" && req.path == "/send") return send_scans(req);
    if (req.method == "POST" && req.path == "/template") return save_template(req);
    return plain(404, "Not found.");
}

}  // namespace

namespace web {

// Returns null on success, otherwise the reason, which Answer sends with status 400. The head
// comes without its closing blank line; one with no header lines at all is accepted here, and
// fails later for want of a Host.
const char* parse_head(const std::string& head, RequestHead* out) {
    *out = RequestHead{};
    const size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // The first and the last space split the line: in "GET /?token=ab HTTP/1.1" they stand at 3
    // and 14, leaving "/?token=ab" between them. With a single space both are the same one, and
    // the line is refused.
    const size_t a = request_line.find(' '), b = request_line.rfind(' ');
    if (a == std::string::npos || b == a || request_line.compare(b + 1, 7, "HTTP/1.") != 0)
        return "Malformed request line.";
    out->method = request_line.substr(0, a);
    const std::string target = request_line.substr(a + 1, b - a - 1);
    if (target.empty() || target[0] != '/') return "Malformed request target.";
    const size_t q = target.find('?');
    out->path = target.substr(0, q);
    if (q != std::string::npos) out->query = target.substr(q + 1);
    bool has_length = false;
    // at stands on the CRLF before the next line, hence the + 2. The last line has no CRLF after
    // it; end is then npos, which also ends the loop.
    for (size_t at = line_end; at != std::string::npos && at < head.size();) {
        const size_t start = at + 2, end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        at = end;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return "Malformed header line.";
        const std::string name = lower(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        // The hosts are counted so that Answer can refuse a request with two, where it would be
        // unclear which one counts. Of the other repeated headers the last value stays.
        if (name == "host") out->host = value, ++out->hosts;
        else if (name == "origin") out->origin = value;
        else if (name == "cookie") out->cookie = value;
        else if (name == "content-type") out->content_type = lower(value);
        // Only bodies of a stated length are read: no chunks to reassemble.
        else if (name == "transfer-encoding") return "Chunked bodies are not accepted.";
        else if (name == "content-length") {
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), out->content_length);
            // Trailing characters, a number too large for the field and a second length are all
            // refused, as each would leave it open where the body ends.
            if (ec != std::errc() || p != value.data() + value.size() || has_length) return "Malformed Content-Length.";
            has_length = true;
        }
    }
    return nullptr;
}

std::string cookie_value(const std::string& header, const std::string& name) {
    std::string value;
    // at ends one past the size, which stops the loop after the last part even if that part is
    // empty.
    for (size_t at = 0; at <= header.size();) {
        const size_t end = std::min(header.find(';', at), header.size());
        const std::string part = trim(header.substr(at, end - at));
        // The name must be followed directly by "=", so "bsq_session2=x" does not match
        // "bsq_session". If the name occurs twice, the last value is returned.
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
            value = part.substr(name.size() + 1);
        at = end + 1;
    }
    return value;
}

// "a%20b+c" becomes "a b c". On false, out may hold the part decoded so far, so callers must not
// use it.
bool url_decode(const std::string& in, std::string* out) {
    out->clear();
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') c = ' ';
        else if (c == '%') {
            // Both digits must exist: in "%41" they stand at i + 1 and i + 2 and give 4 * 16 + 1 =
            // 65, an "A", while "%4" is refused.
            if (i + 2 >= in.size()) return false;
            const int a = hex(in[i + 1]), b = hex(in[i + 2]);
            if (a < 0 || b < 0) return false;
            c = char(a * 16 + b);
            i += 2;
        }
        if (c == 0) return false;  // a NUL would cut the text the layer is given
        *out += c;
    }
    return true;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" stays inside its value. "a=1&&b"
// gives a with "1" and b with an empty value; the empty part between is skipped. Only the first
// "=" divides, and later ones belong to the value.
bool parse_form(const std::string& body, std::vector<std::pair<std::string, std::string>>* out) {
    out->clear();
    for (size_t at = 0; at <= body.size();) {
        const size_t end = std::min(body.find('&', at), body.size());
        const std::string part = body.substr(at, end - at);
        at = end + 1;
        if (part.empty()) continue;
        const size_t eq = part.find('=');
        std::string k, v;
        if (!url_decode(part.substr(0, eq), &k) || (eq != std::string::npos && !url_decode(part.substr(eq + 1), &v)))
            return false;
        out->emplace_back(std::move(k), std::move(v));
    }
    return true;
}

// Both kinds of quotes are replaced, so the result fits into attribute values as well as text.
// Each character is handled once, so text that already looks escaped is shown literally: "&lt;"
// becomes "&amp;lt;".
std::string html_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Returns an empty vector for anything but a 24-bit bitmap of 1 to 4096 pixels a side. At the
// limit the pixels take 12288 * 4096 = 50331648 bytes, so the 32-bit sums cannot overflow.
std::vector<uint8_t> bitmap_file(HBITMAP bitmap) {
    BITMAP bm{};
    if (bitmap == nullptr || GetObjectW(bitmap, sizeof bm, &bm) != int(sizeof bm) || bm.bmBitsPixel != 24 ||
        bm.bmWidth <= 0 || bm.bmHeight <= 0 || bm.bmWidth > 4096 || bm.bmHeight > 4096)
        return {};
    // Rows bottom-up, padded to 4 bytes: the layout of a BMP file's pixels.
    const uint32_t stride = (uint32_t(bm.bmWidth) * 24 + 31) / 32 * 4, pixels = stride * uint32_t(bm.bmHeight);
    // A file header of 14 bytes and an info header of 40, so the pixels begin at 54. The vector
    // starts out zeroed, which is the right value for the fields not set below, such as no
    // compression.
    std::vector<uint8_t> f(14 + 40 + pixels);
    if (GetBitmapBits(bitmap, LONG(pixels), f.data() + 54) != LONG(pixels)) return {};
    f[0] = 'B', f[1] = 'M';
    imgforge::store_le32(f.data() + 2, uint32_t(f.size()));
    imgforge::store_le32(f.data() + 10, 54);
    imgforge::store_le32(f.data() + 14, 40);
    imgforge::store_le32(f.data() + 18, uint32_t(bm.bmWidth));
    imgforge::store_le32(f.data() + 22, uint32_t(bm.bmHeight));
    imgforge::store_le16(f.data() + 26, 1);
    imgforge::store_le16(f.data() + 28, 24);
    imgforge::store_le32(f.data() + 34, pixels);
    // The format counts pixels per metre: 72 / 0.0254 is about 2835.
    imgforge::store_le32(f.data() + 38, 2835);  // 72 dpi
    imgforge::store_le32(f.data() + 42, 2835);
    return f;
}

}  // namespace web

bool StartWebPage() {
    // A running server is kept, and with it its port and token, so pages already open go on
    // working.
    if (server) return true;
    auto s = std::make_unique<Server>();
    if (!s->Start()) return false;
    // Stored only after a successful start, so a non-null server is one that listens. A failed one
    // is destroyed with s.
    server = std::move(s);
    BpUiJournal("webpage listening 127.0.0.1:%u", unsigned(server->port()));
    return true;
}

// Contains the session's token, so it should not be logged; the journal line above gives just the
// port. Empty while no server runs.
std::u16string WebPageAddress() {
    if (!server) return {};
    return wide_of("http://127.0.0.1:" + std::to_string(server->port()) + "/?token=" + server->token());
}

bool OpenWebPage(HWND owner) {
    if (!StartWebPage()) return false;
    return BpShellOpen(owner, u"open", WebPageAddress().c_str()) != 0;
}

void PollWebPage() {
    // A send pumps the timer while it waits; the request it serves is still running.
    if (!server || polling) return;
    polling = true;
    // Works through each waiting request in one call, one at a time, as the delivery operations
    // and the list belong to this thread.
    while (auto job = server->Take()) {
        Response r;
        // An exception must not leave this loop: polling would stay true and block later requests,
        // and the server thread would wait out its full time for a job that is not finished.
        try {
            r = handle(job->request);
        } catch (...) {
            r = plain(500, "The request failed.");
        }
        server->Finish(job, std::move(r));
    }
    polling = false;
}

// Destroying the server runs Stop, which waits for its thread to end.
void StopWebPage() { server.reset(); }

}  // namespace briskscanui
