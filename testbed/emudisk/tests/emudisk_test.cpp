// The emulated disk nodes on their own: SMART data and thresholds (which no
// helper reads), the refusal of malformed requests and unknown commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <scsi/sg.h>

#include <cstring>
#include <vector>

#include "describedhost.h"
#include "platform/devio.h"
#include "emudisk.h"

namespace {

const char* kSsd = "t10.ATA_____ZS0480SATAM2_____________________________S5A1NE0R900001______";

struct Io {
  int rc;
  sg_io_hdr_t h;
  std::vector<uint8_t> data, sense;
};

Io Send(int fd, std::vector<uint8_t> cdb, size_t len) {
  Io io{};
  io.data.assign(len, 0xAA);
  io.sense.assign(32, 0);
  io.h.interface_id = 'S';
  io.h.dxfer_direction = SG_DXFER_FROM_DEV;
  io.h.cmd_len = uint8_t(cdb.size());
  io.h.mx_sb_len = 32;
  io.h.dxfer_len = unsigned(len);
  io.rc = qvsrv::dev::Ioctl(fd, SG_IO, &io.h, sizeof io.h,
                            {{cdb.data(), cdb.size()}, {io.data.data(), len}, {io.sense.data(), 32}});
  return io;
}

TEST(EmuDisk, SmartDataAndThresholds) {
  testbed::DescribedHost host;
  testbed::EmuDisks disks(host.desc, host.root.Path());
  int fd = qvsrv::dev::Open(testbed::EmuDisks::NodePath(kSsd).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  for (uint8_t feature : {0xD0, 0xD1}) {
    Io io = Send(fd, {0x85, 0x08, 0x0e, 0, feature, 0, 1, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}, 512);
    ASSERT_EQ(io.rc, 0);
    EXPECT_EQ(io.h.status, 0);
    uint8_t sum = 0;
    for (uint8_t b : io.data) sum = uint8_t(sum + b);
    EXPECT_EQ(sum, 0) << int(feature);                   // the table's checksum byte
    EXPECT_EQ(io.data[2 + 12], 9) << int(feature);       // power-on hours attribute
    if (feature == 0xD0) {
      EXPECT_EQ(io.data[14 + 5] | io.data[14 + 6] << 8, 12873);
    }
  }
  // Without the SMART signature in LBA mid and high: aborted.
  Io bad = Send(fd, {0x85, 0x08, 0x0e, 0, 0xD0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xB0, 0}, 512);
  EXPECT_EQ(bad.h.status, 0x02);
  EXPECT_EQ(bad.sense[2] & 0x0F, 0x0B);
  // An unknown SCSI command: ILLEGAL REQUEST, no data.
  Io unknown = Send(fd, {0xA3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64);
  EXPECT_EQ(unknown.h.status, 0x02);
  EXPECT_EQ(unknown.sense[2] & 0x0F, 0x05);
  EXPECT_EQ(unknown.h.resid, 64);
  // A request that is not SG_IO.
  int arg = 0;
  EXPECT_EQ(qvsrv::dev::Ioctl(fd, 0x1234, &arg, sizeof arg), -1);
  EXPECT_EQ(errno, ENOTTY);
  qvsrv::dev::Close(fd);
}

}  // namespace
