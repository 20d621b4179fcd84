// The program's modal boxes, behind one seam: the program shows real dialogs, tests install a
// recorder that answers them.
#pragma once

#include <QString>

#include <optional>

class QWidget;

namespace pelcor {

struct SaveFileChoice {
  QString full_path;  // as the dialog gives it
  QString file_name;  // the name without its folder
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A modal box with `text`, an OK button only, no icon, titled "PelcorPanel". Returns when confirmed.
  virtual void Message(const QString& text) = 0;
  // A modal file-save dialog with no filter, title or initial folder that does not ask before
  // overwriting. nullopt when the user cancels or the dialog fails.
  virtual std::optional<SaveFileChoice> AskSaveFile(QWidget* parent) = 0;
};

// The dialogs in force: the real ones unless a test installed others.
Dialogs& CurrentDialogs();
// Installs `dialogs` (not owned); null restores the real ones.
void InstallDialogs(Dialogs* dialogs);

}  // namespace pelcor
