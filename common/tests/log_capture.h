// Captures the logger's lines for a test.
#pragma once
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "wqslog.h"

// Installs itself as the logger's sink and keeps each line with its level until Clear. The mutex
// lets other threads log while a test reads, and readers work on copies. The sink holds this
// object's address, so the destructor must remove it.
class LogCapture {
 public:
  LogCapture() {
    SetLogSinkForTesting([this](int level, const char* text) {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back({level, text});
    });
  }
  ~LogCapture() { SetLogSinkForTesting({}); }
  struct Line {
    int level;
    std::string text;
  };
  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> t;
    for (auto& l : Lines()) t.push_back(l.text);
    return t;
  }
  // Counts lines equal to the whole text, newline included; Has accepts a part.
  int Count(const std::string& text) const {
    auto t = Texts();
    return int(std::count(t.begin(), t.end(), text));
  }
  bool Has(const std::string& part) const {
    for (auto& l : Texts())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<Line> lines_;
};
