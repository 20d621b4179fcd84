// The main window with the real library and virtual units: discovery, opening and raising panels,
// units pulled out, panels closed by the user, the closing order, and a missing library.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGroupBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <memory>
#include <string>

#include "app_fixture.h"
#include "log_file.h"
#include "main_window.h"
#include "pelcor_version.h"
#include "unit_panel.h"

namespace pelcor_test {
namespace {

using pelcor::DevForm;
using pelcor::MainForm;

enum class Panel { kNone, kVisible, kHidden, kClosed };

class MainWindowTest : public AppTest {
 protected:
  void TearDown() override {
    form_.reset();
    AppTest::TearDown();
  }

  void Load() { form_ = std::make_unique<MainForm>(); }
  QPushButton& Button(int i) { return *form_->DevFormOpen[static_cast<std::size_t>(i)]; }
  DevForm& PanelOf(int i) { return *form_->Panels[static_cast<std::size_t>(i)]; }
  int16_t State(int i) { return form_->PanelState[static_cast<std::size_t>(i)]; }

  // Waits for the discovery tick to enable the button, then opens the panel with a click.
  void OpenByClick(int i) {
    ASSERT_TRUE(WaitUntil([&] { return Button(i).isEnabled(); })) << "button " << i << " not enabled";
    Button(i).click();
    ASSERT_EQ(State(i), 2);
    ASSERT_TRUE(PanelOf(i).isVisible());
  }

  std::unique_ptr<MainForm> form_;
};

// ---- discovery tick: every row of the table, driven one tick at a time ----

struct DiscoveryCase {
  int16_t state;
  bool present;
  Panel panel;
  int16_t want_state;
  bool want_enabled;
};

std::ostream& operator<<(std::ostream& os, const DiscoveryCase& c) {
  static const char* const kPanel[] = {"-", "visible", "hidden", "closed"};
  return os << "state " << c.state << (c.present ? " present" : " absent") << " panel "
            << kPanel[static_cast<int>(c.panel)];
}

class DiscoveryTest : public MainWindowTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(DiscoveryTest, OneTick) {
  constexpr int kId = 3;
  const DiscoveryCase& c = GetParam();
  Load();
  form_->Timer1->stop();  // ticks are driven by hand
  if (c.present) PlugFiled(kId);
  ASSERT_EQ(pelcor::Pelcor_Chk(kId) == 0, c.present);

  DevForm& panel = PanelOf(kId);
  form_->PanelState[kId] = c.state;
  Button(kId).setEnabled(c.state != 0);
  // In states 0 and 1 the panel is made closed: the tick must not ask about it (asking rebuilds).
  const Panel panel_state = c.state == 2 ? c.panel : Panel::kClosed;
  if (panel_state != Panel::kNone) {
    panel.ShowPanel();
    if (panel_state == Panel::kHidden) panel.hide();
    if (panel_state == Panel::kClosed) panel.close();
  }
  QPointer<QGroupBox> old_frame = panel.Frame1[0];

  form_->Timer1_Timer();

  EXPECT_EQ(form_->PanelState[kId], c.want_state);
  EXPECT_EQ(Button(kId).isEnabled(), c.want_enabled);
  if (c.state != 2) {
    EXPECT_FALSE(old_frame.isNull()) << "a closed panel was asked whether it is visible";
  }
  if (panel_state == Panel::kVisible) {
    EXPECT_TRUE(panel.isVisible());
  }
  if (c.state == 2 && panel_state == Panel::kClosed) {
    EXPECT_TRUE(old_frame.isNull()) << "the closed panel was not rebuilt";
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("Form1"));
  }
  for (int other = 0; other < 3; ++other) {
    EXPECT_EQ(State(other), 0) << other;
    EXPECT_FALSE(Button(other).isEnabled()) << other;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DiscoveryTest,
                         ::testing::Values(DiscoveryCase{0, true, Panel::kNone, 1, true},
                                           DiscoveryCase{0, false, Panel::kNone, 0, false},
                                           DiscoveryCase{1, true, Panel::kNone, 1, true},
                                           DiscoveryCase{1, false, Panel::kNone, 0, false},
                                           DiscoveryCase{2, true, Panel::kVisible, 2, true},
                                           DiscoveryCase{2, false, Panel::kVisible, 2, true},
                                           DiscoveryCase{2, true, Panel::kHidden, 1, true},
                                           DiscoveryCase{2, false, Panel::kHidden, 0, false},
                                           DiscoveryCase{2, true, Panel::kClosed, 1, true},
                                           DiscoveryCase{2, false, Panel::kClosed, 0, false}));

// ---- click of DevFormOpen(i): every row of the table ----

TEST_F(MainWindowTest, ClickTable) {
  constexpr int kId = 1;
  Load();
  form_->Timer1->stop();
  PlugFiled(kId);
  DevForm& panel = PanelOf(kId);

  // State 0: nothing.
  form_->DevFormOpen_Click(kId);
  EXPECT_EQ(State(kId), 0);
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("Form1"));

  // State 1: bound and shown.
  form_->PanelState[kId] = 1;
  Button(kId).setEnabled(true);
  Button(kId).click();
  EXPECT_EQ(State(kId), 2);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.UnitId, kId);
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("PELCOR-Z  ID = 1  Panel"));
  EXPECT_EQ(panel.parentWidget(), nullptr);
  EXPECT_TRUE(form_->isEnabled()) << "the panel is modeless";

  // State 2: brought to the front, not left on top, still bound as before.
  panel.BaseTimer[0]->setCurrentIndex(3);
  Button(kId).click();
  EXPECT_EQ(State(kId), 2);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_FALSE(panel.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(panel.BaseTimer[0]->currentIndex(), 3) << "raising must not bind again";
}

TEST_F(MainWindowTest, OpenThenRaiseThroughSetWindowPos) {
  Load();
  PlugFiled(0);
  OpenByClick(0);
  DevForm& panel = PanelOf(0);
  const QRect place = panel.geometry();

  HWND handle = user32::WindowHandle(panel.NativeHandle());
  form_->SetWindowTop(handle);
  EXPECT_TRUE(panel.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(panel.isVisible()) << "changing the flags must not leave the panel hidden";
  handle = user32::WindowHandle(panel.NativeHandle());
  form_->CancelWindowTop(handle);
  EXPECT_FALSE(panel.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(panel.isVisible());

  // The second click of the button does the same pair.
  Button(0).click();
  EXPECT_EQ(State(0), 2);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_FALSE(panel.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(panel.geometry(), place) << "neither moved nor resized";

  // A handle that names no window is refused.
  EXPECT_EQ(user32::SetWindowPos(0, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE), 0);
  EXPECT_EQ(
      user32::SetWindowPos(static_cast<HWND>(0x7fff0001), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE),
      0);
}

TEST_F(MainWindowTest, UnitPulledWhileItsPanelIsShown) {
  Load();
  const virt::UnitKey key = PlugFiled(2);
  OpenByClick(2);
  PanelOf(2).Divider[1]->setCurrentIndex(4);

  ASSERT_TRUE(virt::UnplugUnit(key));
  EXPECT_TRUE(WaitUntil([&] { return !PanelOf(2).isVisible() && !Button(2).isEnabled() && State(2) == 0; }))
      << "visible " << PanelOf(2).isVisible() << " enabled " << Button(2).isEnabled() << " state "
      << State(2);
  EXPECT_EQ(PanelOf(2).Divider[1]->currentIndex(), 4) << "a hidden panel keeps its controls";

  // Plugged in again: the button comes back, and the next click binds and shows the panel again.
  PlugFiled(2);
  OpenByClick(2);
  EXPECT_EQ(PanelOf(2).Divider[1]->currentIndex(), 0);
  EXPECT_EQ(PanelOf(2).windowTitle(), QStringLiteral("PELCOR-Z  ID = 2  Panel"));
  EXPECT_TRUE(dialogs_.messages.empty());
}

TEST_F(MainWindowTest, PanelClosedByTheUserIsRebuiltAndOpensAgain) {
  Load();
  const virt::UnitKey key = PlugFiled(0);
  OpenByClick(0);
  DevForm& panel = PanelOf(0);
  panel.Edge2[2]->click();
  panel.BaseTimer[1]->setCurrentIndex(2);
  // Ch2 monitors: the unit's channel runs and the button shows it.
  ASSERT_EQ(pelcor::Pelcor_Counter_Start(0, 1, 0, 0, 0), 0);
  panel.MonStart[1]->setText(QString::fromUtf8("モニタ停止"));
  QPointer<QGroupBox> old_frame = panel.Frame1[0];

  panel.close();
  EXPECT_FALSE(panel.isVisible());
  EXPECT_FALSE(virt::InspectChannel(key, 1)->running) << "closing the panel must stop its running channel";

  // The next discovery tick rebuilds the panel in its load state and returns the unit to state 1.
  ASSERT_TRUE(WaitUntil([&] { return State(0) == 1; }));
  EXPECT_TRUE(Button(0).isEnabled());
  EXPECT_TRUE(old_frame.isNull());
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("Form1"));
  EXPECT_FALSE(panel.Timer1->isActive());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(panel.BaseTimer[i]->currentIndex(), -1) << i;
    EXPECT_FALSE(panel.Edge1[i]->isChecked() || panel.Edge2[i]->isChecked()) << i;
    EXPECT_EQ(panel.MonStart[i]->text(), QString::fromUtf8("モニタ開始")) << i;
    EXPECT_TRUE(panel.CmdStart[i]->isEnabled()) << i;
    EXPECT_FALSE(panel.MeasTimer[i]->isActive()) << i;
  }

  Button(0).click();
  EXPECT_EQ(State(0), 2);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("PELCOR-Z  ID = 0  Panel"));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(panel.BaseTimer[i]->currentIndex(), 0) << i;
    EXPECT_TRUE(panel.Edge1[i]->isChecked()) << i;
    EXPECT_FALSE(panel.CmdStart[i]->isEnabled()) << i;
  }
}

TEST_F(MainWindowTest, UnloadStopsPanelsInOrderThenClosesTheConnection) {
  Load();
  const virt::UnitKey key = PlugFiled(0);
  PlugFiled(2);
  OpenByClick(0);
  OpenByClick(2);
  ASSERT_EQ(pelcor::Pelcor_Counter_Start(0, 0, 0, 0, 0), 0);
  PanelOf(0).MonStart[0]->setText(QString::fromUtf8("モニタ停止"));

  form_->close();

  EXPECT_FALSE(form_->Timer1->isActive());
  // The stop command reached the unit: the panels were unloaded while the connection was open.
  EXPECT_FALSE(virt::InspectChannel(key, 0)->running);
  EXPECT_EQ(pelcor::Pelcor_Chk(0), 2) << "the connection is closed";
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(PanelOf(i).isVisible()) << i;
    EXPECT_EQ(PanelOf(i).Frame1[0], nullptr) << i;
    EXPECT_EQ(PanelOf(i).Timer1, nullptr) << i;
  }
  // Unloading runs once: a second time touches nothing (a new connection stays open).
  pelcor::Pelcor_Load();
  form_->Unload();
  EXPECT_TRUE(WaitUntil([] { return pelcor::Pelcor_Chk(2) == 0; }));
}

// A logging panel's close and the main window's close, delivered back to back to their windows as
// a window manager's requests are, in either order: the program ends (its event loop returns 0),
// the channel is stopped in the unit and its file is closed with whole lines.
TEST_F(MainWindowTest, PanelAndMainWindowClosedBackToBackEndTheProgram) {
  for (const bool panel_first : {true, false}) {
    SCOPED_TRACE(panel_first ? "panel first" : "main window first");
    Load();
    form_->show();
    virt::UnitConfig config = Unit(0);
    config.input_hz = {1000.0, 0.0, 0.0};
    const virt::UnitKey key = virt::PlugUnit(config);
    OpenByClick(0);
    DevForm& panel = PanelOf(0);
    QTemporaryDir folder;
    dialogs_.save_choice =
        pelcor::SaveFileChoice{folder.filePath(QStringLiteral("run")), QStringLiteral("run")};
    panel.FileNameBtn->click();
    panel.CmdStart[0]->click();
    ASSERT_EQ(panel.CmdStart[0]->text(), QString::fromUtf8("ログ停止"));
    const QString path = pelcor::LogFileName(panel.LogPath[0], panel.LogSeq[0]);
    QTest::qWait(250);  // a few ticks write lines

    QWindow* const panel_window = panel.windowHandle();
    QWindow* const main_window = form_->windowHandle();
    for (QWindow* window :
         panel_first ? std::array{panel_window, main_window} : std::array{main_window, panel_window})
      QCoreApplication::postEvent(window, new QCloseEvent);
    QTimer watchdog;  // its own object: a timer of this round must not end a later one's loop
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(10000);
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the program did not end";

    EXPECT_FALSE(form_->isVisible());
    EXPECT_FALSE(virt::InspectChannel(key, 0)->running);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray bytes = file.readAll();
    EXPECT_GT(bytes.count('\n'), 4) << "header and lines";
    EXPECT_TRUE(bytes.endsWith("\r\n")) << "the file ends with a whole line";
    form_.reset();
    virt::UnplugAll();
  }
}

// ---- a program that cannot bind its library ends with a report ----

TEST(MissingLibraryTest, ProgramReportsAndEnds) {
  // The name the program loads its library by: the SONAME of the version it was built with.
  constexpr const char* kLibraryFile = "libPELCORIO.so." PELCOR_SOVERSION;
  const QString bin = QCoreApplication::applicationDirPath();
  const struct {
    const char* name;
    const char* library_source;  // copied in under the name the program loads; null: none
    const char* report;
  } cases[] = {
      {"no library", nullptr, kLibraryFile},
      {"a library without the functions", "libwdapi1021.so." PELCOR_SOVERSION, "Pelcor_Load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.filePath(QStringLiteral("PelcorPanel"));
    ASSERT_TRUE(QFile::copy(bin + QStringLiteral("/PelcorPanel"), program));
    if (c.library_source != nullptr) {
      ASSERT_TRUE(QFile::copy(bin + QLatin1Char('/') + QLatin1String(c.library_source),
                              dir.filePath(QLatin1String(kLibraryFile))));
    }
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QString());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(dir.path());
    process.start(program, {});
    ASSERT_TRUE(process.waitForFinished(60000)) << "the program did not end";
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 3) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String(c.report))) << err.toStdString();
    EXPECT_TRUE(err.contains(dir.path())) << "the report names where it looked: " << err.toStdString();
  }
}

}  // namespace
}  // namespace pelcor_test
