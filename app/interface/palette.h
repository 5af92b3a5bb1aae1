#pragma once
// The interface's colours: the nine of the panel and the amber of a repair. One fixed dark scheme: nothing here follows the
// desktop's appearance.
#include <QColor>

namespace halvex::interface::Palette {

inline const QColor bg = QColor::fromRgbF(0.043f, 0.082f, 0.071f);
inline const QColor surface = QColor::fromRgbF(0.071f, 0.125f, 0.106f);
inline const QColor border = QColor::fromRgbF(0.122f, 0.192f, 0.161f);
inline const QColor text = QColor::fromRgbF(0.925f, 0.992f, 0.961f);
inline const QColor muted = QColor::fromRgbF(0.541f, 0.639f, 0.604f);
inline const QColor primary = QColor::fromRgbF(0.063f, 0.725f, 0.506f);
inline const QColor primaryStrong = QColor::fromRgbF(0.02f, 0.588f, 0.412f);
inline const QColor highlight = QColor::fromRgbF(0.745f, 0.949f, 0.392f);
inline const QColor danger = QColor::fromRgbF(0.973f, 0.443f, 0.443f);
// A tunnel the user wants that is not carrying traffic now (repair, connect):
// neither the calm of idle nor the alarm of a failure.
inline const QColor warning = QColor::fromRgbF(0.961f, 0.620f, 0.043f);

}  // namespace halvex::interface::Palette
