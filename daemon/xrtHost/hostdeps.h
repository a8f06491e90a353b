// What the host module takes from the daemon's common utilities: the host
// information readers and software inventory, the logger, and the NVRAM
// heartbeat interval.
#pragma once
#include "wqslog.h"
#include "hostinfo.h"

// Seconds of the interval variable "which" selects (8: the heartbeat); 0 = off.
int getIntervalEV(int which);
