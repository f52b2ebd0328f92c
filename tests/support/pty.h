#pragma once
// A pseudo-terminal pair as the serial line in tests: the component opens the slave like any
// tty through the port table; the test holds the master, writes what the far end sends and
// reads what the component wrote. POSIX only.
#if !defined(_WIN32)
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ravlo::testing {

class PtyPair {
 public:
  // Opens the pair and puts the slave in raw mode (no echo back to the master).
  // Throws std::runtime_error when no pseudo-terminal can be had.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  int masterFd() const { return master_; }

  // Writes all bytes to the master: they arrive at the slave as received data.
  bool write(const std::vector<uint8_t>& bytes);
  // Reads from the master until max bytes have come or timeoutMs has passed without them.
  std::vector<uint8_t> read(size_t max, int timeoutMs = 2000);
  // Waits (bounded) until the slave's receive queue holds at least count bytes.
  bool waitForSlaveInput(size_t count, int timeoutMs = 2000);
  // The slave's current line settings.
  termios slaveSettings() const;
  // Closes the master: to the slave this is an unplugged device.
  void closeMaster();

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so the slave's settings can be read at any time
  std::string slavePath_;
};

// A temporary port table directory, made current through RAVLO_PORTS_DIR for the object's
// life (the previous value comes back afterwards).
class ScopedPortTable {
 public:
  ScopedPortTable();
  ~ScopedPortTable();
  ScopedPortTable(const ScopedPortTable&) = delete;
  ScopedPortTable& operator=(const ScopedPortTable&) = delete;

  const std::string& directory() const { return dir_; }
  // Adds the entry name as a symbolic link to target.
  void link(const std::string& name, const std::string& target);

 private:
  std::string dir_;
  bool hadPrevious_ = false;
  std::string previous_;
  std::optional<std::string> previousRuntime_;
};

// A stale port table entry as a dead program leaves it: the link name is made to a live pty,
// beforeReuse runs while it still leads there, then that pty closes and a pty allocated after
// the link takes its /dev/pts number. When another program takes the number first, the link
// is made to lead to a new pty through a second link instead (a pty allocated after the link
// all the same); reused says which happened. Returns the pty the stale link now leads to.
std::unique_ptr<PtyPair> MakeStaleLink(ScopedPortTable& table, const std::string& name,
                                       const std::function<void()>& beforeReuse = {},
                                       bool* reused = nullptr);

}  // namespace ravlo::testing
#endif
