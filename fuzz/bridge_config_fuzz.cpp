// The bridge's config loader on any text: it either returns a config that holds what the
// daemon relies on, whose discovery can be published, or throws ConfigError naming the file.
// Any other exception (yaml-cpp's own escaping, std::out_of_range, a discovery that is no JSON
// ...) or a sanitizer report is a finding.
//
// Input: the YAML text itself. Each input is read twice, with and without a password in the
// environment. The files it may name (password_file, http.password_file, ca_file) are kept to
// those of the run's own folder, made once: no input makes the loader open a device.
#include <stdlib.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/mqtt/discovery.h"
#include "fuzz/fuzz_support.h"
#include "serial/port_table.h"

using namespace ravlo;
using namespace ravlo::bridge;

namespace {

using fuzzing::Require;

struct Folder {
  std::string path;
  Folder() {
    char pattern[] = "/tmp/ravlo-fuzz-config-XXXXXX";
    Require(::mkdtemp(pattern) != nullptr);
    path = pattern;
    std::ofstream(path + "/password") << "hunter2\n";
    std::ofstream(path + "/crlf") << "hunter2\r\n";
    std::ofstream(path + "/empty") << "\n";
    std::ofstream(path + "/ca.pem") << "-----BEGIN CERTIFICATE-----\n";
    std::filesystem::create_directory(path + "/folder");
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// A file name the loader takes from the config's own folder: no folder part, so nothing
// outside the run's folder (".." is its parent, a folder, refused before any open).
bool InOwnFolder(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return true;  // no file named: the loader opens nothing
  const std::string& name = node.Scalar();
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-'))
      return false;
  return true;
}

// The loader's own look-ups, through the same library: whether every file the text names is
// one of the folder's.
bool NamesOwnFilesOnly(const std::string& text) {
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return true;
    if (!InOwnFolder(root["password_file"]) || !InOwnFolder(root["ca_file"])) return false;
    const YAML::Node http = root["http"];
    return !http || !http.IsMap() || InOwnFolder(http["password_file"]);
  } catch (const YAML::Exception&) {
    return true;  // the loader refuses it before looking at any key
  }
}

bool IsSegment(const std::string& s, bool dash) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (dash && c == '-')))
      return false;
  return true;
}

bool IsTopic(const std::string& s) {
  return !s.empty() && s.find_first_of("+#") == std::string::npos && s.front() != '/' &&
         s.back() != '/';
}

void Check(const BridgeConfig& c, const std::string& file) {
  Require(c.file == file);
  Require(!c.serialPort.empty());
  Require(IsSegment(c.bridgeId, true));
  Require(IsTopic(c.baseTopic) && IsTopic(c.discoveryPrefix));
  Require(!c.clientId.empty() && c.clientId.size() <= 184);
  if (c.mqtt) {
    Require(!c.host.empty());
    Require(c.port >= 1 && c.port <= 65535);
  }
  Require(c.caFile.empty() || c.tls);
  Require(!c.password || (!c.password->empty() && !c.username.empty()));
  if (c.http) {
    Require(c.http->port >= 0 && c.http->port <= 65535);
    Require(!c.http->host.empty());
    Require(c.http->password || IsLoopbackHost(c.http->host));
    Require(!c.http->password || !c.http->password->empty());
    Require(c.http->group == c.group);
  }
  if (!c.sharedPort.empty()) Require(PortNumber(c.sharedPort) != 0 && c.sharedPort != c.serialPort);
  std::set<std::string> names;
  for (const MotorConfig& m : c.motors) {
    Require(IsSegment(m.name, false));
    Require(names.insert(m.name).second);
    Require(!(c.group && m.name == kGroupName));
    Require(m.id >= 1 && m.id <= 99);
    Require(m.mask != 0);
    Require(m.Polled().mask != 0 && (m.Polled().mask & m.mask) == m.Polled().mask);
  }
}

// What the daemon publishes first, built as it builds it (JSON it cannot write throws). The
// config's own text is the same in every motor's; the first one's shows it.
void CheckDiscovery(const BridgeConfig& c) {
  if (!c.motors.empty())
    for (const mqtt::Retained& r : mqtt::DiscoveryOf(c, c.motors.front(), "fuzz"))
      Require(r.topic.rfind(c.discoveryPrefix + "/", 0) == 0 && r.payload.front() == '{');
  if (c.group) Require(mqtt::GroupDiscoveryOf(c, "fuzz").payload.front() == '{');
}

}  // namespace

// yaml-cpp's recursion makes a new allocation stack for almost every input, and ASan keeps each
// one it records for good: the run's memory would grow until the RSS limit. A report still has
// the faulting access's stack; the allocation's comes back by replaying the input with
// ASAN_OPTIONS=malloc_context_size=30.
extern "C" const char* __asan_default_options() {
  return "malloc_context_size=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Folder folder;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!NamesOwnFilesOnly(text)) return -1;
  const std::string file = folder.path + "/hall.yaml";
  for (const char* environment : {static_cast<const char*>(nullptr), "from-environment"}) {
    try {
      const BridgeConfig c = ParseBridgeConfig(text, file, environment);
      Check(c, file);
      if (!environment) CheckDiscovery(c);  // the environment's password is not in it
    } catch (const ConfigError& e) {
      // "FILE:LINE: KEY: reason" or "FILE: reason"
      Require(e.text.size() > file.size() + 2 && e.text.compare(0, file.size(), file) == 0);
      Require(e.text[file.size()] == ':');
    }
  }
  return 0;
}
