/*
 * Serves the page and its JSON API, and keeps the state of motors, adapter and Matter pairing that
 * the page shows. A request reaches Handle on one of the front's workers, goes through the router
 * as text in memory, passes Allowed and ends in a route, whose response goes back to the front as
 * one string. The setters store a changed state under mutex_, append a numbered event to recent_
 * and wake the front, whose loop thread then collects the events for each stream through
 * EventsAfter. Routes and setters run on different threads, so the shared state is touched only
 * under mutex_.
 */
#include "bridge/web/server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bridge/web/assets.h"
#include "bridge/web/qr_svg.h"
#include "bridge/web/request.h"
#include "link/clock.h"
#include "link/motor_view_json.h"

namespace ravlo::bridge::web {
namespace {

using Json = nlohmann::ordered_json;

// Given to both the front and the router: the front passes on only the head of a longer body, and
// the router refuses it with 413 from its Content-Length.
constexpr size_t kMaxBody = 4096;     // a command or a login is a few dozen bytes
constexpr int kMaxEventClients = 64;  // each is a descriptor and its unsent bytes
constexpr size_t kRecentEvents = 64;  // a client further behind gets everything anew
constexpr const char* kCookie = "ravlo_session";

// What the route running on this worker tells the front besides its response.
thread_local Outcome* tCurrent = nullptr;

// One whole request in memory, its response collected: what cpp-httplib parses and answers.
class MemoryStream : public httplib::Stream {
 public:
  MemoryStream(const std::string& in, const Peer& peer) : in_(in), peer_(peer) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  // Gives 0 once the request is used up, which the library takes for the end of the input. at_
  // never passes in_.size(), so the subtraction cannot wrap.
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - at_);
    std::memcpy(ptr, in_.data() + at_, n);
    at_ += n;
    return ssize_t(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return ssize_t(size);
  }
  // The address the front saw at accept; Login logs it as remote_addr.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.ip;
    port = peer_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  std::string out;

 private:
  // References, not copies: the request and the peer must outlive the stream, as they do within
  // Answer.
  const std::string& in_;
  size_t at_ = 0;
  const Peer& peer_;
};

using link::NowMs;

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Uses ErrorBody instead of Reply because an error text can quote the client's path: Reply's plain
// dump() throws on bytes that are not UTF-8, ErrorBody replaces them.
void Fail(httplib::Response& res, int status, const std::string& error,
          const char* field = nullptr) {
  res.status = status;
  res.set_content(ErrorBody(error, field), "application/json");
}

// One event of an event stream; the blank line ends it. The JSON must be on a single line, since a
// line break in it would cut the data field short.
std::string EventFrame(const std::string& json) {
  std::string frame = "data: ";
  frame += json;
  frame += "\n\n";
  return frame;
}

// motor is JSON text already and is put in unescaped, so it must be one complete value.
std::string MotorEvent(const std::string& motor) {
  std::string text = R"({"type":"motor","motor":)";
  text += motor;
  text += '}';
  return text;
}

std::string AdapterEvent(bool online) {
  return Json{{"type", "adapter"}, {"adapter", online ? "online" : "offline"}}.dump();
}

// The Matter bridge for the page: null without one; its codes only while it is not paired (a
// home app that has paired it opens a new pairing window itself, with a code of its own).
Json PairingJson(const std::optional<client::MatterPairing>& pairing) {
  if (!pairing) return nullptr;
  Json j{{"paired", pairing->paired}, {"fabrics", pairing->fabrics}};
  if (!pairing->paired) {
    j["manual"] = pairing->manual;
    j["qr"] = pairing->qr;
  }
  return j;
}

std::string PairingEvent(const std::optional<client::MatterPairing>& pairing) {
  return Json{{"type", "matter"}, {"matter", PairingJson(pairing)}}.dump();
}

}  // namespace

// cpp-httplib's server without its sockets: the front hands it one request at a time.
class Router : public httplib::Server {
 public:
  // Runs one request through the library's parser and routes. What the library says in closed is
  // not used: the front itself decides whether the connection goes on, from the request's headers,
  // the response's status and its own limits.
  std::string Answer(const std::string& request, const Peer& peer) {
    MemoryStream stream(request, peer);
    bool closed = false;
    process_request(stream, false, closed, [](httplib::Request&) {});
    return std::move(stream.out);
  }
};

std::string MotorJson(const MotorConfig& motor, const link::MotorView* view,
                      const std::string& state) {
  // The motor as configured (every channel its commands go to), heard from or not.
  link::MotorView v = view ? *view : link::MotorView{};
  // The configured channels replace whatever address the view carries.
  v.address = motor.Commanded();
  link::ViewExtras extras;
  extras.name = motor.name;
  extras.state = state.empty() ? "unknown" : state;
  extras.portOpen = view != nullptr;
  return link::ViewJson(v, extras).dump();
}

WebServer::WebServer(const HttpConfig& config, const std::vector<MotorConfig>& motors,
                     Submit submit, LogLine log)
    : config_(config),
      motors_(motors),
      submit_(std::move(submit)),
      log_(std::move(log)),
      router_(std::make_unique<Router>()),
      front_(*this, FrontLimits{.streams = kMaxEventClients, .body = kMaxBody}),
      motorJson_(motors.size()) {
  Routes();
}

// The threads must end before the members they use are destroyed.
WebServer::~WebServer() {
  Stop();
}

// Binds before any thread starts, so a failure leaves nothing running. port_ is read back from the
// front because a configured port of 0 means any free one.
bool WebServer::Start(std::string& error) {
  router_->set_payload_max_length(kMaxBody);
  std::string why;
  if (!front_.Bind(config_.host, config_.port, why)) {
    error =
        Cat("cannot listen on ", config_.host, ":", std::to_string(config_.port), " (", why, ")");
    return false;
  }
  port_ = front_.port();
  front_.Start();
  started_ = true;
  return true;
}

void WebServer::Stop() {
  if (started_) front_.Stop();
  started_ = false;
}

// tCurrent points at the caller's outcome only during this call, on this thread; Login and Events
// write to it through that pointer.
std::string WebServer::Handle(const std::string& request, const Peer& peer, Outcome& outcome) {
  tCurrent = &outcome;
  std::string response = router_->Answer(request, peer);
  tCurrent = nullptr;
  return response;
}

std::string WebServer::EventsAfter(uint64_t& cursor) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  if (sequence_ <= cursor) return out;
  // The events kept have gaps for this client if the oldest is later than the next one it needs.
  // With sequence_ at 100, recent_ holds 37 to 100: a cursor of 36 gets those 64 events, a cursor
  // of 35 lacks event 36 and gets the whole current state instead.
  if (recent_.empty() || recent_.front().first > cursor + 1) {
    out += EventFrame(AdapterEvent(adapterOnline_));
    out += EventFrame(PairingEvent(pairing_));
    for (const std::string& m : motorJson_) out += EventFrame(MotorEvent(m));
  } else {
    for (const auto& [n, message] : recent_)
      if (n > cursor) out += EventFrame(message);
  }
  cursor = sequence_;
  return out;
}

// Complete HTTP text, because the front sends it in place of the router's response. Content-Length
// is counted from the body, so the wording can change freely.
std::string WebServer::StreamsFull() {
  const std::string body =
      Json{{"error", Cat("at most ", std::to_string(kMaxEventClients), " event streams")}}.dump();
  return Cat(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
      "Content-Length: ",
      std::to_string(body.size()), "\r\nConnection: close\r\n\r\n", body);
}

// An unchanged JSON makes no event, so repeated reports cost the streams nothing. The front is
// woken after the lock is released, as its loop takes the same lock in EventsAfter.
void WebServer::SetMotor(size_t index, const std::string& json) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= motorJson_.size() || motorJson_[index] == json) return;
    motorJson_[index] = json;
    Broadcast(MotorEvent(json));
  }
  front_.Wake();
}

void WebServer::SetAdapter(bool online) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (adapterOnline_ == online) return;
    adapterOnline_ = online;
    Broadcast(AdapterEvent(online));
  }
  front_.Wake();
}

void WebServer::SetPairing(const std::optional<client::MatterPairing>& pairing) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pairing_ == pairing) return;
    pairing_ = pairing;
    // Drawn once per change and kept for the QR route; empty while there is no code to show.
    pairingSvg_ = pairing && !pairing->paired ? QrSvg(pairing->qr) : "";
    Broadcast(PairingEvent(pairing_));
  }
  front_.Wake();
}

// The caller holds mutex_. Numbers start at 1 and have no gaps, which the test in EventsAfter
// relies on; the oldest event goes once there are more than 64.
void WebServer::Broadcast(std::string message) {
  recent_.emplace_back(++sequence_, std::move(message));
  if (recent_.size() > kRecentEvents) recent_.pop_front();
}

// Takes mutex_ itself, so it must not be called with the lock held. The motors' texts are joined
// as they stand, in the config's order.
std::string WebServer::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = R"({"adapter":")";
  text += adapterOnline_ ? "online" : "offline";
  text += config_.group ? R"(","group":true,"motors":[)" : R"(","group":false,"motors":[)";
  for (size_t i = 0; i < motorJson_.size(); ++i) {
    if (i) text += ',';
    text += motorJson_[i];
  }
  text += "],\"matter\":";
  text += PairingJson(pairing_).dump();
  text += '}';
  return text;
}

// Checks every request before its route: the Host (without a password only names of this
// machine, so a page of another site cannot reach the server through a name of its own that
// resolves to loopback), the Origin of state-changing requests, and the session.
bool WebServer::Allowed(const httplib::Request& req, httplib::Response& res) {
  // Set before the checks, so that refusals carry these headers too.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
  res.set_header("Cache-Control", "no-store");
  if (!config_.password && req.has_header("Host")) {
    const std::string host = HostName(req.get_header_value("Host"));
    if (!IsLoopbackHost(host) && host != config_.host) {
      Fail(res, 403, "this server answers to this machine's names only");
      return false;
    }
  }
  // get_header_value gives "" for a missing header as well, so SameOrigin gets a null pointer when
  // there was no Origin at all.
  const std::string origin = req.get_header_value("Origin");
  if (req.method != "GET" && req.method != "HEAD" &&
      !SameOrigin(req.has_header("Origin") ? &origin : nullptr, req.get_header_value("Host"))) {
    Fail(res, 403, "a request from another site");
    return false;
  }
  // Only the API needs a session: the page's own files must load before anyone has logged in, and
  // the login request cannot have a session yet.
  if (config_.password && req.path.rfind("/api/", 0) == 0 && req.path != "/api/login" &&
      !HasSession(req)) {
    Fail(res, 401, "log in first");
    return false;
  }
  return true;
}

bool WebServer::HasSession(const httplib::Request& req) {
  return sessions_.Valid(CookieValue(req.get_header_value("Cookie"), kCookie), NowMs());
}

void WebServer::Routes() {
  httplib::Server& s = *router_;
  // The library's own refusals (413 for a body over kMaxBody, 400 for a bad request line).
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // The library also calls this for errors the routes answered themselves; a body already there
    // is kept.
    if (res.body.empty())
      Fail(res, res.status,
           res.status == 413 ? Cat("a body is at most ", std::to_string(kMaxBody), " bytes")
                             : Cat("status ", std::to_string(res.status)));
  });
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Handled ends the request with the response Allowed has filled in; Unhandled lets it go on to
    // its route.
    return Allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
  });
  for (const WebAsset& asset : WebAssets()) {
    const std::string path = asset.path == std::string("/index.html") ? "/" : asset.path;
    // The reference is to an entry of the compiled-in list, which outlives the loop and the
    // router.
    s.Get(path, [&asset](const httplib::Request&, httplib::Response& res) {
      res.set_content(asset.text, asset.type);
    });
  }
  s.Get("/api/motors", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Snapshot(), "application/json");
  });
  s.Post(R"(/api/motors/([^/]+)/command)",
         [this](const httplib::Request& req, httplib::Response& res) { Command(req, res); });
  s.Get("/api/matter/qr.svg", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pairingSvg_.empty())
      return Fail(res, 404,
                  pairing_ ? "the Matter bridge is paired" : "no Matter bridge is connected");
    res.set_content(pairingSvg_, "image/svg+xml");
  });
  s.Get("/api/events", [this](const httplib::Request&, httplib::Response&) { Events(); });
  s.Post("/api/login",
         [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
  // The library takes the first route that matches, in the order they were added, so these
  // catch-all patterns must stay last.
  const auto unknown = [](const httplib::Request& req, httplib::Response& res) {
    Fail(res, 404, Cat("no such resource: ", req.method, " ", req.path));
  };
  s.Get(R"(/api/.*)", unknown);
  s.Post(R"(/.*)", unknown);
  s.Put(R"(/.*)", unknown);
  s.Delete(R"(/.*)", unknown);
}

void WebServer::Command(const httplib::Request& req, httplib::Response& res) {
  const CommandRequest request =
      ParseCommandRequest(req.matches[1], req.body, motors_, config_.group);
  if (!request.command) return Fail(res, request.status, request.error, request.field);
  // submit_ gives a reason when it does not take the command. It is called on the front's workers,
  // so two calls can overlap.
  if (const auto refused = submit_(WebCommand{request.motor, *request.command}))
    return Fail(res, 503, *refused);
  // 202, not 200: the command has been taken, not yet carried out.
  Reply(res, 202, Json{{"queued", true}});
}

void WebServer::Login(const httplib::Request& req, httplib::Response& res) {
  if (!config_.password) return Fail(res, 404, "no password is set");
  // With exceptions off, bad JSON gives a discarded value, which is no object and so gets the 400
  // below.
  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("password") || !body["password"].is_string())
    return Fail(res, 400, "expected {\"password\": \"...\"}", "password");
  if (!SameSecret(body["password"].get<std::string>(), *config_.password)) {
    log_(Cat("page: a wrong password from ", req.remote_addr));
    // Slows a guesser down: the answer waits a second, holding no worker.
    if (tCurrent) tCurrent->delayMs = 1000;
    return Fail(res, 401, "wrong password", "password");
  }
  const std::string token = sessions_.Open(NowMs());
  // Max-Age counts seconds, the session's length milliseconds; the division keeps cookie and
  // session ending together.
  res.set_header("Set-Cookie",
                 Cat(kCookie, "=", token, "; Path=/; HttpOnly; SameSite=Strict; Max-Age=",
                     std::to_string(Sessions::kSessionMs / 1000)));
  Reply(res, 200, Json{{"session", true}});
}

// The stream itself is the front's: it starts after the latest event, and the client has
// fetched /api/motors (or gets everything anew once it is further behind than the events kept).
void WebServer::Events() {
  if (!tCurrent) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The response stays empty: on seeing stream set, the front sends its own stream head instead,
  // or StreamsFull when no slot is left.
  tCurrent->stream = true;
  tCurrent->cursor = sequence_;
}

}  // namespace ravlo::bridge::web
