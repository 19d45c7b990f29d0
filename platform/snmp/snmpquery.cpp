// SNMPv1 messages (RFC 1157) in BER (X.690, definite lengths only), and the identification
// query over a UDP socket.
#include "snmpquery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

namespace snmpquery {

namespace {

// A view of BER content being read; every read checks the bytes left.
struct Reader {
    // The next unread byte and the count left from it; the two must move together. The bytes are
    // not owned, so the buffer has to outlive the reader and all readers cut from it.
    const uint8_t* p;
    size_t n;

    // One TLV: its tag and a reader over its content. Lengths in short form or in the long
    // form with up to four octets; the indefinite form is not allowed in SNMP.
    bool next(uint8_t* tag, Reader* content) {
        if (n < 2) return false;
        *tag = p[0];
        // head counts the tag and length octets. For a length written 82 01 00, octets is 2, len
        // becomes 256 and head 4.
        size_t len = p[1], head = 2;
        if (len & 0x80) {
            const size_t octets = len & 0x7F;
            if (octets == 0 || octets > 4 || n < 2 + octets) return false;
            len = 0;
            for (size_t i = 0; i < octets; ++i) len = len << 8 | p[2 + i];
            head += octets;
        }
        // Head is already known to fit in n, so the subtraction cannot wrap, while head + len
        // could where size_t has 32 bits.
        if (len > n - head) return false;
        *content = {p + head, len};
        // The reader moves only on success, and then past the whole element, whatever the caller
        // does with the content.
        p += head + len;
        n -= head + len;
        return true;
    }

    // An element with another tag has already been consumed when this returns false, so a caller
    // cannot try a second tag on it; the parser gives up instead.
    bool expect(uint8_t want, Reader* content) {
        uint8_t tag = 0;
        return next(&tag, content) && tag == want;
    }

    bool integer(int32_t* out) {
        Reader c{};
        if (!expect(tag_integer, &c) || c.n == 0 || c.n > 4) return false;
        // Starting from all ones extends the sign of a short value: the single octet FF gives -1,
        // while 00 80 gives 128.
        uint32_t v = (c.p[0] & 0x80) ? 0xFFFFFFFFu : 0;
        for (size_t i = 0; i < c.n; ++i) v = v << 8 | c.p[i];
        *out = int32_t(v);
        return true;
    }
};

// Shortest length form for the size: 127 is the octet 7F, 200 is 81 C8 and 300 is 82 01 2C.
void put_length(std::vector<uint8_t>& out, size_t len) {
    if (len < 0x80) {
        out.push_back(uint8_t(len));
    } else if (len <= 0xFF) {
        out.push_back(0x81);
        out.push_back(uint8_t(len));
    } else {
        out.push_back(0x82);
        out.push_back(uint8_t(len >> 8));
        out.push_back(uint8_t(len));
    }
}

void put_tlv(std::vector<uint8_t>& out, uint8_t tag, const std::vector<uint8_t>& content) {
    out.push_back(tag);
    put_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

// 128 starts as 00 00 00 80 and ends as 00 80; the last zero stays because 80 alone would read as
// -128. One octet is always kept, so 0 is encoded as 00.
std::vector<uint8_t> integer_content(int32_t v) {
    std::vector<uint8_t> c;
    for (int shift = 24; shift >= 0; shift -= 8) c.push_back(uint8_t(uint32_t(v) >> shift));
    // Shortest form: drop leading octets that only repeat the sign.
    while (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) c.erase(c.begin());
    return c;
}

// X.690 8.19: the first two arcs in one subidentifier (40 * first + second), each one
// base 128, high bit set on all octets but the last.
bool oid_content(const std::string& text, std::vector<uint8_t>* out) {
    std::vector<uint32_t> arcs;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        uint32_t v = 0;
        auto r = std::from_chars(p, end, v);
        // Refuses an empty arc, a sign and a number over 32 bits.
        if (r.ec != std::errc() || r.ptr == p) return false;
        arcs.push_back(v);
        p = r.ptr;
        if (p < end && *p++ != '.') return false;
        // The dot was just stepped over, so without this test a text such as "1.3." would end the
        // loop as if complete.
        if (p == end && text.back() == '.') return false;
    }
    // The bound on the second arc leaves room for the up to 80 added next without wrapping.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > 0xFFFFFFFFu - 80) return false;
    // 1.3 becomes 43, octet 2B. The sum replaces the second arc, which is why the output loop
    // starts at index 1.
    arcs[1] += arcs[0] * 40;
    for (size_t i = 1; i < arcs.size(); ++i) {
        // Five groups of 7 bits hold any 32-bit arc. They are collected lowest first and written
        // in reverse: 311 gives 37 and 02, sent as 82 37.
        uint8_t groups[5];
        int k = 0;
        uint32_t v = arcs[i];
        do {
            groups[k++] = uint8_t(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (k-- > 0) out->push_back(uint8_t(groups[k] | (k > 0 ? 0x80 : 0)));
    }
    return true;
}

// The whole text must be a number no greater than max; an empty text, "161x" or "-1" gives the
// fallback rather than an error.
uint32_t number_setting(const char* name, uint32_t fallback, uint32_t max) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    uint32_t v = 0;
    const char* end = text + std::strlen(text);
    auto r = std::from_chars(text, end, v);
    return r.ec == std::errc() && r.ptr == end && v <= max ? v : fallback;
}

// Writes at most 63 characters and the terminator, so the field needs room for 64. Each byte
// becomes one character, which suits the ASCII digits, dots and colons passed here.
void put_text(WCHAR* field, const std::string& text) {
    size_t i = 0;
    for (; i < text.size() && i < 63; ++i) field[i] = char16_t(static_cast<unsigned char>(text[i]));
    field[i] = 0;
}

}  // namespace

Settings settings() {
    Settings s;
    if (const char* c = std::getenv("BRISKPLAT_SNMP_COMMUNITY")) s.community = c;
    s.port = uint16_t(number_setting("BRISKPLAT_SNMP_PORT", 161, 65535));
    // Zero passes the range check of number_setting, so it is replaced separately.
    if (s.port == 0) s.port = 161;
    s.timeout_ms = number_setting("BRISKPLAT_SNMP_TIMEOUT_MS", 1000, 60000);
    s.retries = number_setting("BRISKPLAT_SNMP_RETRIES", 2, 10);
    return s;
}

// Built from the inside out, because each length stands before its content and must be known
// first. One malformed OID makes the whole result empty.
std::vector<uint8_t> encode_get(const std::string& community, int32_t request_id, const std::vector<std::string>& oids) {
    std::vector<uint8_t> list;
    for (const auto& oid : oids) {
        std::vector<uint8_t> name, bind;
        if (!oid_content(oid, &name)) return {};
        put_tlv(bind, tag_oid, name);
        // A request carries a null where the answer will hold the value.
        put_tlv(bind, tag_null, {});
        put_tlv(list, tag_sequence, bind);
    }
    std::vector<uint8_t> pdu, message, out;
    put_tlv(pdu, tag_integer, integer_content(request_id));
    // Error status and error index, both zero in a request.
    put_tlv(pdu, tag_integer, integer_content(0));
    put_tlv(pdu, tag_integer, integer_content(0));
    put_tlv(pdu, tag_sequence, list);
    put_tlv(message, tag_integer, integer_content(0));  // version-1
    put_tlv(message, tag_octets, std::vector<uint8_t>(community.begin(), community.end()));
    put_tlv(message, tag_get_request, pdu);
    put_tlv(out, tag_sequence, message);
    return out;
}

std::optional<std::string> oid_text(const uint8_t* bytes, size_t size) {
    if (size == 0) return std::nullopt;
    std::string text;
    uint64_t v = 0;
    bool first = true;
    for (size_t i = 0; i < size; ++i) {
        if (v == 0 && bytes[i] == 0x80) return std::nullopt;  // X.690 8.19.2: no padding octet
        v = v << 7 | (bytes[i] & 0x7F);
        // Checked after each octet, so the 64-bit value cannot overflow however long the input is.
        if (v > 0xFFFFFFFFull) return std::nullopt;
        if (bytes[i] & 0x80) continue;
        if (first) {
            // Undoes the joining of the first two arcs: 43 gives 1.3. From 80 on the first arc is
            // 2, whose second arc may exceed 39, so 120 gives 2.40.
            const uint64_t a = v < 80 ? v / 40 : 2;
            text = std::to_string(a) + "." + std::to_string(v - a * 40);
            first = false;
        } else {
            text += "." + std::to_string(v);
        }
        v = 0;
    }
    if (bytes[size - 1] & 0x80) return std::nullopt;  // the last subidentifier was cut
    return text;
}

// Accepts a message only if each level is used up exactly; bytes left over in the datagram, the
// message, the PDU or a binding refuse it. An empty binding list is accepted.
std::optional<Message> parse_message(const uint8_t* bytes, size_t size) {
    Reader all{bytes, size}, msg{}, community{}, pdu{}, list{};
    Message m;
    uint8_t tag = 0;
    if (!all.expect(tag_sequence, &msg) || all.n != 0) return std::nullopt;
    if (!msg.integer(&m.version) || !msg.expect(tag_octets, &community) || !msg.next(&tag, &pdu) || msg.n != 0)
        return std::nullopt;
    if ((tag & 0xE0) != 0xA0) return std::nullopt;  // a context-specific constructed PDU
    m.pdu = tag;
    m.community.assign(reinterpret_cast<const char*>(community.p), community.n);
    if (!pdu.integer(&m.request_id) || !pdu.integer(&m.error_status) || !pdu.integer(&m.error_index) ||
        !pdu.expect(tag_sequence, &list) || pdu.n != 0)
        return std::nullopt;
    while (list.n > 0) {
        Reader bind{}, name{}, value{};
        VarBind b;
        if (!list.expect(tag_sequence, &bind) || !bind.expect(tag_oid, &name) || !bind.next(&b.type, &value) ||
            bind.n != 0)
            return std::nullopt;
        auto text = oid_text(name.p, name.n);
        if (!text) return std::nullopt;
        b.oid = *text;
        b.value.assign(value.p, value.p + value.n);
        m.bindings.push_back(std::move(b));
    }
    return m;
}

}  // namespace snmpquery

using namespace snmpquery;

CQuerySNMPPrinterInfo::CQuerySNMPPrinterInfo() = default;
CQuerySNMPPrinterInfo::~CQuerySNMPPrinterInfo() = default;

// Returns 0 when both values were found, 1 when the device answered with an error or without one
// of them, and -1 when no matching answer was obtained.
int CQuerySNMPPrinterInfo::GetIdentification(const WCHAR* host, Printer* printer) {
    if (printer == nullptr) return -1;
    // A device that does not answer must not leave an earlier device's values standing.
    printer->szText[1][0] = 0;
    printer->szText3[7][0] = 0;
    char name[256];
    if (host == nullptr || BpWideToUtf8(host, name, sizeof name) >= sizeof name) return -1;
    uint8_t address[4];
    if (BpGetHostAddress4(name, address) != 0) return -1;
    const Settings s = settings();
    std::random_device seed;
    // The mask keeps the id non-negative.
    const int32_t request_id = int32_t(seed() & 0x7FFFFFFF);
    const std::vector<uint8_t> request = encode_get(s.community, request_id, {sys_object_id, if_phys_address_1});

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.port);
    std::memcpy(&to.sin_addr.s_addr, address, 4);
    int result = -1;
    // Connecting a UDP socket sends nothing; it limits what is received to datagrams from this
    // address and port, and lets a refusal show as an error.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        uint8_t reply[1500];
        // The first send is not a retry, so 2 retries make up to three sends. All carry the same
        // id, so a late answer to an earlier send still matches.
        for (uint32_t attempt = 0; attempt <= s.retries && result < 0; ++attempt) {
            if (send(fd, request.data(), request.size(), 0) < 0) break;
            // Fixed once per attempt, so skipped datagrams do not lengthen the wait.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.timeout_ms);
            for (;;) {  // replies to an earlier attempt or from another sender are skipped
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd p{fd, POLLIN, 0};
                // Leaves only the waiting loop; the outer loop then sends again if attempts
                // remain.
                if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
                const ssize_t n = recv(fd, reply, sizeof reply, 0);
                if (n <= 0) continue;  // an ICMP refusal shows as an error here; wait on
                auto m = parse_message(reply, size_t(n));
                if (!m || m->pdu != tag_get_response || m->request_id != request_id || m->community != s.community)
                    continue;
                std::string mac, oid;
                for (const auto& b : m->bindings) {
                    if (b.oid == sys_object_id && b.type == tag_oid) {
                        if (auto t = oid_text(b.value.data(), b.value.size()); t && t->size() < 64) oid = *t;
                    } else if (b.oid == if_phys_address_1 && b.type == tag_octets) {
                        static const char hex[] = "0123456789ABCDEF";
                        // 21 octets make 21 * 3 - 1 = 62 characters, which put_text can store
                        // uncut.
                        for (size_t i = 0; i < b.value.size() && i < 21; ++i) {
                            if (i > 0) mac += ':';
                            mac += hex[b.value[i] >> 4];
                            mac += hex[b.value[i] & 15];
                        }
                    }
                }
                put_text(printer->szText3[7], oid);
                put_text(printer->szText[1], mac);
                // Either value ends the outer loop, so an incomplete answer is not asked for
                // again.
                result = m->error_status == 0 && !oid.empty() && !mac.empty() ? 0 : 1;
                break;
            }
        }
    }
    close(fd);
    return result;
}
