#include "tick_fixture.h"

#include <QFile>
#include <QLabel>
#include <QTimer>

#include "acquisition.h"
#include "log_file.h"
#include "log_text.h"
#include "pelcorio_binding.h"
#include "unit_presence.h"

namespace pelcor::testing {
void TickTest::SetUp() {
  InstallDialogs(&dialogs_);
}

void TickTest::TearDown() {
  if (panel_) {
    panel_->Unload();
    panel_.reset();
  }
  InstallDialogs(nullptr);
  if (plugged_) {
    EXPECT_TRUE(wdapi::virt::UnplugUnit(unit_));
    EXPECT_TRUE(WaitForPresence(0, false)) << "unit 0 still filed after unplugging";
  }
}

void TickTest::Begin(std::array<double, 3> input_hz) {
  Plug(input_hz);
  if (::testing::Test::HasFatalFailure()) return;
  panel_ = std::make_unique<DevForm>();
  panel_->SetId(0);

  folder_ = std::make_unique<QTemporaryDir>();
  ASSERT_TRUE(folder_->isValid());
  dialogs_.save_choice = SaveFileChoice{folder_->filePath(QStringLiteral("run")), QStringLiteral("run")};
  panel_->FileNameBtn_Click();
  dialogs_.save_choice.reset();
}

void TickTest::Plug(std::array<double, 3> input_hz) {
  wdapi::virt::UnitConfig config;
  config.unit_id = 0;
  config.input_hz = input_hz;
  epoch_ns_ = wdapi::virt::ClockNow();
  unit_ = wdapi::virt::PlugUnit(config);
  plugged_ = true;
  ASSERT_TRUE(WaitForPresence(0, true)) << "unit 0 was not filed";
  ASSERT_TRUE(wdapi::virt::SetWireRecording(unit_, true));
}

void TickTest::Tick(int c) {
  Acquisition().RoundNow(panel_->UnitId);
  panel_->MeasTimer_Timer(c);
}

std::vector<std::vector<uint8_t>> TickTest::TakeCommands() {
  std::vector<std::vector<uint8_t>> commands;
  for (auto& record : wdapi::virt::TakeWireRecords(unit_)) {
    if (record.pipe == kCommandPipe && !record.read) commands.push_back(std::move(record.bytes));
  }
  return commands;
}

bool TickTest::ChannelRunning(int c) const {
  const auto state = wdapi::virt::InspectChannel(unit_, c);
  return state && state->running;
}

int TickTest::FifoCount(int c) const {
  const auto state = wdapi::virt::InspectChannel(unit_, c);
  return state ? state->fifo_count : -1;
}

QString TickTest::LogPathOf(int c) const {
  const auto ch = static_cast<std::size_t>(c);
  return LogFileName(panel_->LogPath[ch], panel_->LogSeq[ch]);
}

std::vector<std::string> TickTest::ReadLog(int c) const {
  return ReadLogFile(LogPathOf(c));
}

std::vector<std::string> ReadLogFile(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
  const QByteArray bytes = file.readAll();
  return CrLfLines(FromCp932(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
}

bool TickTest::HasBackground(QLabel* label, uint32_t bgr) {
  QLabel reference;
  SetLabelBackground(&reference, bgr);
  return label->styleSheet() == reference.styleSheet() &&
         label->autoFillBackground() == reference.autoFillBackground() &&
         label->palette().color(label->backgroundRole()) ==
             reference.palette().color(reference.backgroundRole());
}

}  // namespace pelcor::testing
