// Flag and state files of the suite (under "/opt/wqsdv/tmp" and "/tmp"),
// reached through the host root. A flag counts only when it is a plain file
// owned by root; links are never followed, so a link planted at a flag's path
// neither counts nor is written through.
#pragma once
#include <string>

// The health-log daemon's restart flag, touched when its intervals change.
constexpr const char* kZuldRestartFile = "/opt/wqsdv/tmp/zuldrestart.text";

// The fixed path names a regular file owned by user id 0 (not a link).
bool wqs_root_flag_exists(const char* fixedPath);
// Creates the flag (mode 0644) unless it exists; false when it cannot.
bool wqs_touch_flag(const char* fixedPath);
// Removes the flag; the outcome is not reported.
void wqs_remove_flag(const char* fixedPath);
// Reads up to max bytes of a root-owned regular file (no link); false when
// the file is missing, not trusted or unreadable.
bool wqs_read_trusted(const char* fixedPath, std::string* content, size_t max);
// Writes content to a new file beside the path and renames it into place
// (mode 0644); a file or link at the path is replaced, never written through.
bool wqs_replace_file(const char* fixedPath, const std::string& content);
