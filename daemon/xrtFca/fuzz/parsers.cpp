// Fuzz target: the HBA configuration reader, the host's adapter listing and
// its lines, and the adapter text trimming on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fcaparse.h"
#include "hbaapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  HbaConfEntry entries[kHbaMaxLibraries];
  hba_parse_conf(text, size, entries);
  std::string s(text, size);
  for (const FcLinkLine& l : fc_link_lines(s)) fc_link_corrected_state(uint32_t(l.wwn[0]) % 10, l.link);
  for (size_t at = 0; at <= s.size();) {
    size_t nl = s.find('\n', at);
    std::string line = s.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    FcLinkLine l;
    if (parse_fc_link_line(line.c_str(), &l)) fc_link_corrected_state(uint32_t(line.size() % 10), l.link);
    line.resize(std::min<size_t>(line.size(), 255));
    trim_hba_text(line.data());
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return 0;
}
