/*
 * Turns the bridge's YAML text into a checked BridgeConfig, or throws a ConfigError at the first
 * mistake. LoadBridgeConfig reads the file and hands its text to ParseBridgeConfig, which parses
 * it, refuses unknown keys and then fills in the fields section by section. The section parsers
 * share one Checker, which knows the file's name and words the errors. Some checks rest on fields
 * set earlier, such as ca_file on the broker's TLS flag, so the order of the sections matters.
 * Syntax errors take another path, where the raw text is searched again to name the key nearest
 * the mistake.
 */
#include "bridge/config.h"

#include <arpa/inet.h>
#include <grp.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "link/motor_address_text.h"
#include "net/host_port.h"
#include "serial/network_port.h"
#include "serial/port_table.h"

namespace ravlo::bridge {
namespace {

constexpr size_t kBridgeIdMost = 64;

// Holds the config's file name and turns a node, a key and a reason into a ConfigError. Fail
// throws and never returns, so the callers go on without a branch for the bad case.
class Checker {
 public:
  explicit Checker(std::string file) : file_(std::move(file)) {}

  [[noreturn]] void Fail(const YAML::Node& at, const std::string& key,
                         const std::string& why) const {
    std::string text = file_;
    if (at.IsDefined() && at.Mark().line >= 0) {
      text += ':';
      text += std::to_string(at.Mark().line + 1);
    }
    text += ": ";
    text += key;
    text += ": ";
    text += why;
    throw ConfigError{text};
  }

  std::string Text(const YAML::Node& node, const std::string& key) const {
    // A key with nothing after it is a null node in yaml-cpp, not an empty scalar, so it is
    // refused here as lists and maps are. Text written as "" passes and comes back empty, which
    // leaves the test for emptiness to the caller.
    if (!node.IsScalar()) Fail(node, key, "expected a single value");
    return node.Scalar();
  }

  bool Flag(const YAML::Node& node, const std::string& key) const {
    // The comparison is on the scalar's text, so quotes make no difference, but case does: "True"
    // is refused.
    const std::string text = Text(node, key);
    if (text == "true" || text == "yes" || text == "on") return true;
    if (text == "false" || text == "no" || text == "off") return false;
    Fail(node, key, "expected true or false");
  }

  // Every key of the map must be one of known, and given once (YAML keeps the first of two
  // silently, so a second key uncommented further down would be ignored).
  void OnlyKnown(const YAML::Node& map, const std::string& prefix,
                 const std::set<std::string>& known) const {
    std::set<std::string> seen;
    for (const auto& item : map) {
      // A key that is itself a list or a map has no text; "?" stands for it, and as no caller
      // lists "?" as known, such a key is refused.
      const std::string key = item.first.IsScalar() ? item.first.Scalar() : "?";
      if (!seen.insert(key).second) Fail(item.first, prefix + key, "given twice");
      if (key == "password")
        Fail(item.first, prefix + key,
             "a password is never kept in the config; use password_file or RAVLO_MQTT_PASSWORD");
      if (!known.count(key)) {
        std::string list;
        for (const std::string& k : known) {
          if (!list.empty()) list += ", ";
          list += k;
        }
        Fail(item.first, prefix + key, Cat("unknown key (known: ", list, ")"));
      }
    }
  }

  const std::string& file() const { return file_; }

  // A file the config names: a relative path is taken from the config's own folder.
  std::string PathOf(const YAML::Node& node, const std::string& key) const {
    const std::filesystem::path path = Text(node, key);
    // An empty path stays empty; joined to the folder it would become the folder itself. For a
    // config given without a folder, parent_path is empty and the path stays relative to the
    // working directory.
    if (path.empty() || path.is_absolute()) return path.string();
    return (std::filesystem::path(file_).parent_path() / path).string();
  }

 private:
  std::string file_;
};

// Whether s is a non-empty run of a-z, digits, _ and the characters of extra. Motor names pass no
// extras, while the bridge ID also allows a hyphen.
bool IsSegment(const std::string& s, const char* extra) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    // strchr finds the terminator too: a NUL in the text is never one of the extras.
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           (c != '\0' && std::strchr(extra, c));
  });
}

// MQTT's strings: UTF-8 (no overlong forms, no surrogates) without U+0000. The discovery
// payloads carry the topics as JSON strings, which must be UTF-8 too.
bool IsMqttText(const std::string& s) {
  // Reads past the end give 0, which is no continuation byte, so a sequence cut short fails the
  // loop below without a length test: a lone 0xC3 asks for one more byte, gets 0 and is refused.
  // The cast keeps bytes from 0x80 up positive where char is signed.
  const auto at = [&](size_t k) -> unsigned { return k < s.size() ? uint8_t(s[k]) : 0; };
  for (size_t i = 0; i < s.size();) {
    const unsigned b = at(i);
    // 0x80 to 0xBF can only continue a character, and 0xC0 and 0xC1 could only begin overlong
    // forms, so none of them may stand first.
    if (b == 0 || (b >= 0x80 && b < 0xC2) || b > 0xF4) return false;
    const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
    for (size_t k = 1; k < length; ++k)
      if ((at(i + k) & 0xC0) != 0x80) return false;
    // Some lead bytes narrow the range of the second byte. E0 9F BF would decode to U+07FF, which
    // fits in two bytes, and ED A0 80 to the surrogate U+D800; both have well-formed continuation
    // bytes and are caught only here.
    const unsigned second = at(i + 1);
    if ((b == 0xE0 && second < 0xA0) || (b == 0xED && second > 0x9F) ||
        (b == 0xF0 && second < 0x90) || (b == 0xF4 && second > 0x8F))
      return false;  // overlong, a surrogate, or past U+10FFFF
    i += length;
  }
  return true;
}

// The port is already settled by ParseBrokerUrl, with the scheme's default filled in. The TLS flag
// set here is what the later ca_file check looks at.
void ParseBroker(const Checker& check, const YAML::Node& node, BridgeConfig& c) {
  std::string why;
  const std::optional<BrokerUrl> url = ParseBrokerUrl(check.Text(node, "broker"), &why);
  if (!url) check.Fail(node, "broker", why);
  c.host = url->host;
  c.port = url->port;
  c.tls = url->tls;
}

// channel: or channels:, a list ([1, 2]) or the text of one ("1,2"), read as the command line
// and the socket read channels.
uint16_t ParseChannels(const Checker& check, const YAML::Node& node, const std::string& key) {
  std::string why;
  if (!node.IsSequence()) {
    const std::optional<uint16_t> mask = link::ParseChannelList(check.Text(node, key), &why);
    if (!mask) check.Fail(node, key, why);
    return *mask;
  }
  // Without this test an empty list would skip the loop and return mask 0, a motor with no channel
  // to command.
  if (node.size() == 0) check.Fail(node, key, "empty channel list");
  uint16_t mask = 0;
  // The items gather in one mask, and an error is placed at the item itself, so in a list written
  // over several lines the message names the right one.
  for (const auto& n : node)
    if (!link::AddChannel(check.Text(n, key), mask, &why)) check.Fail(n, key, why);
  return mask;
}

// Reads one entry of the motors list; prefix is its place, such as motors[1], and begins the key
// in each message. Required keys are tested for presence before Text sees them, because yaml-cpp
// throws its own exception when a missing key's node is asked for its type, and that would not
// arrive as a ConfigError.
MotorConfig ParseMotor(const Checker& check, const YAML::Node& node, const std::string& prefix) {
  if (!node.IsMap()) check.Fail(node, prefix, "expected name, id and channels");
  check.OnlyKnown(node, prefix + ".",
                  {"name", "id", "channel", "channels", "device_class", "invert"});
  MotorConfig m;
  if (!node["name"]) check.Fail(node, prefix + ".name", "missing");
  m.name = check.Text(node["name"], prefix + ".name");
  if (!IsSegment(m.name, ""))
    check.Fail(node["name"], prefix + ".name", "letters a-z, digits and _ only");
  if (!node["id"]) check.Fail(node, prefix + ".id", "missing");
  std::string why;
  const std::optional<uint8_t> id =
      link::ParseReceiverId(check.Text(node["id"], prefix + ".id"), &why);
  if (!id) check.Fail(node["id"], prefix + ".id", why);
  m.id = *id;
  if (node["channel"] && node["channels"])
    check.Fail(node["channel"], prefix + ".channel", "give channel or channels, not both");
  if (node["channel"]) {
    m.mask = ParseChannels(check, node["channel"], prefix + ".channel");
  } else if (node["channels"]) {
    m.mask = ParseChannels(check, node["channels"], prefix + ".channels");
  } else {
    check.Fail(node, prefix + ".channels", "missing");
  }
  if (node["device_class"]) {
    m.deviceClass = check.Text(node["device_class"], prefix + ".device_class");
    const std::set<std::string> classes = {"blind", "shade", "awning", "curtain", "shutter"};
    if (!classes.count(m.deviceClass))
      check.Fail(node["device_class"], prefix + ".device_class",
                 "one of blind, shade, awning, curtain, shutter");
  }
  if (node["invert"]) m.invert = check.Flag(node["invert"], prefix + ".invert");
  return m;
}

// Returns the first line of the file, never an empty string: a missing file, a folder or an empty
// first line ends in Fail. The key parameter only names the setting in messages, as the broker and
// the page both read their passwords here.
std::string ReadPasswordFile(const Checker& check, const YAML::Node& node,
                             const std::string& key = "password_file") {
  std::string path = check.PathOf(node, key);
  // Under systemd the unit hands the files over as credentials (LoadCredential=), so that they
  // can stay root's alone: $CREDENTIALS_DIRECTORY/ravlo_NAME (a folder of them loaded under the
  // name ravlo) or $CREDENTIALS_DIRECTORY/NAME stands for a file NAME; elsewhere the path.
  if (const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
      credentials && credentials[0] == '/') {
    const std::string name = std::filesystem::path(path).filename().string();
    // For password_file: secrets/mqtt.txt the name is mqtt.txt, and ravlo_mqtt.txt is tried before
    // mqtt.txt. Only the last part of the path counts, so under systemd two password files with
    // different contents need different names.
    for (const std::string& id : {Cat("ravlo_", name), name}) {
      const std::filesystem::path given = std::filesystem::path(credentials) / id;
      std::error_code missing;
      // The error_code form does not throw, so a credential that is not there just leads to the
      // next name and at last to the configured path. The name is empty when the path ends in a
      // slash, and then no credential is taken.
      if (!name.empty() && std::filesystem::is_regular_file(given, missing)) {
        path = given.string();
        break;
      }
    }
  }
  std::error_code error;
  // On Linux a folder can be opened for reading and then yields no line, so without this test the
  // message would speak of an empty first line.
  if (std::filesystem::is_directory(path, error)) check.Fail(node, key, path + ": is a folder");
  std::ifstream in(path);
  if (!in) check.Fail(node, key, path + ": " + std::strerror(errno));
  std::string password;
  std::getline(in, password);  // the first line; a trailing newline is not part of it
  // A file saved with CRLF line ends leaves a carriage return after getline, which would otherwise
  // become part of the password. Spaces are kept.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) check.Fail(node, key, path + ": the first line is empty");
  return password;
}

// http: { listen: HOST:PORT, password_file: FILE }; an empty section takes the defaults.
HttpConfig ParseHttp(const Checker& check, const YAML::Node& node) {
  HttpConfig h;
  if (node.IsNull()) return h;
  if (!node.IsMap()) check.Fail(node, "http", "expected listen and password_file");
  check.OnlyKnown(node, "http.", {"listen", "password_file"});
  if (node["password_file"])
    h.password = ReadPasswordFile(check, node["password_file"], "http.password_file");
  if (node["listen"]) {
    const YAML::Node& at = node["listen"];
    std::string why;
    const std::optional<HostPort> address =
        ParseHostPort(check.Text(at, "http.listen"), {.portRequired = true, .lowestPort = 0}, &why);
    if (!address)
      check.Fail(at, "http.listen",
                 why + " (127.0.0.1:8080, [::1]:8080, 0.0.0.0:8080; port 0: any free one)");
    h.host = address->host;
    h.port = address->port;
  }
  // Tested after both keys are read, so their order in the file does not matter. The listen node
  // is present whenever this fails, since the default host is a loopback address.
  if (!h.password && !IsLoopbackHost(h.host))
    check.Fail(
        node["listen"], "http.listen",
        Cat(h.host, " is reachable from other machines: set http.password_file to listen there"));
  return h;
}

}  // namespace

std::optional<BrokerUrl> ParseBrokerUrl(const std::string& url, std::string* why) {
  const char* form = "expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
  BrokerUrl broker;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    broker.tls = true;
    broker.port = 8883;
  } else {
    if (why) *why = form;
    return std::nullopt;
  }
  // One slash at the end is dropped; one that remains after that means a path, or a second slash,
  // and is refused.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find('/') != std::string::npos) {
    if (why) *why = form;
    return std::nullopt;
  }
  const std::optional<HostPort> address = ParseHostPort(rest, {.portRequired = false}, why);
  if (!address) return std::nullopt;
  broker.host = address->host;
  // A negative port means that none was written, so the scheme's default stays.
  if (address->port >= 0) broker.port = address->port;
  return broker;
}

BridgeConfig LoadBridgeConfig(const std::string& file, const char* passwordFromEnvironment) {
  std::ifstream in(file);
  if (!in) throw ConfigError{file + ": " + std::strerror(errno)};
  std::stringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) throw ConfigError{file + ": cannot be read"};
  // The text is passed on whole because a syntax error needs it a second time, to look for the key
  // before the mistake.
  return ParseBridgeConfig(text.str(), file, passwordFromEnvironment);
}

BridgeConfig LoadBridgeConfig(const std::string& file) {
  return LoadBridgeConfig(file, std::getenv("RAVLO_MQTT_PASSWORD"));
}

namespace {

// Plain words for the syntax errors an edit most often makes, by the start of the parser's
// message; some read otherwise when the error stands on the line of the key before it.
struct SyntaxHint {
  const char* message;
  const char* hint;
  // Takes the place of hint when the last key stands on the error's own line; null when one
  // wording serves both cases.
  const char* onTheKeysLine = nullptr;
};
// The messages are the beginnings of yaml-cpp's own wording and must match it exactly. An error
// that matches none is still reported, only without a hint.
constexpr SyntaxHint kSyntaxHints[] = {
    {"end of map not found",
     "a line with no colon after its key, or an indent that does not match the lines above it"},
    {"end of sequence not found", "an indent that does not match the lines above it"},
    {"end of map flow not found", "a { with no } to close it"},
    {"end of sequence flow not found", "a [ with no ] to close it"},
    {"illegal map value", "a line above with no colon after its key",
     "a value with \": \" in it that needs quotes"},
    {"illegal flow end", "a ] or } that closes nothing, or the wrong one of the two"},
    {"illegal block entry", "a - where no list can begin: a list's items go on lines of their own"},
    {"unknown escape character", "a \\ in double quotes: write \\\\ for one, or use single quotes"},
    {"illegal tab when looking for indentation", "a tab in the indent: indent with spaces only"},
    {"unknown token", "a value that begins with @ or ` needs quotes"},
    {"the referenced anchor is not defined", "a value that begins with * needs quotes"},
};

struct KeyLine {
  std::string key;
  int line = 0;  // from 1
};

// The last key before a syntax error's place: a line's first "key:" (after its indent, any
// "- " and an opening [ or {; quotes taken off) that stands above the error's line or on it
// before the error's column. Nullopt when none does.
std::optional<KeyLine> KeyBefore(const std::string& text, const YAML::Mark& mark) {
  std::optional<KeyLine> found;
  std::istringstream lines(text);
  std::string line;
  // Both n and the mark count from 0, so the error's own line is the last one read. A mark without
  // a place has line -1, and then the loop does not run and no key is found.
  for (int n = 0; n <= mark.line && std::getline(lines, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t at = line.find_first_not_of(' ');
    // Steps over list dashes and opening brackets to the key's first character: in "  - {name:
    // hall}" it stops at the n. A dash counts as a list marker only before a space or at the
    // line's end, so a key such as -x keeps its dash.
    while (at != std::string::npos &&
           (line[at] == '[' || line[at] == '{' ||
            (line[at] == '-' && (at + 1 == line.size() || line[at + 1] == ' '))))
      at = line.find_first_not_of(' ', at + 1);
    if (at == std::string::npos || line[at] == '#') continue;
    std::string key;
    size_t colon = std::string::npos;
    if (line[at] == '"' || line[at] == '\'') {
      // A quoted key ends at the next quote of the same kind, so a colon inside the quotes does
      // not cut it short.
      const size_t close = line.find(line[at], at + 1);
      if (close == std::string::npos) continue;
      key = line.substr(at + 1, close - at - 1);
      colon = line.find_first_not_of(' ', close + 1);
      if (colon == std::string::npos || line[colon] != ':') continue;
    } else {
      // A colon ends a key when a space or the line's end follows it ("mqtt://" holds none).
      colon = line.find(':', at);
      while (colon != std::string::npos && colon + 1 < line.size() && line[colon + 1] != ' ' &&
             line[colon + 1] != '\t')
        colon = line.find(':', colon + 1);
      if (colon == std::string::npos) continue;
      key = line.substr(at, colon - at);
      key.erase(key.find_last_not_of(" \t") + 1);
      if (key.find(" #") != std::string::npos) continue;  // the colon is in a comment
    }
    // A key whose colon stands at or after the error's column does not come before the error, so
    // the one found on an earlier line is kept.
    if (n == mark.line && static_cast<int>(colon) >= mark.column) break;
    // A line that starts with its colon gives an empty key and leaves the earlier find in place.
    if (!key.empty()) found = KeyLine{key, n + 1};
  }
  return found;
}

// A YAML syntax error as the line "file:LINE: MESSAGE (after the key "K" on line N): HINT".
std::string SyntaxError(const std::string& file, const std::string& text,
                        const YAML::ParserException& e) {
  std::string said = file + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
  const std::optional<KeyLine> key = KeyBefore(text, e.mark);
  if (key)
    said += " (after the key \"" + key->key + "\" on line " + std::to_string(key->line) + ")";
  for (const SyntaxHint& h : kSyntaxHints) {
    if (e.msg.rfind(h.message, 0) == 0) {
      said += ": ";
      // With "name: a: b" the second colon is an illegal map value and the key name is on the same
      // line, so the hint speaks of quotes. When the last key is on an earlier line, the hint
      // speaks of a line without a colon instead.
      said += h.onTheKeysLine && key && key->line == e.mark.line + 1 ? h.onTheKeysLine : h.hint;
      break;
    }
  }
  return said;
}

}  // namespace

// Builds the config in one pass; the first mistake throws, so a caller never gets a half-filled
// one. Defaults come from the struct, and a key that is present replaces its default.
BridgeConfig ParseBridgeConfig(const std::string& text, const std::string& file,
                               const char* passwordFromEnvironment) {
  const Checker check(file);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    throw ConfigError{SyntaxError(file, text, e)};
  }
  // An empty file, or one with comments only, loads as a null node and is refused here too.
  if (!root.IsMap()) throw ConfigError{file + ": expected keys such as broker, http, port, motors"};
  check.OnlyKnown(
      root, "",
      {"broker", "ca_file", "client_id", "username", "password_file", "base_topic", "bridge_id",
       "port", "motors", "discovery_prefix", "http", "group", "shared_port", "access_group"});

  BridgeConfig c;
  c.file = file;
  auto required = [&](const char* key) {
    if (!root[key]) check.Fail(root, key, "missing");
    return root[key];
  };
  // This asks whether the key is there, not whether it has a value: "broker:" with nothing after
  // it counts as given and then fails in ParseBroker.
  c.mqtt = bool(root["broker"]);
  if (c.mqtt) ParseBroker(check, root["broker"], c);
  if (root["http"]) c.http = ParseHttp(check, root["http"]);
  if (root["ca_file"]) {
    c.caFile = check.PathOf(root["ca_file"], "ca_file");
    // c.tls comes from the broker's URL, so ParseBroker has to run first. Without a broker it is
    // false, and a ca_file is refused as well.
    if (!c.tls) check.Fail(root["ca_file"], "ca_file", "only with an mqtts:// broker");
    if (!std::ifstream(c.caFile))
      check.Fail(root["ca_file"], "ca_file", c.caFile + ": " + std::strerror(errno));
  }
  // Required only with a broker. Otherwise the default ID stands, and it goes through the same
  // test below.
  if (c.mqtt || root["bridge_id"]) c.bridgeId = check.Text(required("bridge_id"), "bridge_id");
  // It names the socket too, whose path has room for about 100 bytes.
  if (!IsSegment(c.bridgeId, "-") || c.bridgeId.size() > kBridgeIdMost)
    check.Fail(root["bridge_id"], "bridge_id", "letters a-z, digits, _ and - only, at most 64");
  if (root["client_id"]) {
    c.clientId = check.Text(root["client_id"], "client_id");
    if (c.clientId.empty() || c.clientId.size() > 23 * 8)
      check.Fail(root["client_id"], "client_id", "1 to 184 characters");
  } else {
    // The ID has passed its test by now, so the derived name has at most 6 + 64 = 70 characters,
    // well under the limit for a written one.
    c.clientId = Cat("ravlo-", c.bridgeId);
  }
  if (root["base_topic"]) {
    c.baseTopic = check.Text(root["base_topic"], "base_topic");
    // + and # are MQTT's wildcards and may not appear in a topic that is published to. The test
    // for emptiness comes first because front and back need at least one character.
    if (c.baseTopic.empty() || c.baseTopic.find_first_of("+#") != std::string::npos ||
        c.baseTopic.front() == '/' || c.baseTopic.back() == '/')
      check.Fail(root["base_topic"], "base_topic",
                 "a topic without + or # and without a / at either end");
    if (!IsMqttText(c.baseTopic)) check.Fail(root["base_topic"], "base_topic", "not UTF-8 text");
  }
  if (root["discovery_prefix"]) {
    c.discoveryPrefix = check.Text(root["discovery_prefix"], "discovery_prefix");
    if (c.discoveryPrefix.empty() || c.discoveryPrefix.find_first_of("+#") != std::string::npos ||
        c.discoveryPrefix.front() == '/' || c.discoveryPrefix.back() == '/')
      check.Fail(root["discovery_prefix"], "discovery_prefix",
                 "a topic without + or # and without a / at either end");
    if (!IsMqttText(c.discoveryPrefix))
      check.Fail(root["discovery_prefix"], "discovery_prefix", "not UTF-8 text");
  }
  if (root["username"]) c.username = check.Text(root["username"], "username");
  // The file wins over the environment. The variable counts only with a broker; otherwise one left
  // set would make a config with just a page fail for want of a user name.
  if (root["password_file"]) {
    c.password = ReadPasswordFile(check, root["password_file"]);
  } else if (c.mqtt && passwordFromEnvironment && *passwordFromEnvironment) {
    c.password = passwordFromEnvironment;
  }
  if (c.password && c.username.empty())
    check.Fail(root, "username", "missing: a password is sent with a user name only");
  c.serialPort = check.Text(required("port"), "port");
  if (c.serialPort.empty()) check.Fail(root["port"], "port", "a port table name or a device path");
  if (IsNetworkPort(c.serialPort) && !ParseNetworkPort(c.serialPort))
    check.Fail(root["port"], "port", "not a network port: write tcp://host:port");

  if (root["access_group"]) {
    c.accessGroup = check.Text(root["access_group"], "access_group");
    if (!IsNetworkPort(c.serialPort))
      check.Fail(root["access_group"], "access_group",
                 "only for a tcp:// port: a device's users are the device's group");
  }
  // For a network port the group must exist even when access_group is not written, as the default
  // name is looked up too; the error then points at the port's line. For a device accessGid stays
  // -1, which CheckBridge takes as no group to show.
  if (IsNetworkPort(c.serialPort)) {
    // getgrnam: the group's entry, or null when there is none (or on an error).
    const group* found = ::getgrnam(c.accessGroup.c_str());
    if (!found)
      check.Fail(root["access_group"] ? root["access_group"] : root["port"], "access_group",
                 Cat("no group \"", c.accessGroup, "\" on this machine"));
    // Only the number is kept, because getgrnam's entry lies in storage that a later call may
    // overwrite.
    c.accessGid = found->gr_gid;
  }

  if (root["group"]) c.group = check.Flag(root["group"], "group");
  // ParseHttp ran before the group flag was read, so the page's copy is filled in here.
  if (c.http) c.http->group = c.group;
  if (root["shared_port"]) {
    c.sharedPort = check.Text(root["shared_port"], "shared_port");
    if (PortNumber(c.sharedPort) == 0)
      check.Fail(root["shared_port"], "shared_port", "a port name such as COM6");
    if (c.sharedPort == c.serialPort)
      check.Fail(root["shared_port"], "shared_port", "the transmitter's own port cannot be shared");
  }
  const YAML::Node motors = root["motors"];
  if (motors && !motors.IsSequence() && !motors.IsNull())
    check.Fail(motors, "motors", "a list of motors");
  std::set<std::string> names;
  std::set<std::pair<int, int>> polled;
  // A missing or null motors key gives an empty list. Each pass adds one motor or throws, so the
  // index in a message such as motors[1] is also the motor's index in c.motors.
  for (size_t i = 0; motors && motors.IsSequence() && i < motors.size(); ++i) {
    const std::string prefix = Cat("motors[", std::to_string(i), "]");
    MotorConfig m = ParseMotor(check, motors[i], prefix);
    if (c.group && m.name == kGroupName)
      check.Fail(motors[i]["name"], prefix + ".name",
                 "group is the transmitter's group; name the motor otherwise");
    // MotorNamed returns the first match, so a second motor of the same name could never be
    // reached by it.
    if (!names.insert(m.name).second)
      check.Fail(motors[i]["name"], prefix + ".name", m.name + " is named twice");
    // What must differ is the receiver together with its lowest channel bit. For one receiver,
    // masks 0b0110 and 0b0010 both poll 0b0010 and clash, while 0b0110 and 0b0100 are accepted
    // although they overlap.
    if (!polled.insert({m.id, m.Polled().mask}).second)
      check.Fail(
          motors[i]["id"], prefix + ".id",
          Cat("receiver ", std::to_string(m.id), " with that first channel is configured twice"));
    c.motors.push_back(std::move(m));
  }
  return c;
}

// Configured names are tried before the group's. kGroupMotor is the largest size_t and no real
// index, so a caller must test for it before indexing motors with the result.
std::optional<size_t> MotorNamed(const std::vector<MotorConfig>& motors, std::string_view name,
                                 bool group) {
  for (size_t i = 0; i < motors.size(); ++i)
    if (motors[i].name == name) return i;
  if (group && name == kGroupName) return kGroupMotor;
  return std::nullopt;
}

bool IsLoopbackHost(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "localhost" || host == "::1";
}

}  // namespace ravlo::bridge
