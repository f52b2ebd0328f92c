#include <sys/file.h>
#include <sys/ioctl.h>

#include "serial/stale_mark.h"

namespace ravlo {

bool ClearStaleExclusiveMark(int fd) {
#ifdef TIOCGEXCL
  int exclusive = 0;
  // ioctl(TIOCGEXCL): 0 with the flag, -1 with errno.
  if (fd < 0 || ::ioctl(fd, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return false;
  // flock: 0 when taken (nobody holds the line), -1 with errno (EWOULDBLOCK: it is held).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  const bool cleared = ::ioctl(fd, TIOCNXCL) == 0;  // 0 or -1 with errno
  (void)::flock(fd, LOCK_UN);
  return cleared;
#else
  (void)fd;
  return false;
#endif
}

}  // namespace ravlo
