/*
 * Paints the panel's small widgets by hand with QPainter. The setters only store values and call
 * update(); drawing happens later, when Qt delivers a paint event and paintEvent reads the stored
 * fields. The two round widgets share drawDisc and fix their size from sizeHint at construction,
 * so their shapes can use plain pixel offsets. Colours come from the palette or from the caller,
 * and the buttons take their fonts from panelFont.
 */
#include "interface/drawing.h"

#include <QApplication>
#include <QPainter>
#include <QRadialGradient>

#include "interface/palette.h"

namespace halvex::interface {

QFont panelFont(int size, QFont::Weight weight) {
  QFont f = QApplication::font();
  f.setPixelSize(size);
  f.setWeight(weight);
  return f;
}

// Four curves run clockwise from the top centre: right shoulder, right side down to the point,
// left side up, left shoulder. The control points are fractions of the box mirrored about its
// middle (0.68 with 0.32, 0.85 with 0.15, 0.8 with 0.2), so they must change in pairs or the
// shield turns lopsided.
QPainterPath shieldPath(const QRectF& b) {
  const qreal w = b.width(), h = b.height();
  QPainterPath p;
  p.moveTo(b.left() + w / 2, b.top());
  p.cubicTo(b.left() + w * 0.68, b.top() + h * 0.1, b.left() + w * 0.85, b.top() + h * 0.13, b.right(), b.top() + h * 0.14);
  p.cubicTo(b.right(), b.top() + h * 0.55, b.left() + w * 0.8, b.top() + h * 0.82, b.left() + w / 2, b.bottom());
  p.cubicTo(b.left() + w * 0.2, b.top() + h * 0.82, b.left(), b.top() + h * 0.55, b.left(), b.top() + h * 0.14);
  p.cubicTo(b.left() + w * 0.15, b.top() + h * 0.13, b.left() + w * 0.32, b.top() + h * 0.1, b.left() + w / 2, b.top());
  p.closeSubpath();
  return p;
}

namespace {

// Disc in `surface` with a 2-point ring centred on its outline.
void drawDisc(QPainter& p, const QRectF& disc, const QColor& ring) {
  p.setPen(Qt::NoPen);
  p.setBrush(Palette::surface);
  p.drawEllipse(disc);
  p.setPen(QPen(ring, 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(disc);
}

}  // namespace

Indicator::Indicator(QWidget* parent) : QWidget(parent) {
  // 72 + 2 * 12 = 96 on each side. paintEvent relies on this size: it places the disc at a fixed
  // (12, 12) but centres the glow and the dot on the widget, and the two agree only at 96.
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TranslucentBackground);
}

void Indicator::setColours(const QColor& ring, const QColor& dot, const QColor& glow) {
  ring_ = ring;
  dot_ = dot;
  glow_ = glow;
  update();
}

void Indicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c = QRectF(rect()).center();
  if (glow_.alpha() > 0) {
    // A soft shadow around the disc: full strength under it, fading to
    // nothing over the glow's reach.
    const qreal outer = kDisc / 2.0 + kGlow;
    // The radius is 36 + 12 = 48: full colour up to 30 (stop 0.625), half the alpha at the disc's
    // outline, 36 (stop 0.75), and nothing at 48.
    QRadialGradient g(c, outer);
    QColor edge = glow_, none = glow_;
    edge.setAlphaF(glow_.alphaF() * 0.5f);
    none.setAlpha(0);
    g.setColorAt(0, glow_);
    g.setColorAt((kDisc / 2.0 - kGlow / 2.0) / outer, glow_);
    g.setColorAt(kDisc / 2.0 / outer, edge);
    g.setColorAt(1, none);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(c, outer, outer);
  }
  // The opaque disc covers the middle of the glow, so it has to come after the glow and before the
  // dot.
  drawDisc(p, QRectF(kGlow, kGlow, kDisc, kDisc), ring_);
  p.setPen(Qt::NoPen);
  p.setBrush(dot_);
  p.drawEllipse(c, kDot / 2.0, kDot / 2.0);
}

SetupIcon::SetupIcon(QWidget* parent) : QWidget(parent) { setFixedSize(sizeHint()); }

void SetupIcon::setSymbol(SetupSymbol symbol) {
  symbol_ = symbol;
  update();
}

void SetupIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  drawDisc(p, QRectF(rect()), Palette::border);
  const QPointF c = QRectF(rect()).center();
  // Symbols about as tall as a 26-point glyph.
  if (symbol_ == SetupSymbol::folder) {
    const QRectF body(c.x() - 15, c.y() - 8, 30, 20);
    QPainterPath tab;
    tab.addRoundedRect(QRectF(body.left(), body.top() - 4, 12, 8), 2, 2);
    QPainterPath folder;
    folder.addRoundedRect(body, 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(Palette::primary);
    // The tab rises 4 above the body and reaches 4 into it, so the union hides its lower rounded
    // corners.
    p.drawPath(folder.united(tab));
  } else {
    const QRectF box(c.x() - 12, c.y() - 14, 24, 28);
    p.setPen(Qt::NoPen);
    p.setBrush(Palette::primary);
    p.drawPath(shieldPath(box));
    // A padlock cut into the shield.
    p.setBrush(Palette::surface);
    p.drawRoundedRect(QRectF(c.x() - 5.5, c.y() - 1, 11, 9), 1.5, 1.5);
    p.setPen(QPen(Palette::surface, 2));
    p.setBrush(Qt::NoBrush);
    // Angles count sixteenths of a degree, so this is the upper half of the ellipse. Its ends lie
    // at c.y() - 2, where the two legs start; they run to c.y(), 1 past the top of the lock's
    // body, leaving no gap.
    p.drawArc(QRectF(c.x() - 3.5, c.y() - 7, 7, 10), 0, 180 * 16);
    p.drawLine(QPointF(c.x() - 3.5, c.y() - 2), QPointF(c.x() - 3.5, c.y()));
    p.drawLine(QPointF(c.x() + 3.5, c.y() - 2), QPointF(c.x() + 3.5, c.y()));
  }
}

FilledButton::FilledButton(QWidget* parent) : QAbstractButton(parent) {
  setFont(panelFont(15, QFont::DemiBold));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void FilledButton::changeEvent(QEvent* e) {
  // A pointing hand promises a click; a disabled button does not take one.
  if (e->type() == QEvent::EnabledChange) {
    if (isEnabled()) {
      setCursor(Qt::PointingHandCursor);
    } else {
      unsetCursor();
    }
  }
  QAbstractButton::changeEvent(e);
}

void FilledButton::setLook(const QColor& caption, const QColor& fill, const QColor& outline, qreal opacity) {
  caption_ = caption;
  fill_ = fill;
  outline_ = outline;
  opacity_ = opacity;
  update();
}

QSize FilledButton::sizeHint() const { return {fontMetrics().horizontalAdvance(text()) + 24, fontMetrics().height() + 24}; }

void FilledButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  // A 1-wide pen is centred on its path: inset by half a pixel, the edge covers whole pixels and
  // stays inside the widget.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(outline_.alpha() > 0 ? QPen(outline_, 1) : QPen(Qt::NoPen));
  p.setBrush(fill_);
  p.drawRoundedRect(r, 12, 12);
  p.setPen(caption_);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text());
}

NoticeBox::NoticeBox(QWidget* parent) : QWidget(parent) {}

void NoticeBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = Palette::warning;
  // Only this copy is thinned to a tenth; the pen takes the palette's own colour at full strength.
  fill.setAlphaF(0.10f);
  p.setPen(QPen(Palette::warning, 1));
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

LinkButton::LinkButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setFont(panelFont(13));
  setCursor(Qt::PointingHandCursor);
}

QSize LinkButton::sizeHint() const { return {fontMetrics().horizontalAdvance(text()), fontMetrics().height()}; }

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(Palette::primary);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, text());
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), Palette::border); }

}  // namespace halvex::interface
