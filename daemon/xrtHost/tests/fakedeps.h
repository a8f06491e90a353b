// The heartbeat interval that the tests and the benchmark give the host
// module in place of the controller's NVRAM variable.
#pragma once

namespace xrthost_test {
void SetHeartbeatSeconds(int seconds);
}  // namespace xrthost_test
