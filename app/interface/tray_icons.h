#pragma once
// The tray item's three drawn icons: a shield; an amber shield with three
// dots while a connect or a repair runs; a filled shield with a checkmark
// while connected.
#include <QIcon>

#include "interface/panel_state.h"

namespace halvex::interface {

QIcon shieldIcon(TrayIconKind kind);

}  // namespace halvex::interface
