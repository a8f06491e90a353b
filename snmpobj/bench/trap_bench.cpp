// Encodes and decodes the same version-1 and version-2c traps with 10
// bindings through this library and through net-snmp's libsnmp
// (snmp_build, snmp_parse), and prints this library's rate as a ratio of
// libsnmp's.
#include <benchmark/benchmark.h>
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "benchratio.h"
#include "snmpmsg.h"

namespace Q = Quorvel;

namespace {

// A binding in textual form, shared by both trap builders. QuorvelTrap converts the value itself
// according to the type letter, while NetSnmpTrap hands letter and text straight to snmp_add_var.
struct Binding {
  const char* name;
  char type;  // the snmp_add_var type letter
  const char* value;
};

// Both traps must carry the same content, so a change here affects both builders. The hex text of
// the 'x' entry is read only on the libsnmp side; QuorvelTrap takes those five bytes from its own
// mac array. The decode check also counts on exactly ten entries.
const Binding kBindings[10] = {
    {"1.3.6.1.2.1.1.5.0", 's', "esx-host-7"},
    {"1.3.6.1.4.1.232.11.2.11.1.0", 'i', "-8"},
    {"1.3.6.1.2.1.2.2.1.6.2", 'x', "00505601FE"},
    {"1.3.6.1.2.1.4.20.1.1.10.0.0.1", 'a', "10.0.0.1"},
    {"1.3.6.1.2.1.2.2.1.10.1", 'c', "4000000000"},
    {"1.3.6.1.2.1.2.2.1.5.1", 'u', "55"},
    {"1.3.6.1.2.1.1.3.0", 't', "8640001"},
    {"1.3.6.1.2.1.1.2.0", 'o', "1.3.6.1.4.1.232.1.2"},
    {"1.3.6.1.4.1.232.18.2.3.1.1.15.1", 's', "vmnic0 link is down on the management switch"},
    {"1.3.6.1.4.1.232.18.2.3.1.1.4.1", 'i', "1"},
};
// NetSnmpTrap repeats this identifier in pieces for version 1: the enterprise 1.3.6.1.4.1.232 and
// the specific number 11003, without the 0 between them. Change the two places together.
const char* kTrapId = "1.3.6.1.4.1.232.0.11003";

// Builds this library's side of the comparison. Trap id and timestamp are set as properties of the
// PDU for both versions, whereas NetSnmpTrap has to spell them out differently for each.
Q::Pdu QuorvelTrap(bool v2) {
  Q::Pdu pdu;
  pdu.set_type(v2 ? Q::sNMP_PDU_V2TRAP : Q::sNMP_PDU_V1TRAP);
  pdu.set_trap_id(Q::Oid(kTrapId));
  pdu.set_timestamp(Q::TimeTicks(123400));
  // Same bytes as the text 00505601FE in kBindings.
  const unsigned char mac[] = {0x00, 0x50, 0x56, 0x01, 0xFE};
  for (const Binding& b : kBindings) {
    Q::Vb vb{Q::Oid(b.name)};
    // There is no default case, so a new type letter in kBindings needs a case here, or its
    // binding is added without a value.
    switch (b.type) {
      case 's': vb.set_value(b.value); break;
      case 'i': vb.set_value(std::atoi(b.value)); break;
      case 'x': vb.set_value(Q::OctetStr(mac, sizeof mac)); break;
      case 'a': vb.set_value(Q::IpAddress(b.value)); break;
      // strtoul is needed because 4000000000 is above the signed 32-bit maximum of 2147483647.
      case 'c': vb.set_value(Q::Counter32(std::strtoul(b.value, nullptr, 10))); break;
      case 'u': vb.set_value(Q::Gauge32(std::strtoul(b.value, nullptr, 10))); break;
      case 't': vb.set_value(Q::TimeTicks(std::strtoul(b.value, nullptr, 10))); break;
      case 'o': vb.set_value(Q::Oid(b.value)); break;
    }
    pdu += vb;
  }
  return pdu;
}

// Parses the name and appends one binding. A refusal ends the program, since a trap with fewer
// bindings would make the comparison meaningless.
void AddVar(netsnmp_pdu* pdu, const char* name, char type, const char* value) {
  oid o[MAX_OID_LEN];
  // read_objid takes the capacity of o in n and replaces it with the number of sub-identifiers
  // parsed, which snmp_add_var then needs as the length.
  size_t n = MAX_OID_LEN;
  if (!read_objid(name, o, &n) || snmp_add_var(pdu, o, n, type, value) != 0) {
    std::fprintf(stderr, "libsnmp refused %s\n", name);
    std::exit(1);
  }
}

// Builds the libsnmp counterpart of QuorvelTrap. The caller owns the result and releases it with
// snmp_free_pdu.
netsnmp_pdu* NetSnmpTrap(bool v2) {
  netsnmp_pdu* pdu = snmp_pdu_create(v2 ? SNMP_MSG_TRAP2 : SNMP_MSG_TRAP);
  pdu->version = v2 ? SNMP_VERSION_2c : SNMP_VERSION_1;
  if (v2) {
    // A version-2c trap has no header fields for time and identity; they travel as the first two
    // bindings, sysUpTime.0 and snmpTrapOID.0, in that order. The message therefore holds 2 + 10 =
    // 12 bindings.
    AddVar(pdu, "1.3.6.1.2.1.1.3.0", 't', "123400");
    AddVar(pdu, "1.3.6.1.6.3.1.1.4.1.0", 'o', kTrapId);
  } else {
    static oid enterprise[] = {1, 3, 6, 1, 4, 1, 232};
    // The enterprise must be on the heap because snmp_free_pdu frees it; pointing at the static
    // array would crash there.
    pdu->enterprise = static_cast<oid*>(std::malloc(sizeof enterprise));
    std::memcpy(pdu->enterprise, enterprise, sizeof enterprise);
    pdu->enterprise_length = sizeof enterprise / sizeof(oid);
    // Writes the four address bytes in network order. It is the address that the other side passes
    // to set_host_agent_address.
    inet_pton(AF_INET, "10.1.2.3", pdu->agent_addr);
    // Generic trap type 6 means enterpriseSpecific, which makes the receiver look at
    // specific_type.
    pdu->trap_type = 6;
    pdu->specific_type = 11003;
    pdu->time = 123400;
  }
  for (const Binding& b : kBindings) AddVar(pdu, b.name, b.type, b.value);
  return pdu;
}

netsnmp_session Session(bool v2) {
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = v2 ? SNMP_VERSION_2c : SNMP_VERSION_1;
  // The session stores only a pointer and is returned by value, so the community must outlive this
  // function; hence static. The length 6 leaves out the terminating zero.
  static unsigned char community[] = "public";
  s.community = community;
  s.community_len = 6;
  return s;
}

void QuorvelEncode(benchmark::State& state, bool v2) {
  Q::set_host_agent_address("10.1.2.3");
  // Trap, community and packet are prepared once outside the loop, so that only encode is timed.
  Q::Pdu pdu = QuorvelTrap(v2);
  Q::OctetStr community("public");
  Q::SnmpPacket packet;
  for (auto _ : state) {
    if (packet.encode(pdu, community, v2 ? Q::version2c : Q::version1) != 0) state.SkipWithError("encode");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void NetSnmpEncode(benchmark::State& state, bool v2) {
  netsnmp_session s = Session(v2);
  netsnmp_pdu* pdu = NetSnmpTrap(v2);
  size_t size = 1500;
  // The buffer comes from malloc because snmp_build receives its address and may reallocate it,
  // which is also why buf is freed only after the loop.
  u_char* buf = static_cast<u_char*>(std::malloc(size));
  for (auto _ : state) {
    // snmp_build changes both values, so each pass starts again with the full size and offset 0.
    size_t length = size, offset = 0;
    if (snmp_build(&buf, &length, &offset, &s, pdu) != 0) state.SkipWithError("snmp_build");
    benchmark::DoNotOptimize(buf);
  }
  std::free(buf);
  snmp_free_pdu(pdu);
  state.SetItemsProcessed(state.iterations());
}

std::vector<unsigned char> QuorvelBytes(bool v2) {
  Q::set_host_agent_address("10.1.2.3");
  Q::SnmpPacket packet;
  packet.encode(QuorvelTrap(v2), Q::OctetStr("public"), v2 ? Q::version2c : Q::version1);
  // Copies the message out, because the packet and its buffer end with this function.
  return std::vector<unsigned char>(packet.data(), packet.data() + packet.length());
}

void QuorvelDecode(benchmark::State& state, bool v2) {
  std::vector<unsigned char> bytes = QuorvelBytes(v2);
  // The received message, as the session holds it.
  Q::SnmpPacket packet;
  packet.set_bytes(bytes.data(), bytes.size());
  for (auto _ : state) {
    // Output objects are made afresh on each pass, so their construction and destruction are
    // timed, just as calloc and snmp_free_pdu are in NetSnmpDecode.
    Q::Pdu pdu;
    Q::OctetStr community;
    Q::snmp_version version;
    // Version 2c counts the time and trap-id bindings as well, giving 12; version 1 carries them
    // in the header, giving 10.
    if (packet.decode(pdu, community, version) != 0 || pdu.vb_count() != (v2 ? 12 : 10))
      state.SkipWithError("decode");
    benchmark::DoNotOptimize(pdu);
  }
  state.SetItemsProcessed(state.iterations());
}

void NetSnmpDecode(benchmark::State& state, bool v2) {
  netsnmp_session s = Session(v2);
  // Both decoders read the same bytes.
  std::vector<unsigned char> bytes = QuorvelBytes(v2);
  for (auto _ : state) {
    // Allocated with calloc because snmp_free_pdu ends by calling free on the structure, and
    // snmp_parse expects zeroed fields.
    netsnmp_pdu* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
    pdu->transport_data = nullptr;
    if (snmp_parse(nullptr, &s, pdu, bytes.data(), bytes.size()) != 0) state.SkipWithError("snmp_parse");
    benchmark::DoNotOptimize(pdu);
    snmp_free_pdu(pdu);
  }
  state.SetItemsProcessed(state.iterations());
}


// One operation of each kind, for the interleaved ratio below.
struct Ops {
  bool v2;
  Q::Pdu qpdu;
  Q::OctetStr community{"public"};
  Q::SnmpPacket qpacket;
  Q::SnmpPacket received;
  netsnmp_session session;
  netsnmp_pdu* npdu;
  u_char* nbuf;
  std::vector<unsigned char> bytes;
  // Members are initialised in declaration order, whatever the order written here. npdu and nbuf
  // are owned raw pointers released by the destructor, so an Ops must not be copied; main's
  // lambdas capture it by reference.
  explicit Ops(bool v) : v2(v), qpdu(QuorvelTrap(v)), session(Session(v)), npdu(NetSnmpTrap(v)),
                         nbuf(static_cast<u_char*>(std::malloc(1500))), bytes(QuorvelBytes(v)) {}
  ~Ops() {
    snmp_free_pdu(npdu);
    std::free(nbuf);
  }
  void q_encode() {
    qpacket.encode(qpdu, community, v2 ? Q::version2c : Q::version1);
    benchmark::DoNotOptimize(qpacket.data());
  }
  void n_encode() {
    size_t length = 1500, offset = 0;
    snmp_build(&nbuf, &length, &offset, &session, npdu);
    benchmark::DoNotOptimize(nbuf);
  }
  void q_decode() {
    // Loads the message on the first call only; later calls decode the same held bytes, as the
    // loop in QuorvelDecode does.
    if (!received.is_valid()) received.set_bytes(bytes.data(), bytes.size());
    Q::Pdu pdu;
    Q::OctetStr c;
    Q::snmp_version version;
    received.decode(pdu, c, version);
    benchmark::DoNotOptimize(pdu);
  }
  void n_decode() {
    netsnmp_pdu* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
    snmp_parse(nullptr, &session, pdu, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(pdu);
    snmp_free_pdu(pdu);
  }
};

// Operations per second of f over about `ms` milliseconds.
template <class F>
double Rate(F f, int ms) {
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::milliseconds(ms);
  long n = 0;
  for (;;) {
    // The clock is read once per 64 calls to keep its cost out of the result. A slice may overrun
    // by up to a batch, which does no harm because the division uses the time really elapsed: 6400
    // calls in 16 ms give 400000 per second.
    for (int i = 0; i < 64; ++i) f();
    n += 64;
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return double(n) / std::chrono::duration<double>(now - start).count();
  }
}

// The two libraries timed in alternating slices, so that a change of load on
// the machine hits both alike; the median of the per-slice ratios.
template <class FQ, class FN>
double InterleavedRatio(FQ q, FN n) {
  std::vector<double> ratios;
  // Each round takes about 30 ms, so one ratio needs roughly 0.63 s.
  for (int round = 0; round < 21; ++round) ratios.push_back(Rate(q, 15) / Rate(n, 15));
  std::sort(ratios.begin(), ratios.end());
  // With 21 sorted ratios, index 10 is the exact middle.
  return ratios[ratios.size() / 2];
}

// Collects each run's rate so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of the repetitions, so that a burst of load on the machine
    // during one run does not decide the ratio.
    for (const Run& r : runs) {
      // The counter exists because the benchmarks call SetItemsProcessed; runs without it are
      // passed over.
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.benchmark_name();
      // Cuts "QuorvelEncode/v1/min_time:0.200/repeats:7_median" down to "QuorvelEncode/v1", the
      // key main looks up. A name without that suffix stays whole, since find then returns npos.
      name = name.substr(0, name.find("/min_time"));
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") rates[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// The name argument becomes the part after the slash, as in "Decode/v2c". The list in main must
// match these names, and MinTime supplies the suffix that RatioReporter cuts off.
#define TRAP_BENCH(fn, name, v2) \
  BENCHMARK_CAPTURE(fn, name, v2)->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.2)
TRAP_BENCH(QuorvelEncode, v1, false);
TRAP_BENCH(NetSnmpEncode, v1, false);
TRAP_BENCH(QuorvelEncode, v2c, true);
TRAP_BENCH(NetSnmpEncode, v2c, true);
TRAP_BENCH(QuorvelDecode, v1, false);
TRAP_BENCH(NetSnmpDecode, v1, false);
TRAP_BENCH(QuorvelDecode, v2c, true);
TRAP_BENCH(NetSnmpDecode, v2c, true);

int main(int argc, char** argv) {
  // Keep libsnmp away from the machine's configuration and MIB files.
  setenv("SNMPCONFPATH", "/nonexistent", 1);
  setenv("MIBS", "", 1);
  // These switches must be set before the first libsnmp session or PDU is made, as library
  // initialisation consults them.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthis library / libsnmp, operations per second, medians of the separate runs above:\n");
  for (const char* op : {"Encode/v1", "Encode/v2c", "Decode/v1", "Decode/v2c"}) {
    std::string q = std::string("Quorvel") + op, n = std::string("NetSnmp") + op;
    // A command-line filter can leave out one side of a pair; such a line is not printed.
    if (reporter.rates.count(q) && reporter.rates.count(n) && reporter.rates[n] > 0)
      std::printf("  %-11s %.2fx\n", op, reporter.rates[q] / reporter.rates[n]);
  }
  std::printf("this library / libsnmp, operations per second, interleaved (median of 21 alternating slices):\n");
  // A fresh Ops for each version, released before the next one is built.
  for (bool v2 : {false, true}) {
    Ops ops(v2);
    std::string v = v2 ? "v2c" : "v1";
    testbed::PrintRatio(("trap_encode_" + v + "_vs_libsnmp").c_str(),
                        InterleavedRatio([&] { ops.q_encode(); }, [&] { ops.n_encode(); }));
    testbed::PrintRatio(("trap_decode_" + v + "_vs_libsnmp").c_str(),
                        InterleavedRatio([&] { ops.q_decode(); }, [&] { ops.n_decode(); }));
  }
  benchmark::Shutdown();
  return 0;
}
