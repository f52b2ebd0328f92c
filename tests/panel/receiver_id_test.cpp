// The receiver ID box: list entries, typed and pasted texts, and the key filter.
#include <gtest/gtest.h>

#include "panel/receiver_id.h"
#include "tests/panel/panel_rig.h"

namespace ravlo::testing {
namespace {

using C = ControlId;

TEST(ReceiverId, ListEntriesAndTypedTextsSetIdAndSlotTogether) {
  struct Row {
    const char* name;
    int listEntry;     // -1: typed
    const char* text;  // for typed rows
    int32_t id;
    uint8_t slot;
  };
  const Row rows[] = {
      {"Group entry", 0, "", 0, 1},
      {"entry 99", 99, "", 99, 100},
      {"typed 7", -1, "7", 7, 8},
      {"typed 73", -1, "73", 73, 74},
      {"typed 0 is Group's slot", -1, "0", 0, 1},
      {"typed 00", -1, "00", 0, 1},
      {"typed 05", -1, "05", 5, 6},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PanelRig rig;
    rig.ChooseId(42);
    if (row.listEntry >= 0)
      rig.ChooseId(row.listEntry);
    else
      rig.TypeId(row.text);
    EXPECT_EQ(rig.state.ReceiverId, row.id);
    EXPECT_EQ(rig.state.CurrentSlot, row.slot);
    EXPECT_TRUE(rig.controls.errorReports.empty());
  }
}

TEST(ReceiverId, GroupOnlyWhenTheGroupEntryIsChosen) {
  // A list whose entry text is not the field's: the entry decides Group, the field the rest.
  PanelRig rig;
  rig.ChooseId(9);
  rig.TypeId("Group");  // typed, no entry chosen: not a number
  EXPECT_EQ(rig.state.ReceiverId, 9);
  EXPECT_EQ(rig.controls.errorReports.size(), 1u);
}

TEST(ReceiverId, EmptyTextChangesNothingAndCommandsAskForAnId) {
  PanelRig rig;
  rig.OpenPort();
  rig.ChooseId(12);
  rig.TypeId("");
  EXPECT_EQ(rig.state.ReceiverId, 12);
  EXPECT_EQ(rig.state.CurrentSlot, 13);
  rig.PressAndRelease(C::Label_shang);
  EXPECT_EQ(rig.controls.messages, std::vector<std::string>{kMsgSelectId});
}

TEST(ReceiverId, TextsThatAreNoIdAreReportedAndChangeNothing) {
  struct Row {
    const char* text;
    const char* report;
  };
  const Row rows[] = {
      {"Grou", "'Grou' is not a valid integer value."},
      {"-", "'-' is not a valid integer value."},
      {"7x", "'7x' is not a valid integer value."},
      {"99999999999", "'99999999999' is not a valid integer value."},
      // Pasted negatives convert but have no slot of their own.
      {"-1", "'-1' is not a receiver ID from 0 to 99."},
      {"-9", "'-9' is not a receiver ID from 0 to 99."},
      {"100", "'100' is not a receiver ID from 0 to 99."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    PanelRig rig;
    rig.ChooseId(5);
    rig.TypeId(row.text);
    EXPECT_EQ(rig.controls.errorReports, std::vector<std::string>{row.report});
    EXPECT_EQ(rig.state.ReceiverId, 5);
    EXPECT_EQ(rig.state.CurrentSlot, 6);
  }
}

TEST(ReceiverId, KeyFilterPassesOnlyBackspaceAndDigits) {
  for (int key = 1; key < 128; ++key) {
    const char ch = char(key);
    const bool passes = key == 8 || (ch >= '0' && ch <= '9');
    EXPECT_EQ(ComboBox1KeyPress(ch), passes ? ch : 0) << key;
  }
}

}  // namespace
}  // namespace ravlo::testing
