#pragma once
// The bridge's configuration: one YAML file, read and checked whole before anything is
// opened. A mistake names the file, its line and the key ("hall.yaml:12: motors[1].id: receiver
// ID 100 is out of range 1 to 99").
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/transmitter_link.h"

namespace ravlo::bridge {

// Text built by appending in place ("a" + std::string trips GCC 12's -Wrestrict at -O3).
template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string text;
  (text.append(parts), ...);
  return text;
}

struct MotorConfig {
  std::string name;         // topic segment, [a-z0-9_]+
  uint8_t id = 0;           // receiver ID 1..99
  uint16_t mask = 0;        // the channels commands go to
  std::string deviceClass;  // blind, shade, awning, curtain, shutter, or empty
  bool invert = false;      // the motor's 0 % end is the closed one

  bool operator==(const MotorConfig&) const = default;
  link::MotorAddress Commanded() const { return {id, mask}; }
  // Status comes from the lowest channel: a receiver answers for one channel at a time.
  link::MotorAddress Polled() const { return {id, uint16_t(mask & -mask)}; }
};

// The page and its API (an http: section). Without a password it listens on loopback only.
struct HttpConfig {
  std::string host = "127.0.0.1";
  int port = 8080;                      // 0: any free port (the log names it)
  std::optional<std::string> password;  // from http.password_file
  bool group = false;                   // the top-level group: true, for the page's All row
  bool operator==(const HttpConfig&) const = default;
};

// The motor index the faces use for the transmitter's group (receiver ID 0, every receiver).
constexpr size_t kGroupMotor = size_t(-1);
// The group's name on MQTT (<base>/<bridge>/group/set) and on the page (/api/motors/group/...).
inline constexpr char kGroupName[] = "group";

struct BridgeConfig {
  std::string file;
  bool mqtt = false;               // a broker: key was given
  std::optional<HttpConfig> http;  // an http: section was given
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string caFile;  // with mqtts://; empty: the system's certificates
  std::string clientId;
  std::string username;
  std::optional<std::string> password;  // from password_file or RAVLO_MQTT_PASSWORD
  std::string baseTopic = "ravlo";
  std::string bridgeId = "ravlo";
  std::string discoveryPrefix = "homeassistant";
  std::string serialPort;
  std::vector<MotorConfig> motors;  // may be empty: the control socket reaches any motor
  bool group = false;               // group: true offers the group on MQTT and the page
  std::string sharedPort;           // shared_port: COM6 publishes a port for the panel; empty: none
  // Who may drive the motors through the daemon (the socket, the shared port): the device's
  // group for a device; for a tcp:// port the group named here, found when the config is read.
  std::string accessGroup = "dialout";
  gid_t accessGid = gid_t(-1);  // accessGroup's number with a tcp:// port; -1 for a device
};

struct ConfigError {
  std::string text;  // "FILE:LINE: KEY: reason", or "FILE: reason"
};

// Reads and checks the file; passwordFromEnvironment is RAVLO_MQTT_PASSWORD (or null).
// Throws ConfigError.
BridgeConfig LoadBridgeConfig(const std::string& file, const char* passwordFromEnvironment);
// The same as the daemon, its reload and its --check read it: the password from this process's
// RAVLO_MQTT_PASSWORD. Throws ConfigError.
BridgeConfig LoadBridgeConfig(const std::string& file);
// The same for the file's text, once read: file names it in messages, and a relative path in it
// (password_file, ca_file) is taken from file's folder. Throws ConfigError.
BridgeConfig ParseBridgeConfig(const std::string& text, const std::string& file,
                               const char* passwordFromEnvironment);

// The broker's address as the broker: key writes it.
struct BrokerUrl {
  std::string host;
  int port = 1883;
  bool tls = false;  // mqtts://, whose port is 8883 unless written
};
// "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]", a / at the end allowed; nullopt with why.
std::optional<BrokerUrl> ParseBrokerUrl(const std::string& url, std::string* why);

// What a name in a request names, alike on the control socket, the page and MQTT: the configured
// motor of that name (its index), else kGroupMotor for "group" where the face offers the group
// (group), else nullopt. Only with group: false may a motor be named group.
std::optional<size_t> MotorNamed(const std::vector<MotorConfig>& motors, std::string_view name,
                                 bool group);

// Whether the host is a loopback name or address (localhost, 127.0.0.0/8, ::1).
bool IsLoopbackHost(const std::string& host);

}  // namespace ravlo::bridge
