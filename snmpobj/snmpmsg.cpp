#include "snmpmsg.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace Quorvel {

char host_agent_address[32] = {};

void set_host_agent_address(const char* dotted) {
  std::snprintf(host_agent_address, sizeof host_agent_address, "%s", dotted ? dotted : "");
}

namespace {

struct RawPduHolder {
  RawPdu* pdu;
  explicit RawPduHolder(int type) : pdu(raw_pdu_create(type)) {}
  ~RawPduHolder() { raw_pdu_free(pdu); }
};

int add_binding(RawPdu* raw, const Vb& vb, bool null_value) {
  RawValue value{};
  if (null_value) {
    value.syntax = ASN_NULL;
  } else {
    int rc = raw_value_from_vb(vb, value);
    if (rc != 0) return rc;
  }
  const Oid& name = vb.oid();
  int rc = raw_pdu_add_variable(raw, name.ids(), int32_t(name.length()), value);
  raw_value_free(value);
  return rc == 0 ? 0 : -3;
}

void set_enterprise(RawPdu* raw, const Oid& oid, unsigned long count) {
  delete[] raw->enterprise;
  raw->enterprise = nullptr;
  raw->enterprise_length = 0;
  if (count == 0 || !oid.ids()) return;
  raw->enterprise = new uint64_t[count];
  std::memcpy(raw->enterprise, oid.ids(), count * sizeof(uint64_t));
  raw->enterprise_length = int32_t(count);
}

// The generic trap number of a standard trap identifier, or -1.
int standard_trap(const Oid& id) {
  const Oid* standard[] = {&coldStart(), &warmStart(), &linkDown(), &linkUp(), &authenticationFailure(),
                           &egpNeighborLoss()};
  for (int i = 0; i < 6; ++i)
    if (id == *standard[i]) return i;
  return -1;
}

}  // namespace

int SnmpPacket::encode(const Pdu& pdu, const OctetStr& community, snmp_version version) {
  length_ = kMaxMessage;
  valid_ = 0;
  if (!pdu.is_valid()) return -11;
  RawPduHolder holder(pdu.get_type());
  RawPdu* raw = holder.pdu;
  raw->request_id = pdu.get_request_id();
  raw->error_status = pdu.get_error_status();
  raw->error_index = pdu.get_error_index();
  uint16_t type = pdu.get_type();

  if (type == sNMP_PDU_V1TRAP) {
    // An empty or malformed host address gives 0.0.0.0, never the all-ones
    // error value of inet_addr.
    char dotted[sizeof host_agent_address + 1] = {};
    std::memcpy(dotted, host_agent_address, sizeof host_agent_address);
    in_addr agent{};
    if (inet_pton(AF_INET, dotted, &agent) != 1) agent.s_addr = 0;
    raw->agent_addr.sin_addr = agent;
    const Oid& id = pdu.trap_id();
    if (!id.is_valid() || id.length() < 2) return -15;
    int generic = standard_trap(id);
    if (generic >= 0) {
      raw->generic_trap = generic;
      raw->specific_trap = 0;
      // The Pdu's enterprise; else snmpTrapEnterprise.0 among the bindings;
      // else snmpTraps.
      const Oid* enterprise = pdu.enterprise().is_valid() ? &pdu.enterprise() : nullptr;
      for (int i = 0; !enterprise && i < pdu.vb_count(); ++i) {
        const Vb* vb = pdu.vb_at(i);
        if (vb->oid() == snmpTrapEnterprise() && vb->get_syntax() == sNMP_SYNTAX_OID && vb->value()->is_valid())
          enterprise = static_cast<const Oid*>(vb->value());
      }
      if (!enterprise) enterprise = &snmpTraps();
      set_enterprise(raw, *enterprise, enterprise->length());
    } else {
      raw->generic_trap = 6;
      raw->specific_trap = int32_t(id[int(id.length()) - 1]);
      unsigned long n = id.length() - 1;
      if (n > 0 && id[int(n) - 1] == 0) --n;
      set_enterprise(raw, id, n);
    }
    raw->time_stamp = pdu.timestamp().smi().u_number;
  } else if (type == sNMP_PDU_V2TRAP) {
    // sysUpTime.0 and snmpTrapOID.0 lead; every binding of the Pdu follows.
    Vb up(sysUpTime0());
    up.set_value(pdu.timestamp());
    Vb trap(snmpTrapOid0());
    trap.set_value(pdu.trap_id());
    int rc = add_binding(raw, up, false);
    if (rc == 0) rc = add_binding(raw, trap, false);
    if (rc != 0) return rc;
  }

  bool null_values = type == sNMP_PDU_GET || type == sNMP_PDU_GETNEXT || type == sNMP_PDU_GETBULK;
  for (int i = 0; i < pdu.vb_count(); ++i) {
    int rc = add_binding(raw, *pdu.vb_at(i), null_values);
    if (rc != 0) return rc;
  }

  uint64_t length = kMaxMessage;
  if (snmp_encode_message(raw, buffer_, &length, int(version), community.data(), uint32_t(community.length())) !=
      0)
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

int SnmpPacket::decode(Pdu& pdu, OctetStr& community, snmp_version& version) const {
  if (!valid_) return -10;
  RawPduHolder holder(0);
  RawPdu* raw = holder.pdu;
  unsigned char comm[kMaxCommunity];
  uint32_t comm_length = sizeof comm;
  int v = 0;
  if (snmp_decode_message(raw, buffer_, comm, &comm_length, &v, length_) != 0) return -3;

  Pdu out;
  community.set_data(comm, comm_length);
  version = v == 0 ? version1 : version2c;
  out.set_request_id(raw->request_id);
  out.set_error_status(uint32_t(raw->error_status));
  out.set_error_index(uint32_t(raw->error_index));
  out.set_type(static_cast<uint16_t>(raw->type));
  out.set_timestamp(TimeTicks(static_cast<unsigned long>(raw->time_stamp)));

  for (const RawVariable* var = raw->variables; var; var = var->next) {
    Vb vb;
    Oid name;
    if (var->name_length > 0) {
      name.set_data(reinterpret_cast<const unsigned long*>(var->name), static_cast<unsigned long>(var->name_length));
    }
    vb.set_oid(name);
    switch (var->type) {
      case ASN_INTEGER: {
        int64_t x;
        std::memcpy(&x, var->value, 8);
        vb.set_value(SnmpInt32(long(x)));
        break;
      }
      case ASN_OCTET_STR:
      case ASN_OPAQUE: vb.set_value(OctetStr(var->value, static_cast<unsigned long>(var->value_length))); break;
      case ASN_OBJECT_ID: {
        Oid value;
        value.set_data(reinterpret_cast<const unsigned long*>(var->value),
                       static_cast<unsigned long>(var->value_length / 8));
        vb.set_value(value);
        break;
      }
      case ASN_IPADDRESS: {
        unsigned char a[4] = {};
        std::memcpy(a, var->value, var->value_length < 4 ? size_t(var->value_length) : 4);
        char text[20];
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        if (var->value_length == 4) vb.set_value(IpAddress(text));
        else vb.set_value(OctetStr(var->value, static_cast<unsigned long>(var->value_length)));
        break;
      }
      case ASN_COUNTER:
      case ASN_GAUGE:
      case ASN_TIMETICKS:
      case ASN_UINTEGER: {
        uint64_t x;
        std::memcpy(&x, var->value, 8);
        unsigned long u = static_cast<unsigned long>(x);
        if (var->type == ASN_COUNTER) vb.set_value(Counter32(u));
        else if (var->type == ASN_GAUGE) vb.set_value(Gauge32(u));
        else if (var->type == ASN_TIMETICKS) vb.set_value(TimeTicks(u));
        else vb.set_value(SnmpUInt32(u));
        break;
      }
      case ASN_COUNTER64: {
        uint64_t hl[2];
        std::memcpy(hl, var->value, 16);
        vb.set_value(Counter64(static_cast<unsigned long>(hl[0]), static_cast<unsigned long>(hl[1])));
        break;
      }
      case ASN_NOSUCHOBJECT:
      case ASN_NOSUCHINSTANCE:
      case ASN_ENDOFMIBVIEW: vb.set_exception_status(var->type); break;
      default: vb.set_null(); break;
    }
    if (out.append(vb) != 0) return -3;  // more bindings than a Pdu holds
  }

  // The notification's identity: from the Trap-PDU fields (RFC 3584 3.1) or
  // from sysUpTime.0 and snmpTrapOID.0.
  if (raw->type == ASN_PDU_TRAP) {
    Oid enterprise;
    if (raw->enterprise_length > 0)
      enterprise.set_data(reinterpret_cast<const unsigned long*>(raw->enterprise),
                          static_cast<unsigned long>(raw->enterprise_length));
    out.set_enterprise(enterprise);
    if (raw->generic_trap >= 0 && raw->generic_trap < 6) {
      Oid id(snmpTraps());
      id += static_cast<unsigned long>(raw->generic_trap + 1);
      out.set_trap_id(id);
    } else {
      Oid id(enterprise);
      id += 0UL;
      id += static_cast<unsigned long>(static_cast<uint32_t>(raw->specific_trap));
      out.set_trap_id(id);
    }
  } else if (raw->type == sNMP_PDU_V2TRAP || raw->type == sNMP_PDU_INFORM) {
    for (int i = 0; i < out.vb_count(); ++i) {
      const Vb* vb = out.vb_at(i);
      if (vb->oid() == sysUpTime0() && vb->get_syntax() == sNMP_SYNTAX_TIMETICKS)
        out.set_timestamp(*static_cast<const TimeTicks*>(vb->value()));
      else if (vb->oid() == snmpTrapOid0() && vb->get_syntax() == sNMP_SYNTAX_OID)
        out.set_trap_id(*static_cast<const Oid*>(vb->value()));
    }
  }
  pdu = out;
  return 0;
}

}  // namespace Quorvel
