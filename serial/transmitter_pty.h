#pragma once
// The transmitter's end of a pseudo-terminal, for a program that plays the transmitter (the
// simulator, the daemon's shared port). The slave is the port a client opens, in raw mode at the
// transmitter's speed; the master is the program's, non-blocking so that its loop never waits
// on it. The slave is held open as well: without it the master reads a hang-up (EIO) whenever no
// client has the slave open, before the first and between two. POSIX only.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravlo {

class TransmitterPty {
 public:
  // Why Open() failed: the call ("posix_openpt", "ptsname", "open" of the slave, "fcntl") and
  // its errno. device: the slave's path once it was known.
  struct Failure {
    const char* call = "";
    int error = 0;
    std::string device;
  };
  enum class GroupChange { Unchanged, Changed, Failed };

  TransmitterPty() = default;
  ~TransmitterPty() { Close(); }
  TransmitterPty(const TransmitterPty&) = delete;
  TransmitterPty& operator=(const TransmitterPty&) = delete;

  // Opens a new pseudo-terminal; false with why (nothing is left open then).
  bool Open(Failure* why);
  void Close();
  bool IsOpen() const { return master_ >= 0; }

  int master() const { return master_; }  // -1 while closed
  int slave() const { return slave_; }    // the held slave, -1 while closed
  // The slave's path, for the client ("/dev/pts/9"); empty while closed.
  const std::string& device() const { return device_; }

  // Gives the slave to group, read and write for it (0660), as a serial adapter is its users'.
  // Unchanged when it already is (or nothing is open); Failed with errno (EPERM: the program is
  // not in that group). A pty changed after a port table link to it was made looks stale to
  // the table's readers: after Changed the link is to be made again.
  GroupChange SetGroup(gid_t group);

  // A client killed while it held the line leaves its exclusive mark behind (stale_mark.h):
  // cleared here, looked at once a second at most. True when a mark was cleared.
  bool ClearStaleMark(int64_t nowMs);

  // The bytes on the client's side that it has not read yet; 0 when that cannot be told.
  size_t Unread() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string device_;
  int64_t lastMarkCheckMs_ = 0;
};

}  // namespace ravlo
