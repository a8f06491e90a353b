// The emulated controller's configuration file.
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "emukep.h"

namespace testbed {
namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool ToInt(const std::string& s, long lo, long hi, int* out, int base = 10) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, base);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

bool ToBool(const std::string& s, bool* out) {
  if (s == "on" || s == "yes" || s == "true" || s == "1") return *out = true, true;
  if (s == "off" || s == "no" || s == "false" || s == "0") return *out = false, true;
  return false;
}

bool ToList(const std::string& s, std::set<int>* out) {
  std::string t = s;
  for (char& c : t)
    if (c == ',') c = ' ';
  std::istringstream in(t);
  out->clear();
  for (std::string w; in >> w;) {
    int v;
    if (!ToInt(w, 0, 63, &v)) return false;
    out->insert(v);
  }
  return true;
}

const std::pair<const char*, KepFault> kKepFaults[] = {
    {"stale", KepFault::Stale},
    {"truncate", KepFault::Truncate},
    {"short_length", KepFault::ShortLength},
    {"oversize", KepFault::Oversize},
    {"length_field", KepFault::LengthField},
    {"error", KepFault::Error},
    {"return_code", KepFault::ReturnCode},
    {"silence", KepFault::Silence},
    {"read_error", KepFault::ReadError},
    {"vanish", KepFault::Vanish},
    {"reset", KepFault::Reset},
    {"write_error", KepFault::WriteError},
    {"stale_at_open", KepFault::StaleAtOpen},
};

const std::pair<const char*, IpmiFault> kIpmiFaults[] = {
    {"silence", IpmiFault::Silence},     {"completion", IpmiFault::Completion},
    {"msgid", IpmiFault::MsgId},         {"recv_type", IpmiFault::RecvType},
    {"data_length", IpmiFault::DataLength}, {"send_error", IpmiFault::SendError},
    {"recv_error", IpmiFault::RecvError}, {"open_error", IpmiFault::OpenError},
};

// Parses "KIND name=value ..." into the kind's index and the named numbers.
bool ParseFaultWords(const std::string& val, const std::set<std::string>& names, std::string* kind,
                     std::map<std::string, long long>* nums, std::string* why) {
  std::istringstream in(val);
  if (!(in >> *kind)) return *why = "a fault needs a kind", false;
  for (std::string w; in >> w;) {
    size_t eq = w.find('=');
    std::string n = w.substr(0, eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || !names.count(n)) return *why = "unknown fault setting \"" + w + "\"", false;
    errno = 0;
    char* end = nullptr;
    std::string v = w.substr(eq + 1);
    long long x = std::strtoll(v.c_str(), &end, 0);
    if (v.empty() || errno != 0 || *end != '\0' || x < -1 || x > 0xFFFFFFFFLL)
      return *why = "bad number in \"" + w + "\"", false;
    (*nums)[n] = x;
  }
  return true;
}

}  // namespace

bool ParseEmuKepConfig(const std::string& text, EmuKepConfig* out, std::string* error) {
  EmuKepConfig c = *out;
  std::istringstream in(text);
  int lineNo = 0;
  bool ipv6Listed = false;
  auto fail = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = Trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key = value");
    std::string key = Trim(line.substr(0, eq)), val = Trim(line.substr(eq + 1));
    if (key == "generation") {
      if (!ToInt(val, 1, 7, &c.generation)) return fail("generation must be 1 to 7");
    } else if (key == "firmware") {
      size_t dot = val.find('.');
      if (dot == std::string::npos || !ToInt(val.substr(0, dot), 0, 255, &c.fwMajor) ||
          !ToInt(val.substr(dot + 1), 0, 255, &c.fwMinor))
        return fail("firmware must be MAJOR.MINOR");
    } else if (key == "firmware_date") {
      if (val == "none") {
        c.fwYear = c.fwMonth = c.fwDay = 0;
      } else if (val.size() != 10 || val[2] != '/' || val[5] != '/' || !ToInt(val.substr(0, 2), 1, 12, &c.fwMonth) ||
                 !ToInt(val.substr(3, 2), 1, 31, &c.fwDay) || !ToInt(val.substr(6, 4), 1990, 2053, &c.fwYear)) {
        return fail("firmware_date must be MM/DD/YYYY (1990 to 2053) or none");
      }
    } else if (key == "security_state") {
      if (!ToInt(val, 0, 255, &c.securityState)) return fail("security_state must be 0 to 255");
    } else if (key == "channels") {
      if (!ToInt(val, 0, 64, &c.channels)) return fail("channels must be 0 to 64");
    } else if (key == "held") {
      if (!ToList(val, &c.heldDevices)) return fail("held must list device numbers 0 to 63");
    } else if (key == "denied") {
      if (!ToList(val, &c.deniedDevices)) return fail("denied must list device numbers 0 to 63");
    } else if (key == "driver_node") {
      if (!ToBool(val, &c.driverNode)) return fail("driver_node must be on or off");
    } else if (key == "ipmi") {
      if (!ToBool(val, &c.ipmi)) return fail("ipmi must be on or off");
    } else if (key == "device_id") {
      std::istringstream w(val);
      std::vector<uint8_t> bytes;
      for (std::string b; w >> b;) {
        int v;
        if (b.size() > 2 || !ToInt(b, 0, 255, &v, 16)) return fail("device_id must be hex bytes");
        bytes.push_back(uint8_t(v));
      }
      if (bytes.empty() || bytes.size() > 64) return fail("device_id must have 1 to 64 bytes");
      c.deviceId = bytes;
    } else if (key == "pass_string") {
      if (val.size() > 122) return fail("pass_string is longer than 122 characters");
      c.passString = val;
    } else if (key == "account") {
      std::istringstream w(val);
      EmuKepAccount a;
      std::string priv;
      if (!(w >> a.user >> a.password)) return fail("account must be USER PASSWORD [PRIVILEGES]");
      if (w >> priv) {
        int p;
        if (!ToInt(priv, 0, INT_MAX, &p, 0)) return fail("account privileges must be a number");
        a.privileges = uint32_t(p);
      }
      c.accounts.push_back(a);
    } else if (key == "ipv4_address") {
      struct in_addr a;
      if (inet_pton(AF_INET, val.c_str(), &a) != 1) return fail("ipv4_address must be a dotted IPv4 address");
      c.ipv4Address = val;
    } else if (key == "ipv4_enabled") {
      if (!ToBool(val, &c.ipv4Enabled)) return fail("ipv4_enabled must be on or off");
    } else if (key == "ipv6_enabled") {
      if (!ToBool(val, &c.ipv6Enabled)) return fail("ipv6_enabled must be on or off");
    } else if (key == "ipv6_status") {
      int v;
      if (!ToInt(val, 0, INT_MAX, &v, 0)) return fail("ipv6_status must be a number");
      c.ipv6Status = uint32_t(v);
    } else if (key == "ipv6_address") {
      std::istringstream w(val);
      EmuKepConfig::Ipv6Entry e;
      std::string state;
      struct in6_addr a;
      if (!(w >> e.address) || inet_pton(AF_INET6, e.address.c_str(), &a) != 1)
        return fail("ipv6_address must be ADDRESS [STATE]");
      if (w >> state && !ToInt(state, 0, 255, &e.state)) return fail("ipv6_address state must be 0 to 255");
      if (!ipv6Listed) c.ipv6Addresses.clear(), ipv6Listed = true;
      if (c.ipv6Addresses.size() >= 12) return fail("at most 12 ipv6_address lines");
      c.ipv6Addresses.push_back(e);
    } else if (key == "silent") {
      if (!ToBool(val, &c.silent)) return fail("silent must be on or off");
    } else if (key == "fault") {
      std::string kind, why;
      std::map<std::string, long long> n;
      if (!ParseFaultWords(val, {"count", "value", "code", "device", "command"}, &kind, &n, &why)) return fail(why);
      EmuKepFault f;
      bool known = false;
      for (auto& [name, k] : kKepFaults)
        if (kind == name) f.kind = k, known = true;
      if (!known) return fail("unknown fault \"" + kind + "\"");
      if (n.count("count")) f.count = int(n["count"]);
      if (n.count("value")) f.value = int(n["value"]);
      if (n.count("code")) f.code = uint32_t(n["code"]);
      if (n.count("device")) f.device = int(n["device"]);
      if (n.count("command")) f.command = int(n["command"]);
      c.faults.push_back(f);
    } else if (key == "ipmi_fault") {
      std::string kind, why;
      std::map<std::string, long long> n;
      if (!ParseFaultWords(val, {"count", "value", "netfn", "cmd"}, &kind, &n, &why)) return fail(why);
      EmuIpmiFault f;
      bool known = false;
      for (auto& [name, k] : kIpmiFaults)
        if (kind == name) f.kind = k, known = true;
      if (!known) return fail("unknown IPMI fault \"" + kind + "\"");
      if (n.count("count")) f.count = int(n["count"]);
      if (n.count("value")) f.value = int(n["value"]);
      if (n.count("netfn")) f.netFn = int(n["netfn"]);
      if (n.count("cmd")) f.cmd = int(n["cmd"]);
      c.ipmiFaults.push_back(f);
    } else if (key == "security") {
      bool on;
      if (!ToBool(val, &on)) return fail("security must be on or off");
      c.security = on ? 1 : 0;
    } else if (key == "cert_file") {
      c.certFile = val;
    } else if (key == "key_file") {
      c.keyFile = val;
    } else if (key == "client_ca_file") {
      c.clientCaFile = val;
    } else if (key == "websocket") {
      if (!ToBool(val, &c.websocket)) return fail("websocket must be on or off");
    } else if (key == "websocket_port") {
      if (!ToInt(val, 0, 65535, &c.websocketPort)) return fail("websocket_port must be 0 to 65535");
    } else if (key == "redfish") {
      if (!ToBool(val, &c.redfish)) return fail("redfish must be on or off");
    } else if (key == "proxy_master") {
      c.proxyMaster = val;
    } else if (key == "proxy_reverse_hellos") {
      if (!ToInt(val, 1, 100, &c.proxyReverseHellos)) return fail("proxy_reverse_hellos must be 1 to 100");
    } else if (key == "reset_refusals") {
      if (!ToInt(val, 0, 1000, &c.resetRefusals)) return fail("reset_refusals must be 0 to 1000");
    } else if (key == "redfish_port") {
      if (!ToInt(val, 0, 65535, &c.redfishPort)) return fail("redfish_port must be 0 to 65535");
    } else if (key == "nvram_file") {
      c.nvramFile = val;
    } else {
      return fail("unknown key \"" + key + "\"");
    }
  }
  *out = c;
  return true;
}

bool LoadEmuKepConfig(const std::string& path, EmuKepConfig* out, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (!ParseEmuKepConfig(ss.str(), out, error)) {
    if (error) *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace testbed
