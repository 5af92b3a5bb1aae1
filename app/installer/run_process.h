#pragma once
// Runs one program with an argument list (no shell in between) and waits for
// it; only for worker threads, since the wait can last as long as a password
// prompt stays open.
#include <QString>
#include <QStringList>

namespace halvex::installer {

struct ProcessResult {
  bool started = false;
  int exitCode = -1;  // -1 when it did not exit normally
  QString standardError;
};

ProcessResult runProcess(const QString& program, const QStringList& arguments);

// The last line of text that is not blank, trimmed; empty when there is none.
QString lastLine(const QString& text);

}  // namespace halvex::installer
