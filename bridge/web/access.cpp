/*
 * Makes random session tokens and checks header values and secrets for the page. Sessions keeps
 * each token in memory with the time it was made, so a restart ends them all; Open and Valid share
 * that map under one mutex. The other functions hold no state and work on their arguments alone.
 */
#include "bridge/web/access.h"

#include <sys/random.h>

#include "net/host_port.h"

namespace ravlo::bridge::web {
namespace {

// 32 random bytes become 64 hex digits, high half first: 0xa7 gives "a7". A short or interrupted
// read goes round again for the rest.
std::string NewToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom: the count, or -1 with errno (EINTR only, for this size).
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += size_t(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

}  // namespace

bool SameSecret(const std::string& given, const std::string& expected) {
  if (expected.empty()) return false;
  // Every byte of the given secret is looked at, whatever matched before.
  unsigned difference = given.size() != expected.size();
  // The index wraps, so "abcabc" matches "abc" byte for byte; the length difference noted above
  // still refuses it.
  for (size_t i = 0; i < given.size(); ++i)
    difference |= unsigned(uint8_t(given[i]) ^ uint8_t(expected[i % expected.size()]));
  return difference == 0;
}

std::string HostName(const std::string& hostHeader) {
  const std::optional<HostPort> address = ParseHostPort(hostHeader, {.portRequired = false});
  return address ? address->host : "";
}

bool SameOrigin(const std::string* origin, const std::string& hostHeader) {
  if (!origin) return true;
  for (const std::string scheme : {"http://", "https://"})
    if (origin->rfind(scheme, 0) == 0)
      return !hostHeader.empty() &&
             origin->compare(scheme.size(), std::string::npos, hostHeader) == 0;
  return false;  // "null" and anything else
}

std::string CookieValue(const std::string& cookies, const std::string& name) {
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = cookies.substr(at, end - at);
    const size_t start = pair.find_first_not_of(' ');
    if (start != std::string::npos) pair.erase(0, start);
    // The length test keeps the index below in range, and the = keeps "sid" from matching
    // "sid2=x".
    if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
        pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

std::string Sessions::Open(int64_t nowMs) {
  // Made before the lock, so that other threads do not wait for the random bytes.
  const std::string token = NewToken();
  std::lock_guard<std::mutex> lock(mutex_);
  if (made_.size() >= kMaxSessions) {
    auto oldest = made_.begin();
    for (auto i = made_.begin(); i != made_.end(); ++i)
      if (i->second < oldest->second) oldest = i;
    made_.erase(oldest);
  }
  made_[token] = nowMs;
  return token;
}

bool Sessions::Valid(const std::string& token, int64_t nowMs) {
  if (token.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = made_.find(token);
  if (found == made_.end()) return false;
  // The age runs from login and use does not renew it. An expired token is dropped when it is next
  // presented.
  if (nowMs - found->second > kSessionMs) {
    made_.erase(found);
    return false;
  }
  return true;
}

}  // namespace ravlo::bridge::web
