// Fuzzes the message decoder: the record layer, the message object, and a
// re-encoding of whatever decoded.
#include <cstddef>
#include <cstdint>

#include "asn1.h"
#include "snmpmsg.h"

using namespace Quorvel;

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
  SnmpPacket again;
  again.encode(pdu, comm, v);
  return 0;
}
