#pragma once
// The panel's custom-drawn pieces: the status indicator, the setup icon, the
// filled and plain buttons, the divider, and the shield shapes shared with the
// tray icons.
#include <QAbstractButton>
#include <QColor>
#include <QPainterPath>
#include <QWidget>

#include "interface/panel_state.h"

namespace halvex::interface {

// A shield in `box` (its top edge flat, its point at the bottom).
QPainterPath shieldPath(const QRectF& box);

// The 72-point status disc with its ring and central dot. The widget is larger
// than the disc by the glow's reach on every side, so the glow is not clipped;
// hosts take that margin off the spacing around it.
class Indicator : public QWidget {
 public:
  static constexpr int kDisc = 72;
  static constexpr int kDot = 22;
  static constexpr int kGlow = 12;

  explicit Indicator(QWidget* parent = nullptr);
  void setColours(const QColor& ring, const QColor& dot, const QColor& glow);
  QSize sizeHint() const override { return {kDisc + 2 * kGlow, kDisc + 2 * kGlow}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor ring_, dot_, glow_;
};

// The setup card's icon: the same disc and ring, a folder or a locked shield.
class SetupIcon : public QWidget {
 public:
  explicit SetupIcon(QWidget* parent = nullptr);
  void setSymbol(SetupSymbol symbol);
  QSize sizeHint() const override { return {Indicator::kDisc, Indicator::kDisc}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  SetupSymbol symbol_ = SetupSymbol::lockShield;
};

// A full-width caption on a rounded rectangle; the whole button can be drawn
// dimmed. Its colours come from the panel's rules (the disabled look
// included); the pointer shows a hand only while it can be clicked.
class FilledButton : public QAbstractButton {
 public:
  explicit FilledButton(QWidget* parent = nullptr);
  void setLook(const QColor& caption, const QColor& fill, const QColor& outline, qreal opacity);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  qreal opacity() const { return opacity_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  QColor caption_, fill_, outline_;
  qreal opacity_ = 1.0;
};

// A text-only button (the footer's links).
class LinkButton : public QAbstractButton {
 public:
  LinkButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The box of a notice in the panel's error area: an amber edge around a
// faintly amber-tinted fill.
class NoticeBox : public QWidget {
 public:
  explicit NoticeBox(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A one-pixel line in `border`.
class Divider : public QWidget {
 public:
  explicit Divider(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {0, 1}; }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A font of the given size in device-independent pixels (the panel's points).
QFont panelFont(int size, QFont::Weight weight = QFont::Normal);

}  // namespace halvex::interface
