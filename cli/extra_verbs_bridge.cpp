/*
 * Registers the daemon's verb with the option parser and connects the other verbs to a running
 * daemon over a Unix stream socket. FindDaemon looks up the record of the daemon that holds a
 * port, connects to the socket named there and hands the descriptor to a SocketLine, which frames
 * requests and answers as lines ended by a newline. When that fails, the route carries either a
 * refusal text or nothing, and nothing means that the caller may open the port itself. HeldPorts
 * and IsHeld work on the same kind of daemon record to mark entries in a port list.
 */
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "bridge/check.h"
#include "bridge/config.h"
#include "bridge/control/runtime.h"
#include "bridge/run.h"
#include "cli/extra_verbs.h"

namespace ravlo::cli {
namespace {

// "; the socket is for the group dialout, which alice is not in (sudo adduser alice dialout,
// then log in again)": who may use the socket, from the socket itself.
std::string SocketGroupHint(const std::string& socket) {
  // stat needs search permission on the folder, not access to the socket, so it can succeed where
  // connect was refused. If it fails, the empty hint leaves the caller's error text as it is.
  struct stat st {};
  // stat: 0 on success, -1 with errno.
  if (::stat(socket.c_str(), &st) != 0) return "";
  // getgrgid and getpwuid: the entry, or null when there is none.
  const struct group* group = ::getgrgid(st.st_gid);
  // A group without an entry appears as its number: gid 1234 gives "1234". The text is copied at
  // once because the entry lies in storage that a later lookup may overwrite.
  const std::string name = group ? group->gr_name : std::to_string(st.st_gid);
  const struct passwd* user = ::getpwuid(::geteuid());
  const std::string who = user ? user->pw_name : std::to_string(::geteuid());
  return bridge::Cat("; the socket is for the group ", name, ", which ", who,
                     " is not in (sudo adduser ", who, " ", name, ", then log in again)");
}

}  // namespace

std::vector<std::string> ExtraVerbNames() {
  // Must equal the name given to add_subcommand below: main.cpp rejects a first argument it does
  // not find in the joined verb list before the parser runs.
  return {"bridge"};
}

std::function<std::optional<int>()> AddExtraVerbs(CLI::App& app) {
  struct Options {
    std::string config;
    bool verbose = false;
    bool check = false;
    bool connect = false;
    bool remove = false;
  };
  // The parser writes into these fields after this function has returned, and the returned
  // function reads them later still, so they live on the heap and the lambda's copy of the pointer
  // keeps them alive.
  auto options = std::make_shared<Options>();
  auto* bridge = app.add_subcommand(
      "bridge",
      "Put the motors on an MQTT broker, with Home Assistant discovery, and/or serve their page "
      "for a browser (the config's http: section), until stopped");
  bridge
      ->add_option("--config,-c", options->config,
                   "the YAML config file (ravlo-bridge.yaml(5); examples in "
                   "/usr/share/doc/ravlo/examples)")
      ->required();
  bridge->add_flag("--verbose,-v", options->verbose, "also log every message sent and received");
  auto* check =
      bridge->add_flag("--check", options->check,
                       "read and check the config, say what it holds, and end (exit 0 or 1)");
  bridge
      ->add_flag("--connect", options->connect,
                 "with --check: also open the port once (exit 2 when it cannot be) and connect to "
                 "the broker once (exit 5 when it cannot be reached or refuses)")
      ->needs(check);
  bridge
      ->add_flag("--remove", options->remove,
                 "clear every retained message this bridge left on the broker (states, "
                 "availability, Home Assistant discovery), so that Home Assistant drops its "
                 "devices, and end; for a bridge that is uninstalled or renamed")
      ->excludes(check);
  bridge->footer(
      "A broker password comes from the config's password_file or from RAVLO_MQTT_PASSWORD,\n"
      "the page's from http.password_file, never from the command line. The page listens on\n"
      "loopback unless a password is set.\n"
      "It serves a control socket, <bridge_id>.sock in the runtime folder (RAVLO_RUNTIME_DIR,\n"
      "/run/ravlo for root, else $XDG_RUNTIME_DIR/ravlo): ravlo's verbs on its port go through\n"
      "it. shared_port: COM6 publishes a port on which the panel reaches the motors too.\n"
      "Exit codes: 0 stopped by SIGTERM or SIGINT, 1 usage or config error (nothing was\n"
      "opened; also a listen address beyond loopback without a password), 2 the port cannot\n"
      "be used and waiting will not mend it (permission denied, not a terminal), 4 something\n"
      "could not be set up: another daemon runs with the same bridge_id or port, the listen\n"
      "address or the shared port's name is taken, the MQTT client failed (with --remove: the\n"
      "bridge runs); 5 with --check --connect or --remove: the broker cannot be reached or\n"
      "refuses the client.");
  return [bridge, options]() -> std::optional<int> {
    // True once the parser has seen the verb. The lambda holds a plain pointer into app, so it
    // must be called while app exists.
    if (!*bridge) return std::nullopt;
    if (options->check) return bridge::CheckBridge(options->config, options->connect);
    if (options->remove) return bridge::RemoveBridge(options->config, options->verbose);
    return bridge::RunBridge(options->config, options->verbose);
  };
}

namespace {

// Owns the connected descriptor and closes it on destruction, so exactly one object may hold it.
// buffer_ keeps bytes received beyond the line last returned.
class SocketLine : public DaemonLine {
 public:
  SocketLine(int fd, std::string label) : fd_(fd), label_(std::move(label)) {}
  ~SocketLine() override { ::close(fd_); }
  const std::string& Label() const override { return label_; }
  bool Send(const std::string& line) override {
    std::string bytes = line;
    bytes.push_back('\n');
    // A stream socket may take only part of the bytes: of 11, a first send of 4 leaves 7 for the
    // next round. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
    // would end the program.
    for (size_t sent = 0; sent < bytes.size();) {
      // send: the byte count, or -1 with errno.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }
  std::optional<std::string> Next(int timeoutMs, bool& closed) override {
    closed = false;
    for (;;) {
      // Serves from the buffer before touching the socket, since one recv may bring several lines:
      // "a\nb\nc" gives "a", then "b", and "c" waits for its newline.
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      // Reached only when no complete line is left; a last piece without a newline is dropped.
      // ended_ stays set, so later calls report the close at once.
      if (ended_) {
        closed = true;
        return std::nullopt;
      }
      pollfd p{fd_, POLLIN, 0};
      // poll: the count of ready descriptors, 0 on time-out, -1 with errno (EINTR: a signal).
      if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
      char chunk[4096];
      // recv: the byte count, 0 once the daemon closed, -1 with errno.
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended_ = true;
      if (n > 0) buffer_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_;
  std::string label_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace

DaemonRoute FindDaemon(const std::string& port) {
  const std::optional<bridge::control::DaemonRecord> record = bridge::control::DaemonHolding(port);
  if (!record) return {};
  const std::string label =
      bridge::Cat("ravlo bridge ", record->bridgeId, " (", record->socket, ")");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, because the path needs a terminating zero. The copy below does
  // not write one; it comes from the zeroed address.
  if (record->socket.size() >= sizeof address.sun_path)
    return {nullptr, bridge::Cat(port, " is held by ", label, ": the socket's path is too long")};
  std::memcpy(address.sun_path, record->socket.c_str(), record->socket.size());
  // socket and connect: 0 on success, -1 with errno (EACCES: not in the socket's group).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return {std::make_unique<SocketLine>(fd, label), ""};
  // Saved before close, which may change errno.
  const int error = errno;
  if (fd >= 0) ::close(fd);
  // A daemon that died between the look at its lock and now: the line is free again.
  if (error == ECONNREFUSED || error == ENOENT) return {};
  std::string reason = std::strerror(error);
  for (char& c : reason) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Only here does group membership explain the failure; other errors keep the system's text
  // alone.
  if (error == EACCES) reason += SocketGroupHint(record->socket);
  return {nullptr, bridge::Cat(port, " is held by ", label, ": ", reason)};
}

std::vector<HeldPort> HeldPorts() {
  std::vector<HeldPort> held;
  for (const bridge::control::DaemonRecord& r : bridge::control::RunningDaemons())
    held.push_back({r.port, r.device, r.bridgeId, r.socket, r.sharedPort, r.rdev});
  return held;
}

bool IsHeld(const HeldPort& held, const std::string& name, const std::string& device) {
  // Only the three fields that identify a port are filled in, so that the list entry is matched by
  // the same Holds test as a full record.
  bridge::control::DaemonRecord r;
  r.port = held.port;
  r.device = held.device;
  r.rdev = held.rdev;
  return bridge::control::Holds(r, name) || (!device.empty() && bridge::control::Holds(r, device));
}

}  // namespace ravlo::cli
