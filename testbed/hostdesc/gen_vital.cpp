// Area "vital": the suite's application-token settings as an install leaves
// them: the application secret in "/opt/wqsdv/data/appsecret" (root only).
#include "hostdesc.h"

namespace testbed {

void GenVital(const HostDesc& desc, const std::string& root) {
  const auto& vital = desc.Section("vital");
  std::string secret = DescStr(vital, "app_secret");
  if (!secret.empty()) WriteRootFile(root, "/opt/wqsdv/data/appsecret", secret + "\n", 0600);
}

}  // namespace testbed
