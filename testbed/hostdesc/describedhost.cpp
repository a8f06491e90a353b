/*
 * Loads the default description, lets an optional change edit it before it reaches the root, and
 * throws runtime_error on failure.
 */
#include "describedhost.h"

namespace testbed {

DescribedHost::DescribedHost(const Change& change) {
  std::string err;
  if (!desc.Load(DefaultHostDescPath(), &err)) throw std::runtime_error(err);
  if (change) change(desc.Doc());
  Apply();
}

void DescribedHost::Apply() {
  std::string err;
  if (!ApplyHostDesc(desc, root.Path(), &err)) throw std::runtime_error(err);
}

}  // namespace testbed
