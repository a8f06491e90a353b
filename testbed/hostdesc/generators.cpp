// The generators of the host description, one per area, in the order they run.
#include "hostdesc.h"

namespace testbed {

// Each generator is defined in its area's own source file and has no header, so a new area needs a
// declaration here as well as a row in the table below. The signature must match
// HostDescGenerator::apply.
void GenOs(const HostDesc& desc, const std::string& root);
void GenPci(const HostDesc& desc, const std::string& root);
void GenSmbios(const HostDesc& desc, const std::string& root);
void GenSoftware(const HostDesc& desc, const std::string& root);
void GenDatabases(const HostDesc& desc, const std::string& root);
void GenFilesystems(const HostDesc& desc, const std::string& root);
void GenProcesses(const HostDesc& desc, const std::string& root);
void GenModules(const HostDesc& desc, const std::string& root);
void GenVital(const HostDesc& desc, const std::string& root);
void GenHealthLog(const HostDesc& desc, const std::string& root);
void GenNics(const HostDesc& desc, const std::string& root);
void GenFc(const HostDesc& desc, const std::string& root);
void GenStorage(const HostDesc& desc, const std::string& root);
void GenIscsi(const HostDesc& desc, const std::string& root);
void GenSnmp(const HostDesc& desc, const std::string& root);

// ApplyHostDesc walks this table from top to bottom and stops at the first generator that throws,
// so the order decides what has been written by then. The area name becomes the prefix of the
// error message. The table is built on the first call and lives until the program ends.
const std::vector<HostDescGenerator>& HostDescGenerators() {
  static const std::vector<HostDescGenerator> table = {
      {"os", GenOs},
      {"pci", GenPci},
      {"smbios", GenSmbios},
      {"software", GenSoftware},
      {"databases", GenDatabases},
      {"filesystems", GenFilesystems},
      {"processes", GenProcesses},
      {"modules", GenModules},
      {"vital", GenVital},
      {"healthlog", GenHealthLog},
      {"nics", GenNics},
      {"fc", GenFc},
      {"storage", GenStorage},
      {"iscsi", GenIscsi},
      {"snmp", GenSnmp},
  };
  return table;
}

}  // namespace testbed
