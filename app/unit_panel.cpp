#include "unit_panel.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <type_traits>
#include <variant>

#include "dialogs.h"
#include "geometry.h"
#include "interval_list_model.h"
#include "list_box.h"
#include "pelcor/acquisition_engine.h"
#include "pelcor/timer_settings.h"
#include "pelcorio.h"
#include "pelcorio_binding.h"
#include "statistics_window.h"

namespace pelcor {
namespace {

constexpr int kClientWidth = 12375;  // twips
constexpr int kClientHeight = 8100;
constexpr int kChannelFrameTop = 120;
constexpr int kChannelFrameStep = 2640;  // "Ch2" and "Ch3" stand below "Ch1" at this spacing
constexpr int kSupervisionPeriodMs = 100;
constexpr int kAcquisitionPeriodMs = 100;

// Which element of the Label2 array each channel's two plain labels are.
constexpr std::array<int, kChannelCount> kDividerLabel{1, 3, 4};
constexpr std::array<int, kChannelCount> kSaveLabel{0, 2, 5};

// The controls are sized for the Japanese proportional Gothic at 9 points; wider default fonts clip
// labels such as "FIFOバッファ使用率".
constexpr const char* kWindowFontFamily = "ＭＳ Ｐゴシック";
constexpr int kWindowFontPoints = 9;
constexpr const char* kCountFontFamily = "ＭＳ Ｐゴシック";
constexpr double kCountFontPoints = 17.25;
// Metric-compatible with the family the value label asks for, and shipped with the system.
constexpr const char* kCountFontSubstitute = "IPAPGothic";

constexpr const char* kLogStopCaption = "ログ停止";

void EnsureCountFontSubstitution() {
  const QString family = QString::fromUtf8(kCountFontFamily);
  const QString substitute = QString::fromUtf8(kCountFontSubstitute);
  if (!QFont::substitutes(family).contains(substitute)) QFont::insertSubstitution(family, substitute);
}

QLabel* MakeLabel(const char* caption, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QLabel* MakeBorderedLabel(const char* caption, Qt::Alignment horizontal, QWidget* parent) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  label->setLineWidth(1);
  label->setAlignment(horizontal | Qt::AlignVCenter);
  return label;
}

template <std::size_t N>
QComboBox* MakeDropDown(const std::array<std::string_view, N>& items, QWidget* parent) {
  auto* list = new QComboBox(parent);
  list->setEditable(false);
  for (std::string_view item : items)
    list->addItem(QString::fromUtf8(item.data(), static_cast<qsizetype>(item.size())));
  list->setCurrentIndex(-1);
  return list;
}

// A control array of the panel, one element per channel.
template <class Control>
using ChannelArray = std::array<Control*, kChannelCount> DevForm::*;
// Label2 holds two labels of every channel; `index` says which element is the channel's.
struct Label2Element {
  const std::array<int, kChannelCount>* index;
};
using ControlSlot =
    std::variant<ChannelArray<QGroupBox>, ChannelArray<QLabel>, ChannelArray<QComboBox>,
                 ChannelArray<QRadioButton>, ChannelArray<QPushButton>, ChannelArray<ListBox>, Label2Element>;

// How a label or a drop-down list is made; other controls are plain.
enum class Look { kPlain, kSunkenLeft, kSunkenRight, kBaseTimers, kDividers };

// A control of a channel section: the member it is, its caption, its place (twips) within the
// group it stands in, that group, and how it looks.
struct ChannelControl {
  ControlSlot slot;
  const char* caption = "";
  TwipsRect place;
  ChannelArray<QGroupBox> in = &DevForm::Frame1;  // the group it stands in: its channel frame or one inside
  Look look = Look::kPlain;
};

// Every channel section's controls after its frame, in the order they are created, which is also
// the keyboard focus order.
constexpr ChannelControl kChannelControls[] = {
    {.slot = &DevForm::Label1, .caption = "基準タイマー", .place = {480, 240, 1215, 255}},
    {.slot = &DevForm::BaseTimer, .place = {360, 480, 1215, 300}, .look = Look::kBaseTimers},
    {.slot = Label2Element{&kDividerLabel}, .caption = "入力分周器", .place = {1920, 240, 1095, 255}},
    {.slot = &DevForm::Divider, .place = {1920, 480, 1215, 300}, .look = Look::kDividers},
    {.slot = &DevForm::EdgeSelG, .caption = "入力エッジ", .place = {360, 960, 1215, 855}},
    // Option buttons sharing a group frame are exclusive (auto-exclusive siblings); all start cleared.
    {.slot = &DevForm::Edge1, .caption = "立上り", .place = {120, 240, 855, 255}, .in = &DevForm::EdgeSelG},
    {.slot = &DevForm::Edge2, .caption = "立下り", .place = {120, 480, 975, 255}, .in = &DevForm::EdgeSelG},
    {.slot = &DevForm::Label4, .caption = "FIFOバッファ使用率", .place = {1680, 1080, 1575, 255}},
    {.slot = &DevForm::LblFifolen, .place = {1680, 1320, 1575, 375}, .look = Look::kSunkenRight},
    {.slot = &DevForm::EtcMessage, .place = {360, 1920, 2895, 375}, .look = Look::kSunkenLeft},
    {.slot = &DevForm::MonStart, .caption = "モニタ開始", .place = {3360, 240, 1335, 375}},
    {.slot = &DevForm::CmdStart, .caption = "ログ開始", .place = {3360, 840, 1335, 375}},
    {.slot = Label2Element{&kSaveLabel}, .caption = "保存ファイル名", .place = {3360, 2040, 1215, 255}},
    {.slot = &DevForm::LblCount, .caption = "0", .place = {4800, 240, 4215, 495}, .look = Look::kSunkenRight},
    {.slot = &DevForm::ListCnt, .place = {4800, 840, 4215, 960}},
    {.slot = &DevForm::SaveFileName, .place = {4800, 2040, 4215, 255}, .look = Look::kSunkenLeft},
    {.slot = &DevForm::Frame2, .caption = "表示値", .place = {9120, 240, 1095, 1335}},
    {.slot = &DevForm::Logmode1, .caption = "時分秒", .place = {120, 240, 855, 180}, .in = &DevForm::Frame2},
    {.slot = &DevForm::Logmode2, .caption = "s", .place = {120, 480, 855, 180}, .in = &DevForm::Frame2},
    {.slot = &DevForm::Logmode3, .caption = "ms", .place = {120, 720, 855, 255}, .in = &DevForm::Frame2},
    {.slot = &DevForm::Logmode4, .caption = "μs", .place = {120, 960, 855, 255}, .in = &DevForm::Frame2},
    {.slot = &DevForm::StatsBtn, .caption = "統計", .place = {9120, 1800, 1095, 375}},
};

// The control of a row, made into `parent`.
void Make(const ChannelControl& row, QWidget* parent, QGroupBox*& control) {
  control = new QGroupBox(QString::fromUtf8(row.caption), parent);
}
void Make(const ChannelControl& row, QWidget* parent, QLabel*& control) {
  control = row.look == Look::kPlain
                ? MakeLabel(row.caption, parent)
                : MakeBorderedLabel(row.caption,
                                    row.look == Look::kSunkenRight ? Qt::AlignRight : Qt::AlignLeft, parent);
}
void Make(const ChannelControl& row, QWidget* parent, QComboBox*& control) {
  control = row.look == Look::kBaseTimers ? MakeDropDown(kBaseTimerTexts, parent)
                                          : MakeDropDown(kDividerTexts, parent);
}
void Make(const ChannelControl& row, QWidget* parent, QRadioButton*& control) {
  control = new QRadioButton(QString::fromUtf8(row.caption), parent);
}
void Make(const ChannelControl& row, QWidget* parent, QPushButton*& control) {
  control = new QPushButton(QString::fromUtf8(row.caption), parent);
}
void Make(const ChannelControl&, QWidget* parent, ListBox*& control) {
  control = new ListBox(parent);
}

// The element of the form that a row's slot names for channel i.
template <class Visitor>
void WithElement(DevForm& form, const ControlSlot& slot, std::size_t i, Visitor&& visit) {
  std::visit(
      [&](auto member) {
        if constexpr (std::is_same_v<decltype(member), Label2Element>)
          visit(form.Label2[static_cast<std::size_t>((*member.index)[i])]);
        else
          visit((form.*member)[i]);
      },
      slot);
}

void StopTimers(DevForm& form) {
  for (QTimer* timer : form.MeasTimer) {
    if (timer != nullptr) timer->stop();
  }
  if (form.Timer1 != nullptr) form.Timer1->stop();
}

}  // namespace

DevForm::DevForm() : QWidget(nullptr) {
  EnsureCountFontSubstitution();
  decimal_mark_ = QLocale::system().decimalPoint().toStdString();
  setFont(QFont(QString::fromUtf8(kWindowFontFamily), kWindowFontPoints));
  const double dpi = LogicalDpi();
  resize(TwipsToPixels(kClientWidth, dpi), TwipsToPixels(kClientHeight, dpi));
  BuildControls();
}

DevForm::~DevForm() = default;

void DevForm::BuildControls() {
  const double dpi = LogicalDpi();
  const auto place = [dpi](QWidget* widget, TwipsRect r) { widget->setGeometry(TwipsToPixels(r, dpi)); };

  setWindowTitle(QStringLiteral("Form1"));
  body_ = new QWidget(this);
  place(body_, {0, 0, kClientWidth, kClientHeight});

  for (int c = 0; c < kChannelCount; ++c) {
    const auto i = static_cast<std::size_t>(c);
    Frame1[i] = new QGroupBox(QStringLiteral("Ch%1").arg(c + 1), body_);
    place(Frame1[i], {120, kChannelFrameTop + kChannelFrameStep * c, 10335, 2535});
    for (const ChannelControl& row : kChannelControls) {
      WithElement(*this, row.slot, i, [&](auto*& control) {
        Make(row, (this->*row.in)[i], control);
        place(control, row.place);
      });
    }

    QFont count_font(QString::fromUtf8(kCountFontFamily));
    count_font.setPointSizeF(kCountFontPoints);
    count_font.setWeight(QFont::Normal);
    LblCount[i]->setFont(count_font);
    ListModel[i] = new IntervalListModel(ListCnt[i]);
    ListCnt[i]->setModel(ListModel[i]);

    MeasTimer[i] = new QTimer(body_);
    MeasTimer[i]->setInterval(kAcquisitionPeriodMs);
    // The engine reads the units meanwhile, so a tick may slip by the coarse timer's 5 %; in return
    // the ticks of every running channel come due together and the windows repaint once for all.
    MeasTimer[i]->setTimerType(Qt::CoarseTimer);

    connect(MonStart[i], &QPushButton::clicked, this, [this, c] { MonStart_Click(c); });
    connect(CmdStart[i], &QPushButton::clicked, this, [this, c] { CmdStart_Click(c); });
    connect(MeasTimer[i], &QTimer::timeout, this, [this, c] { MeasTimer_Timer(c); });
    connect(StatsBtn[i], &QPushButton::clicked, this, [this, c] { StatsBtn_Click(c); });
  }

  FileNameBtn = new QPushButton(QString::fromUtf8("保存ファイル指定"), body_);
  place(FileNameBtn, {10560, 240, 1695, 495});
  connect(FileNameBtn, &QPushButton::clicked, this, [this] { FileNameBtn_Click(); });

  // Period 0 at load: no supervision until SetId binds the panel to a unit.
  Timer1 = new QTimer(body_);
  Timer1->setInterval(0);
  connect(Timer1, &QTimer::timeout, this, &DevForm::Timer1_Timer);
}

void DevForm::DiscardControls() {
  // Called from the main window's handlers only, never from one of the panel's own controls.
  delete body_;
  body_ = nullptr;
  Frame1 = {};
  for (const ChannelControl& row : kChannelControls) {
    for (std::size_t i = 0; i < kChannelCount; ++i)
      WithElement(*this, row.slot, i, [](auto*& control) { control = nullptr; });
  }
  ListModel = {};
  MeasTimer = {};
  FileNameBtn = nullptr;
  Timer1 = nullptr;
}

void DevForm::SetId(int16_t unit_id) {
  UnitId = unit_id;
  const QString log_stop = QString::fromUtf8(kLogStopCaption);
  for (std::size_t i = 0; i < kChannelCount; ++i) {
    BaseTimer[i]->setCurrentIndex(0);
    Divider[i]->setCurrentIndex(0);
    // A channel that still logs keeps its stop button: disabling it would leave the run and its
    // file beyond the user's reach.
    if (CmdStart[i]->text() != log_stop) CmdStart[i]->setEnabled(false);
    Edge1[i]->setChecked(true);
    Logmode1[i]->setChecked(true);
  }
  setWindowTitle(QStringLiteral("PELCOR-Z  ID = %1  Panel").arg(UnitId));
  Timer1->setInterval(kSupervisionPeriodMs);
  Timer1->start();
}

void DevForm::Timer1_Timer() {
  if (Pelcor_Chk(UnitId) != PELCOR_OK) hide();
}

bool DevForm::IsPanelVisible() {
  if (closed_) {
    // A raise in the moment between the close and this question may have shown the stale window.
    hide();
    DiscardControls();
    BuildControls();
    closed_ = false;
  }
  return isVisible();
}

void DevForm::ShowPanel() {
  show();
}

WId DevForm::NativeHandle() {
  return winId();
}

void DevForm::StatsBtn_Click(int i) {
  const auto ch = static_cast<std::size_t>(i);
  if (!StatsWindow[ch]) {
    StatsWindow[ch] = std::make_unique<StatisticsWindow>(Stats[ch], [this, i] {
      Stats[static_cast<std::size_t>(i)].Clear();
      RefreshStatistics(i);
    });
  }
  StatsWindow[ch]->SetChannel(UnitId, i + 1);
  RefreshStatistics(i);  // drawn as the window shows
  StatsWindow[ch]->show();
  StatsWindow[ch]->raise();
  StatsWindow[ch]->activateWindow();
}

void DevForm::RestartStatistics(int i) {
  Stats[static_cast<std::size_t>(i)].Restart();
  RefreshStatistics(i);
}

void DevForm::RefreshStatistics(int c) {
  const auto ch = static_cast<std::size_t>(c);
  StatisticsWindow* window = StatsWindow[ch].get();
  if (window == nullptr || body_ == nullptr) return;  // a hidden window only notes that it is due
  const IntervalStyle style = StyleOf(c);
  const int base = std::max(0, style.base_timer);
  window->Refresh(kTenthsOfUsPerTick[static_cast<std::size_t>(base)], style.display_mode);
}

void DevForm::Unload() {
  for (std::unique_ptr<StatisticsWindow>& window : StatsWindow) {
    if (window) window->hide();
  }
  if (body_ != nullptr) {
    StopAllForClose();
    StopTimers(*this);
    hide();
    DiscardControls();
  }
  closed_ = false;
}

void DevForm::closeEvent(QCloseEvent* event) {
  if (InModalWait()) {
    // A handler waits in a box and goes on with this window's channels afterwards.
    event->ignore();
    AfterModalWaits(this, [this] { close(); });
    return;
  }
  if (body_ != nullptr && !closed_) {
    // The window and its timers go away, so nothing would drain a running channel or close its file.
    StopAllForClose();
    StopTimers(*this);
    closed_ = true;
  }
  event->accept();
}

void SetLabelBackground(QLabel* label, uint32_t bgr) {
  const QColor colour(static_cast<int>(bgr & 0xFFu), static_cast<int>((bgr >> 8) & 0xFFu),
                      static_cast<int>((bgr >> 16) & 0xFFu));
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, colour);
  label->setPalette(palette);
  label->setAutoFillBackground(true);
}

void SetLabelButtonFace(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  label->setPalette(palette);
  label->setAutoFillBackground(true);
}

}  // namespace pelcor
