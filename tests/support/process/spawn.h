#pragma once
// Starting a program with its standard streams set up as asked: the one place the end-to-end
// tests and the benchmarks start child processes (posix_spawn). POSIX only.
#include <sys/types.h>

#include <string>
#include <vector>

namespace ravlo::process {

// Where one of the child's standard streams leads.
enum class Stream {
  Inherit,  // this process's own
  Null,     // /dev/null
  Pipe,     // a pipe to this process (Spawned::in, out or err)
  Log,      // appended to Streams::log (standard output or error)
  AsOut,    // standard error only: wherever standard output goes
};

struct Streams {
  Stream in = Stream::Pipe;
  Stream out = Stream::Pipe;
  Stream err = Stream::Pipe;
  std::string log;
};

struct Spawned {
  pid_t pid = -1;                   // -1: not started, the reason in error
  int in = -1, out = -1, err = -1;  // this process's ends of the pipes asked for (close-on-exec)
  int error = 0;                    // an errno value
};

// Starts argv[0] (a path) with the arguments argv[1...] and this process's environment.
Spawned SpawnProgram(const std::vector<std::string>& argv, const Streams& streams);

}  // namespace ravlo::process
