/*
 * Loads the JSON description of an emulated host, reads fields from it tolerantly and writes the
 * files that stand for the host below a root directory. Load passes the text to Parse, which keeps
 * the document; the generators then read it through Section and the Desc functions, where a
 * missing or mistyped member becomes a default instead of an error. Their output goes through
 * WriteRootFile, directly or by way of WriteCommandFixture. ApplyHostDesc ties this together and
 * turns a generator's exception into an error text, so a description must be loaded, and changed
 * if a test wants that, before it is applied.
 */
#include "hostdesc.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <rapidjson/error/en.h>

#include "hostbed.h"

namespace fs = std::filesystem;

namespace testbed {

bool HostDesc::Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return *error = "cannot read " + path, false;
  std::ostringstream text;
  text << in.rdbuf();
  if (!Parse(text.str(), error)) return *error = path + ": " + *error, false;
  return true;
}

// Parses into a local document and swaps it in only on success, so a failed parse leaves the
// previous description in place. After a successful one, references taken from the old document
// are no longer valid.
bool HostDesc::Parse(const std::string& text, std::string* error) {
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  if (d.HasParseError()) {
    *error = std::string("offset ") + std::to_string(d.GetErrorOffset()) + ": " +
             rapidjson::GetParseError_En(d.GetParseError());
    return false;
  }
  if (!d.IsObject()) return *error = "the description is not an object", false;
  doc_.Swap(d);
  return true;
}

namespace {
// A static value, because the readers return references that must outlive the call.
const rapidjson::Value& EmptyObject() {
  static const rapidjson::Value v(rapidjson::kObjectType);
  return v;
}
const rapidjson::Value& EmptyArray() {
  static const rapidjson::Value v(rapidjson::kArrayType);
  return v;
}
}  // namespace

const rapidjson::Value& HostDesc::Section(const char* name) const {
  return DescObject(doc_, name);
}

// The object test comes first because FindMember may only be called on an object. The string is
// built with its stored length, so an embedded NUL does not cut it short.
std::string DescStr(const rapidjson::Value& obj, const char* key, const std::string& def) {
  if (!obj.IsObject()) return def;
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                                       : def;
}

// Only integers that fit are accepted: a number written as 3.0 is a double in RapidJSON and yields
// the default.
int64_t DescInt(const rapidjson::Value& obj, const char* key, int64_t def) {
  if (!obj.IsObject()) return def;
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : def;
}

// A negative number is not a Uint64 and yields the default.
uint64_t DescU64(const rapidjson::Value& obj, const char* key, uint64_t def) {
  if (!obj.IsObject()) return def;
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && it->value.IsUint64() ? it->value.GetUint64() : def;
}

bool DescBool(const rapidjson::Value& obj, const char* key, bool def) {
  if (!obj.IsObject()) return def;
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && it->value.IsBool() ? it->value.GetBool() : def;
}

const rapidjson::Value& DescArray(const rapidjson::Value& obj, const char* key) {
  if (!obj.IsObject()) return EmptyArray();
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && it->value.IsArray() ? it->value : EmptyArray();
}

const rapidjson::Value& DescObject(const rapidjson::Value& obj, const char* key) {
  if (!obj.IsObject()) return EmptyObject();
  auto it = obj.FindMember(key);
  return it != obj.MemberEnd() && it->value.IsObject() ? it->value : EmptyObject();
}

// The two paths are joined as plain strings, so "fixed" has to begin with a slash.
void WriteRootFile(const std::string& root, const std::string& fixed, const std::string& content, int mode) {
  fs::path p = fs::path(root + fixed);
  fs::create_directories(p.parent_path());
  // Written aside and renamed, so that a program reading it while a test
  // applies a changed description sees the old file or the new one.
  fs::path tmp = p;
  // The temporary name stays in the target's directory, because a rename replaces a file in one
  // step only within one file system.
  tmp += ".new";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing before the check flushes the buffer, so a full disk is noticed before the old file is
  // replaced.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
  ::chmod(tmp.c_str(), mode_t(mode));
  // The mode is already set at this point, so the file never appears under its final name with
  // wider permissions.
  fs::rename(tmp, p);
}

void WriteCommandFixture(const std::string& root, const std::string& name, const std::vector<std::string>& args,
                         const std::string& out, int rc) {
  std::string joined;
  // Joined by single spaces, so {"a b"} and {"a", "b"} share one key and the later fixture
  // replaces the earlier.
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
  std::string key = CommandFixtureKey(joined);
  std::string dir = "/.emuhost/fixtures/" + name + "/";
  WriteRootFile(root, dir + key + ".out", out);
  // A result of 0 is expressed by having no .rc file, so one left by an earlier description must
  // be removed.
  if (rc != 0)
    WriteRootFile(root, dir + key + ".rc", std::to_string(rc) + "\n");
  else
    fs::remove(root + dir + key + ".rc");
}

bool ApplyHostDesc(const HostDesc& desc, const std::string& root, std::string* error) {
  // Files written before a failure stay in the root; nothing is rolled back.
  for (const auto& g : HostDescGenerators()) {
    try {
      g.apply(desc, root);
    } catch (const std::exception& e) {
      *error = std::string(g.area) + ": " + e.what();
      return false;
    }
  }
  return true;
}

void UseOlderController(HostDesc& desc) {
  auto& doc = desc.Doc();
  if (!doc.HasMember("kep") || !doc["kep"].HasMember("pci") || !doc["kep"]["pci"].IsArray()) return;
  for (auto& f : doc["kep"]["pci"].GetArray()) {
    if (!f.HasMember("ids") || !f["ids"].IsString()) continue;
    std::string ids = f["ids"].GetString();
    size_t at = ids.find("1590:03ba");
    if (at != std::string::npos) ids.replace(at, 9, "1590:00e4");
    // Passing the allocator makes the document copy the text, which is needed because "ids" ends
    // with this iteration.
    f["ids"].SetString(ids.c_str(), rapidjson::SizeType(ids.size()), doc.GetAllocator());
  }
}

std::string DefaultHostDescPath() { return std::string(WQSDV_TESTBED_SOURCE_DIR) + "/testbed/hosts/default.json"; }

}  // namespace testbed
