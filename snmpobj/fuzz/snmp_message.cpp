// Fuzzes the message decoder: the record layer, the message object, and a
// round-trip oracle: a message that decodes and re-encodes decodes again to
// the same fields and values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "asn1.h"
#include "snmpmsg.h"

using namespace Quorvel;

namespace {

// An identifier as text; one of fewer than two sub-identifiers goes out as
// 0.0 (its content is the single byte 0).
std::string Text(const Oid& oid) {
  if (oid.length() < 2) return "0.0";
  Oid copy(oid);
  return copy.to_text();
}

// What a decoded binding holds, as comparable text.
std::string Describe(const Vb& vb, bool names_only) {
  std::string s = Text(vb.oid());
  if (names_only) return s;
  s += "/" + std::to_string(vb.get_syntax()) + "/";
  if (vb.get_syntax() == sNMP_SYNTAX_OID) {
    s += Text(*static_cast<const Oid*>(vb.value()));
  } else if (vb.value()) {
    std::unique_ptr<SnmpSyntax> copy(vb.value()->duplicate());
    s += copy->to_text();
  }
  return s;
}

std::string Describe(const Pdu& pdu, bool names_only) {
  std::string s = std::to_string(pdu.get_type()) + " " + std::to_string(pdu.get_request_id()) + " " +
                  std::to_string(pdu.get_error_status()) + " " + std::to_string(pdu.get_error_index()) + " ";
  Oid id;
  pdu.get_trap_id(id);
  TimeTicks ts;
  pdu.get_timestamp(ts);
  s += (id.is_valid() ? Text(id) : std::string()) + " " + std::to_string((unsigned long)ts) + "\n";
  for (int i = 0; i < pdu.vb_count(); ++i) s += Describe(*pdu.vb_at(i), names_only) + "\n";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RawPdu* raw = raw_pdu_create(0);
  unsigned char community[kMaxCommunity];
  uint32_t cl = sizeof community;
  int version = 0;
  snmp_decode_message(raw, data, community, &cl, &version, size);
  raw_pdu_free(raw);

  SnmpPacket packet;
  if (packet.set_bytes(data, size) != 0) return 0;
  Pdu pdu;
  OctetStr comm;
  snmp_version v;
  if (packet.decode(pdu, comm, v) != 0) return 0;
  for (int i = 0; i < pdu.vb_count(); ++i) {
    Vb vb;
    pdu.get_vb(vb, i);
    vb.name_text();
    vb.value_text();
  }

  // Re-encoding: a version-2 trap gets sysUpTime.0 and snmpTrapOID.0 from
  // its time stamp and identifier, so the decoded copies are left out.
  Pdu out = pdu;
  const uint16_t type = pdu.get_type();
  const bool v2trap = type == sNMP_PDU_V2TRAP;
  if (v2trap) {
    const Vb* up = pdu.vb_at(0);
    const Vb* trap = pdu.vb_at(1);
    if (!up || !trap || !(up->oid() == "1.3.6.1.2.1.1.3.0") || up->get_syntax() != sNMP_SYNTAX_TIMETICKS ||
        !(trap->oid() == "1.3.6.1.6.3.1.1.4.1.0") || trap->get_syntax() != sNMP_SYNTAX_OID)
      return 0;
    out.delete_vb(0);
    out.delete_vb(0);
  }
  SnmpPacket again;
  if (again.encode(out, comm, v) != 0) return 0;
  Pdu back;
  OctetStr comm2;
  snmp_version v2;
  if (again.decode(back, comm2, v2) != 0) __builtin_trap();  // what the library sends it can read
  // Requests go out with NULL values; a version-1 trap keeps no request id.
  const bool names_only = type == sNMP_PDU_GET || type == sNMP_PDU_GETNEXT || type == sNMP_PDU_GETBULK;
  if (type == sNMP_PDU_V1TRAP) {
    pdu.set_request_id(0);
    pdu.set_error_status(0);
    pdu.set_error_index(0);
    // An empty enterprise reads as the single sub-identifier 0 and goes out
    // as 0.0, so a specific trap's identifier gains a 0.
    if (pdu.enterprise().length() == 1 && pdu.trap_id().length() == 3) {
      Oid id(("0." + Text(pdu.trap_id())).c_str());
      pdu.set_trap_id(id);
    }
  }
  if (v2 != v || !(comm2 == comm) || Describe(back, names_only) != Describe(pdu, names_only)) __builtin_trap();
  return 0;
}
