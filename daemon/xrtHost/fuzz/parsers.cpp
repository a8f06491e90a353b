// Fuzz target: the host command parsers ("df", "ps -cCu", module list) and the
// release-date conversion on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hostparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  xrthost::ParseDf(text);
  std::vector<xrthost::WorldRow> rows;
  xrthost::ParseWorlds(text, &rows);
  xrthost::ParseModuleList(text);
  std::string date(text.substr(0, 127));
  xrthost::ReleaseDateToDateAndTime(date.c_str());
  return 0;
}
