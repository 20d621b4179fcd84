#include "dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <utility>
#include <vector>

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

  void Dismiss() override {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(widget);
      if (dialog != nullptr && dialog->isVisible() && dialog->isModal()) dialog->reject();
    }
  }
};

RealDialogs& Real() {
  static RealDialogs real;
  return real;
}

Dialogs* g_installed = nullptr;

Dialogs& Target() {
  return g_installed != nullptr ? *g_installed : Real();
}

int g_wait_depth = 0;
bool g_dismissing = false;
std::vector<std::pair<QPointer<QObject>, std::function<void()>>> g_after_waits;

void PostAfterWaits() {
  for (auto& [context, action] : std::exchange(g_after_waits, {})) {
    if (context.isNull()) continue;
    QTimer::singleShot(0, context.data(), std::move(action));
  }
}

// One box's wait, from its opening until the handler that asked for it goes on.
class ModalWait {
 public:
  ModalWait() { ++g_wait_depth; }
  ~ModalWait() {
    if (--g_wait_depth == 0) PostAfterWaits();
  }
  ModalWait(const ModalWait&) = delete;
  ModalWait& operator=(const ModalWait&) = delete;
};

class CountedDialogs final : public Dialogs {
 public:
  void Message(const QString& text) override {
    if (g_dismissing) {
      // Nobody is left to answer a box: the text still reaches the user.
      std::fprintf(stderr, "PelcorPanel: %s\n", text.toLocal8Bit().constData());
      return;
    }
    const ModalWait wait;
    Target().Message(text);
  }
  std::optional<SaveFileChoice> AskSaveFile(QWidget* parent) override {
    if (g_dismissing) return std::nullopt;
    const ModalWait wait;
    return Target().AskSaveFile(parent);
  }
  void Dismiss() override { Target().Dismiss(); }
};

}  // namespace

Dialogs& CurrentDialogs() {
  static CountedDialogs counted;
  return counted;
}

bool InModalWait() {
  return g_wait_depth > 0;
}

void AfterModalWaits(QObject* context, std::function<void()> action) {
  g_after_waits.emplace_back(context, std::move(action));
  if (g_wait_depth == 0) PostAfterWaits();
}

void DismissBoxes() {
  g_dismissing = true;
  Target().Dismiss();
}

void InstallDialogs(Dialogs* dialogs) {
  g_installed = dialogs;
  g_dismissing = false;
}

}  // namespace pelcor
