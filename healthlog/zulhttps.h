// The HTTPS road of the health-log library over the server library's HTTP
// client (TLS verified against the controller CA files of the host).
#pragma once
#include "bblib.h"

// One POST, a new connection each time; the answer's status, reason,
// Content-Type and body. A library return code.
int ZulHttpsSend(const ZulHttpPost& post, ZulHttpAnswer& answer);
