#pragma once
// The simulator's line served on a TCP port, as ser2net serves a serial line in raw mode:
// bytes pass both ways unchanged, one client at a time, and a new client takes the line from
// the old one (ser2net's kickolduser). The line itself stays the simulator's pseudo-terminal,
// so faults, unplug and replug behave as on a local port; while it is unplugged a client is
// let in and dropped at once, as ser2net does when its device cannot be opened.
#include <poll.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ravlo::sim {

struct ListenAddress {
  std::string host;  // numeric; 127.0.0.1 unless given
  std::string port;  // "0" picks a free one
};

// "HOST:PORT", "[V6]:PORT" or "PORT" (on 127.0.0.1), the host numeric: nothing is looked up.
// nullopt when text is none of these.
std::optional<ListenAddress> ParseListenAddress(const std::string& text);

class NetworkLine {
 public:
  // Listens on the address; throws std::system_error when it cannot.
  explicit NetworkLine(const ListenAddress& address);
  ~NetworkLine();
  NetworkLine(const NetworkLine&) = delete;
  NetworkLine& operator=(const NetworkLine&) = delete;

  // "tcp://127.0.0.1:40123": the port actually bound.
  const std::string& url() const { return url_; }
  bool connected() const { return clientFd_ >= 0; }

  // The descriptors to wait on, for the owner's poll().
  void addPollFds(std::vector<pollfd>& fds) const;
  // Takes in a new client and passes waiting bytes both ways. device is the pseudo-terminal
  // the simulator serves now, empty while it is unplugged.
  void service(const std::string& device);

  // A line for the log: a client came, went or was replaced.
  std::function<void(const std::string& line)> onEvent;

 private:
  void openLine(const std::string& device);
  void closeLine();
  void dropClient(const std::string& why);
  void event(const std::string& line) {
    if (onEvent) onEvent(line);
  }

  int listenFd_ = -1;
  int clientFd_ = -1;
  std::string clientName_;
  int lineFd_ = -1;
  std::string linePath_;
  std::string url_;
};

}  // namespace ravlo::sim
