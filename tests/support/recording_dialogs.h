// The program's boxes answered by a recorder: every message is kept, the save dialog gives the
// choice a test set (or cancels), and a test may act while a "box" is open.
#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "dialogs.h"

namespace pelcor::testing {

class RecordingDialogs final : public Dialogs {
 public:
  void Message(const QString& text) override {
    messages.push_back(text);
    if (on_message) on_message(text);
  }
  std::optional<SaveFileChoice> AskSaveFile(QWidget*) override { return save_choice; }

  std::vector<QString> messages;
  std::function<void(const QString&)> on_message;  // runs while the box is open
  std::optional<SaveFileChoice> save_choice;       // nullopt: the user cancels
};

}  // namespace pelcor::testing
