#pragma once
// Who may use the page: sessions made by the password, and the checks that keep pages of other
// sites out (the Host a request went to, the Origin of a state-changing one). Plain functions
// of header values, so they are tested without a server.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ravlo::bridge::web {

// Whether two secrets are equal, in a time that depends on the given one's length only.
bool SameSecret(const std::string& given, const std::string& expected);

// "host:port", "[::1]:port" or "host" (a Host header) -> the host alone; "" for anything else.
std::string HostName(const std::string& hostHeader);

// A state-changing request from a browser carries Origin; it must name the host the request
// went to. Clients that send none (curl, scripts) are not pages of another site.
bool SameOrigin(const std::string* origin, const std::string& hostHeader);

// The value of one cookie of a Cookie header; empty when it is not there.
std::string CookieValue(const std::string& cookieHeader, const std::string& name);

// Sessions made by logging in: random tokens, at most kMaxSessions (the oldest goes first),
// each good for kSessionMs. Safe to use from any thread.
class Sessions {
 public:
  static constexpr size_t kMaxSessions = 64;
  static constexpr int64_t kSessionMs = int64_t(30) * 24 * 3600 * 1000;

  // A new token, good from nowMs.
  std::string Open(int64_t nowMs);
  bool Valid(const std::string& token, int64_t nowMs);

 private:
  std::mutex mutex_;
  std::map<std::string, int64_t> made_;  // token -> when it was made
};

}  // namespace ravlo::bridge::web
