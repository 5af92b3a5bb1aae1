/*
 * Builds the panel's widgets once and then repaints them from each state handed to apply(). The
 * constructor runs the four build functions, which fill the member pointers, and only then calls
 * apply(), which writes through those pointers. apply() keeps its argument in state_, and the
 * click and choice handlers read it later to decide which signal to send. Texts are broken into
 * lines here before they reach the labels, and every apply() ends by fitting the height to what is
 * visible.
 */
#include "interface/panel_view.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QAbstractItemView>
#include <QLabel>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "interface/drawing.h"
#include "interface/palette.h"

namespace halvex::interface {
namespace {

QPalette darkPalette() {
  QPalette p;
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, QPalette::Window, Palette::bg);
    p.setColor(group, QPalette::WindowText, Palette::text);
    p.setColor(group, QPalette::Base, Palette::surface);
    p.setColor(group, QPalette::AlternateBase, Palette::surface);
    p.setColor(group, QPalette::Button, Palette::surface);
    p.setColor(group, QPalette::ButtonText, Palette::text);
    p.setColor(group, QPalette::Text, Palette::text);
    p.setColor(group, QPalette::BrightText, Qt::white);
    p.setColor(group, QPalette::Highlight, Palette::primaryStrong);
    p.setColor(group, QPalette::HighlightedText, Qt::white);
    p.setColor(group, QPalette::ToolTipBase, Palette::surface);
    p.setColor(group, QPalette::ToolTipText, Palette::text);
    p.setColor(group, QPalette::PlaceholderText, Palette::muted);
    p.setColor(group, QPalette::Link, Palette::primary);
    p.setColor(group, QPalette::Light, Palette::border);
    p.setColor(group, QPalette::Midlight, Palette::border);
    p.setColor(group, QPalette::Mid, Palette::border);
    p.setColor(group, QPalette::Dark, Palette::bg);
    p.setColor(group, QPalette::Shadow, Qt::black);
  }
  // This pass must come after the loop above, which gives the disabled group the normal text
  // colour too; run first, its muted colour would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
    p.setColor(QPalette::Disabled, role, Palette::muted);
  }
  return p;
}

QLabel* label(int size, QFont::Weight weight, const QColor& colour, QWidget* parent) {
  auto* l = new QLabel(parent);
  // Texts come from the agent, the control plane and the installer: never
  // markup (which could load files or restyle the panel).
  l->setTextFormat(Qt::PlainText);
  l->setFont(panelFont(size, weight));
  // Works on a copy of the label's palette and changes one role, so the other dark colours stay as
  // they were.
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, colour);
  l->setPalette(p);
  return l;
}

// Returns the label it was given, so it can be put around label() in one expression.
QLabel* wrapping(QLabel* l) {
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  return l;
}

void setTextColour(QLabel* l, const QColor& colour) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, colour);
  l->setPalette(p);
}

// The room of a text line in the main content and the setup card.
constexpr int kTextWidth = PanelView::kWidth - 32;

// Measures with the label's own font, so the font has to be set before the text; label() sees to
// that. The room is 320 - 32 = 288.
void setWrapped(QLabel* l, const QString& text) { l->setText(wrapAtSpaces(text, l->fontMetrics(), kTextWidth)); }

// An absent text empties and hides the label, which then takes no room in the layout. A text that
// is present but empty still leaves the label visible.
void showOptional(QLabel* l, const std::optional<QString>& text) {
  setWrapped(l, text.value_or(QString()));
  l->setVisible(text.has_value());
}

}  // namespace

QString wrapAtSpaces(const QString& text, const QFontMetrics& metrics, int width) {
  // The toolkit would also break after "/" and "-", cutting paths and
  // addresses in two: lines are broken here, at spaces only.
  QStringList out;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QString line;
    for (const QString& word : paragraph.split(QLatin1Char(' '))) {
      // Fills each line greedily. With room for exactly "abc def", the text "abc def ghi" becomes
      // "abc def" and "ghi", because adding the third word would pass the width.
      const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
      // The check for an empty line keeps a first word that is too wide from putting a blank line
      // before itself; it goes out on its own line when the next word arrives or the paragraph
      // ends.
      if (!line.isEmpty() && metrics.horizontalAdvance(longer) > width) {
        out << line;
        line = word;
      } else {
        line = longer;
      }
    }
    // Puts out the line still being filled. An empty paragraph gives an empty line here, so line
    // breaks already in the text survive.
    out << line;
  }
  return out.join(QLatin1Char('\n'));
}

QString unbrokenAddress(const QString& detail) {
  QString out = detail;
  out.replace(QStringLiteral(" · IP "), QStringLiteral(" ·\u00A0IP\u00A0"));
  return out;
}

void useDarkStyle(QApplication& app) {
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  // Set after the style, since changing the style can reset the application's palette.
  app.setPalette(darkPalette());
}

PanelView::PanelView(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {
  setPalette(darkPalette());
  // A child widget does not paint its own background by default, so this is needed when a host
  // places the panel inside another widget.
  setAutoFillBackground(true);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  stack->addWidget(buildHeader());
  stack->addWidget(new Divider(this));
  // The main content and the setup card both sit in the stack; apply() shows one and hides the
  // other.
  stack->addWidget(buildMain());
  stack->addWidget(buildSetupCard());
  stack->addWidget(new Divider(this));
  stack->addWidget(buildFooter(), 0, Qt::AlignHCenter);
  // Gives the panel a complete state and a fixed size before the first real one arrives. It has to
  // stay last, after all the widgets exist.
  apply(derivePanel(ModelSnapshot{}));
}

QWidget* PanelView::buildHeader() {
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(16, 12, 16, 12);
  // Kept as a member because apply() measures the title to find the room left for the version.
  title_ = label(15, QFont::Normal, Palette::text, header);
  auto* title = title_;
  // Our own fixed markup; every other label is plain text.
  title->setTextFormat(Qt::RichText);
  title->setText(QStringLiteral("Halvex <span style=\"color:%1; font-weight:bold\">VPN</span>")
                     .arg(Palette::primary.name()));
  row->addWidget(title);
  row->addStretch(1);
  version_ = label(11, QFont::Normal, Palette::muted, header);
  row->addWidget(version_);
  return header;
}

QWidget* PanelView::buildMain() {
  main_ = new QWidget(this);
  auto* stack = new QVBoxLayout(main_);
  // The indicator carries its glow's reach as a margin: it takes the place of
  // that much padding above it and of the gap to the label below it.
  stack->setContentsMargins(16, 16 - Indicator::kGlow, 16, 16);
  stack->setSpacing(16);

  auto* status = new QVBoxLayout;
  status->setSpacing(0);
  indicator_ = new Indicator(main_);
  status->addWidget(indicator_, 0, Qt::AlignHCenter);
  status->addSpacing(6 + 6 - Indicator::kGlow);
  statusLabel_ = label(18, QFont::DemiBold, Palette::text, main_);
  status->addWidget(statusLabel_, 0, Qt::AlignHCenter);
  status->addSpacing(6);
  detail_ = label(12, QFont::Normal, Palette::muted, main_);
  // An empty detail line still holds 16 points, so the controls below do not move up by that much
  // when the text goes away.
  detail_->setMinimumHeight(16);
  detail_->setAlignment(Qt::AlignCenter);
  // A long city with an IPv6 address wraps between words, never mid-word.
  detail_->setWordWrap(true);
  // Added without an alignment so that it gets the full width of the column, which its centring
  // and wrapping work in.
  status->addWidget(detail_);
  stack->addLayout(status);

  auto* where = new QVBoxLayout;
  where->setSpacing(6);
  auto* whereLabel = label(12, QFont::Normal, Palette::muted, main_);
  whereLabel->setText(QStringLiteral("Localização"));
  where->addWidget(whereLabel, 0, Qt::AlignLeft);
  chooser_ = new QComboBox(main_);
  chooser_->setFont(panelFont(13));
  chooser_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Keeps a long location name from widening the chooser's size hint; the panel's width is fixed.
  chooser_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // The open list gets an edge of its own: on a dark desktop it would melt
  // into the background.
  if (auto* frame = qobject_cast<QFrame*>(chooser_->view()->window())) {
    frame->setFrameStyle(QFrame::Box | QFrame::Plain);
    frame->setLineWidth(1);
    QPalette edge = frame->palette();
    // A plain frame draws its line in the WindowText colour.
    edge.setColor(QPalette::WindowText, Palette::muted);
    frame->setPalette(edge);
  }
  where->addWidget(chooser_);
  stack->addLayout(where);
  // This signal comes from the user's picks only, not from setCurrentIndex() in apply(), and it
  // also fires when the same entry is picked again, hence the comparison. state_ is left alone:
  // the next apply() selects whatever its own state names.
  connect(chooser_, &QComboBox::activated, this, [this](int index) {
    const QString id = chooser_->itemData(index).toString();
    if (id != state_.chooserValue) emit locationChosen(id);
  });

  action_ = new FilledButton(main_);
  stack->addWidget(action_);
  connect(action_, &QAbstractButton::clicked, this, &PanelView::toggleRequested);

  banner_ = new NoticeBox(main_);
  auto* box = new QVBoxLayout(banner_);
  // The 12 points on the left and right are the 24 that apply() takes off the banner text's width;
  // change them together.
  box->setContentsMargins(12, 10, 12, 12);
  box->setSpacing(8);
  bannerText_ = wrapping(label(12, QFont::DemiBold, Palette::warning, banner_));
  box->addWidget(bannerText_);
  bannerButton_ = new FilledButton(banner_);
  bannerButton_->setFont(panelFont(13, QFont::DemiBold));
  bannerButton_->setText(QStringLiteral("Desconectar"));
  bannerButton_->setLook(Palette::text, Palette::surface, Palette::border, 1.0);
  box->addWidget(bannerButton_);
  connect(bannerButton_, &QAbstractButton::clicked, this, &PanelView::stopRequested);
  stack->addWidget(banner_);

  error_ = wrapping(label(12, QFont::Normal, Palette::danger, main_));
  stack->addWidget(error_);
  return main_;
}

QWidget* PanelView::buildSetupCard() {
  card_ = new QWidget(this);
  auto* stack = new QVBoxLayout(card_);
  stack->setContentsMargins(16, 16, 16, 16);
  stack->setSpacing(12);
  setupIcon_ = new SetupIcon(card_);
  stack->addWidget(setupIcon_, 0, Qt::AlignHCenter);
  setupTitle_ = label(18, QFont::DemiBold, Palette::text, card_);
  // Adds 6 to the stack's spacing of 12, so the title stands 18 below the icon.
  setupTitle_->setContentsMargins(0, 6, 0, 0);
  stack->addWidget(setupTitle_, 0, Qt::AlignHCenter);
  setupText_ = wrapping(label(13, QFont::Normal, Palette::muted, card_));
  stack->addWidget(setupText_);
  setup_ = new FilledButton(card_);
  stack->addWidget(setup_);
  // One button serves both requests. The choice is made at click time from the state applied last,
  // so the connection never has to be remade.
  connect(setup_, &QAbstractButton::clicked, this, [this] {
    if (state_.setupMoving) {
      emit moveRequested();
    } else {
      emit setupRequested();
    }
  });
  installError_ = wrapping(label(12, QFont::Normal, Palette::danger, card_));
  stack->addWidget(installError_);
  return card_;
}

QWidget* PanelView::buildFooter() {
  auto* footer = new QWidget(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 12, 0, 12);
  row->setSpacing(18);
  auto* open = new LinkButton(QStringLiteral("Site do Halvex"), footer);
  auto* quit = new LinkButton(QStringLiteral("Sair"), footer);
  row->addWidget(open);
  row->addWidget(quit);
  connect(open, &QAbstractButton::clicked, this, &PanelView::openHalvexRequested);
  connect(quit, &QAbstractButton::clicked, this, &PanelView::quitRequested);
  return footer;
}

void PanelView::apply(const PanelState& s) {
  // Must be worked out before state_ is overwritten below. The count also catches a list in the
  // widget that does not match the stored state.
  const bool entriesChanged = s.chooserEntries != state_.chooserEntries || chooser_->count() != s.chooserEntries.size();
  state_ = s;

  showOptional(version_, s.versionText);
  if (s.versionText) {
    // A long version is cut at its end, whole in the tooltip; the title stays.
    const int room = kWidth - 32 - title_->sizeHint().width() - 12;
    // The room is what the side margins, the title and a gap of 12 leave: with a title 100 wide,
    // 320 - 32 - 100 - 12 = 176. The cut starts from the raw text and replaces the wrapped one set
    // by showOptional().
    const QString shown = version_->fontMetrics().elidedText(*s.versionText, Qt::ElideRight, room);
    version_->setText(shown);
    version_->setToolTip(shown == *s.versionText ? QString() : *s.versionText);
  }
  main_->setVisible(!s.showSetupCard);
  card_->setVisible(s.showSetupCard);

  indicator_->setColours(s.ringColour, s.dotColour, s.glowColour);
  statusLabel_->setText(s.statusLabel);
  setTextColour(statusLabel_, s.statusLabelColour);
  // The address is joined before wrapping; the other way round, the line could already be broken
  // inside it.
  setWrapped(detail_, unbrokenAddress(s.detailLine));

  {
    // Rebuilding the list while its pop-up is open would close it; the poll
    // rewrites the same list every two seconds.
    const QSignalBlocker block(chooser_);
    if (entriesChanged) {
      chooser_->clear();
      for (const auto& e : s.chooserEntries) chooser_->addItem(e.text, e.value);
    }
    chooser_->setPlaceholderText(s.chooserPlaceholder);
    // Runs even when the list was kept, so a new value alone moves the selection. A value not in
    // the list gives -1, which selects nothing and lets the placeholder show.
    chooser_->setCurrentIndex(chooser_->findData(s.chooserValue));
  }
  chooser_->setEnabled(s.chooserEnabled);

  action_->setText(s.actionCaption);
  action_->setLook(s.actionCaptionColour, s.actionFill, s.actionOutline, s.actionOpacity);
  action_->setEnabled(s.actionEnabled);
  banner_->setVisible(s.banner.has_value());
  // The banner's own margins leave 288 - 24 = 264 for its text.
  bannerText_->setText(wrapAtSpaces(s.banner.value_or(QString()), bannerText_->fontMetrics(), kTextWidth - 24));
  bannerButton_->setVisible(s.bannerAction);
  showOptional(error_, s.errorMessage);
  error_->setToolTip(s.errorDetails ? QStringLiteral("Detalhes: ") + *s.errorDetails : QString());

  setupIcon_->setSymbol(s.setupSymbol);
  setupTitle_->setText(s.setupTitle);
  setWrapped(setupText_, s.setupExplanation);
  setup_->setText(s.setupCaption);
  setup_->setLook(Qt::white, Palette::primaryStrong, QColor(Qt::transparent), s.setupOpacity);
  setup_->setEnabled(s.setupEnabled);
  showOptional(installError_, s.installError);

  // Comes last because the height depends on the texts and visibility set above.
  fitHeight();
}

// Exactly 320 wide; as high as the content needs at that width (wrapped texts
// included), so hosting windows follow the panel's natural size.
void PanelView::fitHeight() {
  auto* l = layout();
  // Drops the cached sizes, so the height is measured from the present contents.
  l->invalidate();
  l->activate();
  // Wrapping labels make the height depend on the width, so it is asked for at 320; without any,
  // the plain size hint is enough.
  const int h = l->hasHeightForWidth() ? l->totalHeightForWidth(kWidth) : l->totalSizeHint().height();
  setFixedSize(kWidth, h);
}

}  // namespace halvex::interface
