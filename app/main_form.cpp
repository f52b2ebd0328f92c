/*
 * Assembles the motor control window: the constructor builds the view, the serial component and
 * the transmit timer, then joins them in one context that the protocol handlers receive with each
 * tick or serial event. Ticks and received data pass through RunHandler with the view, while
 * receive errors and modem changes go straight to their handlers. The callbacks dereference
 * members only when they fire, so the timer is enabled after the context and events exist. Show
 * must run before the manual can be opened, because it creates that window.
 */
#include "app/main_form.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QProxyStyle>
#include <QToolTip>
#include <cstdio>

#include "protocol/error_report.h"
#include "protocol/status_replies.h"
#include "protocol/transmit_tick.h"
#include "serial/port_discovery.h"
#include "ui/view/look.h"

namespace ravlo {
namespace {

// The English texts that creation puts in place of the stored captions.
struct CaptionText {
  ControlId id;
  const char* text;
};
const CaptionText kCaptions[] = {
    {ControlId::Label3, "ID Select  "},
    {ControlId::Label2, "CommPort Select      "},
    {ControlId::Label9, "Channel Select    "},
    {ControlId::Label6, "Full Range     "},
    {ControlId::Label_dui_ma_b, "Learn   "},
    {ControlId::Label_shan_ma_b, "Delete   "},
    {ControlId::Label10, "Middle Limit Point    "},
    {ControlId::Label4, "Open  "},
    {ControlId::Label8, "Close  "},
};

// Tooltip delays of the whole application.
class HintStyle final : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    // Both delays share one value; other hints fall through to the wrapped Fusion style.
    if (hint == SH_ToolTip_WakeUpDelay || hint == SH_ToolTip_FallAsleepDelay) return 500;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

}  // namespace

void ApplyHintStyle() {
  // Keeps repeated calls from stacking styles: start-up and FormCreate both come here, and the
  // second call finds the proxy already installed.
  if (!dynamic_cast<HintStyle*>(QApplication::style())) {
    QApplication::setStyle(new HintStyle(QStringLiteral("Fusion")));
  }
  // Starting from the current palette, and below from the current font, keeps the colour roles and
  // font attributes not set here.
  QPalette palette = QToolTip::palette();
  palette.setColor(QPalette::ToolTipBase, ColorOf(TColor::clHighlight));
  palette.setColor(QPalette::ToolTipText, ColorOf(TColor::clWindow));
  QToolTip::setPalette(palette);
  QFont font = QToolTip::font();
  font.setPointSize(10);
  QToolTip::setFont(font);
}

MainForm::MainForm(TimerSource& timers, std::unique_ptr<SerialPlatform> platform,
                   const QString& applicationTitle)
    : state_(ControllerState()) {
  view_ = std::make_unique<PanelView>();
  view_->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  view_->setWindowTitle(applicationTitle);
  view_->SetApplicationTitle(applicationTitle);

  CommHooks hooks;
  hooks.showErrorDialog = [this](const std::string& text) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), QString::fromStdString(text),
                    QMessageBox::Ok, view_.get());
    // exec runs a nested event loop, so ticks and serial callbacks can still arrive while the
    // dialog is open.
    box.exec();
  };
  hooks.processMessages = [] { QCoreApplication::processEvents(); };
  hooks.reportPollError = [this](const std::exception& error) {
    view_->ShowErrorReport(ErrorReportText(error.what()));
  };
  // The reason for a failed open, for whoever started the panel from a terminal.
  hooks.logOpenFailure = [title = applicationTitle.toStdString()](const std::string& line) {
    // The title is captured as a copy because this hook can run long after the constructor's
    // argument is gone.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), line.c_str());
  };
  comm1_ = std::make_unique<TComm>(timers, std::move(platform), std::move(hooks));
  // Comm1's stored values, in the order the window applies them.
  comm1_->SetCommPort(TComPortNumber::pnCOM1);
  comm1_->SetPortOpen(false);
  // With the 8 data bits, no parity and one stop bit set below, a byte takes 10 bit times, about
  // 4.2 ms at 2400 baud; 7 bytes need about 29 ms.
  comm1_->SetBaudRate(TBaudRate::br2400);
  comm1_->SetHwHandShaking(THWHandShaking::hhNone);
  comm1_->SetSwHandShaking(TSWHandShaking::shNone);
  comm1_->SetDataBits(TDataBits::DB8);
  comm1_->SetParity(TParity::None);
  comm1_->SetStopBits(TStopBits::SB1);
  comm1_->SetInputLen(0);
  comm1_->SetRThreshold(0);
  comm1_->SetDTREnabled(false);
  comm1_->SetRTSEnabled(false);

  // The context needs the timer's pointer and the callback needs the context, so the timer is
  // created first and left to be enabled further down.
  timer1_ = timers.createTimer([this] { RunHandler(*view_, [this] { Timer1Timer(*context_); }); });
  context_ = std::make_unique<PanelContext>(PanelContext{state_, *comm1_, *view_, timer1_.get()});

  comm1_->OnReceiveData = [this](TComm&) {
    RunHandler(*view_, [this] { Comm1ReceiveData(*context_); });
  };
  comm1_->OnReceiveError = [this](TComm&, uint32_t mask) { Comm1ReceiveError(*context_, mask); };
  comm1_->OnModemStateChange = [this](TComm&, uint32_t event) {
    Comm1ModemStateChange(*context_, event);
  };

  ChromeActions chrome;
  chrome.startWindowMove = [this] { view_->StartWindowMove(); };
  chrome.openManual = [this] {
    // Changing a window flag hides a Qt window, so show must follow. Enabling undoes the disabling
    // done when the manual was last closed.
    form2_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    form2_->show();
    form2_->setEnabled(true);
    // Makes the manual behave as modal; the handler set in Show enables the main window again.
    view_->setEnabled(false);
  };
  chrome.minimise = [this] { view_->showMinimized(); };
  chrome.closeWindow = [this] { view_->close(); };
  events_ = std::make_unique<FormEvents>(*context_, std::move(chrome));
  view_->SetEvents(events_.get());
  view_->SetCloseHandler([this] { FormClose(); });

  timer1_->setInterval(kTickIntervalMs);
  timer1_->setEnabled(true);

  FormCreate();
}

// Members are destroyed in reverse order, events_ before view_, so the view must drop its pointer
// first. The timer goes before the serial component its tick uses.
MainForm::~MainForm() {
  view_->SetEvents(nullptr);
  timer1_.reset();
  comm1_.reset();
}

void MainForm::FormCreate() {
  Controls& c = *view_;
  view_->move(kWindowLeft, kWindowTop);
  // Double buffering: the view composes every frame off-screen already.
  // The opacity steps from 5 to 255 before the window is first shown.
  for (int opacity = 5; opacity <= 255; ++opacity) view_->setWindowOpacity(opacity / 255.0);
  c.SetItemIndex(ControlId::ComboBox1, 0);
  state_.SetStartValues();
  for (ControlId id : {ControlId::Edit4, ControlId::Label4, ControlId::Label8,
                       ControlId::Image_Place, ControlId::Image_Place_en}) {
    c.Hide(id);
  }
  ApplyHintStyle();
  std::vector<std::string> ports = c.Items(ControlId::ComboBox2);
  // When enumeration returns false, the list keeps the items it already had.
  if (EnumComPorts(ports)) c.SetItems(ControlId::ComboBox2, ports);
  for (const CaptionText& caption : kCaptions) c.SetText(caption.id, caption.text);
  c.SetLeft(ControlId::Label2, 287);
  c.SetLeft(ControlId::Label4, 300);
  std::vector<std::string> ids = c.Items(ControlId::ComboBox1);
  // Only entry 0 is replaced, so the other receivers keep their index: entry 5 stays at 5. An
  // empty list stays empty.
  if (!ids.empty() && ids[0] != state_.GroupText) {
    ids[0] = state_.GroupText;
    c.SetItems(ControlId::ComboBox1, ids);
  }
  // Selects entry 0 again, whether or not the list was just replaced.
  c.SetItemIndex(ControlId::ComboBox1, 0);
}

void MainForm::Show() {
  view_->show();
  form2_ = std::make_unique<UserManual>();
  form2_->SetOnClosed([this] {
    view_->setEnabled(true);
    view_->show();
  });
}

void MainForm::FormClose() {
  // Steps from 1.0 down to 100/255, about 0.39, without pausing; the window keeps that last
  // opacity.
  for (int opacity = 255; opacity >= 100; --opacity) view_->setWindowOpacity(opacity / 255.0);
}

}  // namespace ravlo
