/*
 * Starts a program through posix_spawn, turning the choice made for each standard stream into a
 * file action that the child carries out before the program runs. SpawnProgram plans the three
 * streams, spawns, then closes the pipe ends this process does not keep. On failure it closes the
 * kept ends too, so the caller gets pid -1 and no open descriptors.
 */
#include "tests/support/process/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ravlo::process {
namespace {

// Resetting to -1 makes a second call harmless and marks the end as absent in the result.
void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// One standard stream's file action; `pipe` holds the pipe made for it when it is one.
bool Plan(posix_spawn_file_actions_t* actions, Stream stream, int target, const Streams& streams,
          int pipe[2]) {
  const bool input = target == STDIN_FILENO;
  switch (stream) {
    case Stream::Inherit:
      return true;
    case Stream::Null:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                              input ? O_RDONLY : O_WRONLY, 0) == 0;
    case Stream::Pipe:
      // pipe2: 0, or -1 with errno. The child's end is dup2'ed, so it loses close-on-exec.
      if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
      // The child reads from pipe[0] for standard input and writes to pipe[1] for the other two;
      // the opposite end stays here.
      return posix_spawn_file_actions_adddup2(actions, pipe[input ? 0 : 1], target) == 0;
    case Stream::Log:
      return posix_spawn_file_actions_addopen(actions, target, streams.log.c_str(),
                                              O_WRONLY | O_CREAT | O_APPEND, 0644) == 0;
    case Stream::AsOut:
      // File actions run in the order added, so standard output must be planned first for this to
      // copy its final destination.
      return posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, target) == 0;
  }
  return false;
}

}  // namespace

Spawned SpawnProgram(const std::vector<std::string>& argv, const Streams& streams) {
  Spawned child;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const bool planned = Plan(&actions, streams.in, STDIN_FILENO, streams, in) &&
                       Plan(&actions, streams.out, STDOUT_FILENO, streams, out) &&
                       Plan(&actions, streams.err, STDERR_FILENO, streams, err);
  child.error = planned ? 0 : errno;
  if (planned) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn: 0, or the error number.
    child.error = ::posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ);
    if (child.error != 0) child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end of out or err, reading them would never reach end of file.
  Close(in[0]);
  Close(out[1]);
  Close(err[1]);
  if (child.pid < 0) {
    Close(in[1]);
    Close(out[0]);
    Close(err[0]);
  }
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  return child;
}

}  // namespace ravlo::process
