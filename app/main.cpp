#include <QApplication>
#include <QFont>

#include "main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The value labels ask for a Japanese proportional Gothic; this one is metric-compatible.
  QFont::insertSubstitution(QString::fromUtf8("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"));
  pelcor::MainForm main_form;
  main_form.show();
  return app.exec();
}
