// Test bed: the emulated host description. One JSON file (testbed/hosts/)
// says what the emulated ESXi host holds; every stand-in (command fixtures,
// SMBIOS table, disk nodes, the emulated controller's host-side data)
// answers from it. Each area of the description has its own generator
// (gen_*.cpp) listed in generators.cpp.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/document.h>

namespace testbed {

class HostDesc {
 public:
  HostDesc() { doc_.SetObject(); }
  // Loads a description file; false with a reason on a read or syntax error.
  bool Load(const std::string& path, std::string* error);
  bool Parse(const std::string& text, std::string* error);

  // The whole description, for tests that change a scenario in memory.
  rapidjson::Document& Doc() { return doc_; }
  const rapidjson::Value& Root() const { return doc_; }
  // A top-level section, or an empty object when the description has none.
  const rapidjson::Value& Section(const char* name) const;

 private:
  rapidjson::Document doc_;
};

// Field readers with a default for a missing or mistyped member.
std::string DescStr(const rapidjson::Value& obj, const char* key, const std::string& def = "");
int64_t DescInt(const rapidjson::Value& obj, const char* key, int64_t def = 0);
uint64_t DescU64(const rapidjson::Value& obj, const char* key, uint64_t def = 0);
bool DescBool(const rapidjson::Value& obj, const char* key, bool def = false);
// An array member, or an empty array.
const rapidjson::Value& DescArray(const rapidjson::Value& obj, const char* key);
// An object member, or an empty object.
const rapidjson::Value& DescObject(const rapidjson::Value& obj, const char* key);

// Output of an emulated command (emuhost/emucmd.sh) for one argument list:
// ROOT/.emuhost/fixtures/NAME/KEY.out (and .rc when rc != 0).
void WriteCommandFixture(const std::string& root, const std::string& name, const std::vector<std::string>& args,
                         const std::string& out, int rc = 0);
// A file below the root (directories created).
void WriteRootFile(const std::string& root, const std::string& fixed, const std::string& content, int mode = 0644);

// One generator: lays out what an area of the description stands for.
struct HostDescGenerator {
  const char* area;
  void (*apply)(const HostDesc& desc, const std::string& root);
};
const std::vector<HostDescGenerator>& HostDescGenerators();

// Runs every generator against a laid-out root (emuhost/mkroot.sh).
// false with a reason when a generator throws.
bool ApplyHostDesc(const HostDesc& desc, const std::string& root, std::string* error);

// The controller's PCI functions given the subsystem id of the generation
// before the newest (1590:00e4 in place of 1590:03ba).
void UseOlderController(HostDesc& desc);

// The description that the main job and most tests use.
std::string DefaultHostDescPath();

}  // namespace testbed
