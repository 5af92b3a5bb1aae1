/*
 * Paints the tray icons at run time instead of loading images. shieldIcon calls drawShield once
 * per pixel size and gathers the results in one QIcon, which leaves the choice of size to Qt.
 * drawShield lays down a dark edge first, then paints the variant for the given kind over the same
 * path, so later strokes cover earlier ones.
 */
#include "interface/tray_icons.h"

#include <QPainter>
#include <QPixmap>

#include "interface/drawing.h"
#include "interface/palette.h"

namespace halvex::interface {
namespace {

QPixmap drawShield(int size, TrayIconKind kind) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  // Strokes scale with the icon but stay at least one pixel wide: 16 gives about 1.14, 64 about
  // 4.57.
  const qreal line = std::max(1.0, s / 14);
  const QRectF box(s * 0.16, s * 0.08, s * 0.68, s * 0.84);
  const QPainterPath shield = shieldPath(box);
  // A dark edge keeps the light outline visible on light tray bars too.
  p.setPen(QPen(QColor(0, 0, 0, 140), line * 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // No brush is set yet, so this strokes the outline alone; the narrower pen below leaves 0.6 of a
  // line dark outside it.
  p.drawPath(shield);
  if (kind == TrayIconKind::busy) {
    p.setPen(QPen(Palette::warning.darker(140), line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Palette::warning);
    p.drawPath(shield);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    // At 16 pixels s / 18 is 0.89, so the floor of 1 applies.
    const qreal r = std::max(1.0, s / 18);
    const qreal y = box.top() + box.height() * 0.45;
    for (qreal fx : {0.28, 0.5, 0.72}) p.drawEllipse(QPointF(box.left() + box.width() * fx, y), r, r);
  } else if (kind == TrayIconKind::connected) {
    p.setPen(QPen(Palette::primaryStrong, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Palette::primary);
    p.drawPath(shield);
    QPainterPath tick;
    tick.moveTo(box.left() + box.width() * 0.27, box.top() + box.height() * 0.5);
    tick.lineTo(box.left() + box.width() * 0.45, box.top() + box.height() * 0.67);
    tick.lineTo(box.left() + box.width() * 0.75, box.top() + box.height() * 0.33);
    p.setPen(QPen(Qt::white, line * 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
  } else {
    p.setPen(QPen(Palette::text, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Palette::surface);
    p.drawPath(shield);
  }
  return pm;
}

}  // namespace

QIcon shieldIcon(TrayIconKind kind) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(drawShield(size, kind));
  return icon;
}

}  // namespace halvex::interface
