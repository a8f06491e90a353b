/*
 * Turns adapter text, listing lines and numeric port states into the forms that the records and
 * rows use. The functions keep no state: a listing goes through fc_link_lines to parsed lines,
 * whose link word corrects a port state, and that state maps to a status and then to a condition.
 */
#include "fcaparse.h"

#include <cstdio>
#include <cstring>

#include "cmdtext.h"

void trim_hba_text(char* text) {
  if (!text || !text[0]) return;
  size_t n = std::strlen(text);
  // "AB  12 \n" loses its last two characters here and becomes "AB 12" in the loop below.
  while (n > 1 && (static_cast<unsigned char>(text[n - 1]) < 33 || static_cast<unsigned char>(text[n - 1]) > 125))
    --n;
  text[n] = '\0';
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == ' ' && out > 0 && text[out - 1] == ' ') continue;
    text[out++] = text[i];
  }
  text[out] = '\0';
}

void fca_wwn_text(const uint8_t wwn[8], char* out) {
  std::snprintf(out, 17, "%02x%02x%02x%02x%02x%02x%02x%02x", wwn[0], wwn[1], wwn[2], wwn[3], wwn[4], wwn[5], wwn[6],
                wwn[7]);
}

bool parse_fc_link_line(const char* line, FcLinkLine* out) {
  if (!line) {
    std::memset(out, 0, sizeof *out);
    return false;
  }
  return parse_fc_link_line(std::string_view(line), out);
}

bool parse_fc_link_line(std::string_view line, FcLinkLine* out) {
  std::memset(out, 0, sizeof *out);
  // The explicit length 3 makes the NUL one of the characters searched for.
  line = line.substr(0, line.find_first_of(std::string_view("\r\n\0", 3)));
  std::vector<std::string_view> w = cmdtext::Words(line, 4, nullptr, cmdtext::IsSpaceTabOrNul);
  if (w.size() < 4) return false;
  cmdtext::CopyText(out->adapter, sizeof out->adapter, w[0]);
  cmdtext::CopyText(out->driver, sizeof out->driver, w[1]);
  cmdtext::CopyText(out->link, sizeof out->link, w[2]);
  std::string_view uid = w[3].substr(0, 255);
  size_t colon = uid.find(':');
  // "fc.20aa:21bb" gives "21bb". Without a colon the line still parses, with an empty WWN.
  if (colon != std::string_view::npos) cmdtext::CopyText(out->wwn, sizeof out->wwn, uid.substr(colon + 1));
  return true;
}

std::vector<FcLinkLine> fc_link_lines(std::string_view listing) {
  std::vector<FcLinkLine> lines;
  for (std::string_view line; cmdtext::NextLine(listing, &line, 511, cmdtext::Cr::kEndsLine);) {
    FcLinkLine l;
    // A line without a WWN names no port.
    if (parse_fc_link_line(line, &l) && l.wwn[0]) lines.push_back(l);
  }
  return lines;
}

uint32_t fc_link_corrected_state(uint32_t state, const char* linkWord) {
  // The word counts as up when it is a piece of "link-up"; "link-down" is not.
  bool up = linkWord && linkWord[0] && std::strstr("link-up", linkWord) != nullptr;
  // State 0 becomes 2 with the link up and 6 otherwise. Online (2) without the link becomes 6,
  // while 6 stays 6 even if the listing says up.
  if (state < 1 || state > 8) return up ? 2 : 6;
  if (state == 2 && !up) return 6;
  return state;
}

// State 6 gives status 7 and so condition 3; state 7 gives status 3, which falls to condition 4.
long fc_port_status(long state) {
  switch (state) {
    case 1: return 1;
    case 2: return 2;
    case 3:
    case 4:
    case 5: return 5;
    case 6: return 7;
    case 7: return 3;
    default: return 0;
  }
}

long fc_status_condition(long status) {
  switch (status) {
    case 1: return 1;
    case 2: return 2;
    case 5:
    case 7: return 3;
    default: return 4;
  }
}
