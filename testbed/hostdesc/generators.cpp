// The generators of the host description, one per area, in the order they run.
#include "hostdesc.h"

namespace testbed {

void GenOs(const HostDesc& desc, const std::string& root);
void GenHealthLog(const HostDesc& desc, const std::string& root);

const std::vector<HostDescGenerator>& HostDescGenerators() {
  static const std::vector<HostDescGenerator> table = {
      {"os", GenOs},
      {"healthlog", GenHealthLog},
  };
  return table;
}

}  // namespace testbed
