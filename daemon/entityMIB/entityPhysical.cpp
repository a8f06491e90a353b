// The physical entity table: the server as one entity, from its SMBIOS
// system (type 1) and BIOS (type 0) records.
#include <cstdlib>
#include <cstring>
#include <new>

#include "entityMIB.h"
#include "entityparse.h"
#include "entityrows.h"
#include "smbiosrecords.h"
#include "wqslog.h"

namespace entity {
namespace {

struct EntPhysicalRow {
  RowHead head;
  std::string descr, name, hardwareRev, firmwareRev, softwareRev, serial, mfgName, modelName, alias, assetId, uris;
  std::array<uint8_t, 8> mfgDate{};
};

// The saved records, and the data derived from them at the first load.
SmbSystemInfo g_system;
// Stays zeroed when the host gives no BIOS record, which leaves the firmware revision empty and
// the date eight zero octets.
SmbBiosInfo g_bios;
bool g_derived = false;
EntPhysicalRow g_data;

// Stops at the first NUL or at size, so a field that fills its whole array without a terminator is
// not read past its end.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// Reads the first system record, then the first BIOS record; without a system record the BIOS is
// not asked for. The zeroed structures then stand in for what is absent: the row is still served,
// with " " as its description and "urn:uuid:" as its URI.
void netsnmp_arch_entityPhysical_init() {
  debug_message("entity_vmware: netsnmp_arch_entityPhysical_init.\n");
  std::memset(&g_system, 0, sizeof g_system);
  std::memset(&g_bios, 0, sizeof g_bios);
  g_derived = false;
  void* records = nullptr;
  int count = 0;
  getSmBiosRecordsByType(1, &records, &count);
  debug_message("entity_vmware:  getSmBiosRecordsByType for SYSTEM_INFORMATION returns pRecord1 0x%p and recCount %d\n",
                records, count);
  if (!records || count < 1) {
    debug_message(
        "entity_vmware:  entityPhysical_container_load. etSmBiosRecordsByType for SYSTEM_INFORMATION FAILED!\n");
    std::free(records);
    return;
  }
  std::memcpy(&g_system, records, sizeof g_system);
  std::free(records);
  // Cleared so that the test after the next call cannot mistake the freed system buffer for a BIOS
  // record.
  records = nullptr;
  count = 0;
  getSmBiosRecordsByType(0, &records, &count);
  debug_message("entity_vmware:  getSmBiosRecordsByType for BIOS_INFORMATION returns pRecord2 0x%p and recCount %d\n",
                records, count);
  if (records && count >= 1)
    std::memcpy(&g_bios, records, sizeof g_bios);
  else
    debug_message("entity_vmware:  no BIOS_INFORMATION record\n");
  std::free(records);
}

// Fills only what the records supply: hardwareRev, softwareRev, alias and assetId are never set
// and go out as empty strings.
void get_entphysdata() {
  debug_message("entity:  One time get of physical entity mib data...");
  std::string mfg = Field(g_system.manufacturer, sizeof g_system.manufacturer);
  std::string product = Field(g_system.productName, sizeof g_system.productName);
  g_data.descr = mfg + " " + product;
  g_data.modelName = product;
  g_data.mfgName = mfg;
  g_data.name = "smbios";
  g_data.firmwareRev = Field(g_bios.version, sizeof g_bios.version);
  debug_message("entity_vmware:  biosInfo version = %s\n", g_data.firmwareRev.c_str());
  g_data.serial = Field(g_system.serialNumber, sizeof g_system.serialNumber).substr(0, 32);
  std::string date = Field(g_bios.releaseDate, sizeof g_bios.releaseDate);
  debug_message("entity_vmware:  biosInfo date = %s\n", date.c_str());
  g_data.mfgDate = BiosDateToDateAndTime(date);
  debug_message("entity_vmware:  entPhysicalUris\n");
  // The prefix has 9 characters, so the cut at 246 keeps the whole text within 255.
  g_data.uris = "urn:uuid:" + Field(g_system.uuid, sizeof g_system.uuid).substr(0, 246);
  g_derived = true;
}

// Allocates a new row at each load, because the cache empties the container before a reload and
// frees the old one; g_data itself is never handed over. Returns -1 when memory runs out.
int entityPhysical_container_load(netsnmp_container* container) {
  debug_message("entity_vmware: entityPhysical_container_load.  container = %p\n", static_cast<void*>(container));
  auto* row = new (std::nothrow) EntPhysicalRow();
  if (!row) {
    debug_message("entity_vmware:  entityPhysical_container_load.  createEntry FAILED!\n");
    return -1;
  }
  if (!g_derived) get_entphysdata();
  *row = g_data;
  // The index is set before the insertion, since the container orders its rows by it.
  row->head.Set({1});
  int rc = InsertRow(container, row);
  debug_message("entity_vmware: loaded %d entityPhysical entries\n", int(CONTAINER_SIZE(container)));
  return rc;
}

// Columns 1, 3 to 6 and 16 are constants; the others come from the row.
bool FillPhysical(void* p, unsigned column, Answer& a) {
  static const oid kZeroDotZero[] = {0, 0};
  const auto& e = *static_cast<EntPhysicalRow*>(p);
  switch (column) {
    case 1: a.Int(1); break;
    case 2: a.Text(e.descr); break;
    case 3: a.Oid(kZeroDotZero, 2); break;
    case 4: a.Int(0); break;
    case 5: a.Int(4); break;
    case 6: a.Int(-1); break;
    case 7: a.Text(e.name); break;
    case 8: a.Text(e.hardwareRev); break;
    case 9: a.Text(e.firmwareRev); break;
    case 10: a.Text(e.softwareRev); break;
    case 11: a.Text(e.serial); break;
    case 12: a.Text(e.mfgName); break;
    case 13: a.Text(e.modelName); break;
    case 14: a.Text(e.alias); break;
    case 15: a.Text(e.assetId); break;
    case 16: a.Int(1); break;
    case 17: a.Bytes(e.mfgDate.data(), e.mfgDate.size()); break;
    case 18: a.Text(e.uris); break;
    default: return false;
  }
  return true;
}

const oid kPhysicalOid[] = {1, 3, 6, 1, 2, 1, 47, 1, 1, 1};
// The 18 is the highest column FillPhysical answers, so the two change together. A reload after
// the 1200 seconds copies the same g_data, as the records are read only at init.
const OneRowTable kPhysical = {{"entityPhysical", entityPhysical_container_load, FreeRow<EntPhysicalRow>},
                               kPhysicalOid, OID_LENGTH(kPhysicalOid), 18, 1200, FillPhysical};

}  // namespace
}  // namespace entity

// The records are read before the table is registered, because the first load derives the row from
// them.
void init_entityPhysical() {
  entity::netsnmp_arch_entityPhysical_init();
  DEBUGMSGTL(("entityPhysical:init", "initializing table entityPhysical\n"));
  entity::RegisterOneRow<&entity::kPhysical>();
}
