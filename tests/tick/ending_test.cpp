// The program told to end (SIGTERM, its main window closed, or the window manager's request to close
// it) while a panel's handler waits in a message box: the end waits for the box, the handler goes on with its
// controls, and then the program ends as usual, with status 0 and every log file complete and closed.
#include <xcb/xcb.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "acquisition.h"
#include "interval_list_model.h"
#include "log_file.h"
#include "main_window.h"
#include "pelcorio_binding.h"
#include "process_signals.h"
#include "tick_fixture.h"
#include "window_close_requests.h"

namespace pelcor::testing {
namespace {

using wdapi::virt::Fault;
using wdapi::virt::FaultKind;

enum class Wait {
  kListLimitStop,        // the list reaches its limit and the stop command fails: its box
  kLogStartOverMonitor,  // a log start whose monitor stop fails: its box, before the list is emptied
};
// kWindowManagerClose: the window manager asks to close the main window (WM_DELETE_WINDOW) while a
// modal window is shown, which Qt itself would drop; the request reaches the program's X11 filter.
enum class End { kSignal, kMainWindowClosed, kWindowManagerClose };

struct EndingCase {
  Wait wait;
  End end;
};
void PrintTo(const EndingCase& ending, std::ostream* out) {
  static const char* const kEnds[] = {"_SIGTERM", "_MainWindowClosed", "_WindowManagerClose"};
  *out << (ending.wait == Wait::kListLimitStop ? "ListLimitStop" : "LogStartOverMonitor")
       << kEnds[static_cast<int>(ending.end)];
}

class EndingTest : public TickTest, public ::testing::WithParamInterface<EndingCase> {
 protected:
  void TearDown() override {
    form_.reset();
    Pelcor_Load();  // the main window's unload closed the connection the other tests use
    TickTest::TearDown();
  }
  std::unique_ptr<MainForm> form_;
};

TEST_P(EndingTest, EndsAfterTheBoxWithEveryFileComplete) {
  const EndingCase& k = GetParam();
  Pelcor_Unload();  // the main window opens the driver connection itself
  form_ = std::make_unique<MainForm>();
  CloseOnTerminateSignals(*form_);
  form_->show();
  Plug({1000.0, 0.0, 0.0});
  form_->Timer1_Timer();
  form_->DevFormOpen_Click(0);
  DevForm& panel = *form_->Panels[0];
  ASSERT_TRUE(panel.isVisible());
  QTemporaryDir folder;
  dialogs_.save_choice = SaveFileChoice{folder.filePath(QStringLiteral("run")), QStringLiteral("run")};
  panel.FileNameBtn_Click();

  bool waited = false;
  bool controls_during_wait = false;
  bool open_during_wait = false;
  dialogs_.on_message = [&](const QString&) {
    waited = true;
    // The recorder answers at once; a real box is a modal window, which blocks the main window.
    QDialog box;
    box.setModal(true);
    box.show();
    if (k.end == End::kSignal) {
      std::raise(SIGTERM);
    } else if (k.end == End::kMainWindowClosed) {
      form_->close();
    } else {
      constexpr uint32_t kWindow = 0x400006, kProtocols = 300, kDelete = 301;  // as X would name them
      WindowCloseRequests filter(*form_, kWindow, kProtocols, kDelete);
      xcb_client_message_event_t request{};
      request.response_type = XCB_CLIENT_MESSAGE;
      request.format = 32;
      request.window = kWindow;
      request.type = kProtocols;
      request.data.data32[0] = kDelete;
      xcb_client_message_event_t other = request;
      other.window = kWindow + 1;  // another window's request goes on to Qt
      EXPECT_FALSE(filter.nativeEventFilter("xcb_generic_event_t", &other, nullptr));
      EXPECT_TRUE(filter.nativeEventFilter("xcb_generic_event_t", &request, nullptr));
    }
    // Events go on while the box is open; the end must not come now.
    for (int n = 0; n < 20; ++n) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    controls_during_wait = panel.CmdStart[0] != nullptr && panel.EtcMessage[0] != nullptr;
    open_during_wait = form_->isVisible();
    box.hide();
  };

  QTimer::singleShot(0, form_.get(), [&] {
    if (k.wait == Wait::kListLimitStop) {
      panel.CmdStart_Click(0);
      IntervalListModel& list = *panel.ListModel[0];
      while (list.Count() < 32767 - 3) list.Append("earlier");
      list.Publish();
      Advance(3 * 1'000'000);  // three captures reach the limit
      // The read passes; the stop at the limit fails.
      for (const FaultKind kind : {FaultKind::kPass, FaultKind::kFail})
        ASSERT_TRUE(wdapi::virt::InjectFault(unit_, kCommandPipe, Fault{kind, 0}));
      Acquisition().RoundNow(0);  // the engine's visit: one read
      panel.MeasTimer_Timer(0);
    } else {
      panel.MonStart_Click(0);
      ASSERT_TRUE(wdapi::virt::InjectFault(unit_, kCommandPipe, Fault{FaultKind::kFail, 0}));
      panel.CmdStart_Click(0);
    }
  });
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  watchdog.start(20000);

  const int status = QApplication::exec();

  EXPECT_EQ(status, 0);
  EXPECT_TRUE(waited) << "the handler never showed its box";
  EXPECT_TRUE(controls_during_wait) << "the panel's controls went away under the waiting handler";
  EXPECT_TRUE(open_during_wait) << "the program ended while a box was open";
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(panel.CmdStart[0], nullptr) << "the panels were unloaded at the end";
  for (int n = 1; n <= 255; ++n) EXPECT_FALSE(LogFiles::Instance().IsOpen(static_cast<int16_t>(n))) << n;
  const QString path = LogFileName(panel.LogPath[0], panel.LogSeq[0]);
  const std::vector<std::string> lines = ReadLogFile(path);  // every line ends with CR LF
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], "入力エッジ = 立ち上がり");
  if (k.wait == Wait::kListLimitStop) {
    EXPECT_EQ(lines.size(), 4u + 3u) << "the three captures of the last tick";
  }
}

INSTANTIATE_TEST_SUITE_P(Tick, EndingTest,
                         ::testing::Values(EndingCase{Wait::kListLimitStop, End::kSignal},
                                           EndingCase{Wait::kListLimitStop, End::kMainWindowClosed},
                                           EndingCase{Wait::kListLimitStop, End::kWindowManagerClose},
                                           EndingCase{Wait::kLogStartOverMonitor, End::kSignal},
                                           EndingCase{Wait::kLogStartOverMonitor, End::kMainWindowClosed},
                                           EndingCase{Wait::kLogStartOverMonitor, End::kWindowManagerClose}),
                         [](const ::testing::TestParamInfo<EndingCase>& param_info) {
                           std::ostringstream name;
                           PrintTo(param_info.param, &name);
                           return name.str();
                         });

}  // namespace
}  // namespace pelcor::testing
