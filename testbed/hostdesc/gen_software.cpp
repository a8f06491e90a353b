// Area "software": the host's image database under "/var/db/esximg": one
// component file per component in "bulletins/" and one package file per
// component in "vibs/".
#include <filesystem>

#include "pcifunc.h"

namespace testbed {

namespace {
// Works character by character, so the ampersand of an inserted entity is not escaped again: "R&D"
// becomes "R&amp;D". Single quotes can stay as they are because the attributes below are written
// in double quotes.
std::string Esc(const std::string& s) {
  std::string o;
  for (char c : s) o += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
  return o;
}
}  // namespace

// Writes two files for each component from the same values, so that the bulletin and the package
// it lists agree. Each component carries the host's version as its platform.
void GenSoftware(const HostDesc& desc, const std::string& root) {
  std::string platform = DescStr(desc.Section("os"), "version", "7.0.3");
  for (const auto& c : DescArray(desc.Section("software"), "components").GetArray()) {
    // The values are escaped here, once, and then go into both files as they are.
    std::string name = Esc(DescStr(c, "name")), version = Esc(DescStr(c, "version"));
    std::string vendor = Esc(DescStr(c, "vendor")), summary = Esc(DescStr(c, "summary"));
    std::string text = Esc(DescStr(c, "description")), date = Esc(DescStr(c, "release_date"));
    // Used as the bulletin's id and again as its one vibID, which ties the two together: name
    // "abc" and version "1.2" give "abc_1.2".
    std::string id = name + "_" + version;
    // The path takes the name unescaped, while the contents use the escaped one. Component names
    // must differ, as two equal names lead to the same two paths.
    WriteRootFile(root, "/var/db/esximg/bulletins/" + DescStr(c, "name") + ".xml",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<bulletin>\n  <id>" + id + "</id>\n  <vendor>" + vendor +
                      "</vendor>\n  <summary>" + summary +
                      "</summary>\n  <severity>general</severity>\n  <category>enhancement</category>\n"
                      "  <releaseType>extension</releaseType>\n  <description>" +
                      text + "</description>\n  <releaseDate>" + date +
                      "</releaseDate>\n  <platforms>\n    <softwarePlatform locale=\"\" version=\"" + platform +
                      "\" productLineID=\"embeddedEsx\"/>\n  </platforms>\n  <vibList>\n    <vibID>" + id +
                      "</vibID>\n  </vibList>\n  <componentNameSpec name=\"" + name + "\" uiString=\"" + summary +
                      "\"/>\n  <componentVersionSpec version=\"" + version + "\" uiString=\"" + version +
                      "\"/>\n</bulletin>\n");
    WriteRootFile(root, "/var/db/esximg/vibs/" + DescStr(c, "name") + ".xml",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<vib version=\"5.0\">\n  <type>bootbank</type>\n  <name>" +
                      name + "</name>\n  <version>" + version + "</version>\n  <vendor>" + vendor +
                      "</vendor>\n  <summary>" + summary + "</summary>\n  <description>" + text +
                      "</description>\n  <release-date>" + date + "</release-date>\n  <tags>\n    <tag>" +
                      Esc(DescStr(c, "kind", "module")) + "</tag>\n  </tags>\n  <acceptance-level>" +
                      Esc(DescStr(c, "acceptance_level", "certified")) +
                      "</acceptance-level>\n  <installdate>" + Esc(DescStr(c, "install_date", date)) +
                      "</installdate>\n</vib>\n");
  }
}

// Area "databases": the host's PCI name databases (Debian's pci.ids standing
// in for them) and the daemon's installed data files.
void GenDatabases(const HostDesc& desc, const std::string& root) {
  const auto& db = desc.Section("databases");
  std::string ids = DescStr(db, "pci_ids_source", "/usr/share/misc/pci.ids");
  // Puts the link at the fixed path under root but uses the target as given, so an absolute target
  // lies outside root. An old link is removed first because create_symlink fails on an existing
  // path. The target is not checked: a missing one leaves a dangling link and raises no error
  // here.
  auto link = [&](const std::string& fixed, const std::string& target) {
    std::filesystem::path p = root + fixed;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::remove(p);
    std::filesystem::create_symlink(target, p);
  };
  // Each string names a directory below hwdata that gets its own link to the same database; other
  // values are passed over.
  for (const auto& d : DescArray(db, "hwdata").GetArray())
    if (d.IsString()) link(std::string("/usr/share/hwdata/") + d.GetString() + ".pciids.d/pci.ids", ids);
  // This link is made unless the description turns it off.
  if (DescBool(db, "etc_vmware", true)) link("/etc/vmware/pci.ids", ids);
  // The daemon's own files, as its package installs them.
  for (const char* f : {"pci.ids", "nic_products.txt", "fca_models.txt"}) {
    std::filesystem::path to = root + "/opt/wqsdv/data/" + f;
    std::filesystem::create_directories(to.parent_path());
    // These files are copied, not linked, so changes under root do not reach the source tree.
    // Overwriting lets the generator run again on the same root; a missing source file throws.
    std::filesystem::copy_file(std::string(WQSDV_TESTBED_SOURCE_DIR) + "/common/data/" + f, to,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace testbed
