#pragma once
// One app per user session. The first copy listens on a local socket; a later
// start asks it to show its window and ends.
#include <QLocalServer>
#include <QObject>
#include <QString>

namespace halvex::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Claim { first, alreadyRunning };

  // The socket lives in the session's runtime directory when there is one,
  // otherwise in a private directory of this user (mode 0700, owned by this
  // user) under the temporary directory; empty when no such directory can be
  // had (the app then runs without the guard).
  static QString defaultName();

  explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
  // Becomes the session's copy, or tells the running copy to show its window.
  // A copy that cannot listen still runs (the app works without the guard).
  // Only a copy of the same user counts, and only the same user is served.
  Claim claim();

 signals:
  void showRequested();

 private:
  bool askRunningCopy();
  void serve(QLocalSocket* socket);

  QString name_;
  QLocalServer server_;
};

}  // namespace halvex::app
