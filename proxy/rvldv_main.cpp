// rvldv: the forward SNMP proxy daemon.
#include "fwdlibrary.h"

int main() {
  proxy::LoginServices services = proxy::LibraryLoginServices();
  return proxy::rvldv_main(&services);
}
