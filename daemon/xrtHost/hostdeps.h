// What the host module takes from the daemon's common utilities: the host
// information readers and software inventory, the logger and the NVRAM
// heartbeat interval.
#pragma once
#include "wqslog.h"
#include "hostinfo.h"
#include "nvram.h"
