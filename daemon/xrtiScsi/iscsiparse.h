// Parsers of the host's iSCSI listings ("localcli iscsi adapter list",
// "adapter get -A", "adapter target portal list", "session list" and "session
// connection list"). Pure functions over one command's whole output, so that a
// kind's records and their count always come from the same run. Texts are cut
// to the sizes of the module's records.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace iscsi {

constexpr size_t kNameMax = 63;     // adapter names
constexpr size_t kTextMax = 127;    // descriptions, vendors
constexpr size_t kLongMax = 255;    // target names, ISIDs, addresses

// One row of the adapter list.
struct AdapterLine {
  std::string name;         // first word
  std::string description;  // from the heading's "Description" column to the line end
};
// Number of adapters: the output's lines less the two heading lines, 0 when
// that is not above 0.
int AdapterCount(std::string_view out);
// The rows after the two heading lines (empty lines are no adapter).
std::vector<AdapterLine> ParseAdapterList(std::string_view out);
// The vendor in "adapter get -A NAME": the third line after a line naming
// the adapter, when it holds "Vendor" and ':'; "" when there is none.
std::string ParseAdapterVendor(std::string_view out, std::string_view name);

struct PortalLine {
  std::string adapter, target, address;
  int32_t port = 0, tpgt = 0;
};
// Rows after the two heading lines: adapter, target, address, port, TPGT.
std::vector<PortalLine> ParsePortalList(std::string_view out);

// Line tests of the session and connection blocks.
int32_t TrueTest(std::string_view value);  // 1 when the value holds "true", else 2
int32_t NoneTest(std::string_view value);  // 1 when the value holds "NONE", else 4
uint32_t AddressType(std::string_view address);  // 1 when it holds '.', else 2

// One session block: line 0's first word is "Adapter:", its second the
// adapter name; the following sixteen lines are taken by position; a missing
// line leaves its field 0 or empty.
struct SessionBlock {
  std::string adapter, target, isid;
  int32_t tsih = 0;                  // number of line 16
  int32_t initialR2T = 0;            // line 12
  int32_t immediateData = 0;         // line 11
  int32_t maxOutstandingR2T = 0;     // number of line 15
  int32_t maxBurstLength = 0;        // number of line 13
  int32_t dataSequenceInOrder = 0;   // line 6
  int32_t dataPduInOrder = 0;        // line 5
  int32_t errorRecoveryLevel = 0;    // number of line 9
};
std::vector<SessionBlock> ParseSessionList(std::string_view out);

// One connection block: line 0 as for sessions, eighteen lines by position.
struct ConnectionBlock {
  std::string adapter, target, isid;
  int32_t cid = 0;                   // number of line 3
  int32_t dataDigest = 0;            // line 4
  int32_t headerDigest = 0;          // line 5
  int32_t ifMarker = 0;              // line 6
  int32_t maxRecvDataSegment = 0;    // number of line 8
  int32_t maxXmitDataSegment = 0;    // number of line 9
  int32_t ofMarker = 0;              // line 10
  std::string remoteAddress;         // value of line 13
  std::string localAddress;          // value of line 14
  int32_t state = 0;                 // line 18: 2 when "logged_in", else 0
};
std::vector<ConnectionBlock> ParseConnectionList(std::string_view out);

// Reconciling the connection table with a new connection list. A row is
// kept when an unclaimed connection has its adapter, target, ISID and CID
// (the first such connection in list order); rows without one have gone, and
// the connections no row claimed are new. A kept row whose connection now
// lies under another adapter, node or session number (its session was
// renumbered) moves there, keeping its connection number when that is free.
// A new connection takes its own index unless a row already holds it, then
// the lowest free connection number under the same adapter, node and session.
using ConnIndex = std::array<uint32_t, 4>;  // adapter, node, session, connection
struct ConnKey {
  std::string adapter, target, isid;
  int32_t cid = 0;
  ConnIndex index{};
};
struct ConnMove {
  size_t row, connection;
  ConnIndex index;  // the row's new index
};
struct ConnPlan {
  std::vector<size_t> gone;                         // rows
  std::vector<std::pair<size_t, size_t>> kept;      // row, connection (the row's index stands)
  std::vector<ConnMove> moved;                      // kept rows under a new session
  std::vector<std::pair<size_t, ConnIndex>> added;  // connection, its row's index
};
ConnPlan PlanConnections(const std::vector<ConnKey>& rows, const std::vector<ConnKey>& connections);

}  // namespace iscsi
