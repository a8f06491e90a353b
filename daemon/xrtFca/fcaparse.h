// Pure pieces of the Fibre Channel data layer: adapter text trimming, WWN
// text, the host's adapter-list lines and the port state, status and
// condition tables.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Removes trailing characters outside 33..125 (the first character stays) and
// turns every run of blanks into one blank, in place.
void trim_hba_text(char* text);

// 16 lower-case hexadecimal digits and NUL into out (17 bytes at least).
void fca_wwn_text(const uint8_t wwn[8], char* out);

// One line of "localcli storage core adapter list": its first four
// blank-separated words; the WWN text is the UID's text after its first ":".
struct FcLinkLine {
  char adapter[64];
  char driver[64];
  char link[64];
  char wwn[128];
};
// False for a line with fewer than four words. Words are separated by spaces
// and tabs; a carriage return, line feed or NUL ends the line.
bool parse_fc_link_line(const char* line, FcLinkLine* out);
bool parse_fc_link_line(std::string_view line, FcLinkLine* out);
// The port lines of a whole listing: its lines (cut at 511 characters) that
// parse and carry a WWN text, in order.
std::vector<FcLinkLine> fc_link_lines(std::string_view listing);
// The corrected port state for a record that the line matched.
uint32_t fc_link_corrected_state(uint32_t state, const char* linkWord);

// Controller status of a port state and condition of a status.
long fc_port_status(long state);
long fc_status_condition(long status);
