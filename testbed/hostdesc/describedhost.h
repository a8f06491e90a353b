// Test bed: a temporary host root with a host description applied: the
// default description, changed in memory first when a case needs another host.
#pragma once
#include <functional>
#include <stdexcept>

#include "hostbed.h"
#include "hostdesc.h"

namespace testbed {

class DescribedHost {
 public:
  using Change = std::function<void(rapidjson::Document&)>;
  explicit DescribedHost(const Change& change = {});
  // Applies the (changed) description again, after a test edits Desc().
  void Apply();

  HostRoot root;
  HostDesc desc;
};

}  // namespace testbed
