#pragma once
// The model as the interface sees it: one plain snapshot of its properties.
#include "interface/panel_state.h"
#include "model/vpn_model.h"

namespace halvex::app {

interface::ModelSnapshot snapshot(const model::VpnModel& model);
interface::InstallStatus toInterface(installer::Status status);

}  // namespace halvex::app
