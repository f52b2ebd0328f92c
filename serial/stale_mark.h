#pragma once
// A program holding a serial line marks it for exclusive use (TIOCEXCL) beside its lock
// (flock). Killed without closing the line (SIGKILL), its lock goes with it but the mark stays
// whenever another descriptor keeps the tty alive, as the other side of a pseudo-terminal
// does: every later program would be told "busy". The side that keeps the tty alive (the
// simulator, the daemon's shared port) calls this now and then with its own descriptor of the
// line.
namespace ravlo {

// Clears the mark when no lock is left beside it; true when it did.
bool ClearStaleExclusiveMark(int fd);

}  // namespace ravlo
