// Port discovery over the registry's serial device map, filled by the test with Wine's reg.
#include <gtest/gtest.h>

#include "serial/port_discovery.h"
#include "tests/windows/win32_line.h"

namespace ravlo {
namespace {

using testing::RunReg;
using Names = std::vector<std::string>;

const std::string kKey = R"("HKLM\HARDWARE\DEVICEMAP\SERIALCOMM")";
const Names kStoredList = {"OFF", "COM1", "COM2"};

class RegistryPorts : public ::testing::Test {
 protected:
  // The key starts present and empty. It lives under the volatile HARDWARE key, so it can only
  // be made volatile itself, which reg cannot do: the test makes it, reg fills it.
  void SetUp() override {
    ASSERT_TRUE(MakeKey());
    ASSERT_EQ(RunReg("delete " + kKey + " /va /f"), 0);
  }
  void TearDown() override { MakeKey(); }

  static bool MakeKey() {
    HKEY key = nullptr;
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, R"(HARDWARE\DEVICEMAP\SERIALCOMM)", 0, nullptr,
                          REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                          nullptr) != ERROR_SUCCESS)
      return false;
    ::RegCloseKey(key);
    return true;
  }
  static void AddPort(const std::string& valueName, const std::string& data) {
    ASSERT_EQ(RunReg("add " + kKey + " /v \"" + valueName + "\" /t REG_SZ /d \"" + data + "\" /f"),
              0)
        << valueName << " = " << data;
  }

  Names strings = kStoredList;
};

TEST_F(RegistryPorts, ListsThePortNamesSortedByCaseInsensitiveText) {
  AddPort(R"(\Device\Serial2)", "COM3");
  AddPort(R"(\Device\Serial0)", "COM10");
  AddPort(R"(\Device\VCP0)", "com2");
  AddPort(R"(\Device\Serial1)", "COM1");
  EXPECT_TRUE(EnumComPorts(strings));
  EXPECT_EQ(strings, (Names{"COM1", "COM10", "com2", "COM3"}));
}

TEST_F(RegistryPorts, EmptyKeyGivesAnEmptyList) {
  EXPECT_TRUE(EnumComPorts(strings));
  EXPECT_TRUE(strings.empty());
}

TEST_F(RegistryPorts, MissingKeyLeavesTheListAsItWas) {
  ASSERT_EQ(RunReg("delete " + kKey + " /f"), 0);
  EXPECT_FALSE(EnumComPorts(strings));
  EXPECT_EQ(strings, kStoredList);
}

// Names and data fill buffers of 256 characters with their terminating zero.
TEST_F(RegistryPorts, ValueTooLongForItsBufferLeavesTheListAsItWas) {
  const struct {
    std::string name, data;
    bool fits;
  } cases[] = {
      {std::string(255, 'N'), "COM4", true},
      {"Serial", "COM" + std::string(252, '7'), true},
      {std::string(256, 'N'), "COM4", false},
      {"Serial", "COM" + std::string(253, '7'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name.size() << " / " << c.data.size());
    ASSERT_EQ(RunReg("delete " + kKey + " /va /f"), 0);
    AddPort(R"(\Device\Serial0)", "COM1");
    AddPort(c.name, c.data);
    strings = kStoredList;
    EXPECT_EQ(EnumComPorts(strings), c.fits);
    if (c.fits)
      EXPECT_EQ(strings, (Names{"COM1", c.data}));
    else
      EXPECT_EQ(strings, kStoredList);
  }
}

}  // namespace
}  // namespace ravlo
