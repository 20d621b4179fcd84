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

  // Created in the order of the layout tables, which is also the keyboard focus order.
  for (int c = 0; c < kChannelCount; ++c) {
    const auto i = static_cast<std::size_t>(c);
    QGroupBox* frame = new QGroupBox(QStringLiteral("Ch%1").arg(c + 1), body_);
    Frame1[i] = frame;
    place(frame, {120, kChannelFrameTop + kChannelFrameStep * c, 10335, 2535});

    Label1[i] = MakeLabel("基準タイマー", frame);
    place(Label1[i], {480, 240, 1215, 255});
    BaseTimer[i] = MakeDropDown(kBaseTimerTexts, frame);
    place(BaseTimer[i], {360, 480, 1215, 300});

    QLabel*& divider_label = Label2[static_cast<std::size_t>(kDividerLabel[i])];
    divider_label = MakeLabel("入力分周器", frame);
    place(divider_label, {1920, 240, 1095, 255});
    Divider[i] = MakeDropDown(kDividerTexts, frame);
    place(Divider[i], {1920, 480, 1215, 300});

    EdgeSelG[i] = new QGroupBox(QString::fromUtf8("入力エッジ"), frame);
    place(EdgeSelG[i], {360, 960, 1215, 855});
    // Option buttons sharing a group frame are exclusive (auto-exclusive siblings); all start cleared.
    Edge1[i] = new QRadioButton(QString::fromUtf8("立上り"), EdgeSelG[i]);
    place(Edge1[i], {120, 240, 855, 255});
    Edge2[i] = new QRadioButton(QString::fromUtf8("立下り"), EdgeSelG[i]);
    place(Edge2[i], {120, 480, 975, 255});

    Label4[i] = MakeLabel("FIFOバッファ使用率", frame);
    place(Label4[i], {1680, 1080, 1575, 255});
    LblFifolen[i] = MakeBorderedLabel("", Qt::AlignRight, frame);
    place(LblFifolen[i], {1680, 1320, 1575, 375});
    EtcMessage[i] = MakeBorderedLabel("", Qt::AlignLeft, frame);
    place(EtcMessage[i], {360, 1920, 2895, 375});

    MonStart[i] = new QPushButton(QString::fromUtf8("モニタ開始"), frame);
    place(MonStart[i], {3360, 240, 1335, 375});
    CmdStart[i] = new QPushButton(QString::fromUtf8("ログ開始"), frame);
    place(CmdStart[i], {3360, 840, 1335, 375});

    QLabel*& save_label = Label2[static_cast<std::size_t>(kSaveLabel[i])];
    save_label = MakeLabel("保存ファイル名", frame);
    place(save_label, {3360, 2040, 1215, 255});

    LblCount[i] = MakeBorderedLabel("0", Qt::AlignRight, frame);
    QFont count_font(QString::fromUtf8(kCountFontFamily));
    count_font.setPointSizeF(kCountFontPoints);
    count_font.setWeight(QFont::Normal);
    LblCount[i]->setFont(count_font);
    place(LblCount[i], {4800, 240, 4215, 495});

    ListCnt[i] = new ListBox(frame);
    ListModel[i] = new IntervalListModel(ListCnt[i]);
    ListCnt[i]->setModel(ListModel[i]);
    place(ListCnt[i], {4800, 840, 4215, 960});

    SaveFileName[i] = MakeBorderedLabel("", Qt::AlignLeft, frame);
    place(SaveFileName[i], {4800, 2040, 4215, 255});

    Frame2[i] = new QGroupBox(QString::fromUtf8("表示値"), frame);
    place(Frame2[i], {9120, 240, 1095, 1335});
    Logmode1[i] = new QRadioButton(QString::fromUtf8("時分秒"), Frame2[i]);
    place(Logmode1[i], {120, 240, 855, 180});
    Logmode2[i] = new QRadioButton(QStringLiteral("s"), Frame2[i]);
    place(Logmode2[i], {120, 480, 855, 180});
    Logmode3[i] = new QRadioButton(QStringLiteral("ms"), Frame2[i]);
    place(Logmode3[i], {120, 720, 855, 255});
    Logmode4[i] = new QRadioButton(QString::fromUtf8("μs"), Frame2[i]);
    place(Logmode4[i], {120, 960, 855, 255});
    StatsBtn[i] = new QPushButton(QString::fromUtf8("統計"), frame);
    place(StatsBtn[i], {9120, 1800, 1095, 375});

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
  Label1 = {};
  Label2 = {};
  BaseTimer = {};
  Divider = {};
  EdgeSelG = {};
  Edge1 = {};
  Edge2 = {};
  Label4 = {};
  LblFifolen = {};
  EtcMessage = {};
  MonStart = {};
  CmdStart = {};
  LblCount = {};
  ListCnt = {};
  ListModel = {};
  SaveFileName = {};
  Frame2 = {};
  StatsBtn = {};
  Logmode1 = {};
  Logmode2 = {};
  Logmode3 = {};
  Logmode4 = {};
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
