#pragma once
// The tray item's two drawn icons: a shield, and a filled shield with a
// checkmark while connected.
#include <QIcon>

namespace halvex::interface {

QIcon shieldIcon(bool connected);

}  // namespace halvex::interface
