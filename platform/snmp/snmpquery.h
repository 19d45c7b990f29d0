// snmpquery: a small SNMPv1 client (RFC 1157) over UDP, and the identification query the
// device plug-in makes with it. CQuerySNMPPrinterInfo::GetIdentification asks a device for
// sysObjectID.0 and ifPhysAddress.1 in one GET and fills the two fields of a Printer
// record that devlink reads. Community, port, time-out and retries are platform settings,
// read from the environment at each query:
//   BRISKPLAT_SNMP_COMMUNITY  (public)   BRISKPLAT_SNMP_PORT     (161)
//   BRISKPLAT_SNMP_TIMEOUT_MS (1000)     BRISKPLAT_SNMP_RETRIES  (2)
// The BER reader is exposed for its fuzz target.
#ifndef SNMPQUERY_H
#define SNMPQUERY_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "briskplat.h"

// The identification record: eight text fields, two more, eight more, seven words.
struct Printer {
    WCHAR szText[8][64];   // [1]: hardware address, hex pairs joined by ':'
    WCHAR szText2[2][64];
    WCHAR szText3[8][64];  // [7]: identification OID, dotted
    uint32_t dwWords[7];
};

class CQuerySNMPPrinterInfo {
public:
    CQuerySNMPPrinterInfo();
    ~CQuerySNMPPrinterInfo();
    CQuerySNMPPrinterInfo(const CQuerySNMPPrinterInfo&) = delete;
    CQuerySNMPPrinterInfo& operator=(const CQuerySNMPPrinterInfo&) = delete;

    // Asks the device at host (a dotted address or a name the platform resolves) for its
    // identification. The OID and hardware-address fields are emptied first and filled
    // from the answer; the other fields are left alone. Returns 0 when the device answered
    // with both values, 1 when it answered without them (an SNMP error status or another
    // type), -1 when the host does not resolve or nothing valid came back in time.
    int GetIdentification(const WCHAR* host, Printer* printer);
};

namespace snmpquery {

constexpr char sys_object_id[] = "1.3.6.1.2.1.1.2.0";
constexpr char if_phys_address_1[] = "1.3.6.1.2.1.2.2.1.6.1";

// BER tags of the values used.
constexpr uint8_t tag_integer = 0x02, tag_octets = 0x04, tag_null = 0x05, tag_oid = 0x06, tag_sequence = 0x30;
constexpr uint8_t tag_get_request = 0xA0, tag_get_response = 0xA2;

struct Settings {
    std::string community = "public";
    uint16_t port = 161;
    uint32_t timeout_ms = 1000;
    uint32_t retries = 2;
};
Settings settings();

struct VarBind {
    std::string oid;  // dotted
    uint8_t type = 0;
    std::vector<uint8_t> value;  // the content octets
};

struct Message {
    int32_t version = 0;
    std::string community;
    uint8_t pdu = 0;
    int32_t request_id = 0, error_status = 0, error_index = 0;
    std::vector<VarBind> bindings;
};

// An SNMPv1 GET of the OIDs (dotted text), or empty when an OID is malformed.
std::vector<uint8_t> encode_get(const std::string& community, int32_t request_id, const std::vector<std::string>& oids);
// Reads a whole message (any PDU of the v1 form); nothing when it is not well formed: a
// length past its container, a tag out of place, an integer over 32 bits, bytes left over.
std::optional<Message> parse_message(const uint8_t* bytes, size_t size);
// The dotted text of an OID's content octets; nothing when malformed.
std::optional<std::string> oid_text(const uint8_t* bytes, size_t size);

}  // namespace snmpquery

#endif
