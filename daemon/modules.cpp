/*
 * Drives the daemon's MIB modules from one constant table that ends at a row with a null name.
 * Start-up walks the rows in table order, shutdown visits them by rank, and the main loop asks for
 * one slot at a time. Functions a row lacks are null and are skipped, so a module can have an init
 * alone. A new row belongs above the closing one, since counting stops there.
 */
#include "modules.h"

#include <algorithm>
#include <vector>

#include "entity.h"
#include "entityMIB.h"
#include "hostinfo.h"
#include "pcidb.h"
#include "platform/clock.h"
#include "smbiosrecords.h"
#include "wqslog.h"
#include "xrtFca.h"
#include "xrtHost.h"
#include "xrtIde.h"
#include "xrtNic.h"
#include "xrtSe.h"
#include "xrtiScsi.h"

namespace {

void InitHost() {
  init_xrtHostDistro();
  init_xrtHost();
  update_mem_info();  // the first call fills the memory figures at once
}
// Thin wrappers like this one give a row the plain void() function its pointer needs.
void DeinitHost() { deinit_xrtHost(); }
void CheckFca() { check_FcaHostCntlr_status(); }
void CheckIde() { check_ide_drv_status(); }
void InitEntity() {
  init_entityPhysical();
  init_entityLogical();
}

void CheckNvme() { check_nvme_status(); }
void InitUsb() {
  init_xrtSeUSBPortTable();
  netsnmp_arch_usb_init();
}
void CheckUsb() { check_usb_device_events(); }

// Each module's issue adds its row here, in the order of the init list.
const MibModule kModules[] = {
    {"xrtNic", "wqsd: ****CALLING INIT_XRTNIC()...****\n", init_xrtNic, kSlotNicLink, check_nic_link_status,
     kDeinitNic, deinit_xrtNic},
    {"xrtIde", "wqsd: ****CALLING INIT_XRTIDE()...*****\n", init_xrtIde, kSlotIde, CheckIde, kDeinitIde,
     xrtIde_deinit},
    {"xrtFca", "wqsd: ****CALLING INIT_XRTFIBREARRAY()...*****\n", init_xrtFibreArray, kSlotFca, CheckFca,
     kDeinitFca, xrtFca_deinit},
    {"xrtStdPci", "wqsd: ****CALLING INIT_XRTSTDPCITABLE()...*****\n", init_xrtStdPciTable, kSlotNvme, CheckNvme,
     kDeinitStdPci, deinit_xrtStdPciTable},
    {"xrtHost", "wqsd: ****CALLING INIT_XRTHOST()...*****\n", InitHost, kSlotMemory, update_mem_info, kDeinitHost,
     DeinitHost},
    {"xrtiScsi", "wqsd: *****CALLING INIT_XRTISCSI()...****\n", init_xrtiScsi, -1, nullptr, kDeinitIscsi,
     deinit_xrtiScsi},
    {"xrtSeUSB", "wqsd: ****CALLING INIT_XRTSEUSBPORTTABLE()...*****\n", InitUsb, kSlotUsb, CheckUsb, -1, nullptr},
    {"entityMIB", "wqsd:  ****INITIALIZING ENTITY MIB...*****\n", InitEntity, -1, nullptr, -1, nullptr},
    {nullptr, nullptr, nullptr, -1, nullptr, -1, nullptr},  // end of the rows
};

}  // namespace

// The count is found afresh on each call and leaves out the closing row; count may be null. The
// rows have static storage, so callers never free them.
const MibModule* mib_modules(size_t* count) {
  size_t n = 0;
  while (kModules[n].name != nullptr) ++n;
  if (count) *count = n;
  return kModules;
}

void init_mib_modules() {
  size_t n = 0;
  const MibModule* m = mib_modules(&n);
  for (size_t i = 0; i < n; ++i) {
    if (m[i].initLine) debug_message("%s", m[i].initLine);
    if (m[i].init) m[i].init();
  }
}

void deinit_mib_modules() {
  size_t n = 0;
  const MibModule* m = mib_modules(&n);
  // Holds pointers into the static table, so sorting leaves the rows themselves, and with them the
  // init order, untouched.
  std::vector<const MibModule*> order;
  for (size_t i = 0; i < n; ++i)
    if (m[i].deinit && m[i].deinitRank >= 0) order.push_back(&m[i]);
  // With the present ranks the order is xrtiScsi (1), xrtIde (2), xrtStdPci (3), xrtNic (4),
  // xrtHost (5), xrtFca (6); equal ranks would keep table order.
  std::stable_sort(order.begin(), order.end(),
                   [](const MibModule* a, const MibModule* b) { return a->deinitRank < b->deinitRank; });
  for (const MibModule* row : order) row->deinit();
  deinit_sw_installed_table();
  deinit_pci_library();
  SmBiosDeinit();
  qvsrv::clk::Sleep(2);
}

// A slot that no row names does nothing. In slot 5 the memory check runs before the entity file is
// rewritten.
void run_rotation_slot(int slot) {
  size_t n = 0;
  const MibModule* m = mib_modules(&n);
  for (size_t i = 0; i < n; ++i)
    if (m[i].slot == slot && m[i].check) m[i].check();
  if (slot == kSlotMemory) update_ent_mib_xml();
}
