#include "main_window.h"

#include <QCloseEvent>
#include <QFont>
#include <QPushButton>
#include <QTimer>

#include "acquisition.h"
#include "dialogs.h"
#include "geometry.h"
#include "pelcorio.h"
#include "pelcorio_binding.h"
#include "unit_panel.h"

namespace pelcor {
namespace {

constexpr int kClientWidth = 5415;  // twips
constexpr int kClientHeight = 2340;
constexpr int kDiscoveryPeriodMs = 100;
// The same window font as the unit panels, whose controls are sized for it.
constexpr const char* kWindowFontFamily = "ＭＳ Ｐゴシック";
constexpr int kWindowFontPoints = 9;

constexpr std::array<TwipsRect, MainForm::kUnits> kOpenButtons{{
    {600, 480, 1935, 495},
    {2880, 480, 1935, 495},
    {600, 1320, 1935, 495},
    {2880, 1320, 1935, 495},
}};

enum : int16_t { kAbsent = 0, kPresent = 1, kOpen = 2 };

}  // namespace

MainForm::MainForm() : QWidget(nullptr) {
  const double dpi = LogicalDpi();
  setWindowTitle(QString::fromUtf8("PELCOR-Zアプリケーション"));
  setFont(QFont(QString::fromUtf8(kWindowFontFamily), kWindowFontPoints));
  resize(TwipsToPixels(kClientWidth, dpi), TwipsToPixels(kClientHeight, dpi));
  for (int i = 0; i < kUnits; ++i) {
    auto* button = new QPushButton(QStringLiteral("ID=%1 Open").arg(i), this);
    button->setGeometry(TwipsToPixels(kOpenButtons[static_cast<std::size_t>(i)], dpi));
    connect(button, &QPushButton::clicked, this, [this, i] { DevFormOpen_Click(i); });
    DevFormOpen[static_cast<std::size_t>(i)] = button;
  }
  Timer1 = new QTimer(this);
  Timer1->setInterval(0);
  connect(Timer1, &QTimer::timeout, this, &MainForm::Timer1_Timer);

  Pelcor_Load();  // reports nothing: without a driver connection every unit just reads as absent
  for (std::size_t i = 0; i < PanelState.size(); ++i) {
    PanelState[i] = kAbsent;
    Panels[i] = std::make_unique<DevForm>();
    DevFormOpen[i]->setEnabled(false);
  }
  Timer1->setInterval(kDiscoveryPeriodMs);
  Timer1->start();
}

MainForm::~MainForm() {
  Unload();
}

void MainForm::Timer1_Timer() {
  for (std::size_t i = 0; i < PanelState.size(); ++i) {
    const bool present = Pelcor_Chk(static_cast<int16_t>(i)) == PELCOR_OK;
    switch (PanelState[i]) {
      case kAbsent:
        if (present) {
          DevFormOpen[i]->setEnabled(true);
          PanelState[i] = kPresent;
        }
        break;
      case kPresent:
        if (!present) {
          DevFormOpen[i]->setEnabled(false);
          PanelState[i] = kAbsent;
        }
        break;
      case kOpen:
        if (Panels[i]->IsPanelVisible()) break;
        if (present) {
          PanelState[i] = kPresent;
        } else {
          DevFormOpen[i]->setEnabled(false);
          PanelState[i] = kAbsent;
        }
        break;
      default:
        break;
    }
  }
}

void MainForm::DevFormOpen_Click(int i) {
  const auto index = static_cast<std::size_t>(i);
  DevForm& panel = *Panels[index];
  switch (PanelState[index]) {
    case kPresent:
      panel.SetId(static_cast<int16_t>(i));
      panel.ShowPanel();
      PanelState[index] = kOpen;
      break;
    case kOpen: {
      // Topmost and back lifts the panel in front of every window without leaving it on top.
      HWND handle = user32::WindowHandle(panel.NativeHandle());
      SetWindowTop(handle);
      handle = user32::WindowHandle(panel.NativeHandle());
      CancelWindowTop(handle);
      break;
    }
    default:
      break;
  }
}

void MainForm::SetWindowTop(HWND& hwnd) {
  (void)user32::SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0,
                             SWP_NOSIZE | SWP_NOMOVE);  // a failed raise is harmless
}

void MainForm::CancelWindowTop(HWND& hwnd) {
  (void)user32::SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
}

void MainForm::Unload() {
  if (unloaded_) return;
  unloaded_ = true;
  Timer1->stop();
  for (auto& panel : Panels) {
    if (panel != nullptr) panel->Unload();
  }
  EndAcquisition();  // every channel is stopped: the engine's threads end before the connection
  Pelcor_Unload();
}

void MainForm::closeEvent(QCloseEvent* event) {
  if (InModalWait()) {
    // A panel's handler waits in a box and goes on with its controls once the box is answered:
    // the panels stay until it has ended. The program is ending, so the box ends now.
    event->ignore();
    DismissBoxes();
    AfterModalWaits(this, [this] { close(); });
    return;
  }
  Unload();
  event->accept();
}

}  // namespace pelcor
