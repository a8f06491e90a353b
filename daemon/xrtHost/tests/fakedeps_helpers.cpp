/*
 * Answers getIntervalEV(8) with the set seconds, other indexes with 0.
 */
#include "fakedeps.h"

#include "hostdeps.h"

namespace {
int g_heartbeat = 0;
}

void xrthost_test::SetHeartbeatSeconds(int seconds) { g_heartbeat = seconds; }

int getIntervalEV(int which) { return which == 8 ? g_heartbeat : 0; }
