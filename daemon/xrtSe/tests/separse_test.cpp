// The module's parsers on whole outputs: adapter list, storage device list,
// USB device list, NVMe pages and the boot module's event log.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "separse.h"

namespace {

// Four of the five sample rows count, plus the long one would make five, but vmhba5 drops out
// because "zz" is no hexadecimal bus number. The entries close up over the dropped row, so e[2] is
// vmhba6.
TEST(AdapterList, NameAndFirstWholeAddressOfEachRow) {
  const std::string text =
      "HBA Name  Driver      Link State  UID          Capabilities  Description\n"
      "--------  ----------  ----------  -----------  ------------  -----------\n"
      "vmhba0    vmw_ahci    link-n/a    sata.vmhba0                (0000:00:17.0) Intel SATA (AHCI mode)\n"
      "vmhba2    nvme_pcie   link-n/a    pcie.c100                  (0000:c1:00.0) Samsung (rev 2) NVMe\n"
      "vmhba5    broken      link-n/a    x                          (0000:zz:00.0) no address\n"
      "vmhba6    lpfc        link-up     fc.1:2                     (0001:3b:1f.7)\n";
  // A line longer than 255 characters stays one line.
  std::string longRow = "vmhba7    nvme_pcie   link-n/a    pcie.d100";
  // The padding fills the row to exactly 255 characters, which puts the address wholly past that
  // point. A reader that cut lines there would lose the address and count three rows instead of
  // four. The text before the padding must stay shorter than 255 characters, as the subtraction is
  // unsigned.
  longRow += std::string(255 - longRow.size(), ' ') + "Controller (0000:d1:00.0)\n";
  HbaAddressEntry e[8];
  ASSERT_EQ(ParseAdapterList(text + longRow, e, 8), 4);
  EXPECT_STREQ(e[0].hbaName, "vmhba0");
  EXPECT_EQ(e[0].bus, 0x00u);
  EXPECT_EQ(e[0].device, 0x17u);
  EXPECT_STREQ(e[1].hbaName, "vmhba2");  // a "(" after the address does not hide it
  EXPECT_EQ(e[1].bus, 0xC1u);
  EXPECT_STREQ(e[2].pciAddress, "0001:3b:1f.7");
  EXPECT_EQ(e[2].segment, 1u);
  EXPECT_EQ(e[2].function, 7u);
  EXPECT_STREQ(e[3].hbaName, "vmhba7");
  EXPECT_EQ(e[3].bus, 0xD1u);
  // The limit wins over the number of usable rows: the text has three, and the result is the
  // number of entries stored, not the number seen.
  EXPECT_EQ(ParseAdapterList(text, e, 1), 1);
  EXPECT_EQ(ParseAdapterList("", e, 8), 0);
}

TEST(NvmePages, IdentifySizeHealthAndWear) {
  std::vector<uint8_t> id(4096, 0);
  std::memcpy(&id[4], "S6AMNA0T100001      ", 20);
  // The model fills its 40-byte field to the end and the firmware field starts right after it at
  // byte 64. With no blank or zero between them, the parser has to stop at the field length, or
  // "ZV03" would run into the model.
  std::memcpy(&id[24], "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD", 40);  // 40 characters, no blank
  std::memcpy(&id[64], "ZV03    ", 8);
  NvmeIdentity n = ParseIdentifyController(id.data(), id.size());
  EXPECT_STREQ(n.serial, "S6AMNA0T100001");
  EXPECT_STREQ(n.model, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD");
  EXPECT_STREQ(n.firmware, "ZV03");

  std::vector<uint8_t> ns(4096, 0);
  uint64_t blocks = 390703446;  // 4096-byte blocks: 1526185 MB
  // The size in blocks is laid out with its lowest byte first in bytes 0 to 7.
  for (int i = 0; i < 8; ++i) ns[size_t(i)] = uint8_t(blocks >> (8 * i));
  EXPECT_EQ(ParseNamespaceSizeMb(ns.data(), ns.size()), blocks * 512 / 1048576);  // no format: 512 bytes
  // Byte 26 selects LBA format 1. Format entries are 4 bytes each from byte 128, so entry 1 starts
  // at 132, and its third byte is the block size as a power of two: 2^12 = 4096. Before this, the
  // exponent is 0 and the 512-byte fallback gives 190773 MB.
  ns[26] = 1;
  ns[132 + 2] = 12;
  EXPECT_EQ(ParseNamespaceSizeMb(ns.data(), ns.size()), blocks * 4096 / 1048576);

  std::vector<uint8_t> log(512, 0);
  // The temperature is in kelvin, low byte first: 0x0134 = 308, and 308 - 273 = 35 degrees. The
  // hours at byte 128 have the same byte order: 0x2710 = 10000.
  log[1] = 0x34, log[2] = 0x01;  // 308 K
  log[5] = 95;
  log[128] = 0x10, log[129] = 0x27;
  NvmeHealth h = ParseHealthLog(log.data(), log.size());
  EXPECT_EQ(h.temperature, 35);
  EXPECT_EQ(h.percentUsed, 95);
  EXPECT_EQ(h.powerOnHours, 10000u);
  EXPECT_FALSE(h.criticalWarning);
  // The pairs sit on both sides of each wear step. 255 is the highest value the one-byte log field
  // can hold.
  for (auto [used, wear] : std::vector<std::pair<int, int>>{{0, 2}, {94, 2}, {95, 4}, {97, 4}, {98, 5}, {99, 5},
                                                            {100, 6}, {255, 6}})
    EXPECT_EQ(NvmeWearStatus(used), wear) << used;
  // Ten bytes do include the temperature at bytes 1 and 2, yet the result is 0: the length is
  // checked for the page before a field is taken. It is also not -273, which converting a zero
  // reading would give.
  EXPECT_EQ(ParseHealthLog(log.data(), 10).temperature, 0);  // short page: nothing read
}

// Builds one device entry in the layout of the command output, closed by a blank line. The filler
// lines put the boot flag more than twenty lines below the size, so a parser has to collect the
// whole entry before it can decide on it.
std::string Block(const std::string& name, const std::string& display, long long size, const std::string& vendor,
                  const std::string& model, const std::string& boot) {
  std::string o = name + "\n   Display Name: " + display + "\n   Has Settable Display Name: false\n   Size: " +
                  std::to_string(size) + "\n   Device Type: Direct-Access\n   Multipath Plugin: NMP\n"
                  "   Devfs Path: /vmfs/devices/disks/" + name + "\n   Vendor: " + vendor + "\n   Model: " + model + "\n";
  for (int i = 0; i < 20; ++i) o += "   Filler " + std::to_string(i) + ": x\n";
  o += "   Is Boot Device: " + boot + "\n";
  for (int i = 0; i < 12; ++i) o += "   More " + std::to_string(i) + ": y\n";
  return o + "\n";
}

TEST(StorageDeviceList, BootAndLogLunOfTheBootModule) {
  std::string sata = Block("t10.ATA_X", "Local ATA Disk (t10.ATA_X)", 457862, "ATA", "ZS0480", "false");
  // This entry has the same kind of display name and the same size as the real module, but another
  // vendor and model. It comes first in the text, so taking it by mistake would show in devPath.
  std::string other = Block("mpx.vmhba32:C0:T0:L0", "Local USB Direct-Access (mpx.vmhba32:C0:T0:L0)", 7600, "Zev",
                            "Dual SD Boot Module", "false");
  std::string boot = Block("mpx.vmhba33:C0:T0:L0", "Local USB Direct-Access (mpx.vmhba33:C0:T0:L0)", 7600, "QV",
                           "Dual 8GB MicroSD", "false");
  std::string log = Block("mpx.vmhba33:C0:T0:L1", "Local USB Direct-Access (mpx.vmhba33:C0:T0:L1)", 1, "QV",
                          "Dual 8GB MicroSD", "false");
  BootModuleFound f = ParseStorageDeviceList(sata + other + boot + log);
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.size, 7600);  // qualifies by its size although not the boot device
  EXPECT_EQ(f.devPath, "/vmfs/devices/disks/mpx.vmhba33:C0:T0:L0");
  EXPECT_EQ(f.vendor, "QV");
  EXPECT_EQ(f.model, "Dual 8GB MicroSD");
  ASSERT_TRUE(f.logFound);
  EXPECT_EQ(f.logPath, "/vmfs/devices/disks/mpx.vmhba33:C0:T0:L1");

  EXPECT_FALSE(ParseStorageDeviceList(sata + other).found);
  BootModuleFound noLog = ParseStorageDeviceList(boot);
  EXPECT_TRUE(noLog.found);
  EXPECT_FALSE(noLog.logFound);
  // Size 0 and not the boot device: not taken.
  EXPECT_FALSE(ParseStorageDeviceList(Block("b", "Local USB Direct-Access (b)", 0, "QV", "32GB microSD RAID", "false"))
                   .found);
  // The same entry with size 0 is accepted once it is the boot device, so a size above 0 or the
  // boot flag is enough on its own.
  EXPECT_TRUE(ParseStorageDeviceList(Block("b", "Local USB Direct-Access (b)", 0, "QV", "32GB microSD RAID", "true"))
                  .found);
  // A size beyond the INTEGER column is clamped, not wrapped.
  EXPECT_EQ(ParseStorageDeviceList(Block("b", "Local USB Direct-Access (b)", 4294967297LL, "QV", "32GB microSD RAID",
                                         "false"))
                .size,
            INT_MAX);
}

TEST(UsbDevices, TheBootModuleEntry) {
  const std::string text =
      "P:  Vendor=8086 ProdID=a1af Rev= 0.00\nS:  Manufacturer=VMware\nS:  Product=xHCI\n\n"
      "T:  Bus=01 Lev=01\nP:  Vendor=03f0 ProdID=0f51 Rev= 1.00\nS:  Manufacturer=QV\nS:  Product=Dual MicroSD\n"
      "S:  SerialNumber=000002660A01\n";
  // The controller entry ahead of the module has Manufacturer and Product lines too. The expected
  // strings show that values are taken from the module's own entry, not from the first match in
  // the text.
  UsbIdentity u = ParseUsbDevices(text);
  ASSERT_TRUE(u.found);
  EXPECT_EQ(u.manufacturer, "QV");
  EXPECT_EQ(u.product, "Dual MicroSD");
  EXPECT_EQ(u.serial, "000002660A01");
  EXPECT_FALSE(ParseUsbDevices("P:  Vendor=8086 ProdID=a1af Rev= 0.00\n").found);
}

// ---- event log ---------------------------------------------------------------

const char* const kStartup[] = {
    "2026:12:20:08:00:00:1:Brennock part number 867437-001", "2026:12:20:08:00:01:1:Active Fw Version 1.36",
    "2026:12:20:08:00:02:1:SD0 Error Status = (100, 90, 0, 0)", "2026:12:20:08:00:03:1:SD1 Error Status = (100, 90, 0, 1)",
    "2026:12:20:08:00:04:1:SD0 State Active", "2026:12:20:08:00:05:1:SD1 State Active",
    "2026:12:20:08:00:06:1:System State Redundant Active"};

// Lays out a log buffer of 65536 bytes, which is 128 blocks of 512. The events go in oldest first
// and the rest stays zero. The events and their separating zeros must fit in that size, since the
// copy does not check it.
std::vector<uint8_t> Log(const std::vector<std::string>& events) {
  std::vector<uint8_t> buf(65536, 0);
  size_t at = 0;
  for (const auto& e : events) {
    std::memcpy(&buf[at], e.data(), e.size());
    at += e.size() + 1;  // a zero between events
  }
  return buf;
}

// Plays the part of the running reader: state and record live on between scans, while each scan
// gets the complete log again. Old events are therefore told from new ones by the state alone, and
// tests add events at the end to make them new.
struct Reader {
  BootLogState state;
  BrennockRecord rec;
  std::vector<std::string> events{std::begin(kStartup), std::end(kStartup)};
  Reader() { InitBrennockRecord(&rec, BootModuleFound{}); }
  // Without an argument the scan runs as if no stamp file existed, which is the first run after a
  // boot. The trap codes come back in the order raised; the full result stays in last for checks
  // on the records.
  std::vector<int> Scan(const std::optional<std::string>& stamp = std::nullopt) {
    auto buf = Log(events);
    BootLogScan s = ScanBootLog(state, rec, buf.data(), buf.size(), stamp);
    std::vector<int> codes;
    for (auto& t : s.traps) codes.push_back(t.first);
    last = s;
    return codes;
  }
  BootLogScan last;
};

TEST(BootLog, StartupFactsThenNewEventsOldestFirst) {
  Reader r;
  // The seven startup lines fill the record but raise no trap, even with no earlier stamp.
  EXPECT_TRUE(r.Scan().empty());
  EXPECT_STREQ(r.rec.partNumber, "867437-001");
  EXPECT_STREQ(r.rec.firmware, "1.36");
  // In "(100, 90, 0, 1)" the second number is the read limit and the fourth the read error count.
  // Card 1 thus starts with one read error, which the transfer events below are compared with.
  EXPECT_EQ(r.rec.readLimits.b[0], 90);
  EXPECT_EQ(r.rec.readErrors.b[1], 1);
  EXPECT_EQ(r.rec.cards, 2);
  EXPECT_EQ(r.rec.present.b[0], 1);
  EXPECT_EQ(r.rec.present.b[1], 1);
  EXPECT_EQ(r.rec.condition, 2);
  EXPECT_EQ(r.rec.redundancy, 3);
  // The stamp is the first 20 characters of the newest event, up to the colon after the seconds,
  // so the session number is not in it.
  EXPECT_EQ(r.last.stamp, "2026:12:20:08:00:06:");

  EXPECT_TRUE(r.Scan().empty());  // nothing new
  r.events.push_back("2026:12:20:09:00:00:1:Transfer Error on [1] Write = 0 Read = 1");  // same count
  EXPECT_TRUE(r.Scan().empty());
  // The card is recorded as its number plus one, so [1] gives 2, although the unchanged count
  // raises no trap.
  EXPECT_EQ(r.rec.errorCard, 2);
  r.events.push_back("2026:12:20:09:00:01:1:Transfer Error on [1] Write = 0 Read = 4");  // read only
  EXPECT_EQ(r.Scan(), (std::vector<int>{1010}));
  EXPECT_EQ(r.rec.readErrors.b[1], 4);
  r.events.push_back("2026:12:20:09:01:00:1:Redundancy lost SD1 failed SD0 active");
  r.events.push_back("2026:12:20:09:01:05:1:Card Sync Failed");
  // Two events in one scan are reported in the order they happened, although SplitBootLogEvents
  // returns the newest first.
  EXPECT_EQ(r.Scan(), (std::vector<int>{1012, 1014}));
  EXPECT_EQ(r.rec.condition, 3);
  EXPECT_EQ(r.rec.failedCard, 2);
  r.events.push_back("2026:12:20:09:02:00:1:Transfer Error on [0] Write = 2 Read = 0");
  r.events.push_back("2026:12:20:09:03:00:1:Redundancy regained");
  EXPECT_EQ(r.Scan(), (std::vector<int>{1011, 1013}));
  EXPECT_EQ(r.rec.condition, 2);
  EXPECT_EQ(r.rec.failedCard, -1);
  // Each trap carries a copy of the record. Here the first copy still says condition 3, while
  // r.rec has already moved on to 2 through the second event.
  EXPECT_EQ(r.last.traps[0].second.writeErrors.b[0], 2);  // the record as it was at the event
  EXPECT_EQ(r.last.traps[0].second.condition, 3);  // before the regained event
}

TEST(BootLog, RestartAppliesOldEventsWithoutTraps) {
  Reader r;
  r.events.push_back("2026:12:20:09:01:00:1:Redundancy lost SD0 failed SD1 active");
  EXPECT_EQ(r.Scan(), (std::vector<int>{1012}));  // first run after boot: reported
  std::string stamp = r.last.stamp;
  // A new Reader stands for a new process: its state and record are blank, and the stamp is all
  // that carries over.
  Reader restarted;
  restarted.events = r.events;
  EXPECT_TRUE(restarted.Scan(stamp).empty());
  EXPECT_EQ(restarted.rec.condition, 3);
  EXPECT_EQ(restarted.rec.failedCard, 1);
  restarted.events.push_back("2026:12:20:09:05:00:1:Redundancy regained");
  // No stamp is passed this time: the state has started, so it supplies the last stamp itself and
  // the new event is reported.
  EXPECT_EQ(restarted.Scan(), (std::vector<int>{1013}));
}

TEST(BootLog, EmptyReadAndNewSessionLoseAndRepeatNothing) {
  Reader r;
  r.Scan();
  BootLogState before = r.state;
  BootLogScan empty = ScanBootLog(r.state, r.rec, nullptr, 0, std::nullopt);
  EXPECT_FALSE(empty.changed);  // no stamp to write
  std::vector<uint8_t> garbage(65536, 0xFF);
  EXPECT_FALSE(ScanBootLog(r.state, r.rec, garbage.data(), garbage.size(), std::nullopt).changed);
  EXPECT_STREQ(r.state.lastStamp, before.lastStamp);
  // Had an empty read cleared the state, this scan would have taken the log as new.
  EXPECT_TRUE(r.Scan().empty());  // after the empty reads: no event again

  // The module starts a new log session: its events are read.
  r.events.push_back("2026:12:21:07:00:00:2:SD0 Error Status = (100, 90, 0, 0)");
  r.events.push_back("2026:12:21:07:00:01:2:System State Non-redundant Active");
  r.events.push_back("2026:12:21:07:00:02:2:Redundancy lost SD1 failed SD0 active");
  // The session 2 startup lines update the record silently, as at a first scan, and the lost event
  // after them raises its trap. The session 1 events are still in the buffer and are not reported
  // again.
  EXPECT_EQ(r.Scan(), (std::vector<int>{1012}));
  EXPECT_EQ(r.rec.redundancy, 2);
  EXPECT_TRUE(r.Scan().empty());
}

TEST(BootLog, LongWordsAndLargeCounts) {
  Reader r;
  // A first word longer than 63 characters (a zero-padded session) is still one word.
  const std::string session = std::string(42, '0') + "1:";
  // The first word is 20 characters of time, 44 of session and 8 of "Brennock", 72 in all. The
  // whole event has 95 characters, so it stays within the 127 kept for an event.
  r.events[0] = "2026:12:20:08:00:00:" + session + "Brennock part number 867437-001";
  r.events[3] = "2026:12:20:08:00:03:1:SD1 Error Status = (100, 90, 0, 4294967297)";
  r.Scan();
  EXPECT_STREQ(r.rec.partNumber, "867437-001");
  EXPECT_EQ(r.rec.readErrors.b[1], 255);  // clamped, not wrapped to 1
  // The padded session must compare as the number 1, equal to the session of the other events. The
  // write count 4294967297 is 2^32 + 1 and would be 1 if cut to 32 bits; held at 255 it still
  // rises from 0.
  r.events.push_back("2026:12:20:09:00:00:" + session + "Transfer Error on [0] Write = 4294967297 Read = 0");
  EXPECT_EQ(r.Scan(), (std::vector<int>{1011}));
  EXPECT_EQ(r.rec.errorCard, 1);
  EXPECT_EQ(r.rec.writeErrors.b[0], 255);
}

// Counts above 255 are held to 255: a later event whose counts equal the
// stored ones (both held) sends no trap again, one that rises to them does.
TEST(BootLog, HeldCountsAreComparedAsStored) {
  // The cases depend on their order: they run on one Reader, and each is compared with the counts
  // left by those before it. Card 1 begins with the read count 1 from the startup lines.
  struct Case {
    const char* event;
    std::vector<int> traps;
  } cases[] = {
      {"Transfer Error on [0] Write = 300 Read = 300", {1010, 1011}},  // from 0: both rise to 255
      {"Transfer Error on [0] Write = 300 Read = 300", {}},            // the same event again
      {"Transfer Error on [0] Write = 4294967297 Read = 256", {}},      // still 255 each
      {"Transfer Error on [1] Write = 255 Read = 1", {1011}},          // card 1: read stays 1
      {"Transfer Error on [1] Write = 1000 Read = 1000", {1010}},      // write held at 255 already
      {"Transfer Error on [1] Write = 255 Read = 255", {}},
  };
  Reader r;
  r.Scan();
  int second = 0;
  for (const auto& c : cases) {
    // The seconds go up with each case, so that a repeated event still counts as new. Otherwise an
    // empty trap list could come from the stamp and not from the comparison of counts.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026:12:20:10:00:%02d:1:", second++);
    r.events.push_back(stamp + std::string(c.event));
    EXPECT_EQ(r.Scan(), c.traps) << c.event;
  }
  EXPECT_EQ(r.rec.readErrors.b[0], 255);
  EXPECT_EQ(r.rec.writeErrors.b[1], 255);
}

// With no "System State" line, the condition 3 comes from the failed card itself. SD1 is then
// neither counted nor marked present, and failedCard holds its number plus one.
TEST(BootLog, StartupWithoutSystemStateOrACard) {
  Reader r;
  r.events = {"2026:12:20:08:00:02:1:SD0 Error Status = (100, 90, 0, 0)", "2026:12:20:08:00:04:1:SD0 State Active",
              "2026:12:20:08:00:05:1:SD1 State Failed"};
  r.Scan();
  EXPECT_EQ(r.rec.condition, 3);
  EXPECT_EQ(r.rec.cards, 1);
  EXPECT_EQ(r.rec.present.b[0], 1);
  EXPECT_EQ(r.rec.present.b[1], 0);
  EXPECT_EQ(r.rec.failedCard, 2);
  // The buffer from Log lives until the end of this statement; the events are returned as strings
  // of their own, so they can be used after it is gone.
  auto split = SplitBootLogEvents(Log(r.events).data(), 65536);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[0], r.events[2]);  // newest first
}

}  // namespace
