/*
 * Turns the text of the host's iSCSI listings into records and plans how table rows follow a new
 * connection list. Listings with one row per line are split into words after two heading lines;
 * the session and connection listings go through Blocks, which hands a lambda each line with its
 * position in the block. Missing lines or words leave a field at its default. PlanConnections
 * compares keys and returns positions and indexes for its caller to apply. Nothing is kept between
 * calls.
 */
#include "iscsiparse.h"

#include "cmdtext.h"

#include <climits>
#include <set>

namespace iscsi {

namespace {

using cmdtext::Contains;
using cmdtext::Cut;
using cmdtext::Lines;
using cmdtext::Words;

// The value of a key line: its second word ("" for a line of one word).
std::string_view Value(std::string_view line) {
  auto w = Words(line, 2);
  return w.size() < 2 ? std::string_view() : w[1];
}

// The leading decimal number of a word, 0 when it has none; kept in 32 bits.
int32_t Number(std::string_view word) {
  // Both ends are clamped, so 3000000000 gives 2147483647 and does not wrap to a negative number.
  long long v = cmdtext::LeadingNumber(word.substr(0, 64));
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

// True for a line whose first word is "Adapter:" (a target or other value
// that merely holds the text starts no block).
bool StartsBlock(std::string_view line) {
  auto w = Words(line, 1);
  return !w.empty() && w[0] == "Adapter:";
}

// Calls fill(n, line) for the numbered lines 0..last of each block; a block
// begins at a line whose first word is "Adapter:", and after its last
// numbered line the next such line is looked for.
template <class Block, class Fill>
std::vector<Block> Blocks(std::string_view out, size_t last, Fill fill) {
  std::vector<Block> blocks;
  auto lines = Lines(out);
  for (size_t i = 0; i < lines.size();) {
    if (!StartsBlock(lines[i])) {
      ++i;
      continue;
    }
    Block b;
    // The bound on i + n admits a block cut off by the end of the output; its unvisited fields
    // keep their initial 0 or empty value.
    for (size_t n = 0; n <= last && i + n < lines.size(); ++n) fill(b, n, lines[i + n]);
    blocks.push_back(std::move(b));
    i += last + 1;
  }
  return blocks;
}

}  // namespace

// An empty value gives 2, while a line missing from a block is not tested and leaves 0.
int32_t TrueTest(std::string_view value) { return Contains(value, "true") ? 1 : 2; }
int32_t NoneTest(std::string_view value) { return Contains(value, "NONE") ? 1 : 4; }
uint32_t AddressType(std::string_view address) { return Contains(address, ".") ? 1 : 2; }

// Counts newline characters, so a last line without one is not counted. The count is signed
// because empty output gives -2, which becomes 0.
int AdapterCount(std::string_view out) {
  long lines = 0;
  for (char c : out) lines += c == '\n';
  long count = lines - 2;
  return count > 0 ? int(count > INT32_MAX ? INT32_MAX : count) : 0;
}

std::vector<AdapterLine> ParseAdapterList(std::string_view out) {
  std::vector<AdapterLine> rows;
  auto lines = Lines(out);
  size_t column = 0;
  if (!lines.empty()) {
    size_t at = lines[0].find("Description");
    column = at == std::string_view::npos ? 0 : at;
  }
  for (size_t i = 2; i < lines.size(); ++i) {
    auto w = Words(lines[i], 1);
    if (w.empty()) continue;
    AdapterLine a;
    a.name = Cut(w[0], kNameMax);
    // substr throws when its start lies past the end; a row shorter than the column keeps an empty
    // description.
    if (lines[i].size() > column) a.description = Cut(lines[i].substr(column), kTextMax);
    rows.push_back(std::move(a));
  }
  return rows;
}

std::string ParseAdapterVendor(std::string_view out, std::string_view name) {
  if (name.empty()) return "";
  auto lines = Lines(out);
  std::string vendor;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!Contains(lines[i], name)) continue;
    if (i + 3 < lines.size()) {
      std::string_view third = lines[i + 3];
      size_t colon = third.find(':');
      // colon + 2 skips the colon and the one character after it. For a bare "Vendor:" the colon
      // is at 6 and the size is 7, below 8, so the vendor becomes empty.
      if (Contains(third, "Vendor") && colon != std::string_view::npos)
        vendor = third.size() >= colon + 2 ? Cut(third.substr(colon + 2), kTextMax) : "";
    }
    // With the loop's own ++i the search resumes 13 lines after the match; a later match with a
    // vendor line replaces the earlier vendor.
    i += 12;  // the vendor line, eight more and the driver version are passed over
  }
  return vendor;
}

std::vector<PortalLine> ParsePortalList(std::string_view out) {
  std::vector<PortalLine> rows;
  auto lines = Lines(out);
  for (size_t i = 2; i < lines.size(); ++i) {
    auto w = Words(lines[i], 5);
    if (w.empty()) continue;
    PortalLine p;
    p.adapter = Cut(w[0], kNameMax);
    if (w.size() > 1) p.target = Cut(w[1], kLongMax);
    if (w.size() > 2) p.address = Cut(w[2], kLongMax);
    if (w.size() > 3) p.port = Number(w[3]);
    if (w.size() > 4) p.tpgt = Number(w[4]);
    rows.push_back(std::move(p));
  }
  return rows;
}

std::vector<SessionBlock> ParseSessionList(std::string_view out) {
  return Blocks<SessionBlock>(out, 16, [](SessionBlock& b, size_t n, std::string_view line) {
    std::string_view v = Value(line);
    // The key words are not checked, so the case numbers must follow the listing's line order.
    switch (n) {
      case 0: b.adapter = Cut(v, kNameMax); break;
      case 1: b.target = Cut(v, kLongMax); break;
      case 2: b.isid = Cut(v, kLongMax); break;
      case 5: b.dataPduInOrder = TrueTest(v); break;
      case 6: b.dataSequenceInOrder = TrueTest(v); break;
      case 9: b.errorRecoveryLevel = Number(v); break;
      case 11: b.immediateData = TrueTest(v); break;
      case 12: b.initialR2T = TrueTest(v); break;
      case 13: b.maxBurstLength = Number(v); break;
      case 15: b.maxOutstandingR2T = Number(v); break;
      case 16: b.tsih = Number(v); break;
      default: break;
    }
  });
}

std::vector<ConnectionBlock> ParseConnectionList(std::string_view out) {
  return Blocks<ConnectionBlock>(out, 18, [](ConnectionBlock& b, size_t n, std::string_view line) {
    std::string_view v = Value(line);
    switch (n) {
      case 0: b.adapter = Cut(v, kNameMax); break;
      case 1: b.target = Cut(v, kLongMax); break;
      case 2: b.isid = Cut(v, kLongMax); break;
      case 3: b.cid = Number(v); break;
      case 4: b.dataDigest = NoneTest(v); break;
      case 5: b.headerDigest = NoneTest(v); break;
      case 6: b.ifMarker = TrueTest(v); break;
      case 8: b.maxRecvDataSegment = Number(v); break;
      case 9: b.maxXmitDataSegment = Number(v); break;
      case 10: b.ofMarker = TrueTest(v); break;
      case 13: b.remoteAddress = Cut(v, kLongMax); break;
      case 14: b.localAddress = Cut(v, kLongMax); break;
      case 18: b.state = Contains(v, "logged_in") ? 2 : 0; break;
      default: break;
    }
  });
}

ConnPlan PlanConnections(const std::vector<ConnKey>& rows, const std::vector<ConnKey>& connections) {
  ConnPlan plan;
  std::vector<bool> claimed(connections.size(), false);
  std::set<ConnIndex> taken;
  // The wanted index, or the lowest free connection number under its session.
  auto place = [&taken](ConnIndex index) {
    if (taken.count(index))
      for (index[3] = 1; taken.count(index);) ++index[3];
    taken.insert(index);
    return index;
  };
  auto sameSession = [](const ConnIndex& a, const ConnIndex& b) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
  };
  std::vector<std::pair<size_t, size_t>> moving;
  for (size_t r = 0; r < rows.size(); ++r) {
    const ConnKey& row = rows[r];
    size_t c = 0;
    while (c < connections.size() &&
           (claimed[c] || connections[c].cid != row.cid || connections[c].adapter != row.adapter ||
            connections[c].target != row.target || connections[c].isid != row.isid))
      ++c;
    if (c == connections.size()) {
      plan.gone.push_back(r);
      continue;
    }
    claimed[c] = true;
    if (!sameSession(row.index, connections[c].index)) {
      // Placing waits until all kept rows are in taken; placed now, a moved row could get an index
      // that a later row still holds. New connections come last, so they yield to both.
      moving.emplace_back(r, c);
      continue;
    }
    plan.kept.emplace_back(r, c);
    taken.insert(row.index);
  }
  for (auto [r, c] : moving) {
    ConnIndex index = connections[c].index;
    index[3] = rows[r].index[3];
    plan.moved.push_back({r, c, place(index)});
  }
  for (size_t c = 0; c < connections.size(); ++c)
    if (!claimed[c]) plan.added.emplace_back(c, place(connections[c].index));
  return plan;
}

}  // namespace iscsi
