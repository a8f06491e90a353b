/*
 * Writes a small XML file that tells the host's SNMP agent where the controller's agent answers.
 * update_ent_mib_xml is meant to be called often: g_next turns most calls into no-ops. When due,
 * it takes the vNIC address or asks the controller over its channel, then replaces the whole file
 * in one call.
 */
#include "entity.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kepchannel.h"
#include "kepstatus.h"
#include "platform/clock.h"
#include "wqsfiles.h"
#include "wqslog.h"

#ifndef WQSDV_ENT_MIB_COMMUNITY
#define WQSDV_ENT_MIB_COMMUNITY "public"
#endif

namespace {

constexpr time_t kPeriod = 1800;
constexpr const char* kUdpIpv4Domain = "1.3.6.1.2.1.100.1.1";
constexpr const char* kUdpIpv6Domain = "1.3.6.1.2.1.100.1.2";
time_t g_next = 0;

}  // namespace

const char* ent_mib_community() {
#ifdef WQSDV_EMULATED_HOST
  if (const char* v = std::getenv("WQSDV_ENT_MIB_COMMUNITY"); v && *v) return v;
#endif
  return WQSDV_ENT_MIB_COMMUNITY;
}

int update_ent_mib_xml() {
  time_t now = qvsrv::clk::Wall();
  if (now < g_next) return 0;
  debug_message("entity:  update_ent_mib_xml...");
  g_next = now + kPeriod;
  std::string address;
  bool v6 = false;
  if (is_vnic_controller()) {
    address = vnic_host_address();
  } else {
    char text6[128] = "";
    char text4[16] = "0.0.0.0";
    int rc6 = get_Kep_IPv6(text6, nullptr, nullptr);
    if (get_Kep_IPv4(text4) != 0) return 1;
    address = text4;
    if (address == "0.0.0.0") {
      // With no address in either family the existing file stays as it is, and the call counts as
      // skipped.
      if (rc6 != 0) return 0;
      address = text6;
      v6 = !address.empty();
    }
  }
  std::string xml = std::string("<vmw_ent_mib version=\"1.0\">\n") + "<logical>\n" +
                    "<Descr>BMC SNMP Management Agent</Descr>\n" + "<Type>1.3.6.1.2.1</Type>\n" + "<Community>" +
                    ent_mib_community() + "</Community>\n" + "<TAddress>" + address + "</TAddress>\n" + "<TDomain>" +
                    (v6 ? kUdpIpv6Domain : kUdpIpv4Domain) + "</TDomain>\n" +
                    "<ContextEngineID>None</ContextEngineID>\n" + "<ContextName>None</ContextName>\n" +
                    "</logical>\n" + "</vmw_ent_mib>\n";
  if (!wqs_replace_file(kEntMibFile, xml)) {
    info_message("Failed to create file %s\n", kEntMibFile);
    return 1;
  }
  return 0;
}

void ResetEntityForTesting() { g_next = 0; }
