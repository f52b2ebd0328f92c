#pragma once
// Standard input read line by line on a thread of its own, owned by this object: the
// destructor ends the thread (even while it waits for input) and joins it. One source file
// per system (stdin_lines_posix.cpp, stdin_lines_win32.cpp), chosen by CMake.
#include <functional>
#include <string>
#include <thread>

namespace ravlo::cli {

class StdinLines {
 public:
  // onLine runs on the reader's thread for each line, without its line end, until the input
  // ends or the object goes.
  explicit StdinLines(std::function<void(const std::string&)> onLine);
  ~StdinLines();
  StdinLines(const StdinLines&) = delete;
  StdinLines& operator=(const StdinLines&) = delete;

 private:
  void Read();
  std::function<void(const std::string&)> onLine_;
  int stopRead_ = -1, stopWrite_ = -1;  // POSIX: a pipe that wakes the reader to end
  void* stopEvent_ = nullptr;           // Windows: an event that does the same
  std::thread thread_;
};

}  // namespace ravlo::cli
