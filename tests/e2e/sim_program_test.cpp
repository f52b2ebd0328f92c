// The ravlo-sim program itself as a user runs it: its first line, its port table entry across
// unplug and replug, the clean-up on SIGTERM, its --config files, the line commands and the
// log on pipes, and the single keys and the live view on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "codec/command_frame.h"
#include "codec/status_reply.h"
#include "tests/e2e/test_line.h"

namespace {

namespace fs = std::filesystem;
using ravlo::testing::TestLine;

// How the program's stdin and stdout are connected: pipes (line commands and log lines) or a
// pseudo-terminal (single keys and the live view). Its stderr always goes to a pipe.
enum class Io { Pipes, Terminal };

// Runs the program as a child process and holds the parent's ends of its stdin, stdout and stderr.
// Output is pulled on demand: readSome() does one bounded read, and buffer_ keeps what line() has
// read but not yet handed out, so line(), output() and linesToEnd() can be mixed without losing
// the order of the bytes.
class SimProgram {
 public:
  SimProgram(const std::string& portsDir, std::vector<std::string> args, Io io = Io::Pipes) {
    int in[2], out[2], err[2];
    // All three pipes are made in both modes. On a terminal the stdin and stdout pipes carry
    // nothing and are closed again on both sides of the fork.
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    std::string terminal;
    int master = -1;
    if (io == Io::Terminal) {
      // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
      // process, which would tie the test to its signals and hang-ups.
      master = posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
      // ptsname() returns a pointer to static storage, so the name is copied into a string before
      // anything else can overwrite it.
      terminal = ptsname(master);
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (io == Io::Terminal) {
        const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
        // One open of the slave serves both directions, so the child finds a terminal on stdin as
        // well as on stdout.
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        ::close(slave);
        ::close(master);
      } else {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
      }
      dup2(err[1], STDERR_FILENO);
      // The dup2() copies stay open; the originals have to go. In pipe mode a child that kept
      // in[1] would hold the write end of its own stdin and could not see the end of its input.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      // Set after the fork, so only the child's environment points at this port table and the test
      // process keeps its own.
      setenv("RAVLO_PORTS_DIR", portsDir.c_str(), 1);
      // execv() wants an array of writable char pointers that ends with a null. args was taken by
      // value, so its strings belong to this call and data() gives such pointers.
      std::vector<char*> argv{const_cast<char*>(RAVLO_SIM_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(RAVLO_SIM_PROGRAM, argv.data());
      // Reached only when execv() fails. _exit() skips the exit handlers and stdio flushing that
      // the child inherited from the test process; stop() then reports 127, the shell's status for
      // a command that was not found.
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stderr_ = err[0];
    if (io == Io::Terminal) {
      ::close(in[1]);
      ::close(out[0]);
      stdin_ = master;
      // A second descriptor for the same master, so that the destructor can close stdin_ and
      // stdout_ one by one without closing one number twice.
      stdout_ = dup(master);
    } else {
      stdin_ = in[1];
      stdout_ = out[0];
    }
  }
  ~SimProgram() {
    // Once stop() has reaped the child, its process number may belong to another process, so the
    // kill is skipped. Otherwise a test that ended early still leaves no running program and no
    // zombie.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_})
      if (fd >= 0) ::close(fd);
  }

  // The next line of output without its line end, or "" when none comes within timeoutMs.
  std::string line(int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();  // a terminal's line end
        return l;
      }
      const std::string more = output(int(MsUntil(deadline)));
      if (more.empty()) return "";
      buffer_ += more;
    }
  }
  // The first line starting with prefix, reading at most a few dozen lines.
  std::string lineStarting(const std::string& prefix) {
    for (int i = 0; i < 50; ++i) {
      const std::string l = line();
      // An empty result from line() ends the search as well. It stands for a timeout, the end of
      // the output or a blank line in it, so the caller sees "" in each case.
      if (l.empty() || l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }
  // Every line up to the end of the output (bounded by timeoutMs).
  std::vector<std::string> linesToEnd(int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // New bytes go behind whatever buffer_ still holds, so lines that arrived together with an
    // earlier line() call come out first. The loop ends at the first empty read, which is either
    // the end of the output or the deadline.
    for (std::string more; !(more = readSome(stdout_, int(MsUntil(deadline)))).empty();)
      buffer_ += more;
    // A last line without a line end gets one, so that line() finds it: "a\nb" gives "a" and "b".
    // Each line(0) call then removes at least the line end, which is why the next loop comes to an
    // end.
    if (!buffer_.empty() && buffer_.back() != '\n') buffer_ += '\n';
    std::vector<std::string> lines;
    while (!buffer_.empty()) lines.push_back(line(0));
    return lines;
  }
  // Whatever output arrives first within timeoutMs (lines not yet taken by line() first).
  std::string output(int timeoutMs) {
    // Leaves buffer_ empty and doesn't wait. After line() has taken the first line, this is how
    // the bytes that came in the same read still reach a Screen.
    if (!buffer_.empty()) return std::exchange(buffer_, {});
    return readSome(stdout_, timeoutMs);
  }
  void type(const std::string& text) {
    // ASSERT_EQ needs a function returning void and leaves only type() on failure; the calling
    // test runs on. On a terminal the bytes go to the master and reach the program as key presses.
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), ssize_t(text.size()));
  }

  // Sends the signal (0: none, only wait) and waits (bounded) for the exit; the exit status,
  // or -1.
  int stop(int signal) {
    if (signal) kill(pid_, signal);
    // 500 rounds of 10 ms, so about 5 seconds at most.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      // With WNOHANG, waitpid() returns 0 while the child still runs, and its pid exactly once,
      // when it is reaped.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A child ended by a signal gives -1, just as one that is still running after the wait,
        // but exited_ is set only for the first.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      pollfd none{-1, 0, 0};
      poll(&none, 0, 10);  // bounded wait for the child to finish its clean-up
    }
    return -1;
  }
  // What the program wrote to stderr (read once it has exited).
  std::string errors() {
    std::string text;
    // Reads until an empty result. With the child gone that is the end of the pipe and comes at
    // once; while it still runs, each quiet spell costs a full second before the loop gives up.
    for (std::string more; !(more = readSome(stderr_, 1000)).empty();) text += more;
    return text;
  }

 private:
  static int64_t MsUntil(std::chrono::steady_clock::time_point deadline) {
    // Turns negative once the deadline has passed, and less than a full millisecond counts as 0.
    // readSome() treats both as a timeout.
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
  }
  // One read within timeoutMs; "" on timeout or at the end.
  static std::string readSome(int fd, int timeoutMs) {
    pollfd pfd{fd, POLLIN, 0};
    // The check comes before poll() because a negative timeout would make poll() wait without
    // limit. It also means that a timeout of 0 reads nothing, even if bytes are ready.
    if (timeoutMs <= 0 || poll(&pfd, 1, timeoutMs) <= 0) return "";
    char chunk[4096];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A failed read counts as the end. On Linux, reading a terminal's master after the last slave
    // descriptor is closed fails with EIO instead of returning 0.
    return got > 0 ? std::string(chunk, size_t(got)) : "";
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

// What a terminal shows of the live view: enough of the terminal's rules to follow the
// program's redraws (carriage return, line feed, "cursor to the start of N lines up" and
// "erase to the end of the screen").
class Screen {
 public:
  // Bytes may be cut anywhere between two calls, even inside an escape sequence. pending_ carries
  // the unfinished tail over: "\x1b[1" followed by "2F" is read as one move of 12 lines up.
  void feed(const std::string& bytes) {
    pending_ += bytes;
    size_t i = 0;
    while (i < pending_.size()) {
      const char c = pending_[i];
      if (c == '\x1b') {
        size_t j = i + 1;
        if (j < pending_.size() && pending_[j] == '[') ++j;
        // Stays 0 when the sequence has no number; the F case below then takes it as 1.
        int n = 0;
        while (j < pending_.size() && std::isdigit(static_cast<unsigned char>(pending_[j])))
          n = n * 10 + (pending_[j++] - '0');
        // i still points at the escape byte here, so the erase after the loop keeps the whole
        // sequence for the next call.
        if (j >= pending_.size()) break;  // the rest of the sequence is still on its way
        if (pending_[j] == 'F') {
          // From row 7, "\x1b[3F" goes to row 4. A move past the top stops at row 0, which keeps
          // the index valid.
          row_ = std::max(0, row_ - std::max(n, 1));
          col_ = 0;
        } else if (pending_[j] == 'J') {
          // Drops the rows below the cursor. When the cursor stands below the last stored row, the
          // same call adds empty rows, so the access on the next line is within range.
          lines_.resize(size_t(row_) + 1);
          // Text left of the cursor stays; only the part from the cursor's column on is erased.
          if (lines_[size_t(row_)].size() > size_t(col_)) lines_[size_t(row_)].resize(size_t(col_));
        }
        i = j + 1;
        continue;
      }
      if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        // Moves down without going back to column 0, so a new line of text needs "\r\n". The row
        // itself is created only when something is written on it.
        ++row_;
      } else {
        if (lines_.size() <= size_t(row_)) lines_.resize(size_t(row_) + 1);
        std::string& l = lines_[size_t(row_)];
        // Fills the gap when the cursor stands beyond the text: "ab" written to at column 4 grows
        // to five bytes with spaces at 2 and 3. Writing inside the text replaces single bytes, so
        // "12345" followed by "\rab" shows "ab345" until it is erased. Columns count bytes, not
        // characters.
        if (l.size() <= size_t(col_)) l.resize(size_t(col_) + 1, ' ');
        l[size_t(col_++)] = c;
      }
      ++i;
    }
    pending_.erase(0, i);
  }
  // The lines with text on them, top to bottom.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Empty rows are left out, so front() and back() give the first and last rows with text,
    // wherever the cursor is.
    for (const std::string& l : lines_)
      if (!l.empty()) out.push_back(l);
    return out;
  }
  std::string text() const {
    std::string t;
    // Each line ends with "\n", which lets a search for a name plus "\n" match only at a line's
    // end.
    for (const std::string& l : lines()) t += l + "\n";
    return t;
  }
  // The first line starting with prefix, or "".
  std::string lineStarting(const std::string& prefix) const {
    for (const std::string& l : lines())
      if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }

 private:
  std::vector<std::string> lines_;
  std::string pending_;
  int row_ = 0, col_ = 0;
};

// Feeds the program's output to the screen until it shows what `shows` wants (bounded).
bool WaitForScreen(SimProgram& sim, Screen& screen, const std::function<bool(const Screen&)>& shows,
                   int timeoutMs = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the first read, so a state that is already on the screen
  // returns at once. A wait after a key press therefore has to ask for something the screen didn't
  // show before it.
  while (!shows(screen)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    screen.feed(sim.output(int(left)));
  }
  return true;
}

// Gives each test its own port table directory, named after the process and the test, so that
// parallel runs don't meet. The directory is removed but not created: most tests start the program
// without one and expect the entry to appear in it.
class SimProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("sim_program_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(conf_());
  }
  // A config file with this text, outside the port table.
  std::string configFile(const std::string& name, const std::string& text) {
    fs::create_directories(conf_());
    const fs::path path = conf_() / name;
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the path is handed to a program.
    std::ofstream(path) << text;
    return path.string();
  }
  // A sibling of dir_ and not a folder inside it, so config files can't be mistaken for port
  // entries.
  fs::path conf_() const { return dir_.string() + "_conf"; }
  fs::path dir_;
};

// "   12.345  text": the log's time stamp form (the text may be indented, as in lists).
bool Stamped(const std::string& line) {
  // Wants three decimals, two spaces and then some visible text: "12.345  up" matches, while
  // "12.345 up" and a stamp with nothing after it don't.
  static const std::regex stamp(R"( *[0-9]+\.[0-9]{3}  .*\S.*)");
  return std::regex_match(line, stamp);
}

TEST_F(SimProgramTest, PublishesItsLineAnswersAndRemovesTheEntryOnSigterm) {
  SimProgram sim(dir_, {"--motor", "5:1@40", "--limits", "5:1=25,60", "--name", "COM5"});
  const std::string first = sim.line();
  ASSERT_EQ(first.rfind("port COM5 /dev/pts/", 0), 0u) << first;
  const std::string device = first.substr(std::string("port COM5 ").size());
  EXPECT_EQ(fs::read_symlink(dir_ / "COM5"), fs::path(device));

  TestLine line(device);
  ASSERT_TRUE(line.write(ravlo::MakeFrame(5, 0x0001, ravlo::kCmdStatusQuery, 0)));
  const auto reply = line.read(11);
  ASSERT_EQ(reply.size(), 11u);
  EXPECT_TRUE(ravlo::IsValidReply(reply.data()));
  EXPECT_EQ(reply[7], 40);
  // One bit says that the position is valid, and one stands for each of the two limit points given
  // with --limits.
  EXPECT_EQ(reply[8], 0x02 | 0x04 | 0x08);
  // A stamp from the first seconds is padded with spaces, so the prefix " " picks out a log line.
  EXPECT_NE(sim.lineStarting(" ").find("receiver 5, channels 1: status query"), std::string::npos);

  EXPECT_EQ(sim.stop(SIGTERM), 0);
  // symlink_status() looks at the link itself. Following it would also give "not there" for a
  // left-over link, because its terminal is gone once the program has ended.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "COM5")));
}

TEST_F(SimProgramTest, TakesTheFirstFreeNameAndKeepsItAcrossUnplugAndReplug) {
  fs::create_directories(dir_);
  fs::create_symlink("/dev/null", dir_ / "COM1");  // taken by someone else
  SimProgram sim(dir_, {"--learnable"});
  const std::string first = sim.line();
  ASSERT_EQ(first.rfind("port COM2 /dev/pts/", 0), 0u) << first;
  const std::string device = first.substr(std::string("port COM2 ").size());

  sim.type("unplug\nreplug\n");
  // Skips the log lines about the two commands: they start with a stamp, while a port line starts
  // at the left edge with "port ".
  const std::string moved = sim.lineStarting("port ");
  ASSERT_EQ(moved.rfind("port COM2 /dev/pts/", 0), 0u) << moved;
  const std::string newDevice = moved.substr(std::string("port COM2 ").size());
  EXPECT_EQ(fs::read_symlink(dir_ / "COM2"), fs::path(newDevice));

  EXPECT_EQ(sim.stop(SIGINT), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "COM2")));
  EXPECT_TRUE(fs::is_symlink(dir_ / "COM1"));  // not ours: left alone
}

TEST_F(SimProgramTest, HelpNamesEveryOptionAndFault) {
  SimProgram sim(dir_, {"--help"});
  std::string text;
  // Joined with line ends again, so that "\n  help " can find the run-time command by its place at
  // the start of a line, apart from "--help".
  for (const std::string& l : sim.linesToEnd()) text += l + "\n";
  for (const char* word :
       {"--motor",     "--learnable", "--program",    "--limits",      "--no-ends",
        "--travel",    "--name",      "--listen",     "--fault",       "--delay",
        "--split-gap", "--seed",      "--config",     "--quiet",       "--plain",
        "--help",      "--version",   "drop-replies", "corrupt-check", "split-reply",
        "delay-reply", "noise-mixed", "unplug",       "replug",        "RAVLO_PORTS_DIR",
        "\n  help "})
    EXPECT_NE(text.find(word), std::string::npos) << word;
  EXPECT_EQ(sim.stop(0), 0);
}

// --- --config ---------------------------------------------------------------------------------

TEST_F(SimProgramTest, ConfigLinesMayKeepTheirDashes) {
  // Four spellings in one file: dashes with a space, dashes with "=", a bare name, and an indented
  // line with a comment. In "--limits=5:1=25,60" only the first "=" separates the option from its
  // value.
  const std::string config = configFile(
      "sim.conf", "--motor 5:1@40\n--limits=5:1=25,60\nname COM4\n  --plain  # log lines\n");
  SimProgram sim(dir_, {"--config", config});
  const std::string first = sim.line();
  ASSERT_EQ(first.rfind("port COM4 /dev/pts/", 0), 0u) << first << sim.errors();

  TestLine line(first.substr(std::string("port COM4 ").size()));
  ASSERT_TRUE(line.write(ravlo::MakeFrame(5, 0x0001, ravlo::kCmdStatusQuery, 0)));
  const auto reply = line.read(11);
  ASSERT_EQ(reply.size(), 11u);
  EXPECT_EQ(reply[7], 40);
  EXPECT_EQ(reply[8], 0x02 | 0x04 | 0x08);
  EXPECT_EQ(sim.stop(SIGTERM), 0);
}

TEST_F(SimProgramTest, ConfigThatCannotBeUsedEndsWithOneLineNamingTheFileAndTheReason) {
  fs::create_directories(conf_() / "folder");
  struct Row {
    std::string path;
    std::string reason;
  };
  // The files are written while this array is built, so they exist before the first program
  // starts. The nested row must name both files: its own path and the folder it refers to.
  const Row rows[] = {
      {(conf_() / "folder").string(), "Is a directory"},
      {(conf_() / "missing.conf").string(), "No such file or directory"},
      {configFile("bad-motor.conf", "# motors\nmotor 0:1\n"), ":2: --motor wants ID:CH"},
      {configFile("no-value.conf", "--fault\n"), ":1: --fault wants a value"},
      {configFile("two-values.conf", "motor 5:1 6:1\n"), ":1: one option per line"},
      {configFile("nested.conf", "config " + (conf_() / "folder").string() + "\n"),
       (conf_() / "folder").string() + ": Is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    SimProgram sim(dir_, {"--motor", "5:1", "--config", row.path});
    const int status = sim.stop(0);
    // Ending it here lets errors() reach the end of the pipe, so a failing row still shows its
    // messages.
    if (status < 0) sim.stop(SIGTERM);  // it started as if nothing were wrong
    EXPECT_EQ(status, 2);
    const std::string errors = sim.errors();
    // Exactly one line end also means that no usage text follows the message.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(errors.rfind("ravlo-sim: ", 0), 0u) << errors;
    EXPECT_NE(errors.find(row.path), std::string::npos) << errors;
    EXPECT_NE(errors.find(row.reason), std::string::npos) << errors;
    EXPECT_EQ(sim.line(100), "");  // no port line: nothing was published
  }
}

// --- line commands and the log ---------------------------------------------------------------

TEST_F(SimProgramTest, BadLineCommandsSayWhichArgumentIsWrongAndWhy) {
  SimProgram sim(dir_, {"--motor", "5:1", "--motor", "6:2"});
  ASSERT_EQ(sim.line().rfind("port ", 0), 0u);
  struct Row {
    const char* command;
    const char* message;
  };
  const Row rows[] = {
      {"fault bogus", "unknown fault 'bogus'"},
      {"fault", "fault wants a fault name"},
      {"fault noise maybe", "fault noise: 'maybe' is not on or off"},
      {"fault noise on now", "fault: unexpected argument 'now'"},
      {"program 99:1", "no motor 99:1"},
      {"program #3", "no motor #3"},
      {"program 5", "'5' is not a motor (ID:CH or #N)"},
      {"program 5:1 sometimes", "program 5:1: 'sometimes' is not on or off"},
      {"program", "program wants a motor"},
      {"silent 99:1", "no motor 99:1"},
      {"silent 5:1 maybe", "silent 5:1: 'maybe' is not on or off"},
      {"silent", "silent wants a motor"},
      {"select #9", "no motor #9"},
      {"select", "select wants a motor"},
      {"store 5:1 5", "limit point 5 is not 1 to 4"},
      {"store 5:1 x", "limit point 'x' is not 1 to 4"},
      {"store 5:1", "store wants a limit point"},
      {"store 99:1 2", "no motor 99:1"},
      {"store", "store wants a motor"},
      {"store 5:1 2 3", "store: unexpected argument '3'"},
      {"delay", "delay wants milliseconds"},
      {"delay soon", "delay: 'soon' is not 0 to 60000 ms"},
      {"split-gap 60001", "split-gap: '60001' is not 0 to 60000 ms"},
      {"delay 12ms", "delay: '12ms' is not 0 to 60000 ms"},
      {"clear all", "clear: unexpected argument 'all'"},
      {"unplug now", "unplug: unexpected argument 'now'"},
      {"replug now", "replug: unexpected argument 'now'"},
      {"help me", "help: unexpected argument 'me'"},
      {"frobnicate 5:1", "unknown command 'frobnicate'"},
      {"quit now", "quit: unexpected argument 'now'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    sim.type(std::string(row.command) + "\n");
    // Exactly one line is read per command, so a command that answered with two lines or none
    // would put every later row out of step.
    const std::string reply = sim.line();
    EXPECT_NE(reply.find(row.message), std::string::npos) << reply;
    // A known command with a bad argument must be reported as such; only the made-up name may be
    // called unknown.
    if (std::string(row.command).rfind("frobnicate", 0) != 0) {
      EXPECT_EQ(reply.find("unknown command"), std::string::npos) << reply;
    }
  }
  // None of them changed anything or ended the program.
  sim.type("replug\n");
  // Also proves that "unplug now" was refused as a whole and didn't unplug the line.
  EXPECT_NE(sim.line().find("already plugged in"), std::string::npos);
  sim.type("quit\n");
  EXPECT_EQ(sim.stop(0), 0);
}

TEST_F(SimProgramTest, EveryLogLineAfterThePortLineCarriesATimeStamp) {
  SimProgram sim(dir_, {"--motor", "5:1@40", "--learnable"});
  const std::string first = sim.line();
  ASSERT_EQ(first.rfind("port COM1 /dev/pts/", 0), 0u) << first;
  TestLine line(first.substr(std::string("port COM1 ").size()));
  ASSERT_TRUE(line.write(ravlo::MakeFrame(5, 0x0001, ravlo::kCmdStatusQuery, 0)));
  // Waiting for the whole reply makes sure that the query was handled before the commands are
  // typed.
  ASSERT_EQ(line.read(11).size(), 11u);
  // Replies to good and bad commands, one of many lines, and events between them.
  sim.type("fault noise on\nfault bogus\nprogram 5:1\nstore #1 2\nhelp\nbogus\n");
  ASSERT_TRUE(line.write(ravlo::MakeFrame(7, 0x0001, ravlo::kCmdMotion, ravlo::kParamLearn)));
  sim.type("quit\n");
  const std::vector<std::string> lines = sim.linesToEnd();
  // Without this, an empty list would pass the loop below.
  EXPECT_GT(lines.size(), 10u);
  for (const std::string& l : lines) EXPECT_TRUE(Stamped(l)) << "\"" << l << "\"";
  EXPECT_EQ(sim.stop(0), 0);
}

TEST_F(SimProgramTest, HelpAtRunTimeListsEveryCommand) {
  SimProgram sim(dir_, {"--motor", "5:1"});
  ASSERT_EQ(sim.line().rfind("port ", 0), 0u);
  sim.type("help\nquit\n");
  std::string text;
  // Strips the indentation, the stamp and the spaces behind it, so that each command stands right
  // after a "\n" in the joined text.
  static const std::regex stamp("^ *[0-9]+\\.[0-9]{3} +");
  for (const std::string& l : sim.linesToEnd()) text += std::regex_replace(l, stamp, "") + "\n";
  for (const char* command :
       {"fault NAME", "clear", "unplug", "replug", "program ID:CH", "select ID:CH", "store ID:CH",
        "delay MS", "split-gap MS", "help", "quit"})
    EXPECT_NE(text.find(std::string("\n") + command), std::string::npos) << command << "\n" << text;
  EXPECT_EQ(sim.stop(0), 0);
}

// --- the live view on a terminal --------------------------------------------------------------

TEST_F(SimProgramTest, LiveViewTopLineFollowsAReplug) {
  SimProgram sim(dir_, {"--motor", "5:1", "--name", "COM3"}, Io::Terminal);
  const std::string first = sim.line();
  ASSERT_EQ(first.rfind("port COM3 /dev/pts/", 0), 0u) << first;  // the first line as always
  const std::string oldDevice = first.substr(std::string("port COM3 ").size());
  Screen screen;
  // line() has taken this line out of the stream. Feeding it back with its line end gives the
  // screen the same rows as the real terminal, on which the later moves up depend.
  screen.feed(first + "\r\n");
  ASSERT_TRUE(WaitForScreen(sim, screen, [](const Screen& s) {
    return !s.lineStarting("faults:").empty();
  })) << screen.text();

  TestLine panel(oldDevice);  // the panel still holds the old device: the new one differs
  sim.type("u");
  ASSERT_TRUE(WaitForScreen(sim, screen, [](const Screen& s) {
    return !s.lineStarting("line UNPLUGGED").empty();
  })) << screen.text();
  sim.type("r");
  ASSERT_TRUE(WaitForScreen(sim, screen, [](const Screen& s) {
    return !s.lineStarting("line /dev/pts/").empty();
  })) << screen.text();

  const std::string newDevice = fs::read_symlink(dir_ / "COM3").string();
  ASSERT_NE(newDevice, oldDevice);
  ASSERT_FALSE(screen.lines().empty());
  // The expected device comes from the port table, not from the screen, so this compares two
  // independent results. The first row must have been redrawn in place.
  EXPECT_EQ(screen.lines().front(), "port COM3 " + newDevice) << screen.text();
  // The "\n" keeps an old name such as /dev/pts/1 from matching inside /dev/pts/12.
  EXPECT_EQ(screen.text().find(oldDevice + "\n"), std::string::npos) << screen.text();
  sim.type("q");
  EXPECT_EQ(sim.stop(0), 0);
}

TEST_F(SimProgramTest, LearnOrDeleteThatEndsProgrammingModeShowsOnTheStatusLine) {
  struct Row {
    const char* name;
    uint8_t command;
    // The space at the end matters: it closes the list, so "7:1 7:2 " doesn't match a row that
    // goes on with "7:2" as part of a longer number.
    const char* pairings;  // the motor's row afterwards
  };
  const Row rows[] = {
      {"learn", ravlo::kParamLearn, "#1 7:1 7:2 "},
      {"delete", ravlo::kParamDelete, "#1 unpaired "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimProgram sim(dir_, {"--motor", "7:1"}, Io::Terminal);
    const std::string first = sim.line();
    ASSERT_EQ(first.rfind("port COM1 /dev/pts/", 0), 0u) << first;
    Screen screen;
    screen.feed(first + "\r\n");
    sim.type("p");
    ASSERT_TRUE(WaitForScreen(sim, screen, [](const Screen& s) {
      return s.lineStarting(">#1").find("PROGRAMMING") != std::string::npos;
    })) << screen.text();
    ASSERT_NE(screen.lines().back().find("in programming mode"), std::string::npos);

    TestLine panel(first.substr(std::string("port COM1 ").size()));
    // Mask 0x0003 means channels 1 and 2. The motor starts with 7:1, so Learn only adds 7:2 and
    // doesn't list 7:1 twice, while Delete takes away its one pairing.
    ASSERT_TRUE(panel.write(ravlo::MakeFrame(7, 0x0003, ravlo::kCmdMotion, row.command)));
    // The view redraws in pieces: wait for the motor's row and the status line together.
    ASSERT_TRUE(WaitForScreen(sim, screen, [](const Screen& s) {
      return s.lineStarting(">#1").find("PROGRAMMING") == std::string::npos && !s.lines().empty() &&
             s.lines().back().find("out of programming mode") != std::string::npos;
    })) << screen.text();
    EXPECT_NE(screen.lineStarting(">" + std::string(row.pairings)), "") << screen.text();
    const std::string status = screen.lines().back();
    EXPECT_EQ(status.find("in programming mode"), std::string::npos) << status;
    EXPECT_NE(status.find("out of programming mode"), std::string::npos) << status;
    sim.type("q");
    EXPECT_EQ(sim.stop(0), 0);
    // The next row's program must find COM1 free again, whatever this one left behind.
    fs::remove_all(dir_);
  }
}

}  // namespace
