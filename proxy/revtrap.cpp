/*
 * Turns one AgentX Notify-PDU into SNMP version-1 traps for the configured destinations.
 * snmpEnabled fills the shared target lists and the enable flag, and send_trap_to_host reads them,
 * so nothing is sent until snmpEnabled has found the feature switched on. A PDU then passes
 * through decode_notify, which splits it into trap id, timestamp and remaining bindings, and
 * send_trap_to_targets, which rebuilds these as one SNMP PDU and sends it to each host in turn.
 * get_host_ipaddress separately sets the agent address held by the SNMP library.
 */
#include "revtrap.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "address.h"
#include "platform/cmdrun.h"
#include "platform/hostroot.h"
#include "octet.h"
#include "oid.h"
#include "pdu.h"
#include "wqslog.h"
#include "snmpmsg.h"
#include "target.h"
#include "timetick.h"
#include "uxsnmp.h"

namespace proxy {

// Index i in both lists describes one destination; ParseSnmpXml pushes to both together, which
// keeps them the same length.
std::vector<std::string> trap_target_hosts;
std::vector<std::string> trap_target_communities;
bool host_snmp_enabled = false;

namespace {

// Size of the fixed AgentX header; its last four bytes, at offset 16, hold the payload length.
constexpr size_t kHeader = 20;

// Bounded view of a PDU in the byte order its flags announce. U32 and U16 do not check bounds
// themselves, so callers must ask Fits first.
struct Reader {
  const uint8_t* p;
  size_t end;
  bool nbo;
  uint32_t U32(size_t off) const {
    const uint8_t* b = p + off;
    if (nbo) return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  uint16_t U16(size_t off) const {
    const uint8_t* b = p + off;
    return nbo ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[0] | b[1] << 8);
  }
  // Testing off first keeps end - off from wrapping, and comparing by subtraction avoids an
  // overflow in off + n.
  bool Fits(size_t off, size_t n) const { return off <= end && n <= end - off; }
  // An object identifier at off: its text and its size in bytes; false when it does not fit.
  bool Oid(size_t off, std::string* text, size_t* size) const {
    if (!Fits(off, 4)) return false;
    // The count is a single byte, so an identifier has at most 255 sub-ids and takes at most 1024
    // bytes with its 4-byte head.
    size_t n = p[off];
    if (!Fits(off + 4, 4 * n)) return false;
    std::vector<uint32_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = U32(off + 4 + 4 * i);
    *text = agentx_oid_text(p[off + 1], ids.data(), n);
    *size = 4 + 4 * n;
    return true;
  }
};

bool Contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

void send_trap_to_target(Quorvel::Pdu& pdu, Quorvel::CTarget& target, const std::string& host,
                         const std::string& trapId) {
  int status = 0;
  Quorvel::Snmp session(status);
  if (status != 0) {
    trace_message("Unable to construct Quorvel++ session, failed to send traps\n");
    return;
  }
  syslog_message(LOG_INFO, "rvlrev: Sending trap [%s] to dest [%s] ...\n", trapId.c_str(), host.c_str());
  session.send_trap(pdu, target);
}

}  // namespace

const char* agentx_type_name(int type) {
  switch (type) {
    case 2: return "INTEGER";
    case 4: return "OCTET_STRING";
    case 6: return "OID";
    case 64: return "IPADDRESS";
    case 65: return "COUNTER32";
    case 66: return "GAUGE32";
    case 67: return "TIMETICKS";
    case 68: return "OPAQUE";
    case 70: return "COUNTER64";
    default: return "";
  }
}

// A nonzero prefix stands for a leading 1.3.6.1.prefix: prefix 2 with ids 1, 1, 3, 0 gives
// 1.3.6.1.2.1.1.3.0. Prefix 0 with no ids gives an empty text.
std::string agentx_oid_text(uint8_t prefix, const uint32_t* ids, size_t n) {
  std::string t;
  if (prefix != 0) t = "1.3.6.1." + std::to_string(prefix);
  for (size_t i = 0; i < n; ++i) {
    if (!t.empty()) t += '.';
    t += std::to_string(ids[i]);
  }
  return t;
}

// Walks the bindings in order, each starting where the previous one ended. On the first one that
// cannot be measured it stops and clears complete, but keeps everything decoded before it.
DecodedNotify decode_notify(const uint8_t* pdu, size_t len) {
  DecodedNotify d;
  if (len < kHeader) {
    d.complete = false;
    return d;
  }
  Reader r{pdu, len, (pdu[2] & 0x10) != 0};
  // Summed in 64 bits, because a stated payload near the 32-bit limit would otherwise wrap to a
  // small number. Bytes past the stated length are ignored; a stated length beyond the buffer is
  // cut to it and marks the result incomplete.
  uint64_t stated = uint64_t(kHeader) + r.U32(16);
  r.end = size_t(std::min<uint64_t>(stated, len));
  if (stated > len) d.complete = false;
  size_t off = kHeader;
  while (off < r.end) {
    ++d.bindings;
    std::string name, value;
    size_t nameSize = 0;
    // A binding opens with a 2-byte type and 2 reserved bytes, so its name starts at off + 4.
    if (!r.Fits(off, 4) || !r.Oid(off + 4, &name, &nameSize)) {
      d.complete = false;
      break;
    }
    int type = r.U16(off);
    size_t data = off + 4 + nameSize;
    // Zero means the end of this binding is not known. A real end is always past the header, so
    // the two cannot be confused, and a case that breaks out early on a failed bounds check leaves
    // it at zero.
    size_t next = 0;
    Quorvel::Vb vb{Quorvel::Oid(name.c_str())};
    bool keep = false;
    switch (type) {
      case 2: case 65: case 66: case 67: {
        if (!r.Fits(data, 4)) break;
        uint32_t v = r.U32(data);
        next = data + 4;
        trace_message("vb[%d] OID: [%s] [%s] [0x%x] vblen [%d] vbtype [%d]\n", d.bindings, name.c_str(),
                      agentx_type_name(type), v, int(next - off), type);
        // The uptime goes into the trap's own timestamp field, so it is not repeated as a binding.
        if (Contains(name, "1.3.6.1.2.1.1.3")) {
          d.timestamp = v;
        } else if (type == 67) {
          vb.set_value(Quorvel::TimeTicks(v));
          keep = true;
        } else {
          vb.set_value(int(int32_t(v)));
          keep = true;
        }
        break;
      }
      case 4: case 68: case 64: {
        if (!r.Fits(data, 4)) break;
        uint32_t n = r.U32(data);
        // Octet strings are padded to a multiple of four: n = 5 occupies 8 bytes, n = 8 stays 8.
        // The 64-bit type keeps the rounding from wrapping for a huge n, and the Fits call above
        // keeps the subtraction below from going negative.
        uint64_t padded = (uint64_t(n) + 3) / 4 * 4;
        if (padded > r.end - data - 4) break;
        const uint8_t* bytes = pdu + data + 4;
        next = data + 4 + size_t(padded);
        std::string hex;
        char h[3];
        for (uint32_t i = 0; i < n; ++i) {
          std::snprintf(h, sizeof h, "%02x", bytes[i]);
          hex += h;
        }
        if (type == 64) {
          for (uint32_t i = 0; i < n; ++i) value += (i ? "." : "") + std::to_string(bytes[i]);
        } else {
          // This text is only for the trace and stops at the first NUL; the hex dump shows all n
          // bytes.
          value.assign(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes), n));
        }
        trace_message("vb[%d] OID: [%s] [%s] [%s] vblen [%d]\n", d.bindings, name.c_str(), agentx_type_name(type),
                      value.c_str(), int(next - off));
        trace_message("OctetString in Hex [%s]\n", hex.c_str());
        // next is already set here, so leaving early drops just this binding and the walk goes on.
        if (Contains(name, "1.3.6.1.6.3.18.1.4")) break;  // snmpTrapCommunity
        if (type == 64) {
          if (n != 4) break;  // not an IPv4 address: no binding
          vb.set_value(Quorvel::IpAddress(bytes, 4));
        } else {
          vb.set_value(Quorvel::OctetStr(bytes, n));  // the whole value, NULs included
        }
        keep = true;
        break;
      }
      case 6: {
        size_t size = 0;
        if (!r.Oid(data, &value, &size)) break;
        next = data + size;
        trace_message("vb[%d] OID: [%s] [%s] [%s] vblen [%d]\n", d.bindings, name.c_str(), agentx_type_name(type),
                      value.c_str(), int(next - off));
        // The trap's identity travels in the PDU's trap id, so this binding is taken out of the
        // list.
        if (Contains(name, "1.3.6.1.6.3.1.1.4.1")) {
          d.trapId = value;
        } else {
          vb.set_value(Quorvel::Oid(value.c_str()));
          keep = true;
        }
        break;
      }
      case 5: case 128: case 129: case 130:  // Null and the exceptions: no data
        next = data;
        break;
      case 70:  // Counter64: not carried in a version-1 trap
        if (r.Fits(data, 8)) next = data + 8;
        break;
      default:
        break;
    }
    // Without a length the start of the following binding cannot be found, so the walk has to end.
    if (next == 0) {  // did not fit, or a type whose length is unknown
      trace_message("send_trap_to_host(): binding %d of type %d does not fit; rest ignored\n", d.bindings, type);
      d.complete = false;
      break;
    }
    if (keep) d.vbs.push_back(vb);
    trace_message("Total bytes processed [%d/%d].\n", int(next - kHeader), int(r.end - kHeader));
    off = next;
  }
  return d;
}

// The enable flag is tested before decoding, so with host SNMP off even a reset trap yields 0. The
// id must equal the reset OID in full, and the result does not depend on how the sending went.
int send_trap_to_host(const uint8_t* pdu, size_t len) {
  if (!host_snmp_enabled) {
    trace_message("send_trap_to_host(): Host SNMP Disabled. Cannot send trap thru Host.\n");
    return 0;
  }
  trace_message("send_trap_to_host(): Host SNMP Enabled. Continuing to send trap thru Host.\n");
  DecodedNotify d = decode_notify(pdu, len);
  trace_message("rvldrev: trapOid is [%s].\n", d.trapId.c_str());
  int ret = d.trapId == kKepResetTrapOid ? 1 : 0;
  if (ret)
    trace_message("rvlrev: Found 6061 string in trapOid indicating Kep reset.  Set ret to [%d]\n", ret);
  else
    trace_message("rvlrev: No Kep reset string in trapOid.  Set ret to [%d]\n", ret);
  send_trap_to_targets(d.trapId, d.timestamp, d.vbs);
  trace_message("rvlrev: Returning ret [%d]\n", ret);
  return ret;
}

// One PDU is built and reused for all targets; just the address and community change between
// sends.
int send_trap_to_targets(const std::string& trapId, uint32_t timestamp, const std::vector<Quorvel::Vb>& vbs) {
  Quorvel::Pdu pdu;
  pdu.set_trap_id(Quorvel::Oid(trapId.c_str()));
  pdu.set_timestamp(Quorvel::TimeTicks(timestamp));
  for (auto& vb : vbs) pdu += vb;
  Quorvel::CTarget target;
  target.set_version(0);
  if (trap_target_hosts.empty()) {
    trace_message("rvlrev: no trap destinations defined!\n");
    return 1;
  }
  for (size_t i = 0; i < trap_target_hosts.size(); ++i) {
    target.set_address(Quorvel::GenAddress(trap_target_hosts[i].c_str()));
    target.set_read_community(i < trap_target_communities.size() ? trap_target_communities[i].c_str() : "");
    send_trap_to_target(pdu, target, trap_target_hosts[i], trapId);
  }
  return 1;
}

// Works line by line, so an opening and closing targets tag must share a line. The enable mark may
// come after the targets, hence a first pass over all lines before any target is read. Both lists
// are emptied first and stay empty when the feature is off.
int ParseSnmpXml(const std::string& text, std::vector<std::string>* hosts, std::vector<std::string>* communities) {
  hosts->clear();
  communities->clear();
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool enabled = false;
  for (std::string l; std::getline(in, l);) {
    if (l.size() > 4095) l.resize(4095);
    enabled = enabled || Contains(l, "<enable>true");
    lines.push_back(l);
  }
  if (!enabled) return 0;
  size_t count = 0;
  for (auto& l : lines) {
    size_t a = l.find("<targets>");
    if (a == std::string::npos) continue;
    a += 9;
    size_t b = l.find("</targets>", a);
    if (b == std::string::npos) continue;
    std::string t = l.substr(a, std::min<size_t>(b - a, 2047));
    size_t pos = 0;
    // For "hostA@162 public;hostB@162" the hosts are hostA and hostB, and the communities are
    // "public" and an empty one. An item without '@' ends the list.
    while (pos < t.size() && count < kMaxTrapTargets + 1) {
      size_t at = t.find('@', pos);
      if (at == std::string::npos) break;
      std::string host = t.substr(pos, at - pos);
      size_t semi = t.find(';', at);
      size_t itemEnd = semi == std::string::npos ? t.size() : semi;
      size_t blank = t.find(' ', at);
      std::string community;
      // The blank must lie before this item's end; otherwise an item without a community would
      // pick up text from the next one.
      if (blank != std::string::npos && blank < itemEnd) community = t.substr(blank + 1, std::min<size_t>(itemEnd - blank - 1, 127));
      ++count;
      // The count runs across all lines: a fourth item raises it to 4, which stops this loop and
      // keeps later lines from adding more.
      if (count > kMaxTrapTargets) break;
      hosts->push_back(host);
      communities->push_back(community);
      if (semi == std::string::npos) break;
      pos = semi + 1;
    }
  }
  return 1;
}

// Each call replaces the previous configuration; an unreadable file empties the lists and switches
// sending off.
int snmpEnabled() {
  trace_message("snmpEnabled() start\n");
  std::ifstream f(qvsrv::host::HostPath("/etc/vmware/snmp.xml"));
  int result = 0;
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    result = ParseSnmpXml(ss.str(), &trap_target_hosts, &trap_target_communities);
  } else {
    trap_target_hosts.clear();
    trap_target_communities.clear();
  }
  host_snmp_enabled = result != 0;
  return result;
}

// The address is reset first, so a failed command or a missing vmk0 does not leave an earlier one
// in use.
void get_host_ipaddress() {
  Quorvel::set_host_agent_address("");
  qvsrv::cmd::Result r;
  if (qvsrv::cmd::Run({"localcli", "network", "ip", "interface", "ipv4", "get"}, r) != 0) return;
  std::istringstream in(r.out);
  std::string line;
  // The first two output lines are skipped as table headings; after them the first column is the
  // interface and the second its address.
  for (int skip = 0; skip < 2 && std::getline(in, line); ++skip) {
  }
  while (std::getline(in, line)) {
    if (line.size() > 1023) line.resize(1023);
    std::istringstream w(line);
    std::string first, second;
    if (!(w >> first) || first.find("vmk0") == std::string::npos) continue;
    w >> second;
    if (second.size() > 31) second.resize(31);
    Quorvel::set_host_agent_address(second.c_str());
    trace_message("get_host_ipaddress(): Found vmk0! IPaddress is [%s]\n", second.c_str());
    break;
  }
}

}  // namespace proxy
