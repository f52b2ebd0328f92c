// Mouse-move highlighting, with moves sent to the top-most visible control at a window point.
#include <gtest/gtest.h>

#include "tests/panel/panel_rig.h"
#include "ui/control_table.h"
#include "ui/hover.h"

namespace ravlo::testing {
namespace {

using C = ControlId;

// Drives the mouse-move handlers through a PanelRig and reads back what they did to the controls.
// Each test gets a fresh rig, so a highlight it sees comes from its own moves.
class Hover : public ::testing::Test {
 protected:
  // A mouse-move at window point (x, y), delivered as the window does.
  ControlId MoveAt(int x, int y) {
    // Looked up before the move, because a handler may show, hide or restack controls: the
    // returned ID is the control that received the event, not the one on top afterwards.
    const ControlId target = rig.controls.TopmostAt(x, y);
    rig.Move(target);
    return target;
  }
  bool Shown(ControlId id) const { return rig.controls.Visible(id); }

  PanelRig rig;
};

TEST_F(Hover, BackgroundUpGapStop) {
  EXPECT_EQ(MoveAt(300, 300), C::Image_bei_jing);
  EXPECT_EQ(MoveAt(455, 275), C::Label_shang);
  EXPECT_TRUE(Shown(C::Image_shang_en));
  EXPECT_FALSE(Shown(C::Image_shang_dis));

  EXPECT_EQ(MoveAt(455, 326), C::Image_bei_jing);  // the gap between Up and Stop
  EXPECT_FALSE(Shown(C::Image_shang_en));
  EXPECT_TRUE(Shown(C::Image_shang_dis));

  // Up is dark here because the gap already reset it; entering Stop would not have done so, as the
  // next test shows for Down.
  EXPECT_EQ(MoveAt(455, 360), C::Label_ting);
  EXPECT_TRUE(Shown(C::Image_ting_zhi_en));
  EXPECT_FALSE(Shown(C::Image_ting_zhi_dis));
  EXPECT_FALSE(Shown(C::Image_shang_en));
}

TEST_F(Hover, ALitButtonStaysLitUntilTheBackground) {
  MoveAt(455, 450);  // Down; then the mouse leaves the window
  EXPECT_TRUE(Shown(C::Image_xia_en));
  MoveAt(455, 360);  // Stop: sibling motion buttons do not reset each other
  EXPECT_TRUE(Shown(C::Image_xia_en));
  MoveAt(100, 260);  // the channel panel leaves motion buttons alone too
  // Makes sure that the next move lands on the panel picture itself, not on a button inside it.
  EXPECT_EQ(rig.controls.TopmostAt(100, 170), C::Image_id_ch);
  MoveAt(100, 170);
  EXPECT_TRUE(Shown(C::Image_xia_en));
  MoveAt(300, 300);
  EXPECT_FALSE(Shown(C::Image_xia_en));
  EXPECT_TRUE(Shown(C::Image_xia_dis));
}

TEST_F(Hover, HighlightJumpsFromChannelToChannelOnlyAtTheNextLabel) {
  EXPECT_EQ(MoveAt(60, 210), Label_ch(1));
  EXPECT_TRUE(Shown(ImageEnCH(1)));
  EXPECT_FALSE(Shown(ImageCH(1)));
  // x = 73 is already channel 2's picture but outside its label, so the highlight stays; at x = 88
  // label 2 lights its own channel and puts channel 1 back.
  EXPECT_EQ(MoveAt(73, 210), ImageCH(2));  // the picture between the labels
  EXPECT_TRUE(Shown(ImageEnCH(1)));
  EXPECT_EQ(MoveAt(88, 210), Label_ch(2));
  EXPECT_FALSE(Shown(ImageEnCH(1)));
  EXPECT_TRUE(Shown(ImageCH(1)));
  EXPECT_TRUE(Shown(ImageEnCH(2)));
  EXPECT_FALSE(Shown(ImageCH(2)));
}

TEST_F(Hover, AChosenChannelKeepsItsLookUnderTheMouseAndAPressUnchoosesIt) {
  rig.ChooseId(5);  // channel 1 chosen
  MoveAt(300, 300);
  EXPECT_TRUE(Shown(ImageSelectCH(1)));
  MoveAt(60, 210);
  // The selected and hover pictures are independent: the move over the label shows the second
  // without hiding the first.
  EXPECT_TRUE(Shown(ImageSelectCH(1)));
  EXPECT_TRUE(Shown(ImageEnCH(1)));
  EXPECT_EQ(rig.controls.TopmostAt(50, 215), Label_ch(1));
  rig.PressAndRelease(Label_ch(1));
  EXPECT_FALSE(Shown(ImageSelectCH(1)));
  // The hover picture, above the normal one, shows: the mouse is still over the button.
  EXPECT_TRUE(Shown(ImageEnCH(1)));
}

TEST_F(Hover, ChannelPicturesFollowFullRangeAtTheNextMoveOverIt) {
  rig.ChooseId(5);
  MoveAt(150, 270);  // Full Range
  rig.PressAndRelease(C::Label_quan_ping);
  // Starts at 2 because channel 1 was chosen with the receiver and shows as selected already. The
  // press leaves the other pictures as they were; the move one pixel further down brings them in
  // line.
  for (int n = 2; n <= 16; ++n) EXPECT_FALSE(Shown(ImageSelectCH(n))) << n;
  MoveAt(150, 271);
  for (int n = 1; n <= 16; ++n) {
    EXPECT_TRUE(Shown(ImageSelectCH(n))) << n;
    EXPECT_FALSE(Shown(ImageCH(n))) << n;
  }
}

TEST_F(Hover, FullRangeCaptionRisesOncePerVisit) {
  // The top from the control table, so each check compares with the rest position and not with
  // wherever the caption was last.
  const int rest = Spec(C::Label6).top;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(MoveAt(100 + i, 270), C::Label_quan_ping);
  // Five moves lift the caption by one pixel in all, not five: once it is up, further moves leave
  // it.
  EXPECT_EQ(rig.controls.Top(C::Label6), rest - 1);
  EXPECT_TRUE(rig.events.FullRangeCaptionLifted());
  EXPECT_TRUE(Shown(C::Image_quan_pin_en));
  MoveAt(100, 170);  // channel panel
  EXPECT_EQ(rig.controls.Top(C::Label6), rest);
  MoveAt(300, 300);
  // Already lowered by the channel panel, the caption must not sink to rest + 1 when the
  // background comes next.
  EXPECT_EQ(rig.controls.Top(C::Label6), rest);
  MoveAt(100, 270);
  MoveAt(300, 300);  // the background lowers it too
  EXPECT_EQ(rig.controls.Top(C::Label6), rest);
  EXPECT_FALSE(rig.events.FullRangeCaptionLifted());
  // Held, the press adds its 2 pixels to the lift.
  MoveAt(100, 270);
  rig.Press(C::Label_quan_ping);
  // rest - 1 from the hover plus 2 from the press gives rest + 1; the release takes back only the
  // 2.
  EXPECT_EQ(rig.controls.Top(C::Label6), rest + 1);
  rig.Release(C::Label_quan_ping);
  EXPECT_EQ(rig.controls.Top(C::Label6), rest - 1);
}

TEST_F(Hover, ListsAreUsableOnlyAfterTheMouseCrossedTheirFrame) {
  // Both lists start out enabled; the first background move disables them.
  EXPECT_TRUE(rig.controls.Enabled(C::ComboBox1));
  EXPECT_TRUE(rig.controls.Enabled(C::ComboBox2));
  MoveAt(300, 300);
  EXPECT_FALSE(rig.controls.Enabled(C::ComboBox1));
  EXPECT_FALSE(rig.controls.Enabled(C::ComboBox2));
  EXPECT_EQ(MoveAt(93, 80), C::Label_id_select);
  EXPECT_TRUE(rig.controls.Enabled(C::ComboBox1));
  EXPECT_TRUE(Shown(C::Image_id_select));
  EXPECT_FALSE(rig.controls.Enabled(C::ComboBox2));
  EXPECT_EQ(MoveAt(397, 80), C::Label_COM_SELECTE);
  EXPECT_TRUE(rig.controls.Enabled(C::ComboBox2));
  EXPECT_TRUE(Shown(C::Image_COM_EN));
  MoveAt(300, 300);
  EXPECT_FALSE(rig.controls.Enabled(C::ComboBox1));
  EXPECT_FALSE(Shown(C::Image_id_select));
  EXPECT_FALSE(Shown(C::Image_COM_EN));
}

TEST_F(Hover, PanelCaptionsLightUpOverTheirPanelUntilTheBackground) {
  MoveAt(100, 170);
  EXPECT_EQ(rig.controls.FontColor(C::Label9), TColor::clWhite);
  MoveAt(150, 270);  // a button of the panel keeps it white
  EXPECT_EQ(rig.controls.FontColor(C::Label9), TColor::clWhite);
  EXPECT_EQ(MoveAt(60, 400), C::Image2);
  EXPECT_EQ(rig.controls.FontColor(C::Label10), TColor::clWhite);
  MoveAt(300, 300);
  // The two captions rest in different colours, so the background has to restore each to its own.
  EXPECT_EQ(rig.controls.FontColor(C::Label9), TColor::clSilver);
  EXPECT_EQ(rig.controls.FontColor(C::Label10), TColor::clGray);
}

TEST_F(Hover, AtMostOneChromeStripAndClicksHideTheirOwn) {
  const ControlId strips[] = {C::Image_help_en, C::Image_min_en, C::Image_switch_en};
  auto lit = [&] {
    int count = 0;
    // Shown gives a bool, which adds 0 or 1.
    for (ControlId s : strips) count += Shown(s);
    return count;
  };
  EXPECT_EQ(MoveAt(525, 8), C::Label_help);
  EXPECT_TRUE(Shown(C::Image_help_en));
  EXPECT_EQ(MoveAt(555, 8), C::Label_min);
  EXPECT_TRUE(Shown(C::Image_min_en));
  EXPECT_EQ(lit(), 1);
  EXPECT_EQ(MoveAt(585, 8), C::Label_switch);
  EXPECT_TRUE(Shown(C::Image_switch_en));
  EXPECT_EQ(lit(), 1);
  MoveAt(525, 8);
  EXPECT_EQ(lit(), 1);
  // The mouse is still over the label, so it is the click itself that hides the strip, without a
  // further move.
  rig.events.Click(C::Label_help);
  EXPECT_EQ(lit(), 0);
  MoveAt(555, 8);
  rig.events.Click(C::Label_min);
  EXPECT_EQ(lit(), 0);
  MoveAt(585, 8);
  MoveAt(300, 300);
  EXPECT_EQ(lit(), 0);
}

TEST_F(Hover, LimitPointsShowOnlyTheirStatus) {
  MoveAt(300, 300);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(rig.controls.FontColor(Label_XWD(n)), TColor::clActiveBorder);
    EXPECT_EQ(rig.controls.Cursor(Label_XWD(n)), TCursor::crDefault);
  }
  const int before = rig.controls.changes;
  for (int n = 1; n <= 4; ++n) {
    // The points lie 56 pixels apart: x is 65 for n = 1 and 233 for n = 4.
    const int x = 55 + 56 * (n - 1) + 10;
    EXPECT_EQ(MoveAt(x, 460), Label_XWD(n));
    // A move leaves the label fourth from the end of the stack. At most one change for each of the
    // four labels is allowed, hence the bound of 4 below.
    EXPECT_EQ(rig.controls.Stack()[rig.controls.Stack().size() - 4], Label_XWD(n));
  }
  // Only the stacking changed: nothing shown, hidden or recoloured.
  for (int n = 1; n <= 4; ++n) EXPECT_FALSE(Shown(ImageEnXWD(n)));
  EXPECT_LE(rig.controls.changes - before, 4);
  rig.state.StatusByte = 0x24;  // points 1 and 4
  // 0x24 sets bits 2 and 5. The byte is written straight into the state, so the pictures follow
  // only with the background move.
  MoveAt(300, 300);
  EXPECT_TRUE(Shown(ImageSelectXWD(1)));
  EXPECT_TRUE(Shown(ImageSelectXWD(4)));
  EXPECT_FALSE(Shown(ImageSelectXWD(2)));
}

TEST_F(Hover, ReadoutBoxShowsOverTheVisibleTrackOnly) {
  EXPECT_NE(MoveAt(400, 170), C::Image_Place);  // hidden track: the background
  EXPECT_FALSE(Shown(C::Edit4));
  // A hidden control is passed over by TopmostAt, so the track has to be shown before it can take
  // a move.
  rig.controls.Show(C::Image_Place);
  EXPECT_EQ(MoveAt(360, 158), C::Image_Place);
  EXPECT_TRUE(Shown(C::Edit4));
  MoveAt(300, 300);
  EXPECT_FALSE(Shown(C::Edit4));
}

TEST_F(Hover, RepeatedMovesChangeNothingAfterTheFirst) {
  rig.ChooseId(5);
  rig.PressAndRelease(Label_ch(3));
  rig.PressAndRelease(Label_ch(12));
  rig.state.StatusByte = 0x14;
  MoveAt(150, 270);  // Full Range lifted, then the background lowers it
  MoveAt(455, 275);
  MoveAt(300, 300);
  // Taken after one background move has undone the highlights, so an equal count later means that
  // the 10000 further moves changed no control.
  const int afterFirst = rig.controls.changes;
  for (int i = 0; i < 10000; ++i) MoveAt(300 + i % 7, 300);
  EXPECT_EQ(rig.controls.changes, afterFirst);

  // The same over one button: the first move lights it, the rest are free.
  for (ControlId label : {Label_ch(3), Label_ch(4), C::Label_quan_ping, C::Label_shang,
                          C::Label_id_select, C::Label_help, C::Label_XWD2}) {
    SCOPED_TRACE(ControlName(label));
    // Sent straight to the label, with no look-up by point, so a control stacked above it cannot
    // take the moves.
    rig.Move(label);
    const int lit = rig.controls.changes;
    for (int i = 0; i < 100; ++i) rig.Move(label);
    EXPECT_EQ(rig.controls.changes, lit);
  }
}

}  // namespace
}  // namespace ravlo::testing
