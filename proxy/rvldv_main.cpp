// rvldv: the forward SNMP proxy daemon.
#include "fwdlogin.h"

int main() { return proxy::rvldv_main(nullptr); }
