// The unit panel's own behaviour: SetId, exclusive option groups, the supervision tick, and the
// message texts of ShowErrorMessage.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTimer>

#include "app_fixture.h"
#include "unit_panel.h"

namespace pelcor_test {
namespace {

using pelcor::DevForm;

// The state SetId gives every channel.
void ExpectSetIdState(const DevForm& panel, int16_t unit_id) {
  // Checks the stored unit id before the title, then the defaults of each of the three channels:
  // base timer 100ns, divider 1/1, the first edge option and the first display mode, with no other
  // display mode checked.
  EXPECT_EQ(panel.UnitId, unit_id);
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("PELCOR-Z  ID = %1  Panel").arg(unit_id));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("channel " + std::to_string(i));
    EXPECT_EQ(panel.BaseTimer[i]->currentText(), QStringLiteral("100ns"));
    EXPECT_EQ(panel.Divider[i]->currentText(), QStringLiteral("1/1"));
    EXPECT_TRUE(panel.Edge1[i]->isChecked());
    EXPECT_FALSE(panel.Edge2[i]->isChecked());
    EXPECT_TRUE(panel.Logmode1[i]->isChecked());
    EXPECT_FALSE(panel.Logmode2[i]->isChecked() || panel.Logmode3[i]->isChecked() ||
                 panel.Logmode4[i]->isChecked());
  }
  // SetId also starts the supervision timer, which must tick every 100 ms (QTimer intervals are
  // milliseconds).
  EXPECT_TRUE(panel.Timer1->isActive());
  EXPECT_EQ(panel.Timer1->interval(), 100);
}

using UnitPanelTest = AppTest;

TEST_F(UnitPanelTest, SetIdResetsSettingsAndCaptions) {
  DevForm panel;
  panel.SetId(0);
  ExpectSetIdState(panel, 0);
  panel.Timer1->stop();  // no library connection here: the supervision would only hide the panel
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("PELCOR-Z  ID = 0  Panel"));
  // On a fresh binding no save file is chosen yet, so every log button is disabled while every
  // monitor button and the save-file button stay enabled.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(panel.CmdStart[i]->isEnabled()) << i;
    EXPECT_TRUE(panel.MonStart[i]->isEnabled()) << i;
    EXPECT_TRUE(panel.FileNameBtn->isEnabled());
  }

  // The user changes every setting; a save file was chosen; Ch1 monitors, Ch2 logs.
  for (std::size_t i = 0; i < 3; ++i) {
    // Every setting is moved away from the defaults, and the log buttons are enabled, so the
    // second SetId has something to reset.
    panel.BaseTimer[i]->setCurrentIndex(4);
    panel.Divider[i]->setCurrentIndex(5);
    panel.Edge2[i]->setChecked(true);
    panel.Logmode4[i]->setChecked(true);
    panel.CmdStart[i]->setEnabled(true);
  }
  // Captions are set by hand to look as if channel 0 is monitoring and channel 1 is logging.
  panel.MonStart[0]->setText(QString::fromUtf8("モニタ停止"));
  panel.CmdStart[1]->setText(QString::fromUtf8("ログ停止"));
  panel.LblCount[0]->setText(QStringLiteral("12.5 ms"));

  // Binding again to id 2 must reset settings and title but keep the run captions and the count
  // label. Only channel 1, whose caption reads as logging, keeps its log button enabled.
  panel.SetId(2);
  ExpectSetIdState(panel, 2);
  panel.Timer1->stop();
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("PELCOR-Z  ID = 2  Panel"));
  EXPECT_FALSE(panel.CmdStart[0]->isEnabled());
  EXPECT_FALSE(panel.CmdStart[2]->isEnabled());
  EXPECT_TRUE(panel.CmdStart[1]->isEnabled()) << "a logging channel must stay stoppable";
  EXPECT_EQ(panel.MonStart[0]->text(), QString::fromUtf8("モニタ停止")) << "SetId keeps the run captions";
  EXPECT_EQ(panel.LblCount[0]->text(), QStringLiteral("12.5 ms"));
}

TEST_F(UnitPanelTest, OptionGroupsAreExclusivePerFrame) {
  DevForm panel;
  panel.SetId(1);
  panel.Timer1->stop();
  // Clicking the second edge option of channel 1 must uncheck only that channel's first edge
  // option. The other channels' frames and the display group are left alone.
  panel.Edge2[1]->click();
  EXPECT_TRUE(panel.Edge2[1]->isChecked());
  EXPECT_FALSE(panel.Edge1[1]->isChecked());
  EXPECT_TRUE(panel.Edge1[0]->isChecked());
  EXPECT_TRUE(panel.Edge1[2]->isChecked());
  EXPECT_TRUE(panel.Logmode1[1]->isChecked()) << "edge and display groups are independent";

  panel.Logmode3[2]->click();
  // Counting the checked display options of channel 2 shows that exactly one is left after the
  // click.
  int checked = 0;
  for (const QRadioButton* option :
       {panel.Logmode1[2], panel.Logmode2[2], panel.Logmode3[2], panel.Logmode4[2]}) {
    checked += option->isChecked() ? 1 : 0;
  }
  EXPECT_EQ(checked, 1);
  EXPECT_TRUE(panel.Logmode3[2]->isChecked());
  EXPECT_TRUE(panel.Logmode1[0]->isChecked());
  EXPECT_TRUE(panel.Logmode1[1]->isChecked());
}

TEST_F(UnitPanelTest, SupervisionHidesThePanelWhenItsUnitIsGone) {
  // This test needs the loaded library and a filed virtual unit, because the supervision asks
  // whether unit 1 is still present.
  pelcor::Pelcor_Load();
  const virt::UnitKey key = PlugFiled(1);
  DevForm panel;
  panel.SetId(1);
  panel.ShowPanel();
  ASSERT_TRUE(panel.isVisible());
  ASSERT_TRUE(panel.Timer1->isActive());
  // Several supervision ticks with the unit present: still shown.
  QSignalSpy ticks(panel.Timer1, &QTimer::timeout);
  ASSERT_TRUE(WaitUntil([&] { return ticks.count() >= 3; }));
  EXPECT_TRUE(panel.isVisible());

  // After the unit is unplugged the panel hides without any message, and its timer keeps running.
  UnplugGone(key, 1);
  EXPECT_TRUE(WaitUntil([&] { return !panel.isVisible(); }));
  EXPECT_TRUE(panel.Timer1->isActive()) << "the supervision goes on while hidden";
  EXPECT_TRUE(dialogs_.messages.empty());
}

TEST_F(UnitPanelTest, ErrorMessagesForEveryCode) {
  // The table mixes the six codes that have texts with neighbouring, zero and negative codes down
  // to INT16_MIN, which must show nothing.
  const struct {
    int16_t code;
    const char* text;  // null: no message
  } cases[] = {
      {1, "ID番号が不正です"},
      {2, "ドライバが正しくインストールされていません"},
      {6, "デバイスが見つかりません"},
      {8, "パラメータエラーです"},
      {9, "USB通信エラーです"},
      {34, "チャンネルのキューに必要なメモリがありません"},
      {0, nullptr},
      {3, nullptr},
      {4, nullptr},
      {5, nullptr},
      {7, nullptr},
      {10, nullptr},
      {-1, nullptr},
      {INT16_MIN, nullptr},
  };
  for (const auto& c : cases) {
    // Clearing before each call lets each case see only its own dialogs. A code with a text must
    // produce exactly that one message.
    dialogs_.messages.clear();
    pelcor::ShowErrorMessage(c.code);
    if (c.text == nullptr) {
      EXPECT_TRUE(dialogs_.messages.empty()) << "code " << c.code;
    } else {
      EXPECT_EQ(dialogs_.messages, std::vector<QString>{QString::fromUtf8(c.text)}) << "code " << c.code;
    }
  }
}

}  // namespace
}  // namespace pelcor_test
