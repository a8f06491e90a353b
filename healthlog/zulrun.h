// Host commands of the record writers, through the command runner. Words
// that come from the host travel as separate arguments (ZulRun); only fixed
// command lines with pipes go through the shell (ZulRunShell).
#pragma once
#include <string>
#include <vector>

// True when the command ran; *out holds its standard output.
bool ZulRun(const std::vector<std::string>& argv, std::string* out);
bool ZulRunShell(const std::string& line, std::string* out);
