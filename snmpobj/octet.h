// OCTET STRING values.
#pragma once
#include <cstdint>

#include "smival.h"

namespace Quorvel {

class OctetStr : public SnmpSyntax {
 public:
  OctetStr();
  OctetStr(const char* text);  // NOLINT: implicit by design
  OctetStr(const unsigned char* bytes, unsigned long length);
  OctetStr(const OctetStr& other);
  ~OctetStr() override;

  void set_data(const unsigned char* bytes, unsigned long length);
  OctetStr& operator=(const char* text);
  OctetStr& operator=(const OctetStr& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;

  OctetStr& operator+=(const char* text);
  OctetStr& operator+=(unsigned char byte);
  OctetStr& operator+=(const OctetStr& other);

  uint64_t length() const { return smival_.length; }
  const unsigned char* data() const { return smival_.bytes; }
  unsigned char* data() { return smival_.bytes; }
  unsigned char& operator[](int i) { return smival_.bytes[i]; }
  const unsigned char& operator[](int i) const { return smival_.bytes[i]; }

  // Three-way comparison of the first n bytes (-1, 0, 1). A shorter string
  // that is a prefix of the other compares as 0 here; the operators below
  // also order by length.
  int compare_first(unsigned long n, const OctetStr& other) const;
  // Three-way comparison of the whole contents: bytes, then length.
  int compare(const OctetStr& other) const;

  // The bytes when all are printable (or CR/LF), else the hex dump.
  const char* to_text() override;
  const char* to_hex_text();
  uint32_t syntax_code() const override { return sNMP_SYNTAX_OCTETS; }
  SnmpSyntax* duplicate() const override { return new OctetStr(*this); }
  bool is_valid() const override { return valid_ != 0; }

 private:
  void replace(const unsigned char* bytes, uint64_t length);
  void append(const unsigned char* bytes, uint64_t length);
  void set_text(char* text);

  // Strings of up to kInline bytes live in the object itself.
  static constexpr uint32_t kInline = 32;
  bool on_heap() const { return smival_.bytes && smival_.bytes != inline_; }

  char* text_ = nullptr;
  uint32_t valid_ = 1;
  unsigned char inline_[kInline];
};

// Equality is exact: same length and same bytes.
bool operator==(const OctetStr& a, const OctetStr& b);
bool operator!=(const OctetStr& a, const OctetStr& b);
bool operator<(const OctetStr& a, const OctetStr& b);
bool operator<=(const OctetStr& a, const OctetStr& b);
bool operator>(const OctetStr& a, const OctetStr& b);
bool operator>=(const OctetStr& a, const OctetStr& b);
bool operator==(const OctetStr& a, const char* b);
bool operator!=(const OctetStr& a, const char* b);
bool operator<(const OctetStr& a, const char* b);
bool operator<=(const OctetStr& a, const char* b);
bool operator>(const OctetStr& a, const char* b);
bool operator>=(const OctetStr& a, const char* b);

}  // namespace Quorvel
