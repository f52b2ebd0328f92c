/*
 * Serves a small web page and a JSON API over HTTP: it reports motor and adapter state, passes
 * checked commands to submit_, and pushes state changes as server-sent events. Requests pass
 * Allowed before their route runs on a pool thread. SetMotor and SetAdapter store new state and
 * number a message in recent_; the event streams wait on changed_ and replay what their cursor has
 * not reached. mutex_ guards that state, the sessions and the stream count. Each motor needs a
 * SetMotor text before clients ask for state, because its entry starts empty and is pasted into
 * JSON as it stands.
 */
#include "cli/web_server.h"

#include <httplib.h>
#include <sys/random.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

#include "cli/web_assets.h"

namespace ravlo::bridge {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kMaxBody = 4096;         // a command or a login is a few dozen bytes
constexpr int kMaxEventClients = 64;      // each holds one of the server's threads
// With all 64 event streams open, eight threads remain for pages, commands and logins.
constexpr size_t kWorkers = kMaxEventClients + 8;
constexpr size_t kRecentEvents = 64;      // a client further behind gets everything anew
constexpr auto kHeartbeat = std::chrono::seconds(15);  // finds clients that went away
constexpr size_t kMaxSessions = 64;
// The cast comes first because the product, 2,592,000,000, does not fit a 32-bit int.
constexpr int64_t kSessionMs = int64_t(30) * 24 * 3600 * 1000;
constexpr const char* kCookie = "ravlo_session";

// A steady clock, so setting the system time neither ends nor extends a session. Only differences
// between two readings mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// field names the body key at fault, so a client can point at it; it is left out when the error is
// not about one key.
void Fail(httplib::Response& res, int status, const std::string& error, const char* field = nullptr) {
  Json body{{"error", error}};
  if (field) body["field"] = field;
  Reply(res, status, body);
}

// "host:port", "[::1]:port" or "host" -> the host alone.
std::string HostName(const std::string& hostHeader) {
  // An IPv6 address has colons of its own, so it is cut at the bracket: in "[::1]:8080" the
  // bracket closes at 4 and substr(1, 3) gives "::1". Without a closing bracket the text comes
  // back whole and matches no ordinary host name.
  if (!hostHeader.empty() && hostHeader.front() == '[') {
    const size_t close = hostHeader.find(']');
    return close == std::string::npos ? hostHeader : hostHeader.substr(1, close - 1);
  }
  return hostHeader.substr(0, hostHeader.find(':'));
}

// A state-changing request from a browser carries Origin; it must name the host the request
// went to. Clients that send none (curl, scripts) are not pages of another site.
bool SameOrigin(const httplib::Request& req) {
  if (!req.has_header("Origin")) return true;
  const std::string origin = req.get_header_value("Origin");
  const std::string host = req.get_header_value("Host");
  for (const std::string scheme : {"http://", "https://"})
    if (origin.rfind(scheme, 0) == 0) return !host.empty() && origin.compare(scheme.size(), std::string::npos, host) == 0;
  return false;  // "null" and anything else
}

// Returns 32 random bytes as 64 hex digits, which need no escaping in a cookie.
std::string NewToken() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may give fewer bytes than asked or be interrupted, so the loop goes on from got
  // until the array is full.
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

// Walks the pairs between semicolons and returns the first value under exactly this name. An
// absent cookie and an empty one both give "", which HasSession takes as no session.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  const std::string cookies = req.get_header_value("Cookie");
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = cookies.substr(at, end - at);
    const size_t start = pair.find_first_not_of(' ');
    if (start != std::string::npos) pair.erase(0, start);
    // The '=' must follow the name directly, so "ravlo_session2=x" is not taken for
    // "ravlo_session".
    if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// The blank line ends the event, so json must be a single line; a line break inside it would split
// the data.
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

bool SameSecret(const std::string& given, const std::string& expected) {
  // Besides refusing an unset secret, this keeps the modulo below from dividing by zero.
  if (expected.empty()) return false;
  // Every byte of the given secret is looked at, whatever matched before.
  unsigned difference = given.size() != expected.size();
  // The index wraps so that a longer guess stays within expected. A repeat such as "abab" against
  // "ab" leaves no differing bits here, but the length comparison has already made difference 1.
  for (size_t i = 0; i < given.size(); ++i)
    difference |= unsigned(uint8_t(given[i]) ^ uint8_t(expected[i % expected.size()]));
  return difference == 0;
}

WebServer::WebServer(const HttpConfig& config, const std::vector<MotorConfig>& motors,
                     Submit submit, LogLine log)
    : config_(config), motors_(motors), submit_(std::move(submit)), log_(std::move(log)),
      server_(std::make_unique<httplib::Server>()), motorJson_(motors.size()) {
  Routes();
}

WebServer::~WebServer() {
  Stop();
}

bool WebServer::Start(std::string& error) {
  // The server takes ownership of the pool this returns.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server_->set_payload_max_length(kMaxBody);
  // A reply goes out in two writes (head, body): without TCP_NODELAY the body would wait for
  // the client's delayed acknowledgement of the head, some 40 ms.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(2);  // an idle connection holds a thread, and the stop waits for it
  // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, which would let a second
  // daemon share the address and take half the requests.
  server_->set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Port 0 lets the system choose a free port; port_ then holds the real one, or -1 if binding
  // failed.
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
  // listen_after_bind blocks until the server stops, hence the thread. Binding has already
  // happened on the caller's thread, so Start can report a taken address itself.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return true;
}

// Can be called again, or without a successful Start: the thread is then not joinable and only the
// flag is set.
void WebServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the join, and under the lock so no waiting stream misses it. Otherwise an idle
    // event stream could keep its thread, and this join, waiting for up to a heartbeat.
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
    // An unchanged text sends nothing, so callers may report the same state repeatedly without
    // pushing useful messages out of recent_.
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

// The caller holds mutex_ and notifies changed_ after releasing it. Numbers rise by one without
// gaps, which Events relies on to tell whether a client missed something: after message 100,
// recent_ holds 37 to 100.
void WebServer::Broadcast(std::string message) {
  recent_.emplace_back(++sequence_, std::move(message));
  if (recent_.size() > kRecentEvents) recent_.pop_front();
}

// Takes mutex_ itself, so it must not be called with the lock held. The lock spans the whole
// build, so the reply shows one moment.
std::string WebServer::Snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = R"({"adapter":")";
  text += adapterOnline_ ? "online" : "offline";
  text += R"(","motors":[)";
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
  // Set before the checks, so refusals carry these headers too.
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
  if (req.method != "GET" && req.method != "HEAD" && !SameOrigin(req)) {
    Fail(res, 403, "a request from another site");
    return false;
  }
  // Only /api/ paths need a session: the page itself and the login must load before there is one.
  if (config_.password && req.path.rfind("/api/", 0) == 0 && req.path != "/api/login" &&
      !HasSession(req)) {
    Fail(res, 401, "log in first");
    return false;
  }
  return true;
}

bool WebServer::HasSession(const httplib::Request& req) {
  const std::string token = CookieValue(req, kCookie);
  if (token.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sessions_.find(token);
  if (found == sessions_.end()) return false;
  // Age counts from the login and use does not renew it. An expired session is dropped when its
  // token is next presented.
  if (NowMs() - found->second > kSessionMs) {
    sessions_.erase(found);
    return false;
  }
  return true;
}

void WebServer::Routes() {
  httplib::Server& s = *server_;
  // The library's own refusals (413 for a body over kMaxBody, 400 for a bad request line).
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Replies written by Fail already have a body and are left alone.
    if (res.body.empty())
      Fail(res, res.status, res.status == 413 ? Cat("a body is at most ", std::to_string(kMaxBody), " bytes")
                                              : Cat("status ", std::to_string(res.status)));
  });
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return Allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
  });
  // The handlers keep references to the assets, so the list behind WebAssets() must outlive the
  // server.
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
  s.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
  const auto unknown = [](const httplib::Request& req, httplib::Response& res) {
    Fail(res, 404, Cat("no such resource: ", req.method, " ", req.path));
  };
  // Handlers are tried in the order they were added, so these catch-alls must stay after the real
  // routes.
  s.Get(R"(/api/.*)", unknown);
  s.Post(R"(/.*)", unknown);
  s.Put(R"(/.*)", unknown);
  s.Delete(R"(/.*)", unknown);
}

void WebServer::Command(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  size_t index = motors_.size();
  for (size_t i = 0; i < motors_.size(); ++i)
    if (motors_[i].name == name) index = i;
  if (index == motors_.size()) return Fail(res, 404, Cat("no motor named ", name));

  // With exceptions off, bad JSON yields a discarded value, which is not an object and gets the
  // 400 below.
  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return Fail(res, 400, "expected a JSON object", "body");
  WebCommand command;
  command.motor = index;
  if (!body.contains("action") || !body["action"].is_string())
    return Fail(res, 400, "missing: one of open, close, stop, position, limit", "action");
  command.action = body["action"].get<std::string>();
  const bool position = command.action == "position", limit = command.action == "limit";
  if (!position && !limit && command.action != "open" && command.action != "close" &&
      command.action != "stop")
    return Fail(res, 400, "one of open, close, stop, position, limit", "action");
  if (position || limit) {
    const int low = position ? 0 : 1, high = position ? 100 : 4;
    // A missing value becomes null and fails the integer test, as do "50" and 50.0. An unsigned
    // number too big for int64_t turns negative on conversion and fails the lower bound.
    const Json& v = body.contains("value") ? body["value"] : Json();
    if (!v.is_number_integer() || v.get<int64_t>() < low || v.get<int64_t>() > high)
      return Fail(res, 400, position ? "a whole number 0 to 100" : "a limit point 1 to 4", "value");
    command.value = int(v.get<int64_t>());
  }
  // submit_ returns a text only when it refuses. The 202 that follows means the command was
  // accepted, not that the motor has moved.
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
  const std::string token = NewToken();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // At the limit the earliest login makes room, so a new login succeeds and the map stays at 64
    // entries. This also clears out expired sessions whose clients never came back.
    if (sessions_.size() >= kMaxSessions) {
      auto oldest = sessions_.begin();
      for (auto i = sessions_.begin(); i != sessions_.end(); ++i)
        if (i->second < oldest->second) oldest = i;
      sessions_.erase(oldest);
    }
    sessions_[token] = NowMs();
  }
  // Max-Age is 2,592,000 seconds, the same lifetime HasSession enforces. HttpOnly hides the token
  // from page scripts.
  res.set_header("Set-Cookie", Cat(kCookie, "=", token, "; Path=/; HttpOnly; SameSite=Strict; Max-Age=",
                                   std::to_string(kSessionMs / 1000)));
  Reply(res, 200, Json{{"session", true}});
}

void WebServer::Events(httplib::Response& res) {
  uint64_t from = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked and counted under one lock, so two simultaneous requests cannot both take the last
    // place.
    if (eventClients_ >= kMaxEventClients)
      return Fail(res, 503, Cat("at most ", std::to_string(kMaxEventClients), " event streams"));
    ++eventClients_;
    // The stream carries only changes after this point. A client gets the present state from
    // /api/motors, and loses nothing if it asks once the stream is open.
    from = sequence_;
  }
  // The provider runs repeatedly after Events has returned, so its position lives on the heap,
  // shared by the copies of the callback.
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
            // The mutex is released while waiting. The wait ends on shutdown, on a message past
            // the cursor, or after 15 seconds with neither.
            changed_.wait_for(lock, kHeartbeat, [&] { return closed_ || sequence_ > *cursor; });
          }
          if (closed_) return false;
          if (sequence_ > *cursor) {
            // With the cursor at 10 and sequence_ at 80, recent_ starts at 17, so 11 to 16 are
            // gone and the full state is sent instead. A cursor at 16 needs 17 next and can still
            // be replayed.
            if (recent_.empty() || recent_.front().first > *cursor + 1) {
              out += EventFrame(AdapterEvent(adapterOnline_));
              for (const std::string& m : motorJson_) out += EventFrame(MotorEvent(m));
            } else {
              for (const auto& [n, message] : recent_)
                if (n > *cursor) out += EventFrame(message);
            }
            *cursor = sequence_;
          } else if (out.empty()) {
            // A line starting with a colon is a comment that browsers ignore; writing it is what
            // shows whether the client is still there.
            out = ": still here\n\n";
          }
        }
        // Written after the lock is released, so a slow client does not hold up SetMotor or other
        // streams. A failed write ends this stream.
        return sink.write(out.data(), out.size());
      },
      [this](bool) {
        // Runs when the stream is over, whether it ended well or not, and gives back the place
        // counted in Events.
        std::lock_guard<std::mutex> lock(mutex_);
        --eventClients_;
      });
}

}  // namespace ravlo::bridge
