// One copy per session: a second claim reaches the first copy, which is asked
// to show its window; a socket file left by a crashed copy does not count.
#include "single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

namespace halvex::app {
namespace {

// Claims from another thread, as a second process would, while this thread's
// event loop lets the first copy answer.
SingleInstance::Claim claimElsewhere(const QString& name) {
  QFuture<SingleInstance::Claim> f = QtConcurrent::run([name] { return SingleInstance(name).claim(); });
  for (int i = 0; i < 10000 && !f.isFinished(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return f.result();
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // The session's first copy, listening.
  void startFirst() {
    first = std::make_unique<SingleInstance>(name);
    ASSERT_EQ(first->claim(), SingleInstance::Claim::first);
    shown = std::make_unique<QSignalSpy>(first.get(), &SingleInstance::showRequested);
  }
  // Whether the first copy has been asked n times to show its window; a
  // request still in its queue gets time to arrive.
  bool shownTimes(int n) { return shown->count() == n || (shown->wait(20000) && shown->count() == n); }

  QTemporaryDir dir;
  const QString name = dir.filePath("app");
  std::unique_ptr<SingleInstance> first;
  std::unique_ptr<QSignalSpy> shown;
};

TEST_F(SingleInstanceTest, SecondClaimShowsTheFirstCopy) {
  ASSERT_NO_FATAL_FAILURE(startFirst());
  EXPECT_EQ(claimElsewhere(name), SingleInstance::Claim::alreadyRunning);
  EXPECT_TRUE(shownTimes(1));
  EXPECT_EQ(claimElsewhere(name), SingleInstance::Claim::alreadyRunning);
  EXPECT_TRUE(shownTimes(2));
  EXPECT_EQ(shown->count(), 2);
}

// A copy too busy to answer in time still owns the session: the second start
// must neither take its socket over nor run beside it.
TEST_F(SingleInstanceTest, BusyFirstCopyKeepsItsSocket) {
  ASSERT_NO_FATAL_FAILURE(startFirst());
  // This thread's event loop does not run while the other claim waits.
  QFuture<SingleInstance::Claim> f = QtConcurrent::run([n = name] { return SingleInstance(n).claim(); });
  f.waitForFinished();
  EXPECT_EQ(f.result(), SingleInstance::Claim::alreadyRunning);
  EXPECT_TRUE(QFileInfo::exists(name));
  // Once the first copy gets to its queue it shows the window and still answers.
  EXPECT_TRUE(shownTimes(1));
  EXPECT_EQ(claimElsewhere(name), SingleInstance::Claim::alreadyRunning);
}

TEST_F(SingleInstanceTest, SocketOfACrashedCopyIsTakenOver) {
  // A bound socket nobody listens on, as a killed copy leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray path = name.toLocal8Bit();
  std::memcpy(addr.sun_path, path.constData(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  ASSERT_NO_FATAL_FAILURE(startFirst());
  EXPECT_EQ(claimElsewhere(name), SingleInstance::Claim::alreadyRunning);
  EXPECT_TRUE(shownTimes(1));
}

}  // namespace
}  // namespace halvex::app
