// rvldvrev: the reverse SNMP proxy daemon.
#include "revproxy.h"

int main() { return proxy::rvlrev_main(); }
