#include "serial/transmitter_pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "serial/stale_mark.h"

namespace ravlo {

bool TransmitterPty::Open(Failure* why) {
  Close();
  auto fail = [&](const char* call) {
    const int error = errno;
    if (why) *why = Failure{call, error, device_};
    Close();
    errno = error;
    return false;
  };
  // posix_openpt: a descriptor, or -1 with errno.
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) return fail("posix_openpt");
  char path[128] = {};
  // grantpt, unlockpt and ptsname_r: 0 on success.
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, path, sizeof path) != 0)
    return fail("ptsname");
  device_ = path;
  // open: a descriptor, or -1 with errno.
  slave_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return fail("open");
  // Raw mode at the transmitter's speed: no echo, no line editing, no CR/LF translation; every
  // byte passes unchanged.
  termios tio{};
  if (tcgetattr(slave_, &tio) == 0) {  // 0 on success
    cfmakeraw(&tio);
    cfsetispeed(&tio, B2400);
    cfsetospeed(&tio, B2400);
    tcsetattr(slave_, TCSANOW, &tio);
  }
  // fcntl F_SETFL and F_SETFD: -1 with errno.
  if (fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) != 0 ||
      fcntl(master_, F_SETFD, FD_CLOEXEC) != 0)
    return fail("fcntl");
  return true;
}

void TransmitterPty::Close() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
  device_.clear();
}

TransmitterPty::GroupChange TransmitterPty::SetGroup(gid_t group) {
  if (slave_ < 0) return GroupChange::Unchanged;
  struct stat st {};
  // fstat: 0 on success, -1 with errno.
  if (::fstat(slave_, &st) == 0 && st.st_gid == group && (st.st_mode & 0777) == 0660)
    return GroupChange::Unchanged;
  // fchown and fchmod: 0 on success, -1 with errno.
  if (::fchown(slave_, uid_t(-1), group) != 0 || ::fchmod(slave_, 0660) != 0)
    return GroupChange::Failed;
  return GroupChange::Changed;
}

bool TransmitterPty::ClearStaleMark(int64_t nowMs) {
  if (nowMs - lastMarkCheckMs_ < 1000) return false;
  lastMarkCheckMs_ = nowMs;
  return ClearStaleExclusiveMark(slave_);
}

size_t TransmitterPty::Unread() const {
  int waiting = 0;
  // FIONREAD on the held slave: the tty's input queue, the client's too (0 on success).
  if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return size_t(waiting);
}

}  // namespace ravlo
