#include "protocol/status_replies.h"

#include <algorithm>
#include <string>

#include "codec/status_reply.h"

namespace ravlo {

namespace {

constexpr int kSettleReplies = 5;  // still replies in a row that end position tracking

// Puts RThreshold back to 1 however the handler is left. Were an exception to leave it at 0,
// the component would never report received data again and every later reply would be lost.
class ReceiveThresholdRestore {
 public:
  explicit ReceiveThresholdRestore(TComm& comm) : comm_(comm) {}
  ~ReceiveThresholdRestore() { comm_.SetRThreshold(1); }
  ReceiveThresholdRestore(const ReceiveThresholdRestore&) = delete;
  ReceiveThresholdRestore& operator=(const ReceiveThresholdRestore&) = delete;

 private:
  TComm& comm_;
};

void ShowPosition(PanelContext& ctx, int p, bool moving) {
  TControllerState& s = ctx.state;
  Controls& c = ctx.controls;
  if (!s.Tracking) {
    s.SettleCount = 0;
    c.SetLeft(ControlId::Image_Place_zhi_zhen, kPointerLeftAtZero + 2 * p);
  } else {
    // The pointer holds the user's target; it ends tracking once the motor is within one
    // percent of it, or has stood still for five replies.
    const int target = (c.Left(ControlId::Image_Place_zhi_zhen) - kPointerLeftAtZero) / 2;
    if (p >= target - 1 && p <= target + 1 && !s.Dragging) s.Tracking = false;
    if (moving) {
      s.SettleCount = 0;
    } else if (!s.Dragging) {
      if (++s.SettleCount >= kSettleReplies) {
        s.SettleCount = 0;
        s.Tracking = false;
      }
    }
  }
  // The readout: a blank, the percentage, " %". Appended in place: GCC 12 misreads the
  // inlined " " + std::string as an overlapping copy (-Wrestrict).
  std::string readout(1, ' ');
  readout += std::to_string(p);
  readout += " %";
  c.SetText(ControlId::Edit4, readout);
  c.SetWidth(ControlId::Image_Place_en, std::min(2 * p, kBarWidthCap));
  // Edit4 is shown by the track's hover handling, not here.
  c.Show(ControlId::Label4);
  c.Show(ControlId::Label8);
  c.Show(ControlId::Image_Place);
  c.Show(ControlId::Image_Place_en);
  c.Show(ControlId::Image_Place_zhi_zhen);
}

}  // namespace

void Comm1ReceiveData(PanelContext& ctx) {
  TComm& comm = ctx.comm;
  // No further OnReceiveData while this one runs.
  comm.SetRThreshold(0);
  ReceiveThresholdRestore restore(comm);

  // A reply is examined only once 11 or more bytes wait; fewer stay queued for a later poll.
  if (comm.DataCount() < uint32_t(kReplyMinWaiting)) return;

  const uint8_t* bytes = nullptr;
  const int32_t last = comm.ReadCommData(bytes);
  // Only the first 10 bytes of the read count; the rest is dropped, and there is no search
  // for a header further on. A read that came out shorter than a reply is dropped as well.
  if (bytes == nullptr || last < kReplySize - 1) return;
  const std::optional<DecodedReply> reply = DecodeReply(bytes);
  if (!reply) return;

  TControllerState& s = ctx.state;
  s.StatusByte = reply->status;
  s.ReplySeen = true;

  if (reply->positionValid) {
    ShowPosition(ctx, reply->position, reply->moving);
  } else {
    HidePositionDisplay(ctx.controls);
  }
  ShowLimitPointStatus(ctx.controls, s.StatusByte);
}

void Comm1ReceiveError(PanelContext&, uint32_t) {}

void Comm1ModemStateChange(PanelContext&, uint32_t) {}

void SetLimitPointLit(Controls& controls, int n, bool lit) {
  if (lit) {
    controls.SetFontColor(Label_XWD(n), TColor::clWhite);
    controls.Hide(Image_XWD(n));
    controls.Hide(ImageEnXWD(n));
    controls.Show(ImageSelectXWD(n));
    controls.SetCursor(Label_XWD(n), TCursor::crHandPoint);
  } else {
    controls.Show(Image_XWD(n));
    controls.Hide(ImageEnXWD(n));
    controls.Hide(ImageSelectXWD(n));
    controls.SetFontColor(Label_XWD(n), TColor::clActiveBorder);
    controls.SetCursor(Label_XWD(n), TCursor::crDefault);
  }
}

void ShowLimitPointStatus(Controls& controls, uint8_t statusByte) {
  for (int n = 1; n <= 4; ++n) SetLimitPointLit(controls, n, (statusByte & LimitPointBit(n)) != 0);
}

void HidePositionDisplay(Controls& controls) {
  controls.Hide(ControlId::Edit4);
  controls.Hide(ControlId::Label4);
  controls.Hide(ControlId::Label8);
  controls.Hide(ControlId::Image_Place);
  controls.Hide(ControlId::Image_Place_en);
  controls.Hide(ControlId::Image_Place_zhi_zhen);
}

}  // namespace ravlo
