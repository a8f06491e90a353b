#include "entityparse.h"

#include "cmdtext.h"

#include <vector>

namespace entity {

namespace {

// Reads a command's output line by line, without line ends.
class LineReader {
 public:
  explicit LineReader(std::string_view out) : rest_(out) {}
  bool Next(std::string_view* line) { return cmdtext::NextLine(rest_, line); }
  // Reads on to the first line holding part.
  bool Find(std::string_view part, std::string_view* line) {
    while (Next(line))
      if (cmdtext::Contains(*line, part)) return true;
    return false;
  }

 private:
  std::string_view rest_;
};

using cmdtext::Contains;

// The text after the line's first '>' up to the next '<', at most 127 characters.
std::string ElementText(std::string_view line) {
  size_t gt = line.find('>');
  if (gt == std::string_view::npos) return "";
  std::string_view t = line.substr(gt + 1);
  return std::string(t.substr(0, std::min(t.find('<'), kTokenMax)));
}


// The word after the word that begins at at (at most 127 characters).
std::string NextWord(std::string_view line, size_t at) {
  auto w = cmdtext::Words(line.substr(at), 2);
  return w.size() < 2 ? "" : cmdtext::Cut(w[1], kTokenMax);
}

std::string Stripped(const std::string& token) {
  std::string out;
  for (char c : token)
    if (c != 'u' && c != '\'' && c != ',' && c != ']' && c != '}') out += c;
  return out;
}

}  // namespace

SnmpAgentConfig ParseSnmpAgentConfig(std::string_view out) {
  SnmpAgentConfig c;
  LineReader in(out);
  std::string_view line;
  if (!in.Next(&line) || !Contains(line, "xml")) return c;
  c.xml = true;
  if (in.Find("communities", &line)) {
    std::string_view second;
    if (in.Next(&line) && in.Next(&second) && Contains(second, "<string>")) c.communityFound = true;
  }
  // The enable setting is its own field: a community holding "enable" is no such line.
  if (in.Find("name=\"enable\"", &line) && in.Next(&line)) c.enabled = Contains(line, "true");
  if (!c.enabled) return c;
  bool examine = false;  // the line after an engine ID line that held none is looked at again
  while (examine || in.Next(&line)) {
    examine = false;
    if (Contains(line, "engineid")) {
      if (!in.Next(&line)) break;
      if (Contains(line, "<string>") && Contains(line, ">")) {
        c.engineId = ElementText(line);
        continue;
      }
      examine = true;
      continue;
    }
    if (Contains(line, "\"users\"")) {
      std::string_view second;
      if (in.Next(&line) && in.Next(&second) && Contains(second, "<string>")) c.usersExist = true;
      break;
    }
  }
  return c;
}

AgentAddress ParseAgentAddress(std::string_view out) {
  AgentAddress a;
  LineReader in(out);
  std::string_view line;
  if (!in.Find("IPv4", &line)) return a;
  if (size_t at = line.find("Address"); at != std::string_view::npos) {
    a.found = true;
    a.address = Stripped(NextWord(line, at));
    return a;
  }
  if (!in.Next(&line) || !Contains(line, "IPv6")) return a;
  for (size_t brace = line.find('{'); brace != std::string_view::npos; brace = line.find('{', brace + 1)) {
    size_t at = line.find("Address", brace);
    if (at == std::string_view::npos) break;
    std::string candidate = NextWord(line, at);
    if (candidate.size() >= 6 && candidate.compare(2, 4, "fe80") == 0) continue;  // link-local behind u'
    a.found = true;
    a.ipv6 = true;
    a.address = Stripped(candidate);
    break;
  }
  return a;
}

std::array<uint8_t, 8> BiosDateToDateAndTime(std::string_view text) {
  std::array<uint8_t, 8> date{};
  auto digits = [&](size_t from, size_t n, int* value) {
    *value = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
      *value = *value * 10 + (text[i] - '0');
    }
    return true;
  };
  int month = 0, day = 0, year = 0;
  if (text.size() < 10 || text[2] != '/' || text[5] != '/' || !digits(0, 2, &month) || !digits(3, 2, &day) ||
      !digits(6, 4, &year) || month < 1 || month > 12 || day < 1 || day > 31)
    return date;
  date[0] = uint8_t(year >> 8);
  date[1] = uint8_t(year & 0xff);
  date[2] = uint8_t(month);
  date[3] = uint8_t(day);
  return date;
}

}  // namespace entity
