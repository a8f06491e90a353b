// INTEGER and UInteger32 values.
#pragma once
#include "smival.h"

namespace Quorvel {

class SnmpInt32 : public SnmpSyntax {
 public:
  SnmpInt32();
  SnmpInt32(long value);  // NOLINT: implicit by design
  SnmpInt32(const SnmpInt32& other);
  ~SnmpInt32() override = default;

  SnmpInt32& operator=(long value);
  SnmpInt32& operator=(const SnmpInt32& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;
  operator long() const { return long(smival_.s_number); }

  const char* to_text() override;
  uint32_t syntax_code() const override { return sNMP_SYNTAX_INT32; }
  SnmpSyntax* duplicate() const override { return new SnmpInt32(*this); }
  bool is_valid() const override { return valid_ != 0; }

 protected:
  int32_t valid_ = 1;
  char text_[15] = {};
};

class SnmpUInt32 : public SnmpSyntax {
 public:
  SnmpUInt32();
  SnmpUInt32(unsigned long value);  // NOLINT: implicit by design
  SnmpUInt32(const SnmpUInt32& other);
  ~SnmpUInt32() override = default;

  SnmpUInt32& operator=(unsigned long value);
  SnmpUInt32& operator=(const SnmpUInt32& other);
  SnmpSyntax& operator=(const SnmpSyntax& other) override;
  operator unsigned long() const { return static_cast<unsigned long>(smival_.u_number); }

  const char* to_text() override;
  uint32_t syntax_code() const override { return sNMP_SYNTAX_UINT32; }
  SnmpSyntax* duplicate() const override { return new SnmpUInt32(*this); }
  bool is_valid() const override { return valid_ != 0; }

 protected:
  // Takes the number of a valid source whose syntax is in `accepted`
  // (zero-terminated); otherwise the object is left invalid.
  void assign_from(const SnmpSyntax& other, const uint32_t* accepted);

  int32_t valid_ = 1;
  char text_[15] = {};
};

}  // namespace Quorvel
