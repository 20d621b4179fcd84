// The program's modal boxes, behind one seam: the program shows real dialogs, tests install a
// recorder that answers them.
#pragma once

#include <QString>

#include <functional>
#include <optional>

class QObject;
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
  // Ends every box or dialog that is open, as if confirmed (a message) or cancelled (the save
  // dialog). Those that answer at once need do nothing.
  virtual void Dismiss() {}
};

// The dialogs in force: the real ones unless a test installed others. Every box shown through them
// is a modal wait, counted for InModalWait; once DismissBoxes has been called, no box is shown any
// more (a message goes to standard error instead, a save dialog answers cancelled).
Dialogs& CurrentDialogs();
// Installs `dialogs` (not owned); null restores the real ones. Boxes are shown again.
void InstallDialogs(Dialogs* dialogs);

// Whether a handler waits in a box or dialog of CurrentDialogs() right now. Qt goes on delivering
// events meanwhile; anything that would discard what the waiting handler goes on with afterwards
// (a window's controls, the driver connection) must wait for the wait to end.
bool InModalWait();
// Runs `action` from the event loop once no handler waits in a box (soon, when none waits now),
// unless `context` has gone by then.
void AfterModalWaits(QObject* context, std::function<void()> action);
// The program is ending: the open boxes are dismissed and no new one is shown.
void DismissBoxes();

}  // namespace pelcor
