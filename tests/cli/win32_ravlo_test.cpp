// ravlo.exe on COM5 while the test plays the transmitter on COM6, the other end of the line
// scripts/windows-tests.sh maps under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "codec/command_frame.h"
#include "codec/status_reply.h"
#include "tests/windows/win32_line.h"

namespace ravlo {
namespace {

using testing::Bytes;
using testing::FarEnd;

// ravlo.exe sits in cli/ of the build folder; this test in tests/cli/.
std::string ProgramPath() {
  char self[MAX_PATH];
  // The returned length leaves out the terminating null, so the string is built from exactly n
  // characters.
  const DWORD n = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dir(self, n);
  // Dropping the file name leaves the test's own folder, tests\cli; the two ".." steps below then
  // climb to the build folder.
  dir = dir.substr(0, dir.find_last_of("\\/"));
  return dir + "\\..\\..\\cli\\ravlo.exe";
}

std::string TempFile(const char* name) {
  char dir[MAX_PATH];
  ::GetTempPathA(MAX_PATH, dir);
  // GetTempPathA ends the folder with a backslash, so the name follows directly.
  return std::string(dir) + name;
}

// The file's text with the console's CR LF line ends as LF.
std::string ReadFile(const std::string& path) {
  // Binary mode hands every CR to the loop below, whatever the runtime does in text mode. A file
  // that can't be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text;
  for (char c : buffer.str())
    if (c != '\r') text += c;
  return text;
}

// One run of ravlo.exe with stdout and stderr in files.
class Ravlo {
 public:
  explicit Ravlo(const std::string& arguments) {
    // TRUE makes the two file handles inheritable; without it the child could not write through
    // them.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Read sharing lets ReadFile open the file while this handle is still open, and CREATE_ALWAYS
    // empties what an earlier test run left under the same name.
    out_ = ::CreateFileA(outPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                         0, nullptr);
    err_ = ::CreateFileA(errPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                         0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out_;
    startup.hStdError = err_;
    // With no application name passed, CreateProcessA takes the program from the command line, so
    // the quotes keep a path with spaces in one piece.
    std::string command(1, '"');
    command += ProgramPath();
    command += "\" ";
    command += arguments;
    started_ = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &startup, &process_);
  }
  ~Ravlo() {
    // A child still running, for instance after Wait timed out, is ended here so that it does not
    // outlive its test and keep the port.
    if (started_) {
      if (::WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0)
        ::TerminateProcess(process_.hProcess, 99);
      ::CloseHandle(process_.hThread);
      ::CloseHandle(process_.hProcess);
    }
    ::CloseHandle(out_);
    ::CloseHandle(err_);
  }
  bool started() const { return started_; }
  // The exit code, or -1 when it did not end within timeoutMs.
  int Wait(int timeoutMs = 20000) {
    // A timeout leaves the process running for the destructor to end. A process that never started
    // has a null handle, so the wait fails and gives -1 too.
    if (::WaitForSingleObject(process_.hProcess, DWORD(timeoutMs)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    return int(code);
  }
  // Complete only once Wait has seen the process end.
  std::string Out() const { return ReadFile(outPath_); }
  std::string Err() const { return ReadFile(errPath_); }

 private:
  static inline int runs_ = 0;
  // Must stay declared before the two paths: members are initialised in declaration order, and
  // both names are built from this number. The first run writes ravlo-test-out-1.txt, the second
  // ravlo-test-out-2.txt.
  int run_ = ++runs_;
  std::string outPath_ = TempFile(("ravlo-test-out-" + std::to_string(run_) + ".txt").c_str());
  std::string errPath_ = TempFile(("ravlo-test-err-" + std::to_string(run_) + ".txt").c_str());
  HANDLE out_ = INVALID_HANDLE_VALUE;
  HANDLE err_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process_{};
  BOOL started_ = FALSE;
};

Bytes FrameBytes(uint8_t id, uint16_t mask, uint8_t command, uint8_t parameter) {
  const TCommandFrame f = MakeFrame(id, mask, command, parameter);
  return Bytes(f.bytes.begin(), f.bytes.end());
}

class RavloOnWine : public ::testing::Test {
 protected:
  // The transmitter's end is open before a test body starts ravlo.exe, and a failure here skips
  // the body.
  void SetUp() override { ASSERT_TRUE(transmitter.ok()) << transmitter.error(); }
  FarEnd transmitter;
};

TEST_F(RavloOnWine, UpReachesTheTransmitterTwice) {
  Ravlo ravlo("up --port COM5 --id 5 --channel 1");
  ASSERT_TRUE(ravlo.started()) << ProgramPath();
  const Bytes up = FrameBytes(5, 0x0001, kCmdMotion, kParamUp);
  Bytes twice = up;
  twice.insert(twice.end(), up.begin(), up.end());
  // Two frames of 7 bytes each.
  EXPECT_EQ(transmitter.read(14), twice);
  EXPECT_EQ(ravlo.Wait(), 0) << ravlo.Err();
}

TEST_F(RavloOnWine, StatusPrintsTheReplyToItsQuery) {
  Ravlo ravlo("status --port COM5 --id 12 --channel 9 --json");
  ASSERT_TRUE(ravlo.started());
  // Channel 9 is bit 8 of the mask, hence 0x0100. Reading the query first makes sure the reply is
  // written only after it was asked for.
  EXPECT_EQ(transmitter.read(7), FrameBytes(12, 0x0100, kCmdStatusQuery, 0));
  const auto reply = MakeReply(40, kStatusPositionValid | LimitPointBit(1) | kStatusMotion);
  Bytes bytes(reply.begin(), reply.end());
  bytes.push_back(0x00);
  ASSERT_TRUE(transmitter.write(bytes));
  EXPECT_EQ(ravlo.Wait(), 0) << ravlo.Err();
  EXPECT_EQ(ravlo.Out(),
            "{\"id\":12,\"channels\":[9],\"position\":40,\"position_valid\":true,"
            "\"limit_points\":[1],\"moving\":true,\"replying\":true}\n");
}

TEST_F(RavloOnWine, NoReplyAndAMissingPortHaveTheirExitCodes) {
  // The transmitter stays silent here, so the program has to give up by itself.
  Ravlo silent("status --port COM5 --id 12 --channel 9");
  EXPECT_EQ(silent.Wait(), 3);
  EXPECT_EQ(silent.Err(), "ravlo: receiver 12, channel 9: no reply to 3 status queries\n");

  Ravlo missing("up --port COM" + std::to_string(testing::kMissingPort) + " --id 5 --channel 1");
  EXPECT_EQ(missing.Wait(), 2);
  // rfind from position 0 tests only the start of the message; the text after it may vary. The
  // literal COM15 has to match kMissingPort.
  EXPECT_EQ(missing.Err().rfind("ravlo: COM15: no such port", 0), 0u) << missing.Err();
}

}  // namespace
}  // namespace ravlo
