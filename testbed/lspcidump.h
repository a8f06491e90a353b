// Test bed: one function's record in the config-space dump that lspci reads
// with -F (its address, then the first 64 bytes of config space in hex).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace testbed {

inline std::string LspciDumpRecord(const std::string& address, const uint8_t (&cfg)[64]) {
  std::string text = address + " x\n";
  char cell[8];
  for (int r = 0; r < 64; r += 16) {
    std::snprintf(cell, sizeof cell, "%02x:", r);
    text += cell;
    for (int i = 0; i < 16; ++i) std::snprintf(cell, sizeof cell, " %02x", cfg[r + i]), text += cell;
    text += "\n";
  }
  return text + "\n";
}

}  // namespace testbed
