// One copy per session: a second claim reaches the first copy, which is asked
// to show its window; a socket file left by a crashed copy does not count.
#include "single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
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

// Without a runtime directory the socket sits in a private directory of this
// user under the temporary directory. What another user put at that name
// first (a listening socket, a directory open to all) keeps nobody from
// starting: it is passed over.
TEST(SingleInstanceName, AnotherUsersSquatDoesNotStopTheApp) {
  QTemporaryDir tmp;
  const QByteArray oldTmp = qgetenv("TMPDIR"), oldRuntime = qgetenv("XDG_RUNTIME_DIR");
  qputenv("TMPDIR", tmp.path().toLocal8Bit());
  qunsetenv("XDG_RUNTIME_DIR");
  const QString squat = tmp.filePath(QStringLiteral("halvex-vpn-app-%1").arg(::getuid()));
  // A socket of someone else's, listening where the first choice would be.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray path = squat.toLocal8Bit();
  std::memcpy(addr.sun_path, path.constData(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // And a directory open to all at the second.
  ASSERT_EQ(::mkdir((path + ".1").constData(), 0777), 0);
  ASSERT_EQ(::chmod((path + ".1").constData(), 0777), 0);

  const QString name = SingleInstance::defaultName();
  EXPECT_TRUE(name.startsWith(squat + ".2/")) << name.toStdString();
  struct stat st {};
  ASSERT_EQ(::lstat(QFileInfo(name).absolutePath().toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(SingleInstance::defaultName(), name) << "every copy finds the same place";
  {
    SingleInstance first(name);
    EXPECT_EQ(first.claim(), SingleInstance::Claim::first);
    EXPECT_EQ(claimElsewhere(name), SingleInstance::Claim::alreadyRunning);
  }
  ::close(fd);
  qputenv("TMPDIR", oldTmp);
  if (!oldRuntime.isEmpty()) qputenv("XDG_RUNTIME_DIR", oldRuntime);
}

}  // namespace
}  // namespace halvex::app
