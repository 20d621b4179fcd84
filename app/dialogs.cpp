#include "dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace pelcor {
namespace {

class RealDialogs final : public Dialogs {
 public:
  void Message(const QString& text) override {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("PelcorPanel"), text, QMessageBox::Ok);
    (void)box.exec();  // only OK can answer; the answer carries nothing
  }

  std::optional<SaveFileChoice> AskSaveFile(QWidget* parent) override {
    // The chosen name is the base of other files' names, never written itself: no overwrite question.
    const QString path = QFileDialog::getSaveFileName(parent, QString(), QString(), QString(), nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty()) return std::nullopt;
    return SaveFileChoice{path, QFileInfo(path).fileName()};
  }
};

RealDialogs& Real() {
  static RealDialogs real;
  return real;
}

Dialogs* g_installed = nullptr;

}  // namespace

Dialogs& CurrentDialogs() {
  return g_installed != nullptr ? *g_installed : Real();
}

void InstallDialogs(Dialogs* dialogs) {
  g_installed = dialogs;
}

}  // namespace pelcor
