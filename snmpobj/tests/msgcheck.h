// Checks on whole messages shared by the codec and peer tests.
#pragma once
#include <cstddef>

#include <gtest/gtest.h>

#include "oid.h"
#include "pdu.h"
#include "snmpmsg.h"
#include "timetick.h"

namespace msgcheck {

// The message object decodes the bytes into the PDU, as the version and with
// the community given. Call under ASSERT_NO_FATAL_FAILURE.
inline void DecodeMessage(const unsigned char* bytes, size_t size, Quorvel::snmp_version version,
                          const char* community, Quorvel::Pdu& pdu) {
  Quorvel::SnmpPacket packet;
  ASSERT_EQ(packet.set_bytes(bytes, size), 0);
  Quorvel::OctetStr comm;
  Quorvel::snmp_version v;
  ASSERT_EQ(packet.decode(pdu, comm, v), 0);
  EXPECT_EQ(v, version);
  EXPECT_TRUE(comm == community) << comm.to_text();
}

// A decoded trap's time stamp and trap id.
inline void ExpectTrap(const Quorvel::Pdu& pdu, unsigned long timestamp, const char* trapId) {
  Quorvel::TimeTicks ts;
  pdu.get_timestamp(ts);
  EXPECT_EQ((unsigned long)ts, timestamp);
  Quorvel::Oid id;
  pdu.get_trap_id(id);
  EXPECT_STREQ(id.to_text(), trapId);
}

}  // namespace msgcheck
