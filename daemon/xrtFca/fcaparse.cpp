#include "fcaparse.h"

#include <cstdio>
#include <cstring>

void trim_hba_text(char* text) {
  if (!text || !text[0]) return;
  size_t n = std::strlen(text);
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

namespace {

// The next blank-separated word into out (cut to size - 1); false at the end.
bool Word(const char*& p, char* out, size_t size) {
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p || *p == '\n' || *p == '\r') return false;
  size_t n = 0;
  for (; *p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r'; ++p)
    if (n + 1 < size) out[n++] = *p;
  out[n] = '\0';
  return true;
}

}  // namespace

bool parse_fc_link_line(const char* line, FcLinkLine* out) {
  std::memset(out, 0, sizeof *out);
  if (!line) return false;
  char uid[256];
  const char* p = line;
  if (!Word(p, out->adapter, sizeof out->adapter) || !Word(p, out->driver, sizeof out->driver) ||
      !Word(p, out->link, sizeof out->link) || !Word(p, uid, sizeof uid))
    return false;
  const char* colon = std::strchr(uid, ':');
  if (colon) {
    std::snprintf(out->wwn, sizeof out->wwn, "%s", colon + 1);
  }
  return true;
}

uint32_t fc_link_corrected_state(uint32_t state, const char* linkWord) {
  bool up = linkWord && linkWord[0] && std::strstr("link-up", linkWord) != nullptr;
  if (state < 1 || state > 8) return up ? 2 : 6;
  if (state == 2 && !up) return 6;
  return state;
}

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
