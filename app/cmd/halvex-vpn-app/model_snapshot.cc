/*
 * Copies the model's properties into one plain value, stamped with the current UTC time, and maps
 * the installer's status to the interface's own enum on the way.
 */
#include "model_snapshot.h"

namespace halvex::app {

interface::InstallStatus toInterface(installer::Status status) {
  switch (status) {
    case installer::Status::ready:
      return interface::InstallStatus::ready;
    case installer::Status::moveToApplications:
      return interface::InstallStatus::moveToApplications;
    case installer::Status::needsSetup:
      // Leaves the switch for the return below, which also catches a value outside the named ones;
      // with no default, compilers can warn when a new status is unhandled.
      break;
  }
  return interface::InstallStatus::needsSetup;
}

interface::ModelSnapshot snapshot(const model::VpnModel& m) {
  interface::ModelSnapshot s;
  s.state = m.state();
  s.location = m.location();
  s.city = m.city();
  s.publicIp = m.publicIp();
  s.transport = m.transport();
  s.reconnectingSince = m.reconnectingSince();
  s.blocking = m.blocking();
  s.lockdown = m.lockdown();
  s.resume = m.resume();
  s.lan = m.lan();
  s.now = QDateTime::currentDateTimeUtc();
  s.error = m.error();
  s.version = m.version();
  for (const auto& l : m.locations()) s.locations.append({l.id, l.country, l.name});
  s.busy = m.busy();
  s.install = toInterface(m.install());
  s.installError = m.installError();
  return s;
}

}  // namespace halvex::app
