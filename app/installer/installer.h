#pragma once
// Whether the app runs from its required place with the service installed at
// its own version, the privileged setup run and the move into place.
#include <QMetaType>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "installer/bundle.h"
#include "installer/platform.h"

namespace halvex::installer {

enum class Status { ready, moveToApplications, needsSetup };

// Result texts of the operations (none means success).
inline constexpr char kCancelled[] = "cancelled";
inline constexpr char kIncompleteInstall[] = "Instalação incompleta: reinstale o Halvex VPN.";
inline constexpr char kSetupFailed[] = "Não foi possível instalar o serviço.";
inline constexpr char kRelaunchFailed[] =
    "O Halvex VPN foi copiado para o lugar certo, mas a nova cópia não abriu. Abra o Halvex VPN de novo.";

class Installer {
 public:
  // The running bundle with this system's platform.
  Installer();
  Installer(Bundle bundle, std::shared_ptr<const Platform> platform);

  const Bundle& bundle() const { return bundle_; }
  QString appPath() const { return bundle_.requiredPath; }
  QString bundledVersion() const { return bundle_.version; }
  // The version file's text, trimmed; none when it cannot be read as UTF-8.
  std::optional<QString> installedVersion() const;
  // Computed afresh on every call.
  Status status() const;

  // Runs the bundle's setup script with administrator rights, off the calling
  // thread. None on success, kCancelled when the user dismissed the prompt,
  // otherwise a message for the user.
  QCoro::Task<std::optional<QString>> install() const;

  // Copies the running bundle to this system's required place (the old copy
  // there is replaced only once the new one is complete), starts the copy
  // there and, once it runs, quits this process through the quit action.
  // None on success, kCancelled when the user dismissed the prompt, or the
  // failure message (this process then keeps running).
  QCoro::Task<std::optional<QString>> moveToApplications() const;

  // What "quit" means after a successful move; QCoreApplication::quit unless
  // a test replaces it.
  void setQuitAction(std::function<void()> quit) { quit_ = std::move(quit); }

 private:
  Bundle bundle_;
  std::shared_ptr<const Platform> platform_;
  std::function<void()> quit_;
};

}  // namespace halvex::installer

Q_DECLARE_METATYPE(halvex::installer::Status)
