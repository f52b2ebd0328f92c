// The page's API of the built `ravlo bridge` (a config with an http: section and no broker,
// unless a test adds one) against the built ravlo-sim on a pseudo-terminal, through an HTTP
// client (cpp-httplib's) and, for /api/events, a socket read by hand. What reached the line
// is read from the simulator's log of frames heard. Loopback only.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/process/daemon_processes.h"

namespace ravlo::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const char* kConfig = R"(http:
  listen: 127.0.0.1:0
port: COM5
motors:
  - name: living_room
    id: 5
    channels: [1]
  - name: terrace
    id: 12
    channels: [9, 10]
    invert: true
  - name: attic
    id: 7
    channel: 4
)";

// /api/events read straight from a socket: every "data:" line as JSON.
class EventStream {
 public:
  EventStream(int port, const std::string& cookie = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::string request =
        "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    request += "\r\n";
    connected_ = connected_ && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
                                   ssize_t(request.size());
  }
  ~EventStream() { ::close(fd_); }
  // Reads what came (waiting at most waitMs for something).
  void Pump(int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    while (connected_ && ::poll(&p, 1, waitMs) == 1) {
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        connected_ = false;
        break;
      }
      text_.append(buffer, size_t(n));
      waitMs = 0;
    }
  }
  std::vector<Json> Messages() {
    Pump(0);
    std::vector<Json> all;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("data: ", 0) == 0) all.push_back(Json::parse(line.substr(6), nullptr, false));
    }
    return all;
  }
  // Waits (bounded) for a message from the from'th on that satisfies the condition.
  std::optional<Json> WaitFor(const std::function<bool(const Json&)>& condition, size_t from = 0,
                              int timeoutMs = 15000) {
    for (int64_t end = Ms() + timeoutMs; Ms() < end; Pump(20)) {
      const std::vector<Json> all = Messages();
      for (size_t i = from; i < all.size(); ++i)
        if (condition(all[i])) return all[i];
    }
    return std::nullopt;
  }
  bool WaitForText(const std::string& text, int timeoutMs = 5000) {
    for (int64_t end = Ms() + timeoutMs; Ms() < end; Pump(20))
      if (text_.find(text) != std::string::npos) return true;
    return false;
  }
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string text_;
};

// A motor event: the motor named, and its fields as the condition wants them.
std::function<bool(const Json&)> MotorIs(const std::string& name,
                                         const std::function<bool(const Json&)>& c) {
  return [=](const Json& m) {
    return m.value("type", "") == "motor" && m["motor"]["name"] == name && c(m["motor"]);
  };
}
std::function<bool(const Json&)> AdapterIs(const std::string& state) {
  return [=](const Json& m) { return m.value("type", "") == "adapter" && m["adapter"] == state; };
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ravlo-web-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    fs::create_directory(dir + "/ports");
    ::setenv("RAVLO_PORTS_DIR", (dir + "/ports").c_str(), 1);
    ::setenv("RAVLO_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  }
  void TearDown() override {
    daemons.clear();
    sims.clear();
    ::unsetenv("RAVLO_PORTS_DIR");
    ::unsetenv("RAVLO_RUNTIME_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Config(const std::string& text, const std::string& name = "web.yaml") {
    const std::string path = dir + "/" + name;
    WriteFile(path, text);
    return path;
  }
  // The living room at 40 %, the terrace at 70 % with limit points 1 and 2; receiver 7
  // channel 4 is not paired (it never answers).
  Simulator& StartSim() {
    sims.push_back(std::make_unique<Simulator>(
        "COM5", std::vector<std::string>{"--motor", "5:1@40", "--motor", "12:9,10@70", "--limits",
                                         "12:9=25,60"}));
    return *sims.back();
  }
  // Starts the daemon; the port its log names, or 0.
  int StartDaemon(const std::string& config) {
    daemons.push_back(std::make_unique<BridgeProcess>(
        config, dir + "/daemon" + std::to_string(daemons.size()) + ".log"));
    BridgeProcess& d = *daemons.back();
    if (!d.WaitForLog("/, port ")) return 0;
    std::smatch m;
    const std::string log = d.Err();
    if (!std::regex_search(log, m, std::regex(R"(page http://127\.0\.0\.1:(\d+)/)"))) return 0;
    return std::stoi(m[1]);
  }
  BridgeProcess& daemon() { return *daemons.back(); }

  std::string dir;
  std::vector<std::unique_ptr<Simulator>> sims;
  std::vector<std::unique_ptr<BridgeProcess>> daemons;
};

httplib::Client Client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  return c;
}

// Posts a command and returns the status and body.
std::pair<int, Json> Post(int port, const std::string& path, const std::string& body,
                          const httplib::Headers& headers = {}) {
  httplib::Client c = Client(port);
  const auto r = c.Post(path.c_str(), headers, body, "application/json");
  if (!r) return {-1, Json()};
  return {r->status, Json::parse(r->body, nullptr, false)};
}

TEST_F(WebTest, EveryActionPutsItsFrameOnTheLineTwice) {
  Simulator& sim = StartSim();
  const int port = StartDaemon(Config(kConfig));
  ASSERT_GT(port, 0) << daemon().Err();
  struct Case {
    std::string motor, body, heard;
  };
  const Case cases[] = {
      {"living_room", R"({"action":"close"})", "receiver 5, channels 1: Down"},
      {"living_room", R"({"action":"stop"})", "receiver 5, channels 1: Stop"},
      {"living_room", R"({"action":"open"})", "receiver 5, channels 1: Up"},
      {"living_room", R"({"action":"position","value":30})", "receiver 5, channels 1: go to 30 %"},
      {"living_room", R"({"action":"limit","value":2})", "receiver 5, channels 1: limit point 2"},
      // Inverted: open is Down; both channels go in one frame.
      {"terrace", R"({"action":"open"})", "receiver 12, channels 9,10: Down"},
      {"terrace", R"({"action":"close"})", "receiver 12, channels 9,10: Up"},
      {"terrace", R"({"action":"position","value":0})", "receiver 12, channels 9,10: go to 0 %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.motor + " " + c.body);
    const int before = sim.Heard(c.heard);
    const int againBefore = sim.Heard(c.heard + " (again)");
    const auto [status, reply] = Post(port, "/api/motors/" + c.motor + "/command", c.body);
    EXPECT_EQ(status, 202);
    EXPECT_EQ(reply, Json::parse(R"({"queued":true})"));
    for (int64_t end = Ms() + 10000;
         Ms() < end && sim.Heard(c.heard + " (again)") == againBefore;) {
    }
    EXPECT_EQ(sim.Heard(c.heard), before + 1);
    EXPECT_EQ(sim.Heard(c.heard + " (again)"), againBefore + 1);
  }
}

TEST_F(WebTest, BadInputUnknownMotorsAndForeignSitesPutNothingOnTheLine) {
  Simulator& sim = StartSim();
  const int port = StartDaemon(Config(kConfig));
  ASSERT_GT(port, 0) << daemon().Err();
  // The page serves before the port has opened (a command then gets 503): the last request
  // below must find it open.
  ASSERT_TRUE(daemon().WaitForLog(": open")) << daemon().Err();
  const std::string command = "/api/motors/living_room/command";
  struct Case {
    std::string path, body;
    httplib::Headers headers;
    int status;
    std::string field;  // the field the error names, or "" for none
  };
  const Case cases[] = {
      {command, "", {}, 400, "body"},
      {command, "close", {}, 400, "body"},
      {command, R"(["close"])", {}, 400, "body"},
      {command, R"({"value":3})", {}, 400, "action"},
      {command, R"({"action":"CLOSE"})", {}, 400, "action"},
      {command, R"({"action":"learn"})", {}, 400, "action"},
      {command, R"({"action":"delete"})", {}, 400, "action"},
      {command, R"({"action":1})", {}, 400, "action"},
      {command, R"({"action":"position"})", {}, 400, "value"},
      {command, R"({"action":"position","value":101})", {}, 400, "value"},
      {command, R"({"action":"position","value":-1})", {}, 400, "value"},
      {command, R"({"action":"position","value":"50"})", {}, 400, "value"},
      {command, R"({"action":"position","value":50.5})", {}, 400, "value"},
      {command, R"({"action":"limit","value":0})", {}, 400, "value"},
      {command, R"({"action":"limit","value":5})", {}, 400, "value"},
      {command, R"({"action":"close","pad":")" + std::string(5000, 'x') + "\"}", {}, 413, ""},
      // Far more than the socket's buffers hold: the answer comes while the body still does.
      {command, R"({"action":"close","pad":")" + std::string(16 << 20, 'x') + "\"}", {}, 413, ""},
      {"/api/motors/cellar/command", R"({"action":"open"})", {}, 404, ""},
      {"/api/motors/living_room/learn", R"({"action":"open"})", {}, 404, ""},
      {command, R"({"action":"close"})", {{"Origin", "http://evil.example"}}, 403, ""},
      {command, R"({"action":"close"})", {{"Origin", "null"}}, 403, ""},
      // A name of another site that resolves to loopback (DNS rebinding).
      {command, R"({"action":"close"})", {{"Host", "evil.example:80"}}, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
    const auto [status, reply] = Post(port, c.path, c.body, c.headers);
    EXPECT_EQ(status, c.status);
    ASSERT_TRUE(reply.is_object()) << "the error is JSON";
    EXPECT_TRUE(reply["error"].is_string());
    if (!c.field.empty()) {
      EXPECT_EQ(reply.value("field", ""), c.field) << reply;
    }
  }
  // A request of the page itself, as a browser sends it, is let through.
  EXPECT_EQ(Post(port, "/api/motors/attic/command", R"({"action":"stop"})",
                 {{"Origin", "http://127.0.0.1:" + std::to_string(port)}})
                .first,
            202)
      << daemon().Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::vector<std::string> sent = {"receiver 7, channels 4: Stop",
                                         "receiver 7, channels 4: Stop (again)"};
  EXPECT_EQ(sim.Commands(), sent);
}

TEST_F(WebTest, MotorsListAndEventsFollowTheLine) {
  Simulator& sim = StartSim();
  const int port = StartDaemon(Config(kConfig));
  ASSERT_GT(port, 0) << daemon().Err();
  EventStream events(port);
  ASSERT_TRUE(events.WaitFor(MotorIs("terrace", [](const Json& m) {
    return m["replying"] == true;
  }))) << events.text();

  httplib::Client c = Client(port);
  const auto list = c.Get("/api/motors");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");
  const Json all = Json::parse(list->body);
  EXPECT_EQ(all["adapter"], "online");
  ASSERT_EQ(all["motors"].size(), 3u);
  const Json& living = all["motors"][0];
  EXPECT_EQ(living["name"], "living_room");
  EXPECT_EQ(living["id"], 5);
  EXPECT_EQ(living["channels"], Json::array({1}));
  EXPECT_EQ(living["position"], 40);
  EXPECT_EQ(living["position_valid"], true);
  EXPECT_EQ(living["limit_points"], Json::array());
  EXPECT_EQ(living["moving"], false);
  EXPECT_EQ(living["replying"], true);
  EXPECT_EQ(living["reason"], nullptr);
  EXPECT_EQ(all["motors"][1]["channels"], Json::array({9, 10}));
  EXPECT_EQ(all["motors"][1]["limit_points"], Json::array({1, 2}));
  EXPECT_EQ(all["motors"][2]["replying"], false);  // receiver 7 never answers
  EXPECT_EQ(all["motors"][2]["position"], nullptr);
  const auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<title>Motors</title>"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);

  // Closing: moving, the position climbing to 100, then standing there.
  ASSERT_EQ(Post(port, "/api/motors/living_room/command", R"({"action":"close"})").first, 202);
  EXPECT_TRUE(
      events.WaitFor(MotorIs("living_room", [](const Json& m) { return m["moving"] == true; })));
  EXPECT_TRUE(events.WaitFor(MotorIs("living_room", [](const Json& m) {
    return m["position"] == 100 && m["moving"] == false && m["state"] == "closed";
  })));
  std::vector<int> positions;
  for (const Json& m : events.Messages())
    if (MotorIs("living_room", [](const Json& x) { return x["position_valid"] == true; })(m))
      positions.push_back(m["motor"]["position"]);
  EXPECT_GE(positions.size(), 4u);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));

  // A limit point stored on the receiver lights up.
  ASSERT_TRUE(sim.Command("store 5:1 3"));
  EXPECT_TRUE(events.WaitFor(
      MotorIs("living_room", [](const Json& m) { return m["limit_points"] == Json::array({3}); })));

  // Replies stop: unavailable after three misses, saying so; back with the next reply.
  ASSERT_TRUE(sim.Command("fault drop-replies on"));
  EXPECT_TRUE(events.WaitFor(MotorIs("living_room", [](const Json& m) {
    return m["replying"] == false && m["reason"] == "no_reply";
  })));
  ASSERT_TRUE(sim.Command("fault drop-replies off"));
  EXPECT_TRUE(
      events.WaitFor(MotorIs("living_room", [](const Json& m) { return m["replying"] == true; }),
                     events.Messages().size()));

  // The adapter pulled and put back.
  const size_t plugged = events.Messages().size();
  ASSERT_TRUE(sim.Command("unplug"));
  EXPECT_TRUE(events.WaitFor(AdapterIs("offline")));
  EXPECT_TRUE(events.WaitFor(MotorIs("living_room",
                                     [](const Json& m) {
                                       return m["replying"] == false &&
                                              m["reason"] == "adapter_offline" &&
                                              m["position"] == nullptr;
                                     }),
                             plugged));
  const auto [status, reply] =
      Post(port, "/api/motors/living_room/command", R"({"action":"open"})");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(reply.value("error", ""), "the transmitter's port is not open");
  ASSERT_TRUE(sim.Command("replug"));
  EXPECT_TRUE(events.WaitFor(AdapterIs("online")));
  EXPECT_EQ(sim.Heard("receiver 5, channels 1: Up"), 0);
}

TEST_F(WebTest, WithAPasswordEverythingWantsTheSession) {
  Simulator& sim = StartSim();
  const std::string secret = "hunter2-Web";
  WriteFile(dir + "/web.pw", secret + "\n");
  std::string text = kConfig;
  text.replace(text.find("  listen"), 0, "  password_file: " + dir + "/web.pw\n");
  const int port = StartDaemon(Config(text));
  ASSERT_GT(port, 0) << daemon().Err();
  httplib::Client c = Client(port);
  const std::string command = "/api/motors/living_room/command";

  // Without the session: the page (with its login form) and nothing else.
  EXPECT_EQ(c.Get("/")->status, 200);
  EXPECT_EQ(c.Get("/api/motors")->status, 401);
  EXPECT_EQ(Post(port, command, R"({"action":"close"})").first, 401);
  EXPECT_EQ(c.Get("/api/events")->status, 401);
  const auto forged = c.Get("/api/motors", {{"Cookie", "ravlo_session=0123456789abcdef"}});
  EXPECT_EQ(forged->status, 401);
  for (const std::string wrong : {"hunter2", "hunter2-Web ", "", "hunter2-Wex"})
    EXPECT_EQ(Post(port, "/api/login", Json{{"password", wrong}}.dump()).first, 401) << wrong;
  EXPECT_EQ(
      Post(port, "/api/login", R"({"password":"x"})", {{"Origin", "http://evil.example"}}).first,
      403);

  const auto login = c.Post("/api/login", Json{{"password", secret}}.dump(), "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  const std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
  const std::string session = cookie.substr(0, cookie.find(';'));
  ASSERT_EQ(session.rfind("ravlo_session=", 0), 0u);

  const httplib::Headers with = {{"Cookie", session}};
  EXPECT_EQ(c.Get("/api/motors", with)->status, 200);
  EventStream events(port, session);
  EXPECT_TRUE(events.WaitForText("retry: 1000")) << events.text();
  EXPECT_EQ(events.text().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << events.text();
  // The session does not stand for another site's page.
  EXPECT_EQ(Post(port, command, R"({"action":"close"})",
                 {{"Cookie", session}, {"Origin", "http://evil.example"}})
                .first,
            403);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sim.Commands(), std::vector<std::string>{});
  EXPECT_EQ(Post(port, command, R"({"action":"close"})", with).first, 202);
  for (int64_t end = Ms() + 5000;
       Ms() < end && sim.Heard("receiver 5, channels 1: Down (again)") == 0;) {
  }
  EXPECT_EQ(sim.Heard("receiver 5, channels 1: Down (again)"), 1);

  daemon().Signal(SIGTERM);
  EXPECT_EQ(daemon().Wait(10000), 0);
  EXPECT_EQ(daemon().Err().find(secret), std::string::npos) << daemon().Err();
}

TEST_F(WebTest, ConfigsTheDaemonRefusesOpenNothing) {
  Simulator& sim = StartSim();
  auto edited = [&](const std::string& from, const std::string& to, int n) {
    std::string text = kConfig;
    text.replace(text.find(from), from.size(), to);
    return Config(text, "bad" + std::to_string(n) + ".yaml");
  };
  struct Case {
    std::string file, err;
  };
  const Case cases[] = {
      {edited("127.0.0.1:0", "0.0.0.0:8080", 1),
       ":2: http.listen: 0.0.0.0 is reachable from other machines: set http.password_file"},
      {edited("127.0.0.1:0", "\"[::]:8080\"", 2),
       "http.listen: :: is reachable from other machines"},
      {edited("127.0.0.1:0", "192.0.2.1:8080", 3), "http.listen: 192.0.2.1 is reachable"},
      {edited("127.0.0.1:0", "127.0.0.1:65536", 4), ":2: http.listen: the port is 0 to 65535"},
      {edited("127.0.0.1:0", "8080", 5), ":2: http.listen: expected HOST:PORT"},
      {edited("127.0.0.1:0", "::1:8080", 6), "an IPv6 address goes in brackets"},
      {edited("  listen", "  password_file: /nonexistent/pw\n  listen", 7),
       ":2: http.password_file: /nonexistent/pw: No such file or directory"},
      {edited("  listen", "  password: x\n  listen", 8),
       ":2: http.password: a password is never kept"},
      {edited("http:\n  listen: 127.0.0.1:0\n", "shared_port: pts9\n", 9),
       ":1: shared_port: a port name such as COM6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Result r = RunProgram(RAVLO_PROGRAM, {"bridge", "--config", c.file});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // An address already taken: the setup error, after the config was read.
  const int taken = StartDaemon(Config(kConfig));
  ASSERT_GT(taken, 0);
  // The same config again: one daemon per bridge_id, and one per port.
  const Result twice = RunProgram(RAVLO_PROGRAM, {"bridge", "--config", dir + "/web.yaml"});
  EXPECT_EQ(twice.code, 4);
  EXPECT_NE(twice.err.find("another ravlo bridge with bridge_id ravlo is running"),
            std::string::npos)
      << twice.err;
  std::string samePort = kConfig;
  samePort.insert(0, "bridge_id: other\n");
  const Result held =
      RunProgram(RAVLO_PROGRAM, {"bridge", "--config", Config(samePort, "same-port.yaml")});
  EXPECT_EQ(held.code, 4);
  EXPECT_NE(held.err.find("COM5 is held by ravlo bridge ravlo (pid "), std::string::npos)
      << held.err;
  std::string again = kConfig;
  again.replace(again.find("127.0.0.1:0"), 11, "127.0.0.1:" + std::to_string(taken));
  again.replace(again.find("port: COM5"), 10, "port: COM9");
  again.insert(0, "bridge_id: again\n");
  const Result r = RunProgram(RAVLO_PROGRAM, {"bridge", "--config", Config(again, "again.yaml")});
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("cannot listen on 127.0.0.1:" + std::to_string(taken)), std::string::npos)
      << r.err;
  EXPECT_EQ(sim.Commands(), std::vector<std::string>{});
}

// MQTT and the page in one daemon, on one link: a command from either side, the state on both.
TEST_F(WebTest, PageAndBrokerShareOneLink) {
  Broker broker(dir);
  ASSERT_TRUE(broker.Start());
  Simulator& sim = StartSim();
  std::string text = kConfig;
  text = "broker: mqtt://127.0.0.1:" + std::to_string(broker.port()) + "\nbridge_id: hall\n" + text;
  Subscriber sub(broker.port(), "ravlo/hall/#");
  const int port = StartDaemon(Config(text));
  ASSERT_GT(port, 0) << daemon().Err();
  EventStream events(port);
  ASSERT_TRUE(sub.WaitFor("ravlo/hall/living_room/position", "40")) << daemon().Err();

  ASSERT_EQ(
      Post(port, "/api/motors/living_room/command", R"({"action":"position","value":60})").first,
      202);
  EXPECT_TRUE(sub.WaitFor("ravlo/hall/living_room/position", "60"));
  Publish(broker.port(), "ravlo/hall/living_room/set_position", "20");
  EXPECT_TRUE(
      events.WaitFor(MotorIs("living_room", [](const Json& m) { return m["position"] == 20; })));
  EXPECT_EQ(sim.Heard("receiver 5, channels 1: go to 60 % (again)"), 1);
  EXPECT_EQ(sim.Heard("receiver 5, channels 1: go to 20 % (again)"), 1);
  daemons.clear();
  broker.Stop();
}

// With group: true the API offers the group: open, close and stop, each one frame for every
// receiver (twice, like every command), nothing else; without it the name is no motor's.
TEST_F(WebTest, TheGroupTakesOpenCloseAndStopOnly) {
  Simulator& sim = StartSim();
  const int port = StartDaemon(Config(std::string(kConfig) + "group: true\n"));
  ASSERT_GT(port, 0) << daemon().Err();
  httplib::Client c = Client(port);
  Json list = Json::object();
  for (int64_t end = Ms() + 10000; Ms() < end && list.value("adapter", "") != "online";) {
    const auto r = c.Get("/api/motors");
    if (r) list = Json::parse(r->body);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(list.value("adapter", ""), "online") << list;
  EXPECT_EQ(list["group"], true);
  EXPECT_EQ(list["motors"].size(), 3u);  // the group is no motor of the list

  const std::string group = "/api/motors/group/command";
  for (const std::string bad : {R"({"action":"position","value":30})",
                                R"({"action":"limit","value":1})", R"({"action":"OPEN"})"}) {
    SCOPED_TRACE(bad);
    const auto [status, reply] = Post(port, group, bad);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply.value("field", ""), "action") << reply;
  }
  std::vector<std::string> sent;
  for (auto [action, heard] : {std::pair{"open", "group, channels none: Up"},
                               std::pair{"stop", "group, channels none: Stop"},
                               std::pair{"close", "group, channels none: Down"}}) {
    SCOPED_TRACE(action);
    const std::string again = std::string(heard) + " (again)";
    const int againBefore = sim.Heard(again);
    EXPECT_EQ(Post(port, group, Json{{"action", action}}.dump()).first, 202);
    for (int64_t end = Ms() + 10000; Ms() < end && sim.Heard(again) == againBefore;) {
    }
    sent.insert(sent.end(), {heard, again});
  }
  EXPECT_EQ(sim.Commands(), sent);

  daemon().Signal(SIGTERM);  // kept: the next one logs to a file of its own
  ASSERT_EQ(daemon().Wait(10000), 0);
  const int plain = StartDaemon(Config(kConfig, "plain.yaml"));
  ASSERT_GT(plain, 0) << daemon().Err();
  const auto plainList = Client(plain).Get("/api/motors");
  ASSERT_TRUE(plainList);
  EXPECT_EQ(Json::parse(plainList->body)["group"], false);
  EXPECT_EQ(Post(plain, group, R"({"action":"open"})").first, 404);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sim.Commands(), sent);
}

// A connected socket to the page, or -1.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What came on the socket within waitMs, and whether the server closed it.
std::pair<std::string, bool> Drain(int fd, int waitMs) {
  std::string text;
  for (const int64_t end = Ms() + waitMs; Ms() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) {
      if (!text.empty() && text.find("\r\n\r\n") != std::string::npos) break;
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {text, true};
    text.append(buffer, size_t(n));
  }
  return {text, false};
}

// Held connections cannot starve the page: streams beyond the 64 slots are refused and their
// connections closed; silent, dribbling and never-reading clients hold nothing but their
// socket; a plain request is answered at once meanwhile; a stream's slot is free the moment
// its client goes.
TEST_F(WebTest, HeldConnectionsCannotStarveThePage) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  StartSim();
  const int port = StartDaemon(Config(kConfig));
  ASSERT_GT(port, 0) << daemon().Err();
  const std::string events = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> streams, refused, silent;
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, events.data(), events.size(), MSG_NOSIGNAL), ssize_t(events.size()));
    const auto [text, closed] = Drain(fd, 5000);
    if (text.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
      EXPECT_FALSE(closed);
      streams.push_back(fd);
    } else {
      EXPECT_EQ(text.rfind("HTTP/1.1 503 ", 0), 0u) << text;
      EXPECT_NE(text.find(R"({"error":"at most 64 event streams"})"), std::string::npos);
      // Refused, and the connection ends: it holds nothing.
      EXPECT_TRUE(closed || Drain(fd, 2000).second);
      refused.push_back(fd);
    }
  }
  EXPECT_EQ(streams.size(), 64u);
  EXPECT_EQ(refused.size(), 236u);
  for (int fd : refused) ::close(fd);
  // 700 connections that say nothing and one that dribbles its request a byte at a time:
  // with the 64 streams (never read) some 1,000 held at once.
  for (int i = 0; i < 700; ++i) {
    silent.push_back(Connect(port));
    ASSERT_GE(silent.back(), 0) << i;
  }
  const int dribbler = Connect(port);
  ASSERT_EQ(::send(dribbler, "GET /api/mot", 12, MSG_NOSIGNAL), 12);
  httplib::Client c = Client(port);
  for (int round = 0; round < 3; ++round) {
    const int64_t start = Ms();
    const auto r = c.Get("/api/motors");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(Ms() - start, 1000) << "round " << round;
    ASSERT_EQ(::send(dribbler, "o", 1, MSG_NOSIGNAL), 1);
  }
  // The 64 streams go: as many new ones are taken at once.
  for (int fd : streams) ::close(fd);
  streams.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 64; ++i) {
    const int fd = Connect(port);
    ASSERT_EQ(::send(fd, events.data(), events.size(), MSG_NOSIGNAL), ssize_t(events.size()));
    EXPECT_EQ(Drain(fd, 5000).first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i;
    streams.push_back(fd);
  }
  // The silent connections and the dribbler are let go at their deadline (10 s for the
  // first request); the page went on serving meanwhile.
  EXPECT_TRUE(Drain(silent.front(), 15000).second);
  EXPECT_TRUE(Drain(dribbler, 5000).second);
  const auto r = c.Get("/api/motors");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (int fd : silent) ::close(fd);
  for (int fd : streams) ::close(fd);
  ::close(dribbler);
}

}  // namespace
}  // namespace ravlo::testing
