// Parsers of the host commands behind the host MIB tables ("df", "ps -cCu",
// "localcli system module list") and the software-version rules. Pure
// functions over one command's whole output, so that a table's rows and its
// row count always come from the same run.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xrthost {

// One file system line of "df" (sizes in bytes).
struct FsRow {
  std::string description;  // "%s on %s", at most 254 characters
  int64_t sizeBytes = 0;
  int64_t usedBytes = 0;
  int64_t availBytes = 0;
  long percentUsed = 0;
};
// Skips the heading line; a line with fewer than six words is not a row.
std::vector<FsRow> ParseDf(std::string_view out);

// One kept world of "ps -cCu".
struct WorldRow {
  long worldId = 0;
  long cartelId = 0;
  std::string name;    // the third word
  std::string path;    // from the "Command" column up to the first blank, at most 127
  std::string params;  // after a single blank up to a double blank or the line end, at most 127
};
// false when the heading line lacks "WID" (rows then empty). Worlds without
// a cartel (id 0) or without a name are left out.
bool ParseWorlds(std::string_view out, std::vector<WorldRow>* rows);

// Names of the loaded modules of "localcli system module list": the heading
// lines, empty words and modules listed as not loaded are skipped. Names are
// cut to 127 characters.
std::vector<std::string> ParseModuleList(std::string_view out);

// A release date text ("2023-05-17T10:20:30.000Z", parts may be missing) as
// the eight octets of an SNMP DateAndTime. A missing month or day becomes 1.
std::array<uint8_t, 8> ReleaseDateToDateAndTime(const char* text);

// Installed-software classification.
struct SwVerClass {
  long status = 3;
  long category = 2;
  std::string path;
};
bool IsMakerVendor(std::string_view vendor);
// Packages that the vendor software-version table leaves out.
bool IsExcludedFromSwVer(std::string_view name);
SwVerClass ClassifySwVer(std::string_view name, std::string_view vendor);
// Type column of the host-resources installed-software table.
long HrSwInstalledType(std::string_view name, std::string_view vendor);

}  // namespace xrthost
