// The mail layer (include/bpmail.h): profile, outbox message as MIME, address book, the
// form's model and SMTP submission (RFC 5321) with STARTTLS (RFC 3207) over OpenSSL.
// No exception leaves a call of the layer: memory running out is that call's failure.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bpmail.h"
#include "fileinfo.h"
#include "wide.h"

// Reads a line-based profile into a session, collects a message from the caller and sends it as
// MIME to a relay once the form is answered with 1. BpMailLogon comes first, because a message
// keeps a raw pointer to its session and compose and submit read the sender and relay through it;
// the session must stay alive until its messages are no longer shown. BpMailShowForm joins the
// parts: it composes the text, writes it to the outbox, waits for an answer and hands the same
// text to submit. Queued answers and the form count are shared by all sessions in the process.
struct BpMailSession {
    std::string relay_host, relay_port, sender;
    std::string trust_file;  // the relay's authorities (host path); empty: the system's store
    bool require_tls = false;
    std::vector<std::pair<std::string, std::string>> book;  // display name, address
};

// Texts are held as unencoded UTF-8 and compose does the encoding. The session pointer is
// borrowed: freeing the message leaves the session alone. Attachment bytes are read when added, so
// later changes to the file do not reach the mail.
struct BpMailMessage {
    BpMailSession* session = nullptr;
    struct Attachment {
        std::string name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Attachment> attachments;
    struct Recipient {
        int type;
        std::string display, address;
    };
    std::vector<Recipient> recipients;
    std::string subject, body;
    // While this is empty, BpMailOutboxPath fails. Once set, a second showing rewrites the same
    // file and BpMailFreeMessage removes it.
    std::string outbox_file;  // made when the form composes the message
};

namespace {

using briskplat::utf8;

std::string profile_root() { return briskplat::machine_folder("profile", "Users\\Default").value_or(""); }

// '\r' counts as blank because getline strips only '\n', so a profile with CRLF lines still
// matches its keywords. Blank input returns early, which keeps npos out of the length. For " a b
// \r" the first kept index is 1 and the last is 3, so 3 characters remain: "a b".
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

std::string base64(const uint8_t* data, size_t n) {
    // Each 3 bytes begun become 4 characters, and EVP_EncodeBlock also writes a terminating zero,
    // hence the extra byte. For 5 bytes the buffer is 4 * 2 + 1 = 9 and the call returns 8, to
    // which the string is then cut.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    const int put = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(n));
    out.resize(size_t(put));
    return out;
}
std::string base64(const std::string& s) { return base64(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Base64 cut into lines of 76 characters (RFC 2045 6.8).
std::string base64_lines(const uint8_t* data, size_t n) {
    const std::string b = base64(data, n);
    std::string out;
    // The last line may be shorter and still gets its CRLF; empty input gives no line. 100 bytes
    // encode to 136 characters, cut into lines of 76 and 60.
    for (size_t at = 0; at < b.size(); at += 76) out += b.substr(at, 76) + "\r\n";
    return out;
}

// An RFC 2047 encoded word, so that no header can carry a line break or a raw byte.
std::string encoded_word(const std::string& s) { return "=?UTF-8?B?" + base64(s) + "?="; }

// RFC 2231 parameter value: every byte outside a small safe set is percent-encoded.
std::string rfc2231(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "UTF-8''";
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127; a negative char would
    // index outside hex. A space becomes "%20" and the two bytes C3 A9 become "%C3%A9".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') out += char(c);
        else out += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

// Requires exactly one '@' with text on both sides: "a@b" passes, while "@b", "a@" and "a@b@c"
// fail. Refusing controls, spaces, angle brackets and list separators matters because compose and
// submit insert addresses unencoded between '<' and '>', where such a byte could end the address
// or start a new line. Bytes above 127 pass.
bool is_address(const std::string& s) {
    const size_t at = s.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= s.size() || s.find('@', at + 1) != std::string::npos)
        return false;
    for (unsigned char c : s)
        if (c <= ' ' || c == '<' || c == '>' || c == '"' || c == ',' || c == ';' || c == 127) return false;
    return true;
}

std::string compose(const BpMailMessage& m) {
    unsigned char r[12];
    RAND_bytes(r, sizeof r);
    // Base64 has no underscore, so this prefix cannot occur inside an encoded part and no content
    // can be taken for a boundary. The 12 random bytes add 24 hex digits.
    std::string boundary = "=_bp_";
    for (unsigned char c : r) boundary += "0123456789abcdef"[c >> 4], boundary += "0123456789abcdef"[c & 15];
    std::string to, cc;
    for (const auto& rc : m.recipients) {
        std::string& list = rc.type == MAPI_CC ? cc : to;
        // The space after the line break marks a folded header, so the next recipient continues
        // the same To or Cc field instead of starting a new one.
        if (!list.empty()) list += ",\r\n ";
        list += (rc.display.empty() ? "" : encoded_word(rc.display) + " ") + "<" + rc.address + ">";
    }
    std::string out = "From: <" + m.session->sender + ">\r\n";
    // An address header is left out when its list is empty, so a message with only MAPI_CC
    // recipients has no To line.
    if (!to.empty()) out += "To: " + to + "\r\n";
    if (!cc.empty()) out += "Cc: " + cc + "\r\n";
    out += "Subject: " + encoded_word(m.subject) + "\r\nMIME-Version: 1.0\r\n";
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    out += "--" + boundary + "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    out += base64_lines(reinterpret_cast<const uint8_t*>(m.body.data()), m.body.size());
    for (const auto& a : m.attachments) {
        // The boundary must start a line. The preceding base64 ends with CRLF, and for an empty
        // part the blank line after its headers serves instead.
        out += "--" + boundary + "\r\nContent-Type: application/octet-stream\r\n";
        out += "Content-Disposition: attachment; filename*=" + rfc2231(a.name) + "\r\n";
        out += "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(a.bytes.data(), a.bytes.size());
    }
    return out + "--" + boundary + "--\r\n";
}

// One SMTP connection: plain socket, later wrapped in TLS.
class Smtp {
public:
    // The order matters: SSL_shutdown still writes through the socket, so the descriptor is closed
    // last. SSL_set_fd does not hand over ownership, which is why close is needed even after
    // SSL_free. Each member is tested because open or start_tls may have stopped halfway.
    ~Smtp() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) close(fd_);
    }
    // Tries the resolved addresses in turn and keeps the first that connects. fd_ and *loopback
    // are written only on success, so the caller must give loopback a starting value.
    HRESULT open(const std::string& host, const std::string& port, bool* loopback) {
        addrinfo hints{}, *found = nullptr;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return MAPI_E_NETWORK_ERROR;
        // Frees the address list on every way out of the loop.
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(found, freeaddrinfo);
        for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
            const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
            if (fd < 0) continue;
            // Set before connect because on Linux the send timeout bounds connecting too. The
            // limit applies to each blocking socket call, not to the whole submission.
            timeval tv{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                fd_ = fd;
                *loopback = (a->ai_family == AF_INET &&
                             (ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127) ||
                            (a->ai_family == AF_INET6 &&
                             IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr));
                return S_OK;
            }
            close(fd);
        }
        return MAPI_E_NETWORK_ERROR;
    }
    // Wraps the connection in TLS, checking the relay's certificate and its name. A
    // profile's own authorities replace the system's; one that cannot be read trusts none.
    HRESULT start_tls(const std::string& host, const std::string& trust_file) {
        // Stored in the member at once, so the destructor releases it whichever later step fails.
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr) return MAPI_E_NETWORK_ERROR;
        const int trusted = trust_file.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                               : SSL_CTX_load_verify_locations(ctx_, trust_file.c_str(), nullptr);
        if (trusted != 1) return MAPI_E_NETWORK_ERROR;
        // The version floor and the verify mode must be set before SSL_new, which copies the
        // context's settings into the connection.
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        // Without the expected host name, a certificate issued by a trusted authority for some
        // other host would pass the chain check.
        if (ssl_ == nullptr || SSL_set1_host(ssl_, host.c_str()) != 1) return MAPI_E_NETWORK_ERROR;
        // Sends the name in the handshake, so a relay serving several names can choose the
        // matching certificate.
        SSL_set_tlsext_host_name(ssl_, host.c_str());
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1 || SSL_get_verify_result(ssl_) != X509_V_OK) return MAPI_E_NETWORK_ERROR;
        return S_OK;
    }
    // Loops because a write may take only part of the data. After false an unknown part has gone
    // out, so the connection cannot be used for another command.
    bool send(const std::string& s) {
        size_t at = 0;
        while (at < s.size()) {
            // The 1 MiB limit keeps the length within the int that SSL_write takes. On the plain
            // path MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the process.
            const long put = ssl_ ? SSL_write(ssl_, s.data() + at, int(std::min<size_t>(s.size() - at, 1 << 20)))
                                  : long(::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL));
            if (put <= 0) return false;
            at += size_t(put);
        }
        return true;
    }
    // The reply's code (the last line of a multi-line reply), or 0 when the link failed.
    int reply() {
        for (;;) {
            const std::string line = read_line();
            // read_line gives an empty line on a failed read. The resulting 0 matches none of the
            // codes submit expects, so a lost link fails whichever step is running.
            if (line.size() < 3) return 0;
            // A '-' in the fourth place means more lines follow: "250-SIZE" is skipped and "250
            // OK" ends the reply with 250. Three characters that are not a number give 0.
            if (line.size() == 3 || line[3] != '-') return std::atoi(line.substr(0, 3).c_str());
        }
    }
    // Reads one reply for each command sent. Skipping a reply would shift all later ones onto the
    // wrong command; the relay's greeting, which answers no command, is taken with a bare reply().
    int command(const std::string& c) { return send(c + "\r\n") ? reply() : 0; }

private:
    // Takes one line from the buffer and leaves the bytes after it for the next call, since one
    // read may bring several lines. A line broken off by a failed read is dropped.
    std::string read_line() {
        std::string line;
        // Bounded: a relay that never ends a line is cut off at 4096 bytes.
        while (line.size() < 4096) {
            if (have_ == used_) {
                const long got = ssl_ ? SSL_read(ssl_, buffer_, sizeof buffer_) : long(recv(fd_, buffer_, sizeof buffer_, 0));
                if (got <= 0) return {};
                have_ = size_t(got), used_ = 0;
            }
            const char c = buffer_[used_++];
            if (c == '\n') break;
            if (c != '\r') line += c;
        }
        return line;
    }
    // -1 marks no socket, as 0 is a valid descriptor.
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    // Once this is set, send and read_line go through TLS instead of the bare socket.
    SSL* ssl_ = nullptr;
    char buffer_[4096];
    // The unread bytes are those from used_ up to have_; when the two are equal the buffer is
    // refilled.
    size_t have_ = 0, used_ = 0;
};

// Runs the dialogue in lockstep and gives up at the first unexpected code, with the destructor
// closing the link. The addresses go into the commands as they stand, so they must have passed
// is_address.
HRESULT submit(const BpMailMessage& m, const std::string& mime) {
    Smtp s;
    bool loopback = false;
    if (FAILED(s.open(m.session->relay_host, m.session->relay_port, &loopback))) return MAPI_E_NETWORK_ERROR;
    if (s.reply() != 220 || s.command("EHLO localhost") != 250) return MAPI_E_NETWORK_ERROR;
    // A loopback relay is spoken to in plain text unless the profile has a "starttls" line. EHLO
    // is repeated after the handshake because STARTTLS discards what the relay said before it.
    if (!loopback || m.session->require_tls) {
        // Mail leaves the machine only encrypted, to a relay that proves its name.
        if (s.command("STARTTLS") != 220 || FAILED(s.start_tls(m.session->relay_host, m.session->trust_file)) ||
            s.command("EHLO localhost") != 250)
            return MAPI_E_NETWORK_ERROR;
    }
    if (s.command("MAIL FROM:<" + m.session->sender + ">") != 250) return MAPI_E_NETWORK_ERROR;
    for (const auto& r : m.recipients) {
        const int code = s.command("RCPT TO:<" + r.address + ">");
        // 251 means the relay will forward for a user who is not local, so it counts as accepted.
        // One refused recipient abandons the mail for all of them, before any content is sent.
        if (code != 250 && code != 251) return MAPI_E_NOT_FOUND;
    }
    if (s.command("DATA") != 354) return MAPI_E_NETWORK_ERROR;
    // Dot-stuffing (RFC 5321 4.5.2): a line that starts with '.' gets another.
    std::string data;
    data.reserve(mime.size() + 16);
    for (size_t at = 0; at < mime.size();) {
        // Works line by line, and a last line without CRLF runs to the end of the text. For
        // "a\r\n.b\r\n" the lines start at 0 and 3, and the second goes out as "..b".
        size_t end = mime.find("\r\n", at);
        end = end == std::string::npos ? mime.size() : end + 2;
        if (mime[at] == '.') data += '.';
        data.append(mime, at, end - at);
        at = end;
    }
    // The lone dot ends the mail only at the start of a line, so the MIME text must end with CRLF,
    // as compose makes it do. The 250 that follows is the relay's acceptance of the whole mail.
    if (!s.send(data + ".\r\n") || s.reply() != 250) return MAPI_E_NETWORK_ERROR;
    // The answer is ignored because the mail is already accepted; reporting a failure here could
    // lead the caller to send it twice.
    s.command("QUIT");
    return S_OK;
}

// Guards both form_answers and forms_shown.
std::mutex forms_lock;
std::condition_variable forms_changed;
// Taken first in, first out. An answer may be queued before its form is shown, and that form then
// returns from its wait at once.
std::deque<int> form_answers;
long forms_shown = 0;

// Creates each leading folder in turn, starting past the root slash: "/a/b" makes "/a", then
// "/a/b". One that already exists is accepted and keeps its permissions.
bool make_folders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at)
        if (at == path.size() || path[at] == '/') {
            if (mkdir(path.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    return true;
}

}  // namespace

extern "C" {

// Clears *session before reading and sets it only when the profile is complete, so a failed logon
// leaves nothing to free. Unknown lines are skipped, a later relay or sender line replaces an
// earlier one, and book lines add up.
HRESULT BpMailLogon(BpMailSession** session) {
    try {
        if (session == nullptr) return E_INVALIDARG;
        *session = nullptr;
        const std::string root = profile_root();
        if (root.empty()) return MAPI_E_NOT_INITIALIZED;
        std::ifstream in(root + "/AppData/Roaming/briskplat/mailprofile");
        if (!in) return MAPI_E_NOT_INITIALIZED;
        auto s = std::make_unique<BpMailSession>();
        for (std::string line; std::getline(in, line);) {
            line = trim(line);
            if (line.rfind("relay ", 0) == 0) {
                const std::string rest = trim(line.substr(6));
                const size_t sp = rest.find(' ');
                // For "mail 587" the space is at 4, giving host "mail" and port "587". Without a
                // space sp is npos, so the whole rest is the host and the port is "25".
                s->relay_host = rest.substr(0, sp);
                s->relay_port = sp == std::string::npos ? "25" : trim(rest.substr(sp));
            } else if (line == "starttls") {
                s->require_tls = true;
            } else if (line.rfind("ca ", 0) == 0) {
                // A named file that does not map to one leaves a path that opens nothing,
                // so the relay is then trusted by no one rather than by the system's store.
                const std::u16string path = briskplat::wide(trim(line.substr(3)));
                if (!briskplat::posix_path(path.c_str(), &s->trust_file) || s->trust_file.empty())
                    s->trust_file = "/nonexistent/briskplat-mail-ca";
            } else if (line.rfind("sender ", 0) == 0) {
                s->sender = trim(line.substr(7));
            } else if (line.rfind("book ", 0) == 0) {
                // The first '=' splits the entry, so a display name cannot contain one. In "book
                // Office=desk@host" it is at 11, and the 6 characters from 5 on give "Office". An
                // entry with an unusable address is dropped without failing the logon.
                const size_t eq = line.find('=');
                if (eq == std::string::npos) continue;
                const std::string address = trim(line.substr(eq + 1));
                if (is_address(address)) s->book.emplace_back(trim(line.substr(5, eq - 5)), address);
            }
        }
        if (s->relay_host.empty() || !is_address(s->sender)) return MAPI_E_NOT_INITIALIZED;
        *session = s.release();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Frees no messages; those made from this session must not be shown afterwards.
void BpMailLogoff(BpMailSession* session) { delete session; }

HRESULT BpMailCreateMessage(BpMailSession* session, BpMailMessage** message) {
    try {
        if (session == nullptr || message == nullptr) return E_INVALIDARG;
        auto m = std::make_unique<BpMailMessage>();
        m->session = session;
        *message = m.release();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// The outbox file lives only as long as its message, whether the mail was sent or cancelled.
void BpMailFreeMessage(BpMailMessage* message) {
    try {
        if (message == nullptr) return;
        if (!message->outbox_file.empty()) unlink(message->outbox_file.c_str());
        delete message;
    } catch (...) {
        return;
    }
}

HRESULT BpMailAddAttachment(BpMailMessage* message, const WCHAR* name, const WCHAR* path) {
    try {
        if (message == nullptr || name == nullptr || path == nullptr) return E_INVALIDARG;
        void* data = nullptr;
        size_t bytes = 0;
        const DWORD e = BpReadWholeFile(path, &data, &bytes);
        if (e != 0) return HRESULT_FROM_WIN32(e);
        const auto* b = static_cast<const uint8_t*>(data);
        // The bytes are copied into the message, because the buffer from BpReadWholeFile goes back
        // through GlobalFree. The name shown to recipients is the caller's and need not match the
        // path.
        message->attachments.push_back({utf8(name), std::vector<uint8_t>(b, b + bytes)});
        GlobalFree(data);
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Looks for an exact, case-sensitive display name first, and the earliest of duplicate entries
// wins. Otherwise a name that is itself an address resolves to itself. A result that does not fit
// in cap is E_INVALIDARG, distinct from an unknown name.
HRESULT BpMailResolveName(BpMailSession* session, const WCHAR* name, WCHAR* address, size_t cap) {
    try {
        if (session == nullptr || name == nullptr || address == nullptr || cap == 0) return E_INVALIDARG;
        const std::string n = trim(utf8(name));
        for (const auto& [display, addr] : session->book)
            if (display == n) return BpWcsCopy(address, cap, briskplat::wide(addr).c_str()) ? S_OK : E_INVALIDARG;
        if (is_address(n)) return BpWcsCopy(address, cap, briskplat::wide(n).c_str()) ? S_OK : E_INVALIDARG;
        return MAPI_E_NOT_FOUND;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Checks the address here because nothing later does before it enters headers and commands. A null
// display becomes empty, which compose leaves out. Duplicates are kept, and each gets its own RCPT
// command.
HRESULT BpMailAddRecipient(BpMailMessage* message, int type, const WCHAR* display, const WCHAR* address) {
    try {
        if (message == nullptr || address == nullptr || (type != MAPI_TO && type != MAPI_CC)) return E_INVALIDARG;
        const std::string a = utf8(address);
        if (!is_address(a)) return E_INVALIDARG;
        message->recipients.push_back({type, display ? utf8(display) : "", a});
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT BpMailSetSubject(BpMailMessage* message, const WCHAR* subject) {
    try {
        if (message == nullptr) return E_INVALIDARG;
        message->subject = subject ? utf8(subject) : "";
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT BpMailSetBody(BpMailMessage* message, const void* utf16, size_t bytes) {
    try {
        if (message == nullptr || (utf16 == nullptr && bytes != 0) || bytes % 2 != 0) return E_INVALIDARG;
        // The length is in bytes and must be even. Copying with memcpy puts no alignment demand on
        // the caller's buffer.
        std::u16string text(bytes / 2, u'\0');
        if (bytes) std::memcpy(text.data(), utf16, bytes);
        // Passing c_str() ends the body at the first zero unit. "Hi" with its terminator is 6
        // bytes, or 3 units, and the body becomes "Hi".
        message->body = utf8(text.c_str());
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT BpMailOutboxPath(BpMailMessage* message, WCHAR* path, size_t cap) {
    if (message == nullptr || path == nullptr || cap == 0 || message->outbox_file.empty()) return E_INVALIDARG;
    return BpWcsCopy(path, cap, briskplat::wide(message->outbox_file).c_str()) ? S_OK : E_INVALIDARG;
}

// Blocks the caller for up to 30 seconds. Only the answer 1 submits; other values, and a wait that
// runs out and leaves answer at 0, give MAPI_E_USER_CANCEL.
HRESULT BpMailShowForm(BpMailSession* session, BpMailMessage* message) {
    try {
        if (session == nullptr || message == nullptr || message->session != session) return E_INVALIDARG;
        const std::string mime = compose(*message);
        const std::string outbox = profile_root() + "/AppData/Local/briskplat/Outbox";
        // The random name is chosen once per message. If the folders cannot be made, outbox_file
        // stays empty and the mail can still be sent without a file.
        if (message->outbox_file.empty() && make_folders(outbox)) {
            unsigned char r[8];
            RAND_bytes(r, sizeof r);
            std::string name = outbox + "/";
            for (unsigned char c : r) name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 15];
            message->outbox_file = name + ".eml";
        }
        if (!message->outbox_file.empty()) {
            std::ofstream(message->outbox_file, std::ios::binary) << mime;
            chmod(message->outbox_file.c_str(), 0600);
        }
        int answer = 0;
        {
            std::unique_lock<std::mutex> hold(forms_lock);
            ++forms_shown;
            forms_changed.notify_all();
            // The wait releases forms_lock, which lets BpQueueMailFormAnswer run. The predicate
            // covers answers queued earlier as well as spurious wakeups.
            if (forms_changed.wait_for(hold, std::chrono::seconds(30), [] { return !form_answers.empty(); })) {
                answer = form_answers.front();
                form_answers.pop_front();
            }
        }
        if (answer != 1) return MAPI_E_USER_CANCEL;
        // Runs after the block holding forms_lock has ended, so a slow relay does not hold up
        // other forms or queued answers.
        return submit(*message, mime);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Adds one answer for one form; with several forms waiting, whichever gets the lock first takes
// it.
void BpQueueMailFormAnswer(int send) {
    try {
        std::lock_guard<std::mutex> hold(forms_lock);
        form_answers.push_back(send);
        forms_changed.notify_all();
    } catch (...) {
        return;
    }
}

long BpMailFormsShown(void) {
    try {
        std::lock_guard<std::mutex> hold(forms_lock);
        return forms_shown;
    } catch (...) {
        return 0;
    }
}

// Does not wake a form already waiting; that one goes on until a new answer arrives or its time
// runs out.
void BpResetMailForms(void) {
    try {
        std::lock_guard<std::mutex> hold(forms_lock);
        form_answers.clear();
        forms_shown = 0;
    } catch (...) {
        return;
    }
}

}  // extern "C"
