/*
 * Plays the agent's side of the socket with threads and a script. One thread accepts connections
 * and gives each its own thread, which reads a single line, records it, asks the script for a
 * reply, writes the chunks and closes. mu_ guards the script, the recorded lines and the counters
 * behind held and hung replies, and cv_ signals changes to those waits. Destruction wakes the
 * waiting threads before joining them, then removes the directory.
 */
#include "client/testing/fake_agent.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/fd.h"

namespace halvex::testing {

TempDir::TempDir() {
  std::string pattern = "/tmp/halvex-app-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

FakeAgent::FakeAgent(Script script) : script_(std::move(script)) {
  std::string pattern = "/tmp/halvex-fake-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  socketPath_ = dir_ + "/agent.sock";
  listener_ = socketCloexec(AF_UNIX, SOCK_STREAM);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::pipe(wake_) != 0)
    throw std::runtime_error("fake agent: cannot listen");
  // The socket already listens, so a client can connect before this thread first runs.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeAgent::~FakeAgent() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so a thread between checking its condition and going to sleep cannot miss the
    // wake-up.
    stopping_ = true;
  }
  cv_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  // Only the acceptor adds to threads_, so once it is joined the list can be walked without the
  // lock.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeAgent::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe is checked first, so shutdown wins over a connection still pending.
    if (fds[1].revents) return;
    int fd = acceptCloexec(listener_);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeAgent::serve(int fd) {
  std::string line;
  char c;
  while (line.size() < 65536 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  Reply reply;
  {
    std::unique_lock lock(mu_);
    requests_.push_back(line);
    // The script runs with mu_ held, so it must not call requests(), types(), release() or
    // setScript(): that would deadlock.
    reply = script_(line);
    if (reply.hang) {
      cv_.wait(lock, [this] { return stopping_; });
    } else if (reply.held) {
      // Remembers the count at arrival: a reply held at 0 goes when release makes it 1, and one
      // held after that waits for 2.
      unsigned seen = released_;
      ++heldWaiting_;
      cv_.notify_all();
      cv_.wait(lock, [this, seen] { return stopping_ || released_ != seen; });
      --heldWaiting_;
    }
  }
  for (size_t i = 0; i < reply.chunks.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // separate reads on the other end
    const std::string& chunk = reply.chunks[i];
    (void)!::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

std::vector<std::string> FakeAgent::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeAgent::types() const {
  std::vector<std::string> out;
  for (const auto& line : requests())
    out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object().value("type").toString().toStdString());
  return out;
}

void FakeAgent::release() {
  {
    std::unique_lock lock(mu_);
    // A held reply whose request is still on its way would miss this release.
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return heldWaiting_ > 0; });
    ++released_;
  }
  cv_.notify_all();
}

void FakeAgent::setScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  return QTest::qWaitFor(pred, static_cast<int>(bound.count()));
}

}  // namespace halvex::testing
