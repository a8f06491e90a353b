// Readers of the host command outputs that the health-log records are built
// from. Pure functions on the captured text: a value is taken only from the
// characters of its own field, and a figure that is not there is reported
// missing rather than read as a number.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The first number of the first line ("wc -l" output); -1 when the line does
// not begin with a number.
long ZulFirstNumber(const std::string& out);
// A line count less n header lines: 0 when below n + 1 or not a number.
int ZulCountLess(const std::string& wcOutput, int headerLines);

// "localcli system module list": the first word of each line after two
// header lines, at most max names of at most 79 characters.
std::vector<std::string> ZulModuleNames(const std::string& out, int max);

// "localcli system module get -m NAME": the "Module File:" and "Version:"
// words (empty when missing).
struct ZulModuleInfo {
  std::string file, version;
};
ZulModuleInfo ZulModuleGet(const std::string& out);

// "ps -Ccu": after the first line, the first four words of each line; lines
// without a third word are skipped; at most max processes.
struct ZulProcessLine {
  std::string name, file;  // third and fourth word
};
std::vector<ZulProcessLine> ZulProcesses(const std::string& out, int max);

// "localcli system process stats load get": the 1, 5 and 15 minute load
// averages x 100 (rounded); a line that shows no figure gives 0.
struct ZulLoad {
  uint32_t one = 0, five = 0, fifteen = 0;
};
ZulLoad ZulLoadAverages(const std::string& out);

// An unsigned decimal figure after "key" on a line ("   Free:123 "); false
// when the key or its digits are missing.
bool ZulKeyedNumber(const std::string& out, const std::string& key, uint64_t* value);

// "localcli hardware cpu list | grep CPU: | wc -l": the count (at most 1024),
// -1 when the first line does not begin with a digit.
int ZulCpuCount(const std::string& out);

// "esxtop -b -n 1" CSV: per CPU the "% Processor Time" and "% Util Time"
// values in hundredths of a percent. false when the header lacks a column or
// a CPU value is missing or no number.
struct ZulCpuUsage {
  std::vector<uint32_t> used, util;  // hundredths of a percent
};
bool ZulEsxtopUsage(const std::string& csv, int cpus, ZulCpuUsage* usage);
// A hundredths value as a whole percent byte (rounded, at most 100).
uint8_t ZulPercentByte(uint32_t hundredths);

// "localcli storage filesystem list": one entry per listing line.
struct ZulVolume {
  std::string name, identifier;
  uint64_t capacity = 0;  // in units
  std::string unit;       // "MB" or "Bytes"
  bool sized = false;     // the Size column held a number
};
std::vector<ZulVolume> ZulFilesystems(const std::string& out);

// "df -u": per line the utilisation percent and the identifier (the text
// after the line's last "/", trimmed to letters and digits at its ends).
struct ZulDfLine {
  std::string identifier;
  int utilization = 0;
};
std::vector<ZulDfLine> ZulDfUsage(const std::string& out);

// "stat -c %y PATH": the first line without its line end, at most 78
// characters; empty when nothing was printed.
std::string ZulStatTime(const std::string& out);

// Text helpers of the records.
// Removes leading and trailing characters that are not letters or digits
// and cuts at the first double blank.
std::string ZulTrimNonAlnum(const std::string& text);
