/*
 * Runs a program to its end, keeping its exit code and error text, and finds the closing message
 * in such text.
 */
#include "installer/run_process.h"

#include <QProcess>

namespace halvex::installer {

ProcessResult runProcess(const QString& program, const QStringList& arguments) {
  QProcess p;
  p.setStandardOutputFile(QProcess::nullDevice());
  p.start(program, arguments);
  ProcessResult r;
  if (!p.waitForStarted(-1)) return r;
  r.started = true;
  // Gives the child end of input, so a program that reads standard input does not wait for text.
  p.closeWriteChannel();
  p.waitForFinished(-1);
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.standardError = QString::fromUtf8(p.readAllStandardError());
  return r;
}

QString lastLine(const QString& text) {
  const QStringList lines = text.split(QLatin1Char('\n'));
  // Searching backwards, "a\nb\n" yields an empty piece first, then "b".
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    QString line = it->trimmed();
    if (!line.isEmpty()) return line;
  }
  return {};
}

}  // namespace halvex::installer
