#pragma once
// The daemon's log: one line each on stderr, "ravlo bridge: ...". verbose adds every message
// sent and received (never a password).
#include <cstdio>
#include <string>

namespace ravlo::bridge {

class Log {
 public:
  explicit Log(bool verbose) : verbose_(verbose) {}
  void Info(const std::string& text) const {
    std::fprintf(stderr, "ravlo bridge: %s\n", text.c_str());
    std::fflush(stderr);
  }
  void Detail(const std::string& text) const {
    if (verbose_) Info(text);
  }
  bool verbose() const { return verbose_; }

 private:
  bool verbose_;
};

}  // namespace ravlo::bridge
