#include "bridge/web/server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

#include "bridge/web/assets.h"
#include "link/clock.h"

namespace ravlo::bridge::web {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kMaxBody = 4096;     // a command or a login is a few dozen bytes
constexpr int kMaxEventClients = 64;  // each holds one of the server's threads
constexpr size_t kWorkers = kMaxEventClients + 8;
constexpr size_t kRecentEvents = 64;  // a client further behind gets everything anew
constexpr auto kHeartbeat = std::chrono::seconds(15);  // finds clients that went away
constexpr const char* kCookie = "ravlo_session";

using link::NowMs;

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void Fail(httplib::Response& res, int status, const std::string& error,
          const char* field = nullptr) {
  Json body{{"error", error}};
  if (field) body["field"] = field;
  Reply(res, status, body);
}

std::string EventFrame(const std::string& json) {
  std::string frame = "data: ";
  frame += json;
  frame += "\n\n";
  return frame;
}

std::string MotorEvent(const std::string& motor) {
  std::string text = R"({"type":"motor","motor":)";
  text += motor;
  text += '}';
  return text;
}

std::string AdapterEvent(bool online) {
  return Json{{"type", "adapter"}, {"adapter", online ? "online" : "offline"}}.dump();
}

}  // namespace

std::string MotorJson(const MotorConfig& motor, const link::MotorView* view,
                      const std::string& state) {
  const bool available = view && view->replying;
  const bool valid = view && view->positionValid;
  Json j{{"name", motor.name},
         {"id", motor.id},
         {"channels", link::Channels(motor.mask)},
         {"position", valid && view->position ? Json(*view->position) : Json()},
         {"position_valid", valid},
         {"limit_points", view ? Json(view->limitPoints) : Json::array()},
         {"moving", available && view->moving},
         {"available", available},
         {"state", state.empty() ? "unknown" : state}};
  return j.dump();
}

WebServer::WebServer(const HttpConfig& config, const std::vector<MotorConfig>& motors,
                     Submit submit, LogLine log)
    : config_(config),
      motors_(motors),
      submit_(std::move(submit)),
      log_(std::move(log)),
      server_(std::make_unique<httplib::Server>()),
      motorJson_(motors.size()) {
  Routes();
}

WebServer::~WebServer() {
  Stop();
}

bool WebServer::Start(std::string& error) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_->set_payload_max_length(kMaxBody);
  // A reply goes out in two writes (head, body): without TCP_NODELAY the body would wait for
  // the client's delayed acknowledgement of the head, some 40 ms.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(
      2);  // an idle connection holds a thread, and the stop waits for it
  // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, which would let a second
  // daemon share the address and take half the requests.
  server_->set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  port_ = config_.port;
  if (config_.port == 0) {
    port_ = server_->bind_to_any_port(config_.host);
  } else if (!server_->bind_to_port(config_.host, config_.port)) {
    port_ = -1;
  }
  if (port_ <= 0) {
    error = Cat("cannot listen on ", config_.host, ":", std::to_string(config_.port),
                " (the address is taken or not this machine's)");
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

void WebServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void WebServer::SetMotor(size_t index, const std::string& json) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= motorJson_.size() || motorJson_[index] == json) return;
    motorJson_[index] = json;
    Broadcast(MotorEvent(json));
  }
  changed_.notify_all();
}

void WebServer::SetAdapter(bool online) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (adapterOnline_ == online) return;
    adapterOnline_ = online;
    Broadcast(AdapterEvent(online));
  }
  changed_.notify_all();
}

void WebServer::Broadcast(std::string message) {
  recent_.emplace_back(++sequence_, std::move(message));
  if (recent_.size() > kRecentEvents) recent_.pop_front();
}

std::string WebServer::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = R"({"adapter":")";
  text += adapterOnline_ ? "online" : "offline";
  text += config_.group ? R"(","group":true,"motors":[)" : R"(","group":false,"motors":[)";
  for (size_t i = 0; i < motorJson_.size(); ++i) {
    if (i) text += ',';
    text += motorJson_[i];
  }
  text += "]}";
  return text;
}

// Checks every request before its route: the Host (without a password only names of this
// machine, so a page of another site cannot reach the server through a name of its own that
// resolves to loopback), the Origin of state-changing requests, and the session.
bool WebServer::Allowed(const httplib::Request& req, httplib::Response& res) {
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
  const std::string origin = req.get_header_value("Origin");
  if (req.method != "GET" && req.method != "HEAD" &&
      !SameOrigin(req.has_header("Origin") ? &origin : nullptr, req.get_header_value("Host"))) {
    Fail(res, 403, "a request from another site");
    return false;
  }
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
  httplib::Server& s = *server_;
  // The library's own refusals (413 for a body over kMaxBody, 400 for a bad request line).
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty())
      Fail(res, res.status,
           res.status == 413 ? Cat("a body is at most ", std::to_string(kMaxBody), " bytes")
                             : Cat("status ", std::to_string(res.status)));
  });
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return Allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
  });
  for (const WebAsset& asset : WebAssets()) {
    const std::string path = asset.path == std::string("/index.html") ? "/" : asset.path;
    s.Get(path, [&asset](const httplib::Request&, httplib::Response& res) {
      res.set_content(asset.text, asset.type);
    });
  }
  s.Get("/api/motors", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Snapshot(), "application/json");
  });
  s.Post(R"(/api/motors/([^/]+)/command)",
         [this](const httplib::Request& req, httplib::Response& res) { Command(req, res); });
  s.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { Events(res); });
  s.Post("/api/login",
         [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
  const auto unknown = [](const httplib::Request& req, httplib::Response& res) {
    Fail(res, 404, Cat("no such resource: ", req.method, " ", req.path));
  };
  s.Get(R"(/api/.*)", unknown);
  s.Post(R"(/.*)", unknown);
  s.Put(R"(/.*)", unknown);
  s.Delete(R"(/.*)", unknown);
}

void WebServer::Command(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  // With group: true no motor is named group (the config refuses it).
  const bool group = config_.group && name == kGroupName;
  size_t index = group ? kGroupMotor : motors_.size();
  for (size_t i = 0; !group && i < motors_.size(); ++i)
    if (motors_[i].name == name) index = i;
  if (index == motors_.size()) return Fail(res, 404, Cat("no motor named ", name));

  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return Fail(res, 400, "expected a JSON object", "body");
  std::string why;
  const std::string word = body.contains("action") && body["action"].is_string()
                               ? body["action"].get<std::string>()
                               : "";
  // The group has no position and no limit points of its own.
  const std::optional<link::Action> action =
      link::ParseAction(word, group ? link::kMotionActions : link::kRunActions, {}, &why);
  if (!action) return Fail(res, 400, word.empty() ? Cat("missing: ", why) : why, "action");
  std::optional<int64_t> value;
  if (body.contains("value") && body["value"].is_number_integer())
    value = body["value"].get<int64_t>();
  const std::optional<link::MotorCommand> checked = link::MakeCommand(*action, value, &why);
  if (!checked) return Fail(res, 400, why, "value");
  const WebCommand command{index, *checked};
  if (const auto refused = submit_(command)) return Fail(res, 503, *refused);
  Reply(res, 202, Json{{"queued", true}});
}

void WebServer::Login(const httplib::Request& req, httplib::Response& res) {
  if (!config_.password) return Fail(res, 404, "no password is set");
  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("password") || !body["password"].is_string())
    return Fail(res, 400, "expected {\"password\": \"...\"}", "password");
  if (!SameSecret(body["password"].get<std::string>(), *config_.password)) {
    log_(Cat("page: a wrong password from ", req.remote_addr));
    // Slows a guesser down; this thread only.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return Fail(res, 401, "wrong password", "password");
  }
  const std::string token = sessions_.Open(NowMs());
  res.set_header("Set-Cookie",
                 Cat(kCookie, "=", token, "; Path=/; HttpOnly; SameSite=Strict; Max-Age=",
                     std::to_string(Sessions::kSessionMs / 1000)));
  Reply(res, 200, Json{{"session", true}});
}

void WebServer::Events(httplib::Response& res) {
  uint64_t from = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (eventClients_ >= kMaxEventClients)
      return Fail(res, 503, Cat("at most ", std::to_string(kMaxEventClients), " event streams"));
    ++eventClients_;
    from = sequence_;
  }
  auto cursor = std::make_shared<uint64_t>(from);
  auto first = std::make_shared<bool>(true);
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, cursor, first](size_t, httplib::DataSink& sink) {
        std::string out;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          if (*first) {
            out = "retry: 1000\n\n";  // the browser reconnects a second after a drop
            *first = false;
          } else {
            changed_.wait_for(lock, kHeartbeat, [&] { return closed_ || sequence_ > *cursor; });
          }
          if (closed_) return false;
          if (sequence_ > *cursor) {
            if (recent_.empty() || recent_.front().first > *cursor + 1) {
              out += EventFrame(AdapterEvent(adapterOnline_));
              for (const std::string& m : motorJson_) out += EventFrame(MotorEvent(m));
            } else {
              for (const auto& [n, message] : recent_)
                if (n > *cursor) out += EventFrame(message);
            }
            *cursor = sequence_;
          } else if (out.empty()) {
            out = ": still here\n\n";
          }
        }
        return sink.write(out.data(), out.size());
      },
      [this](bool) {
        std::lock_guard<std::mutex> lock(mutex_);
        --eventClients_;
      });
}

}  // namespace ravlo::bridge::web
