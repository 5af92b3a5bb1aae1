// Prints what the desktop app's Installer decides for an installed bundle:
// "ready", "moveToApplications" or "needsSetup". The package test runs it
// after dpkg -i, with the bundle's path as the only argument.
#include <QCoreApplication>
#include <cstdio>

#include "installer/bundle.h"
#include "installer/installer.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: installer_status BUNDLE\n", stderr);
    return 2;
  }
  auto bundle = halvex::installer::Bundle::running();
  bundle.path = QString::fromLocal8Bit(argv[1]);
  halvex::installer::Installer installer(bundle, halvex::installer::platformFor(bundle.os));
  switch (installer.status()) {
    case halvex::installer::Status::ready: std::puts("ready"); break;
    case halvex::installer::Status::moveToApplications: std::puts("moveToApplications"); break;
    case halvex::installer::Status::needsSetup: std::puts("needsSetup"); break;
  }
  return 0;
}
