// wqsdvesxcli: the esxcli plug-in that sets and reports the periodic test
// trap interval ("JTHVM8") and the health-log usage intervals ("JTHVM9",
// "JTHVMA").
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "esxclixml.h"
#include "kepstatus.h"
#include "nvram.h"
#include "wqsfiles.h"
#include "wqslog.h"

namespace {

constexpr const char* kWqsdRestartFile = "/opt/wqsdv/tmp/wqsdrestart.text";

// Both flags are touched only after setIntervalEV returned 0, so a refused, failed or unchanged
// setting asks for no restart. Trap changes use this one, logging changes the other.
void touch_wqsd_restart() { wqs_touch_flag(kWqsdRestartFile); }
void touch_zuld_restart() { wqs_touch_flag(kZuldRestartFile); }

// The value words: the second and third command-line words, whatever
// position the option letter has; null when the command line is shorter.
struct Words {
  const char* value = nullptr;
  const char* unit = nullptr;
};

// A whole decimal integer word.
bool ReadInt(const char* word, long* out) {
  // An empty word needs its own test: strtol would return 0 with end at the terminator, which
  // looks like a valid number.
  if (!word || !*word) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old error would reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(word, &end, 10);
  // Anything left after the digits, as in "10x", makes the word invalid, and *out is then not
  // written.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// Tells main whether to go on to the next option letter. Exit follows a refused value or a setting
// that already holds; a failed write only records its code and continues.
enum class Next { Continue, Exit };

// Holds the state of one run. Result becomes the exit status: -1 for a refused value, the code
// from setIntervalEV when a write fails, otherwise 0.
struct Plugin {
  Words words;
  int result = 0;

  void Answer(const char* first, const char* second = nullptr) { print_esxcli_result(first, second); }

  // The interval is kept in seconds and shown in minutes, so 600 is reported as 10. Zero is the
  // stored form of "disabled" for all three intervals.
  void Report(int which, const char* what) {
    uint32_t v = getIntervalEV(which);
    char first[256], second[256];
    std::snprintf(first, sizeof first, "Current %s periodic logging interval to ZUL is [%u] minute(s)", what, v / 60);
    std::snprintf(second, sizeof second, "\n%s periodic logging to ZUL is %s.\n", what, v ? "Enabled" : "Disabled");
    Answer(first, second);
  }

  // Reports seconds, unlike Report: the trap interval may be as short as 30 seconds, which would
  // come out as 0 minutes.
  Next ReportTrap() {
    uint32_t v = getIntervalEV(8);
    char first[256];
    std::snprintf(first, sizeof first, "Current Periodic Test Trap Interval is [%u] seconds", v);
    Answer(first, v ? "\nPeriodic Test Trap is Enabled.\n" : "\nPeriodic Test Trap is Disabled.\n");
    return Next::Continue;
  }

  Next DisableTrap() {
    // Checked before writing, so disabling twice neither writes again nor asks for a restart.
    if (getIntervalEV(8) == 0) {
      Answer("Periodic Test Trap is already Disabled.\n");
      result = 0;
      return Next::Exit;
    }
    // Nonzero means the write failed; the flag file is then left alone.
    if (int rc = setIntervalEV(8, 0)) {
      result = rc;
      return Next::Continue;
    }
    Answer("Periodic Test Trap has been Disabled", "\nWQS will be restarted within 2 minutes.\n");
    touch_wqsd_restart();
    return Next::Continue;
  }

  Next DisableLogging(int which, const char* what) {
    char text[256];
    if (getIntervalEV(which) == 0) {
      std::snprintf(text, sizeof text, "%s periodic logging to ZUL is already Disabled.\n", what);
      Answer(text);
      result = 0;
      return Next::Exit;
    }
    if (int rc = setIntervalEV(which, 0)) {
      result = rc;
      std::snprintf(text, sizeof text, "Disable Logging failed [%d].  Please try again after sometime.\n", rc);
      Answer(text);
      return Next::Continue;
    }
    std::snprintf(text, sizeof text, "%s periodic logging to ZUL has been Disabled", what);
    Answer(text, "\nWQS zuld will be restarted within 2 minutes.\n");
    touch_zuld_restart();
    return Next::Continue;
  }

  // Takes a menu number, not a duration. The array reference fixes the number of choices at three,
  // matching the range check on choice.
  Next SetLogging(int which, const char* what, const uint32_t (&choices)[3], const char* invalid) {
    long choice = 0;
    if (!ReadInt(words.value, &choice) || choice < 1 || choice > 3) {
      Answer(invalid);
      result = -1;
      return Next::Exit;
    }
    // Choice 2 with kCpuChoices picks index 1, which is 600 seconds.
    uint32_t seconds = choices[choice - 1];
    char text[256];
    uint32_t cur = getIntervalEV(which);
    if (cur == seconds) {
      std::snprintf(text, sizeof text,
                    "%s periodic logging to ZUL is already Enabled with the same Interval [%u second(s)].\n", what, cur);
      Answer(text);
      result = 0;
      return Next::Exit;
    }
    if (int rc = setIntervalEV(which, seconds)) {
      result = rc;
      return Next::Continue;
    }
    std::snprintf(text, sizeof text, "%s periodic logging to ZUL has been Enabled with interval of [%u ] seconds", what,
                  seconds);
    Answer(text, "\nWQS zuld will be restarted within 2 minutes.\n");
    touch_zuld_restart();
    return Next::Continue;
  }

  // Takes a number and a unit, and stores the product in seconds. Both words are required; there
  // is no default unit.
  Next EnableTrap() {
    static const char* kRange = "Invalid interval value.  Valid range is from 30 seconds to 7 days.\n";
    if (!words.value || !words.unit) {
      Answer(kRange);
      result = -1;
      return Next::Exit;
    }
    struct Unit {
      char letter;
      const char* text;
      long seconds;
    };
    static const Unit kUnits[] = {
        {'D', "day(s)", 86400}, {'H', "hour(s)", 3600}, {'M', "minute(s)", 60}, {'S', "second(s)", 1}};
    const Unit* unit = nullptr;
    // Only the first character counts, and only in upper case: "Hours" is accepted as H, "h" is
    // not. An empty word matches no unit.
    for (const Unit& u : kUnits)
      if (words.unit[0] == u.letter) unit = &u;
    if (!unit) {
      Answer("Invalid units.");
      result = -1;
      return Next::Exit;
    }
    long value = 0, seconds = 0;
    // The order matters: seconds is meaningful only once the number was read, and a product that
    // overflowed could wrap into the valid range. "7 D" gives 604800 and is accepted, "8 D" gives
    // 691200 and is refused.
    if (!ReadInt(words.value, &value) || __builtin_mul_overflow(value, unit->seconds, &seconds) || seconds < 30 ||
        seconds > 604800) {
      Answer(kRange);
      result = -1;
      return Next::Exit;
    }
    char first[256], second[256];
    // Compared in seconds, so "60 S" counts as unchanged when "1 M" was set before. The cast loses
    // nothing, as the value lies between 30 and 604800 here.
    if (getIntervalEV(8) == uint32_t(seconds)) {
      std::snprintf(first, sizeof first, "Periodic Test Trap is already Enabled with the same Interval [%ld second(s)].\n",
                    seconds);
      Answer(first);
      result = 0;
      return Next::Exit;
    }
    if (int rc = setIntervalEV(8, uint32_t(seconds))) {
      result = rc;
      return Next::Continue;
    }
    std::snprintf(first, sizeof first, "Periodic Test Trap has been Enabled with interval of [%ld %s] ", value, unit->text);
    // Other units also get the converted value: "2 H" is answered with "[2 hour(s)] or [7200
    // second(s)]". For seconds that would repeat the same number.
    if (unit->letter == 'S')
      std::snprintf(second, sizeof second, "WQS will be restarted within 2 minutes.\n");
    else
      std::snprintf(second, sizeof second, "or [%ld second(s)].  WQS will be restarted within 2 minutes.\n", seconds);
    Answer(first, second);
    touch_wqsd_restart();
    return Next::Continue;
  }
};

// Seconds for the choices 1, 2 and 3. The texts passed to SetLogging in main spell out the same
// intervals, so the two must change together.
constexpr uint32_t kCpuChoices[3] = {60, 600, 3600};
constexpr uint32_t kDiskChoices[3] = {300, 1800, 3600};

}  // namespace

int main(int argc, char** argv) {
  // An unsupported system still gets a regular answer and exit status 0, and no interval is read
  // or written.
  if (!check_system_supported()) {
    info_message("WQS ESXCLI for Vyr11 is not supported on this system.\n");
    print_esxcli_result("WQS ESXCLI for Vyr11 is not supported on this system.");
    std::fflush(stdout);
    return 0;
  }
  Plugin p;
  // Taken before the option scanner can reorder the command line.
  p.words.value = argc > 2 ? argv[2] : nullptr;
  // With "-e 2 H" the value is "2" and the unit is "H"; a missing word stays null, which the
  // handlers check for.
  p.words.unit = argc > 3 ? argv[3] : nullptr;
  Next next = Next::Continue;
  // No letter is followed by a colon, so getopt does not attach the value words to an option; the
  // handlers take them from p.words. The test of next comes first, so after Exit no further option
  // is scanned.
  for (int c; next == Next::Continue && (c = getopt(argc, argv, "edsnxzcbm")) != -1;) {
    switch (c) {
      case 'e': next = p.EnableTrap(); break;
      case 'd': next = p.DisableTrap(); break;
      case 's': next = p.ReportTrap(); break;
      case 'n':
        next = p.SetLogging(9, "CPU and Memory Usage", kCpuChoices,
                            "Invalid interval value. Valid values are 1 ( 1 minute ), 2 ( 10 minutes ) and 3 ( 1 hour ).\n");
        break;
      case 'x': next = p.DisableLogging(9, "CPU and Memory Usage"); break;
      // Report returns nothing, so next stays Continue, and "-z -c" prints both reports.
      case 'z': p.Report(9, "CPU and Memory Usage"); break;
      case 'm':
        next = p.SetLogging(10, "Logical Disk Usage", kDiskChoices,
                            "Invalid interval value. Valid values are 1 ( 5 minutes ), 2 ( 30 minutes ) and 3 ( 1 hour ).\n");
        break;
      case 'b': next = p.DisableLogging(10, "Logical Disk Usage"); break;
      case 'c': p.Report(10, "Logical Disk Usage"); break;
      default: break;  // the option scanner has reported it
    }
  }
  std::fflush(stdout);
  return p.result;
}
