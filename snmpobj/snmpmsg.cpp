#include "snmpmsg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace Quorvel {

char host_agent_address[32] = {};

void set_host_agent_address(const char* dotted) {
  std::snprintf(host_agent_address, sizeof host_agent_address, "%s", dotted ? dotted : "");
}

namespace {

// The generic trap number of a standard trap identifier, or -1.
int standard_trap(const Oid& id) {
  const Oid* standard[] = {&coldStart(), &warmStart(), &linkDown(), &linkUp(), &authenticationFailure(),
                           &egpNeighborLoss()};
  for (int i = 0; i < 6; ++i)
    if (id == *standard[i]) return i;
  return -1;
}

bool encodable(uint32_t syntax) {
  switch (syntax) {
    case sNMP_SYNTAX_INT32: case sNMP_SYNTAX_BITS: case sNMP_SYNTAX_OCTETS: case sNMP_SYNTAX_NULL:
    case sNMP_SYNTAX_OID: case sNMP_SYNTAX_IPADDR: case sNMP_SYNTAX_CNTR32: case sNMP_SYNTAX_GAUGE32:
    case sNMP_SYNTAX_TIMETICKS: case sNMP_SYNTAX_CNTR64: case sNMP_SYNTAX_UINT32: return true;
    default: return false;
  }
}

// A binding name that can go on the wire as it is: valid (text that did not
// parse leaves it empty) and of at least two sub-identifiers. Larger
// sub-identifiers than the wire carries make the encoding itself fail.
bool carried_name(const Oid& name) { return name.is_valid() && name.length() >= 2; }

struct EncodeContext {
  const Pdu* pdu;
  bool v2_header;     // sysUpTime.0 and snmpTrapOID.0 first
  bool null_values;   // requests carry NULL values
};

}  // namespace

unsigned char* SnmpPacket::write_bindings(unsigned char* p, int32_t* left, const void* ctx) {
  const EncodeContext& c = *static_cast<const EncodeContext*>(ctx);
  const Pdu& pdu = *c.pdu;
  if (c.v2_header) {
    const Oid& up = sysUpTime0();
    const Oid& trap = snmpTrapOid0();
    p = ber_encode_binding(p, left, up.ids(), int32_t(up.length()), sNMP_SYNTAX_TIMETICKS, &pdu.timestamp_.smi());
    p = p ? ber_encode_binding(p, left, trap.ids(), int32_t(trap.length()), sNMP_SYNTAX_OID, &pdu.trap_id_.smi())
          : nullptr;
  }
  // The message holds at most kMaxVbs bindings, the two standard ones of a
  // version-2 trap counted: the Pdu's bindings beyond that are left out.
  const int count = c.v2_header ? std::min(pdu.count_, Pdu::kMaxVbs - 2) : pdu.count_;
  for (int i = 0; p && i < count; ++i) {
    const Vb& vb = *pdu.vbs_[i];
    uint32_t syntax = c.null_values ? uint32_t(sNMP_SYNTAX_NULL) : vb.get_syntax();
    const SmiValue* value = syntax == sNMP_SYNTAX_NULL || !vb.value_ ? nullptr : &vb.value_->smi();
    p = ber_encode_binding(p, left, vb.name_.ids(), int32_t(vb.name_.length()), syntax, value);
  }
  return p;
}

int SnmpPacket::encode(const Pdu& pdu, const OctetStr& community, snmp_version version) {
  length_ = kMaxMessage;
  valid_ = 0;
  if (!pdu.is_valid()) return -11;
  RawPdu raw{};
  raw.type = pdu.get_type();
  raw.request_id = pdu.get_request_id();
  raw.error_status = pdu.get_error_status();
  raw.error_index = pdu.get_error_index();
  raw.agent_addr.sin_family = AF_INET;
  uint16_t type = pdu.get_type();

  if (type == sNMP_PDU_V1TRAP) {
    // An empty or malformed host address gives 0.0.0.0, never the all-ones
    // error value of inet_addr.
    char dotted[sizeof host_agent_address + 1] = {};
    std::memcpy(dotted, host_agent_address, sizeof host_agent_address);
    in_addr agent{};
    if (inet_pton(AF_INET, dotted, &agent) != 1) agent.s_addr = 0;
    raw.agent_addr.sin_addr = agent;
    const Oid& id = pdu.trap_id();
    if (!id.is_valid() || id.length() < 2) return -15;
    int generic = standard_trap(id);
    const Oid* enterprise = nullptr;
    unsigned long enterprise_length = 0;
    if (generic >= 0) {
      raw.generic_trap = generic;
      raw.specific_trap = 0;
      // The Pdu's enterprise; else snmpTrapEnterprise.0 among the bindings
      // (RFC 3584 3.2); else snmpTraps.
      enterprise = pdu.enterprise().is_valid() ? &pdu.enterprise() : nullptr;
      for (int i = 0; !enterprise && i < pdu.vb_count(); ++i) {
        const Vb* vb = pdu.vb_at(i);
        if (vb->oid() == snmpTrapEnterprise() && vb->get_syntax() == sNMP_SYNTAX_OID && vb->value()->is_valid())
          enterprise = static_cast<const Oid*>(vb->value());
      }
      if (!enterprise) enterprise = &snmpTraps();
      enterprise_length = enterprise->length();
    } else {
      // The specific trap is the last sub-identifier; one above 32 bits
      // cannot be carried.
      if (id[int(id.length()) - 1] > kMaxSubId) return -15;
      raw.generic_trap = 6;
      raw.specific_trap = int32_t(id[int(id.length()) - 1]);
      enterprise_length = id.length() - 1;
      if (enterprise_length > 0 && id[int(enterprise_length) - 1] == 0) --enterprise_length;
      enterprise = &id;
    }
    // Borrowed for the encoding only.
    raw.enterprise = const_cast<uint64_t*>(enterprise->ids());
    raw.enterprise_length = int32_t(enterprise_length);
    raw.time_stamp = pdu.timestamp().smi().u_number;
  }

  bool null_values = type == sNMP_PDU_GET || type == sNMP_PDU_GETNEXT || type == sNMP_PDU_GETBULK;
  // A name or a value that was refused when it was set (text that does not
  // parse, a TimeTicks above 32 bits and the like) is not put on the wire in
  // any form; nor is a name the wire cannot carry as it is (one
  // sub-identifier would go out as 0.0).
  for (int i = 0; i < pdu.vb_count(); ++i) {
    const Vb* vb = pdu.vb_at(i);
    if (!carried_name(vb->oid())) return -3;
    if (!null_values && (!encodable(vb->get_syntax()) || (vb->value() && !vb->value()->is_valid()))) return -3;
  }
  if ((type == sNMP_PDU_V1TRAP || type == sNMP_PDU_V2TRAP) && !pdu.timestamp().is_valid()) return -3;
  EncodeContext ctx{&pdu, type == sNMP_PDU_V2TRAP, null_values};
  uint64_t length = kMaxMessage;
  if (ber_encode_message(&raw, write_bindings, &ctx, buffer_, &length, int(version), community.data(),
                         uint32_t(community.length())) != 0)
    return SNMP_PACKET_ENCODE_ERR;
  length_ = length;
  valid_ = 1;
  return 0;
}

int SnmpPacket::set_bytes(const unsigned char* bytes, uint64_t count) {
  valid_ = 0;
  if (count > uint64_t(kMaxMessage)) return SNMP_PACKET_TOO_LONG;
  if (count && !bytes) return SNMP_PACKET_TOO_LONG;
  if (count) std::memcpy(buffer_, bytes, count);
  length_ = count;
  valid_ = 1;
  return 0;
}

namespace {

// Builds a value of class T in the binding's own space.
template <class T, class... Args>
SnmpSyntax* make_local(void* space, Args&&... args) {
  static_assert(sizeof(T) <= Vb::kLocal && alignof(T) <= 16, "value does not fit a binding");
  return new (space) T(std::forward<Args>(args)...);
}

}  // namespace

int SnmpPacket::read_binding(void* ctx, const uint64_t* name, int32_t name_length, const RawValue& value) {
  Pdu& out = *static_cast<Pdu*>(ctx);
  if (out.count_ >= Pdu::kMaxVbs) return -1;  // more bindings than a Pdu holds
  std::unique_ptr<Vb> vb(new Vb);
  if (name_length > 0) vb->name_.set_data(reinterpret_cast<const unsigned long*>(name), unsigned(name_length));
  void* space = vb->local_space();
  const unsigned char* bytes = static_cast<const unsigned char*>(value.data);
  unsigned long number = static_cast<unsigned long>(value.number);
  SnmpSyntax* v = nullptr;
  switch (value.syntax) {
    case BER_INTEGER: v = make_local<SnmpInt32>(space, long(int64_t(value.number))); break;
    case BER_OCTET_STR:
    case BER_OPAQUE: v = make_local<OctetStr>(space, bytes, number); break;
    case BER_OBJECT_ID: {
      Oid* o = static_cast<Oid*>(make_local<Oid>(space));
      o->set_data(static_cast<const unsigned long*>(value.data), number);
      v = o;
      break;
    }
    case BER_IPADDRESS:
      if (value.number == 4) v = make_local<IpAddress>(space, bytes, size_t(4));
      else v = make_local<OctetStr>(space, bytes, number);
      break;
    case BER_COUNTER: v = make_local<Counter32>(space, number); break;
    case BER_GAUGE: v = make_local<Gauge32>(space, number); break;
    case BER_TIMETICKS: v = make_local<TimeTicks>(space, number); break;
    case BER_UINTEGER: v = make_local<SnmpUInt32>(space, number); break;
    case BER_COUNTER64: v = make_local<Counter64>(space, number, static_cast<unsigned long>(value.low)); break;
    case BER_NOSUCHOBJECT:
    case BER_NOSUCHINSTANCE:
    case BER_ENDOFMIBVIEW: vb->exception_ = value.syntax; break;
    default: break;  // no value
  }
  vb->value_ = v;
  vb->local_value_ = v != nullptr;
  out.vbs_[out.count_++] = vb.release();
  return 0;
}

int SnmpPacket::decode(Pdu& pdu, OctetStr& community, snmp_version& version) const {
  if (!valid_) return -10;
  RawPdu raw{};
  unsigned char comm[kMaxCommunity];
  uint32_t comm_length = sizeof comm;
  int v = 0;
  // The caller's Pdu is emptied and filled; on failure it is left empty.
  pdu.free_vbs();
  pdu.trap_id_.set_data(nullptr, 0);
  pdu.enterprise_.set_data(nullptr, 0);
  pdu.timestamp_ = 0UL;
  pdu.valid_ = 1;
  int rc = ber_decode_message(&raw, read_binding, &pdu, buffer_, comm, &comm_length, &v, length_);
  std::unique_ptr<uint64_t[]> enterprise_ids(raw.enterprise);
  if (rc != 0) {
    pdu.free_vbs();
    pdu.request_id_ = 0;
    pdu.error_status_ = 0;
    pdu.error_index_ = 0;
    pdu.type_ = 0;
    return -3;
  }

  community.set_data(comm, comm_length);
  version = v == 0 ? version1 : version2c;
  pdu.request_id_ = raw.request_id;
  pdu.error_status_ = uint32_t(raw.error_status);
  pdu.error_index_ = uint32_t(raw.error_index);
  pdu.type_ = static_cast<uint16_t>(raw.type);
  pdu.timestamp_ = static_cast<unsigned long>(raw.time_stamp);

  // The notification's identity: from the Trap-PDU fields (RFC 3584 3.1) or
  // from sysUpTime.0 and snmpTrapOID.0.
  if (raw.type == BER_PDU_TRAP) {
    unsigned long ent = static_cast<unsigned long>(raw.enterprise_length > 0 ? raw.enterprise_length : 0);
    if (ent) pdu.enterprise_.set_data(reinterpret_cast<const unsigned long*>(raw.enterprise), ent);
    // snmpTraps.(generic + 1), or enterprise.0.specific.
    unsigned long id[kMaxOidLength + 2];
    unsigned long n = 0;
    if (raw.generic_trap >= 0 && raw.generic_trap < 6) {
      const Oid& traps = snmpTraps();
      for (unsigned long i = 0; i < traps.length(); ++i) id[n++] = static_cast<unsigned long>(traps[int(i)]);
      id[n++] = static_cast<unsigned long>(raw.generic_trap + 1);
    } else {
      for (unsigned long i = 0; i < ent; ++i) id[n++] = static_cast<unsigned long>(raw.enterprise[i]);
      id[n++] = 0;
      id[n++] = static_cast<unsigned long>(static_cast<uint32_t>(raw.specific_trap));
    }
    pdu.trap_id_.set_data(id, n);
  } else if (raw.type == sNMP_PDU_V2TRAP || raw.type == sNMP_PDU_INFORM) {
    // The first two bindings, as RFC 3416 places them.
    const Vb* up = pdu.vb_at(0);
    const Vb* trap = pdu.vb_at(1);
    if (up && up->oid() == sysUpTime0() && up->get_syntax() == sNMP_SYNTAX_TIMETICKS)
      pdu.timestamp_ = *static_cast<const TimeTicks*>(up->value());
    if (trap && trap->oid() == snmpTrapOid0() && trap->get_syntax() == sNMP_SYNTAX_OID)
      pdu.trap_id_ = *static_cast<const Oid*>(trap->value());
  }
  return 0;
}

}  // namespace Quorvel
