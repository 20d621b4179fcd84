// MainForm: the program's first window. Opens the driver connection, owns the four unit panels,
// finds every 100 ms which units are plugged in and enables their open buttons.
#pragma once

#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>

#include "pelcorio.h"
#include "user32.h"

class QPushButton;
class QTimer;

namespace pelcor {

class DevForm;

class MainForm : public QWidget {
 public:
  static constexpr int kUnits = PELCOR_CHANNEL_UNIT_IDS;  // a panel for each unit ID 0..3

  // Loads the window (before it is first shown): Pelcor_Load, four hidden panels, buttons
  // disabled, discovery timer on.
  MainForm();
  ~MainForm() override;

  std::array<int16_t, kUnits> PanelState{};
  std::array<std::unique_ptr<DevForm>, kUnits> Panels;
  std::array<QPushButton*, kUnits> DevFormOpen{};
  QTimer* Timer1 = nullptr;

  void Timer1_Timer();
  void DevFormOpen_Click(int i);
  void SetWindowTop(HWND& hwnd);
  void CancelWindowTop(HWND& hwnd);

  // The unloading sequence: discovery off, panels 0 to 3 stopped and discarded, Pelcor_Unload.
  // Runs once (closing the window runs it; later calls do nothing).
  void Unload();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool unloaded_ = false;
};

}  // namespace pelcor
