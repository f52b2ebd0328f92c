// A refused device in words: whose it is, its mode, who asked and what stands in the way.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "serial/open_failure.h"
#include "tests/support/pty.h"

namespace ravlo {
namespace {

// What stands between the user and the device, as the line's last words say it.
TEST(DescribeAccess, SaysWhatStandsInTheWay) {
  const DeviceAccess adapter{.device = "/dev/ttyUSB0",
                             .owner = "root",
                             .group = "dialout",
                             .mode = S_IFCHR | 0660,
                             .user = "alice",
                             .groups = {"alice", "users"}};
  EXPECT_EQ(DescribeAccess(adapter),
            "permission denied: /dev/ttyUSB0 is root:dialout 0660 (crw-rw----); you are alice in "
            "alice, users (not in dialout: sudo adduser alice dialout, then log in again)");

  struct Case {
    const char* what;
    DeviceAccess access;
    std::string says;
  };
  auto with = [&](auto change) {
    DeviceAccess a = adapter;
    change(a);
    return a;
  };
  const Case cases[] = {
      {"added to the group, not yet logged in again",
       with([](DeviceAccess& a) { a.groupListsUser = true; }),
       "alice, users (in dialout from the next login on: log in again)"},
      {"in the group, which may not read or write", with([](DeviceAccess& a) {
         a.mode = S_IFCHR | 0600;
         a.groups.push_back("dialout");
         a.inGroup = true;
       }),
       "0600 (crw-------); you are alice in alice, users, dialout (in dialout, but the mode does "
       "not let the group read or write)"},
      {"another user's pseudo-terminal", with([](DeviceAccess& a) {
         a.device = "/dev/pts/3";
         a.owner = "ravlo";
         a.group = "tty";
         a.mode = S_IFCHR | 0620;
       }),
       "ravlo:tty 0620 (crw--w----); you are alice in alice, users (not in tty, and the mode "
       "does not let the group read either)"},
      {"the user's own, which the owner may not read", with([](DeviceAccess& a) {
         a.owner = "alice";
         a.mode = S_IFCHR | 0260;
         a.ownsDevice = true;
       }),
       "alice:dialout 0260 (c-w-rw----); you are alice in alice, users (yours, but the mode does "
       "not let the owner read)"},
      {"a group without a name", with([](DeviceAccess& a) {
         a.group = "4242";
         a.groupNamed = false;
       }),
       "root:4242 0660 (crw-rw----); you are alice in alice, users (not in group 4242: sudo "
       "usermod -aG 4242 alice, then log in again)"},
      {"a mode that allows it", with([](DeviceAccess& a) { a.mode = S_IFCHR | 02666; }),
       "2666 (crw-rwSrw-); you are alice in alice, users (the mode lets you read and write: an "
       "access list or a security module refuses)"},
  };
  for (const Case& c : cases) {
    const std::string line = DescribeAccess(c.access);
    EXPECT_EQ(line.rfind("permission denied: ", 0), 0u) << c.what << ": " << line;
    EXPECT_NE(line.find(c.says), std::string::npos) << c.what << ": " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.what;
  }
}

// The facts come from the device and the credentials of the process: here a user in two groups
// (one of them twice, one without a name), neither of them the pty's. Root alone can make it.
TEST(DescribeFailure, APermissionRefusalReadsTheDeviceAndTheCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a process other credentials";
  testing::PtyPair pty;
  const std::string path = pty.slavePath();
  const gid_t deviceGroup = 4242, primary = 65534, nameless = 4343;
  ASSERT_EQ(::getgrgid(deviceGroup), nullptr) << "gid 4242 has a name here";
  ASSERT_EQ(::getgrgid(nameless), nullptr) << "gid 4343 has a name here";
  // chown, chmod: 0 on success, -1 with errno.
  ASSERT_EQ(::chown(path.c_str(), 0, deviceGroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  const passwd* nobody = ::getpwuid(65534);
  const std::string user = nobody ? nobody->pw_name : "65534";
  const group* primaryEntry = ::getgrgid(primary);
  const std::string primaryName = primaryEntry ? primaryEntry->gr_name : "65534";

  int out[2];
  ASSERT_EQ(::pipe(out), 0);  // pipe: 0 on success, -1 with errno
  // fork: the child's pid to the parent, 0 to the child, -1 with errno.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    const gid_t groups[] = {nameless, primary};
    // setgroups, setgid, setuid: 0 on success, -1 with errno.
    if (::setgroups(2, groups) != 0 || ::setgid(primary) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 || errno != EACCES) ::_exit(3);
    const std::string line = DescribeFailure(PlatformResult::failure("open", EACCES), path);
    const bool written = ::write(out[1], line.data(), line.size()) == ssize_t(line.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(out[1]);
  std::string line;
  char buffer[512];
  // read: the number of bytes read, 0 at the end, -1 with errno.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) line.append(buffer, size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(line, "permission denied: " + path + " is root:4242 0660 (crw-rw----); you are " +
                      user + " in " + primaryName + ", 4343 (not in group 4242: sudo usermod -aG " +
                      "4242 " + user + ", then log in again)");
}

// Only a refusal of the device itself is described; a network port's and a line without a
// device are not looked into.
TEST(DescribeFailure, OtherRefusalsArePlain) {
  EXPECT_EQ(DescribeFailure(PlatformResult::failure("open", EACCES)), "permission denied");
  EXPECT_EQ(DescribeFailure(PlatformResult::failure("connect", EACCES), "tcp://127.0.0.1:4001"),
            "permission denied");
  EXPECT_EQ(DescribeFailure(PlatformResult::failure("tcsetattr", EPERM), "/dev/ttyUSB0"),
            "permission denied");
}

}  // namespace
}  // namespace ravlo
