#include "bridge/control/runtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bridge/config.h"

namespace ravlo::bridge::control {

// The lock file stays: unlinked while held, a daemon starting at that moment would lock a new
// file of the same name beside the old holder. Nobody holding it says the daemon has gone.
DaemonLock::~DaemonLock() {
  if (fd_ < 0) return;
  ::unlink(recordPath_.c_str());
  ::close(fd_);
}

bool DaemonLock::Take(const std::string& folder, const std::string& bridgeId, std::string* why) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    *why = Cat(folder, ": ", error.message());
    return false;
  }
  if (folder != client::kSystemRuntimeDir && !client::TrustedFolder(folder, why)) return false;
  lockPath_ = Cat(folder, "/", bridgeId, ".lock");
  recordPath_ = Cat(folder, "/", bridgeId, ".json");
  // A client's look at the lock takes it for a moment: try a few times before giving up.
  for (int attempt = 0;; ++attempt) {
    // open: a descriptor, or -1 with errno. Readable by all, so that clients can see the lock.
    const int fd = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      *why = Cat(lockPath_, ": ", std::strerror(errno));
      return false;
    }
    // flock: 0 when taken, -1 with errno (EWOULDBLOCK: held by another process).
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock counts only on the file the name leads to now: one removed meanwhile (by an
      // older version on its way out) is let go and the name opened again.
      struct stat held {
      }, named{};
      // fstat and stat: 0 on success, -1 with errno.
      if (::fstat(fd, &held) == 0 && ::stat(lockPath_.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        fd_ = fd;
        break;
      }
      ::close(fd);
      if (attempt == 10) {
        *why = Cat(lockPath_, ": replaced again and again while being locked");
        return false;
      }
      continue;
    }
    const int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK || attempt == 10) {
      *why = error == EWOULDBLOCK ? Cat("another ravlo bridge with bridge_id ", bridgeId,
                                        " is running (", lockPath_, " is locked)")
                                  : Cat(lockPath_, ": ", std::strerror(error));
      return false;
    }
    ::usleep(20000);
  }
  ::fchmod(fd_, 0644);
  return true;
}

bool DaemonLock::Publish(const client::DaemonRecord& r, std::string* why) {
  const std::string temporary = recordPath_ + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << client::RecordJson(r) << '\n';
    if (!out) {
      *why = Cat(temporary, ": cannot be written");
      return false;
    }
  }
  ::chmod(temporary.c_str(), 0644);
  // rename: 0 on success, -1 with errno; readers see the old record or the new one, whole.
  if (::rename(temporary.c_str(), recordPath_.c_str()) != 0) {
    *why = Cat(recordPath_, ": ", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace ravlo::bridge::control
