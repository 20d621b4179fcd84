// The windows as they are built: every control's place and size (twips at the screen's logical
// DPI, relative to its container), the client areas, captions, list items, load states, the value
// label's font and the keyboard focus order.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <cmath>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "geometry.h"
#include "interval_list_model.h"
#include "list_box.h"
#include "main_window.h"
#include "unit_panel.h"

namespace pelcor_test {
namespace {

using pelcor::DevForm;
using pelcor::MainForm;

int Px(int twips) {
  return static_cast<int>(std::lround(twips * pelcor::LogicalDpi() / 1440.0));
}
QRect Px(int left, int top, int width, int height) {
  return QRect(Px(left), Px(top), Px(width), Px(height));
}

struct Placed {
  std::string name;
  const QWidget* widget;
  const QWidget* container;  // null: the window's client area
  QRect twips;
};

void ExpectPlaces(const QWidget* window, const std::vector<Placed>& table) {
  for (const Placed& p : table) {
    SCOPED_TRACE(p.name);
    ASSERT_NE(p.widget, nullptr);
    const QRect expected = Px(p.twips.x(), p.twips.y(), p.twips.width(), p.twips.height());
    if (p.container != nullptr) {
      EXPECT_EQ(p.widget->parentWidget(), p.container);
      EXPECT_EQ(p.widget->geometry(), expected);
    } else {
      EXPECT_EQ(QRect(p.widget->mapTo(window, QPoint(0, 0)), p.widget->size()), expected);
    }
  }
}

// Widgets that take focus with the Tab key, in the order the Tab key visits them.
std::vector<const QWidget*> TabChain(QWidget* window) {
  std::vector<const QWidget*> chain;
  for (QWidget* w = window->nextInFocusChain(); w != window; w = w->nextInFocusChain()) {
    if ((w->focusPolicy() & Qt::TabFocus) != 0) chain.push_back(w);
  }
  return chain;
}

using LayoutTest = AppTest;

TEST_F(LayoutTest, MainWindowPlacesAndCaptions) {
  MainForm form;
  EXPECT_EQ(form.size(), QSize(Px(5415), Px(2340)));
  EXPECT_EQ(form.windowTitle(), QString::fromUtf8("PELCOR-Zアプリケーション"));
  const QRect places[] = {
      {600, 480, 1935, 495}, {2880, 480, 1935, 495}, {600, 1320, 1935, 495}, {2880, 1320, 1935, 495}};
  std::vector<Placed> table;
  for (int i = 0; i < 4; ++i) {
    const auto u = static_cast<std::size_t>(i);
    table.push_back({"DevFormOpen(" + std::to_string(i) + ")", form.DevFormOpen[u], &form, places[i]});
    EXPECT_EQ(form.DevFormOpen[u]->text(), QStringLiteral("ID=%1 Open").arg(i));
    EXPECT_FALSE(form.DevFormOpen[u]->isEnabled()) << i;
    EXPECT_EQ(form.PanelState[u], 0) << i;
    EXPECT_FALSE(form.Panels[u]->isVisible()) << i;
    EXPECT_EQ(form.Panels[u]->windowTitle(), QStringLiteral("Form1")) << i;
  }
  ExpectPlaces(&form, table);
  EXPECT_TRUE(form.Timer1->isActive());
  EXPECT_EQ(form.Timer1->interval(), 100);
  const std::vector<const QWidget*> tab_order(form.DevFormOpen.begin(), form.DevFormOpen.end());
  EXPECT_EQ(TabChain(&form), tab_order);
}

TEST_F(LayoutTest, PanelPlaces) {
  DevForm panel;
  EXPECT_EQ(panel.size(), QSize(Px(12375), Px(8100)));
  std::vector<Placed> table;
  const int frame_tops[] = {120, 2760, 5400};
  const int divider_label[] = {1, 3, 4};
  const int save_label[] = {0, 2, 5};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string n = "(" + std::to_string(i) + ")";
    const QWidget* frame = panel.Frame1[i];
    const auto label2 = [&](int k) { return panel.Label2[static_cast<std::size_t>(k)]; };
    table.insert(table.end(),
                 {
                     {"Frame1" + n, frame, nullptr, {120, frame_tops[i], 10335, 2535}},
                     {"Label1" + n, panel.Label1[i], frame, {480, 240, 1215, 255}},
                     {"BaseTimer" + n, panel.BaseTimer[i], frame, {360, 480, 1215, 300}},
                     {"Label2 divider" + n, label2(divider_label[i]), frame, {1920, 240, 1095, 255}},
                     {"Divider" + n, panel.Divider[i], frame, {1920, 480, 1215, 300}},
                     {"EdgeSelG" + n, panel.EdgeSelG[i], frame, {360, 960, 1215, 855}},
                     {"Edge1" + n, panel.Edge1[i], panel.EdgeSelG[i], {120, 240, 855, 255}},
                     {"Edge2" + n, panel.Edge2[i], panel.EdgeSelG[i], {120, 480, 975, 255}},
                     {"Label4" + n, panel.Label4[i], frame, {1680, 1080, 1575, 255}},
                     {"LblFifolen" + n, panel.LblFifolen[i], frame, {1680, 1320, 1575, 375}},
                     {"EtcMessage" + n, panel.EtcMessage[i], frame, {360, 1920, 2895, 375}},
                     {"MonStart" + n, panel.MonStart[i], frame, {3360, 240, 1335, 375}},
                     {"CmdStart" + n, panel.CmdStart[i], frame, {3360, 840, 1335, 375}},
                     {"Label2 save" + n, label2(save_label[i]), frame, {3360, 2040, 1215, 255}},
                     {"LblCount" + n, panel.LblCount[i], frame, {4800, 240, 4215, 495}},
                     {"ListCnt" + n, panel.ListCnt[i], frame, {4800, 840, 4215, 960}},
                     {"SaveFileName" + n, panel.SaveFileName[i], frame, {4800, 2040, 4215, 255}},
                     {"Frame2" + n, panel.Frame2[i], frame, {9120, 240, 1095, 1335}},
                     {"Logmode1" + n, panel.Logmode1[i], panel.Frame2[i], {120, 240, 855, 180}},
                     {"Logmode2" + n, panel.Logmode2[i], panel.Frame2[i], {120, 480, 855, 180}},
                     {"Logmode3" + n, panel.Logmode3[i], panel.Frame2[i], {120, 720, 855, 255}},
                     {"Logmode4" + n, panel.Logmode4[i], panel.Frame2[i], {120, 960, 855, 255}},
                 });
  }
  table.push_back({"FileNameBtn", panel.FileNameBtn, nullptr, {10560, 240, 1695, 495}});
  ExpectPlaces(&panel, table);
}

TEST_F(LayoutTest, PanelCaptionsItemsAndLoadState) {
  DevForm panel;
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("Form1"));
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(panel.parentWidget(), nullptr);
  EXPECT_FALSE(panel.Timer1->isActive());
  EXPECT_EQ(panel.Timer1->interval(), 0);
  EXPECT_EQ(panel.FileNameBtn->text(), QString::fromUtf8("保存ファイル指定"));
  EXPECT_TRUE(panel.FileNameBtn->isEnabled());

  const QStringList base_items = {"100ns", "1us", "10us", "100us", "1ms"};
  const QStringList divider_items = {"1/1", "1/10", "1/100", "1/1000", "1/10000", "1/100000"};
  const auto items = [](const QComboBox* box) {
    QStringList list;
    for (int k = 0; k < box->count(); ++k) list << box->itemText(k);
    return list;
  };
  const auto u8 = [](const char* s) { return QString::fromUtf8(s); };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("channel " + std::to_string(i));
    const std::pair<QString, QString> captions[] = {
        {panel.Frame1[i]->title(), QStringLiteral("Ch%1").arg(i + 1)},
        {panel.Label1[i]->text(), u8("基準タイマー")},
        {panel.EdgeSelG[i]->title(), u8("入力エッジ")},
        {panel.Edge1[i]->text(), u8("立上り")},
        {panel.Edge2[i]->text(), u8("立下り")},
        {panel.Label4[i]->text(), u8("FIFOバッファ使用率")},
        {panel.LblFifolen[i]->text(), QString()},
        {panel.EtcMessage[i]->text(), QString()},
        {panel.MonStart[i]->text(), u8("モニタ開始")},
        {panel.CmdStart[i]->text(), u8("ログ開始")},
        {panel.LblCount[i]->text(), u8("0")},
        {panel.SaveFileName[i]->text(), QString()},
        {panel.Frame2[i]->title(), u8("表示値")},
        {panel.Logmode1[i]->text(), u8("時分秒")},
        {panel.Logmode2[i]->text(), u8("s")},
        {panel.Logmode3[i]->text(), u8("ms")},
        {panel.Logmode4[i]->text(), u8("μs")},
    };
    for (const auto& [actual, expected] : captions) EXPECT_EQ(actual, expected);

    EXPECT_EQ(items(panel.BaseTimer[i]), base_items);
    EXPECT_EQ(items(panel.Divider[i]), divider_items);
    for (const QComboBox* box : {panel.BaseTimer[i], panel.Divider[i]}) {
      EXPECT_EQ(box->currentIndex(), -1);
      EXPECT_FALSE(box->isEditable());
    }
    for (const QRadioButton* option : {panel.Edge1[i], panel.Edge2[i], panel.Logmode1[i], panel.Logmode2[i],
                                       panel.Logmode3[i], panel.Logmode4[i]}) {
      EXPECT_FALSE(option->isChecked()) << option->text().toStdString();
    }
    for (const QWidget* control :
         {static_cast<const QWidget*>(panel.MonStart[i]), static_cast<const QWidget*>(panel.CmdStart[i]),
          static_cast<const QWidget*>(panel.BaseTimer[i]), static_cast<const QWidget*>(panel.Divider[i]),
          static_cast<const QWidget*>(panel.Edge1[i])}) {
      EXPECT_TRUE(control->isEnabled());
    }
    EXPECT_EQ(panel.ListModel[i]->Count(), 0);
    EXPECT_EQ(panel.ListCnt[i]->model(), panel.ListModel[i]);
    EXPECT_EQ(panel.ListCnt[i]->verticalHeader()->defaultSectionSize(),
              panel.ListCnt[i]->fontMetrics().height() + 2)
        << "rows of one fixed height keep inserts cheap";
    EXPECT_FALSE(panel.MeasTimer[i]->isActive());
    EXPECT_EQ(panel.MeasTimer[i]->interval(), 100);

    // Bordered labels have a one-line frame; the value and usage labels align right.
    for (const QLabel* label :
         {panel.LblFifolen[i], panel.EtcMessage[i], panel.LblCount[i], panel.SaveFileName[i]}) {
      EXPECT_NE(label->frameShape(), QFrame::NoFrame);
      EXPECT_EQ(label->lineWidth(), 1);
    }
    EXPECT_NE(panel.Label1[i]->frameShape(), QFrame::Box);
    EXPECT_TRUE(panel.LblCount[i]->alignment() & Qt::AlignRight);
    EXPECT_TRUE(panel.LblFifolen[i]->alignment() & Qt::AlignRight);
    EXPECT_TRUE(panel.EtcMessage[i]->alignment() & Qt::AlignLeft);

    const QFont font = panel.LblCount[i]->font();
    EXPECT_EQ(font.family(), u8("ＭＳ Ｐゴシック"));
    EXPECT_DOUBLE_EQ(font.pointSizeF(), 17.25);
    EXPECT_EQ(font.weight(), QFont::Normal);
    EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("IPAPGothic")) << "the font alias is not in force";
  }
  for (std::size_t k : {0u, 2u, 5u}) EXPECT_EQ(panel.Label2[k]->text(), u8("保存ファイル名")) << k;
  for (std::size_t k : {1u, 3u, 4u}) EXPECT_EQ(panel.Label2[k]->text(), u8("入力分周器")) << k;
}

TEST_F(LayoutTest, PanelTabOrderFollowsTheTables) {
  DevForm panel;
  std::vector<const QWidget*> expected;
  for (std::size_t i = 0; i < 3; ++i) {
    expected.insert(expected.end(),
                    {panel.BaseTimer[i], panel.Divider[i], panel.Edge1[i], panel.Edge2[i], panel.MonStart[i],
                     panel.CmdStart[i], panel.ListCnt[i], panel.Logmode1[i], panel.Logmode2[i],
                     panel.Logmode3[i], panel.Logmode4[i], panel.StatsBtn[i]});
  }
  expected.push_back(panel.FileNameBtn);
  EXPECT_EQ(TabChain(&panel), expected);
}

}  // namespace
}  // namespace pelcor_test
