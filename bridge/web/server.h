#pragma once
// The page and its API, served by ravlo bridge: the connections are HttpFront's, the requests
// are parsed and routed by cpp-httplib on HttpFront's workers. The workers never touch the
// link: a command is checked here, then handed to the bridge's thread (submit), which answers
// once it has queued it; the bridge's thread publishes every change of a motor or of the
// adapter (SetMotor, SetAdapter), and each client of /api/events gets it as one Server-Sent
// Event.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/web/access.h"
#include "bridge/web/front.h"
#include "client/wire.h"
#include "link/motor_command.h"
#include "link/motor_view.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace ravlo::bridge::web {

// A checked command from the page: the motor's index in the config (kGroupMotor for the
// group: open, close, stop only), and what to do (open, close, stop, position 0..100, limit
// 1..4).
struct WebCommand {
  size_t motor = 0;
  link::MotorCommand command;
};

// A motor's JSON object as GET /api/motors lists it (link::ViewJson's, with the motor's name,
// state and reason); view is null while the port is closed (the motor is then not replying).
// state is its state word, "" for none yet.
std::string MotorJson(const MotorConfig& motor, const link::MotorView* view,
                      const std::string& state);

class Router;

class WebServer : private FrontHandler {
 public:
  // Runs on a server thread and waits for the bridge's thread: nullopt once the command is
  // queued, else why it was not.
  using Submit = std::function<std::optional<std::string>(const WebCommand&)>;
  using LogLine = std::function<void(const std::string&)>;

  WebServer(const HttpConfig& config, const std::vector<MotorConfig>& motors, Submit submit,
            LogLine log);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the listening socket and starts serving; false with the reason when it cannot.
  bool Start(std::string& error);
  int port() const { return port_; }
  // Ends every event stream and the server's threads.
  void Stop();

  // From the bridge's thread. A motor's JSON object as GET /api/motors lists it; an event
  // goes out only when it differs from the last one.
  void SetMotor(size_t index, const std::string& json);
  void SetAdapter(bool online);
  // How the Matter bridge on the daemon's socket is paired; nullopt while there is none. While
  // no home app has paired it, the page shows its manual code and its QR code.
  void SetPairing(const std::optional<client::MatterPairing>& pairing);
  // From any thread: whether a page follows the motors (an /api/events client is connected).
  bool Followed() const { return front_.Streams() > 0; }

 private:
  std::string Handle(const std::string& request, const Peer& peer, Outcome& outcome) override;
  std::string EventsAfter(uint64_t& cursor) override;
  std::string StreamsFull() override;
  void Routes();
  bool Allowed(const httplib::Request& req, httplib::Response& res);
  bool HasSession(const httplib::Request& req);
  void Login(const httplib::Request& req, httplib::Response& res);
  void Command(const httplib::Request& req, httplib::Response& res);
  void Events();
  std::string Snapshot();
  void Broadcast(std::string message);  // with the hub's lock held

  HttpConfig config_;
  std::vector<MotorConfig> motors_;
  Submit submit_;
  LogLine log_;
  std::unique_ptr<Router> router_;
  HttpFront front_;
  bool started_ = false;
  int port_ = 0;

  std::mutex mutex_;  // everything below
  bool adapterOnline_ = false;
  std::vector<std::string> motorJson_;
  std::optional<client::MatterPairing> pairing_;
  std::string pairingSvg_;                               // the QR code while it is shown, else ""
  std::deque<std::pair<uint64_t, std::string>> recent_;  // the latest events, numbered
  uint64_t sequence_ = 0;
  Sessions sessions_;
};

}  // namespace ravlo::bridge::web
