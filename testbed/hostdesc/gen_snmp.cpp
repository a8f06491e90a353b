// Area "snmp": the host's own SNMP agent. Its configuration file
// "/etc/vmware/snmp.xml" (with the modification time "modified_epoch"), the
// same settings as "localcli --formatter=xml system snmp get" prints them
// (one element a line), and the host's interface-management script
// "/opt/wqsdv/data/intf-mgmt.py" with what it prints for the agent's
// address. Without the section the host has no SNMP configuration.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "hostdesc.h"

namespace testbed {

namespace {

std::string Strings(const rapidjson::Value& sec, const char* key, const char* indent) {
  std::string out;
  for (const auto& v : DescArray(sec, key).GetArray())
    if (v.IsString()) out += std::string(indent) + "<string>" + v.GetString() + "</string>\n";
  return out;
}

std::string Joined(const rapidjson::Value& sec, const char* key, const char* sep) {
  std::string out;
  for (const auto& v : DescArray(sec, key).GetArray())
    if (v.IsString()) out += (out.empty() ? "" : sep) + std::string(v.GetString());
  return out;
}

// What the script prints: the IPv4 entry of the management interface, then
// its IPv6 entries, in the interpreter's repr of its dictionaries.
std::string ScriptOutput(const rapidjson::Value& agent) {
  std::string v4 = DescStr(agent, "ipv4");
  std::string out = "Interface: " + DescStr(agent, "interface", "vmk0") + "\n";
  out += v4.empty() ? "IPv4: {}\n" : "IPv4: {u'Address': u'" + v4 + "', u'Netmask': u'255.255.255.0'}\n";
  std::string v6;
  for (const auto& a : DescArray(agent, "ipv6").GetArray())
    if (a.IsString()) v6 += (v6.empty() ? "" : ", ") + std::string("{u'Address': u'") + a.GetString() + "', u'Prefix': 64}";
  return out + "IPv6: [" + v6 + "]\n";
}

}  // namespace

void GenSnmp(const HostDesc& desc, const std::string& root) {
  const auto& sec = desc.Section("snmp");
  if (sec.ObjectEmpty()) return;
  bool enable = DescBool(sec, "enable", false);
  std::string engine = DescStr(sec, "engineid", "00000063000000a10a000005");

  std::string file = root + "/etc/vmware/snmp.xml";
  WriteRootFile(root, "/etc/vmware/snmp.xml",
                "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<config>\n<snmpSettings><communities>" +
                    Joined(sec, "communities", ",") + "</communities><enable>" + (enable ? "true" : "false") +
                    "</enable><engineid>" + engine + "</engineid><loglevel>info</loglevel><port>161</port><targets>" +
                    Joined(sec, "targets", ";") + "</targets><users>" + Joined(sec, "users", ",") +
                    "</users></snmpSettings>\n</config>\n",
                0644);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time_t(DescInt(sec, "modified_epoch", 1700000000));
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the time of " + file);

  WriteCommandFixture(
      root, "localcli", {"--formatter=xml", "system", "snmp", "get"},
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<output xmlns=\"http://www.vmware.com/Products/ESX/5.0/esxcli\">\n"
      "<root>\n   <structure typeName=\"SnmpAgent\">\n      <field name=\"authentication\">\n"
      "         <string></string>\n      </field>\n      <field name=\"communities\">\n"
      "         <list type=\"string\">\n" +
          Strings(sec, "communities", "            ") +
          "         </list>\n      </field>\n      <field name=\"enable\">\n         <boolean>" +
          (enable ? "true" : "false") +
          "</boolean>\n      </field>\n      <field name=\"engineid\">\n         <string>" + engine +
          "</string>\n      </field>\n      <field name=\"port\">\n         <integer>161</integer>\n      </field>\n"
          "      <field name=\"remoteusers\">\n         <list type=\"string\">\n         </list>\n      </field>\n"
          "      <field name=\"targets\">\n         <list type=\"string\">\n" +
          Strings(sec, "targets", "            ") +
          "         </list>\n      </field>\n      <field name=\"users\">\n         <list type=\"string\">\n" +
          Strings(sec, "users", "            ") + "         </list>\n      </field>\n   </structure>\n</root>\n</output>\n");

  // The script and the interpreter that runs it (a recorder answering for it).
  const auto& agent = DescObject(sec, "agent");
  std::string out = ScriptOutput(agent);
  WriteRootFile(root, "/opt/wqsdv/data/intf-mgmt.py",
                "#!/bin/python\n# The management interface's addresses.\nprint(\"\"\"" + out + "\"\"\", end='')\n",
                DescBool(sec, "script_writable_by_others", false) ? 0666 : 0755);
  std::filesystem::path python = root + "/bin/python";
  std::error_code ec;
  std::filesystem::path recorder = std::filesystem::read_symlink(root + "/sbin/localcli", ec);
  if (ec) throw std::runtime_error("no command recorder in " + root);
  if (!std::filesystem::is_symlink(python)) std::filesystem::create_symlink(recorder, python);
  WriteCommandFixture(root, "python", {"/opt/wqsdv/data/intf-mgmt.py"}, out);
}

}  // namespace testbed
