// The commented configs installed in /usr/share/doc/ravlo/examples, which users copy to
// /etc/ravlo and edit: the built `ravlo bridge --check` takes each as it is and with every
// setting it leaves out put in, and names the file, the line and the key of the mistakes an
// edit can make.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process/child_process.h"

namespace ravlo::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

class ExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ravlo-examples-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    // A password from the environment would change what the loader asks for.
    ::unsetenv("RAVLO_MQTT_PASSWORD");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static Result Check(const fs::path& config) {
    return RunProgram(RAVLO_PROGRAM, {"bridge", "--check", "--config", config.string()});
  }
  fs::path dir;
};

// Every example as shipped, and with each "#key: value" line (a setting left out) put in and
// its password files pointing at real ones: what the check says it holds is what the
// example is for.
TEST_F(ExamplesTest, EveryExampleChecksGoodAsShippedAndWithItsLeftOutSettings) {
  std::vector<fs::path> examples;
  for (const auto& entry : fs::directory_iterator(RAVLO_EXAMPLES_DIR))
    if (entry.path().extension() == ".yaml") examples.push_back(entry.path());
  std::sort(examples.begin(), examples.end());
  ASSERT_GE(examples.size(), 4u) << RAVLO_EXAMPLES_DIR;

  struct Holds {
    std::vector<std::string> present, absent;
  };
  // The man page, the unit file and the other examples refer to these by name.
  std::map<std::string, Holds> expected = {
      {"mqtt.yaml", {{"port COM5, broker 127.0.0.1:1883,"}, {"page", "shared port"}}},
      {"page.yaml", {{"port COM5, page 127.0.0.1:8080,"}, {"broker", "shared port"}}},
      {"mqtt-and-page.yaml",
       {{"port COM5, shared port COM6, broker 127.0.0.1:1883, page 127.0.0.1:8080,"}, {}}},
      {"network-transmitter.yaml",
       {{"port tcp://hall-pi:4001 (for the group dialout), broker 127.0.0.1:1883,"},
        {"page", "shared port"}}},
  };

  const fs::path password = dir / "password";
  WriteText(password, "hunter2\n");
  const std::regex leftOut(R"(^(\s*)#([a-z_]+:.*)$)");
  const std::regex passwordFile(R"(/etc/ravlo/(credentials/)?[a-z_-]+\.pw)");
  int putIn = 0;
  for (const fs::path& example : examples) {
    const std::string name = example.filename().string();
    SCOPED_TRACE(name);
    const Result shipped = Check(example);
    EXPECT_EQ(shipped.code, 0) << shipped.err;
    EXPECT_EQ(shipped.err, "");
    EXPECT_EQ(shipped.out.rfind(example.string() + ": good: bridge hall, port ", 0), 0u)
        << shipped.out;
    if (const auto it = expected.find(name); it != expected.end()) {
      for (const std::string& text : it->second.present)
        EXPECT_NE(shipped.out.find(text), std::string::npos) << shipped.out;
      for (const std::string& text : it->second.absent)
        EXPECT_EQ(shipped.out.find(text), std::string::npos) << shipped.out;
      expected.erase(it);
    }

    std::istringstream in(ReadText(example));
    std::string edited;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_match(line, leftOut)) {
        line = std::regex_replace(line, leftOut, "$1$2");
        ++putIn;
      }
      edited += std::regex_replace(line, passwordFile, password.string()) + "\n";
    }
    const fs::path all = dir / name;
    WriteText(all, edited);
    const Result full = Check(all);
    EXPECT_EQ(full.code, 0) << full.err << edited;
    EXPECT_EQ(full.out.rfind(all.string() + ": good: bridge hall, port ", 0), 0u) << full.out;
  }
  EXPECT_GT(putIn, 0);
  for (const auto& [name, holds] : expected) ADD_FAILURE() << name << " is missing";
}

// Mistakes in the keys the examples explain, each refused with exit code 1 and one line that
// names the file, the line and the key; the check prints nothing else.
TEST_F(ExamplesTest, MistakesNameTheFileTheLineAndTheKey) {
  const std::string broker = "broker: mqtt://127.0.0.1:1883\n";
  const std::string hall = "bridge_id: hall\nport: COM5\n";
  const std::string password = (dir / "password").string();
  const std::string empty = (dir / "empty").string();
  WriteText(password, "hunter2\n");
  WriteText(empty, "\nhunter2\n");
  struct Case {
    std::string config;
    std::string error;  // after "FILE:"
  };
  const std::vector<Case> cases = {
      {broker + "port: COM5\n", "1: bridge_id: missing"},
      {broker + hall + "password_file: " + password + "\n",
       "1: username: missing: a password is sent with a user name only"},
      {broker + hall + "username: ha\npassword_file: " + empty + "\n",
       "5: password_file: " + empty + ": the first line is empty"},
      {broker + "ca_file: " + password + "\n" + hall, "2: ca_file: only with an mqtts:// broker"},
      {broker + hall + "client_id: " + std::string(185, 'c') + "\n",
       "4: client_id: 1 to 184 characters"},
      {broker + hall + "base_topic: house/ravlo/\n",
       "4: base_topic: a topic without + or # and without a / at either end"},
      {hall + "http:\n  listen: 127.0.0.1:8080\n  port: 8080\n",
       "5: http.port: unknown key (known: listen, password_file)"},
      {hall + "http:\n  password: hunter2\n",
       "4: http.password: a password is never kept in the config; use password_file or "
       "RAVLO_MQTT_PASSWORD"},
      {hall + "motors:\n  - living_room\n", "4: motors[0]: expected name, id and channels"},
      {hall + "motors:\n  - {name: kitchen, id: 7}\n", "4: motors[0].channels: missing"},
      {hall + "motors:\n  - {name: kitchen, id: 7, channel: 2, channels: [2]}\n",
       "4: motors[0].channel: give channel or channels, not both"},
      {hall + "motors:\n  - {name: kitchen, id: 7, channels: []}\n",
       "4: motors[0].channels: empty channel list"},
      {hall + "motors:\n  - {name: terrace, id: 12, channels: [9, 10]}\n"
              "  - {name: awning, id: 12, channel: 9}\n",
       "5: motors[1].id: receiver 12 with that first channel is configured twice"},
      // A key uncommented a second time, a network port without its port, a prefix with a
      // slash at an end, a folder for a password file.
      {hall + "http:\n  listen: 127.0.0.1:8080\n  listen: 0.0.0.0:8080\n",
       "5: http.listen: given twice"},
      {broker + hall + "port: COM6\n", "4: port: given twice"},
      {"bridge_id: hall\nport: tcp://hall-pi\n",
       "2: port: not a network port: write tcp://host:port"},
      {broker + hall + "discovery_prefix: homeassistant/\n",
       "4: discovery_prefix: a topic without + or # and without a / at either end"},
      {broker + hall + "username: ha\npassword_file: " + dir.string() + "\n",
       "5: password_file: " + dir.string() + ": is a folder"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    const fs::path file = dir / ("bad" + std::to_string(++n) + ".yaml");
    WriteText(file, c.config);
    const Result r = Check(file);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ravlo: " + file.string() + ":" + c.error + "\n");
  }
  // A relative password file is the config's neighbour, wherever the check runs from (the
  // service runs in /); RAVLO_MQTT_PASSWORD does not count without a broker.
  const fs::path relative = dir / "relative.yaml";
  WriteText(relative, broker + hall + "username: ha\npassword_file: password\n");
  EXPECT_EQ(Check(relative).code, 0) << Check(relative).err;
  const fs::path page = dir / "page.yaml";
  WriteText(page, hall + "http: {}\n");
  const Result withVariable =
      RunProgram("/usr/bin/env", {"RAVLO_MQTT_PASSWORD=hunter2", RAVLO_PROGRAM, "bridge", "--check",
                                  "--config", page.string()});
  EXPECT_EQ(withVariable.code, 0) << withVariable.err;
}

}  // namespace
}  // namespace ravlo::testing
