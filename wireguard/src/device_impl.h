#pragma once
// The engine's device: configuration, the data path (TUN -> encrypt -> UDP and
// UDP -> decrypt -> TUN, both in batches), the handshake worker and timers.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "allowed_ips.h"
#include "cookie.h"
#include "halvex/wg/bind.h"
#include "halvex/wg/device.h"
#include "halvex/wg/tun.h"
#include "peer.h"
#include "ratelimit.h"
#include "uapi.h"

namespace halvex::wg {

// Injectable clocks so that tests can move time across rekey and expiry
// boundaries without waiting.
struct DeviceClock {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wallNow = [] {
    return std::chrono::system_clock::now();
  };
};

inline constexpr size_t kHandshakeQueueMax = 4096;

struct DeviceOptions {
  DeviceClock clock;
  // Queued handshake messages from which on the device is under load and
  // answers messages without a valid mac2 with a cookie reply.
  size_t underLoadQueue = kHandshakeQueueMax / 8;
  // Crypto threads per direction (1: none besides the reader); 0: dataPathWorkers().
  size_t workers = 0;
};

class DeviceImpl final : public Device {
 public:
  static constexpr size_t kBatch = 64;
  static constexpr size_t kMaxPacket = 65535;

  DeviceImpl(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, ErrorLogger log, DeviceOptions options);
  ~DeviceImpl() override;

  std::string name() const override;
  Status set(std::string_view config) override;
  Expected<std::string> get() override;
  std::string ipc(std::string_view request) override;
  Status up() override;
  Status down() override;
  Status setBoundInterface(unsigned ifindex) override;
  uint64_t transportReceived() const override { return transportReceived_.load(std::memory_order_relaxed); }
  void probePeers() override;
  void close() override;

  void start();

  // Runs the due timers of every peer once (the timer thread calls this on a
  // short tick).
  void runTimers();
  // Takes the TUN's current MTU for the padding (the timer tick calls it).
  void refreshMtu();

  // Handshake messages that reached Diffie-Hellman (tests bound a flood's cost).
  uint64_t handshakeDhWork() const { return handshakeDhWork_; }
  // The peer with this key, for tests that inspect its state.
  std::shared_ptr<Peer> peerForTest(const Key& publicKey);

 private:
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null while the index names a handshake
  };
  struct HandshakeJob {
    std::vector<uint8_t> data;
    Endpoint from;
    LocalAddr local;
  };
  // Packets of one batch going to one peer under one keypair, their counters
  // first, first + 1, ... assigned by the reader.
  struct SendRun {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> kp;
    Endpoint ep;
    LocalAddr local;
    uint64_t first = 0;
    size_t begin = 0, count = 0;  // the run's packets in the batch
  };
  struct TxSlot;
  struct RxSlot;

  // Configuration.
  Status applyChange(DeviceChange& change);
  void setPrivateKeyLocked(const Key& key);
  void removePeerLocked(std::shared_ptr<Peer> peer);  // by value: callers may pass a map element
  void expireKeysLocked(Peer& peer);
  Status openBindLocked(uint16_t port, uint32_t mark);
  void closeBindLocked();

  // Indices.
  uint32_t newIndex(const std::shared_ptr<Peer>& peer);
  void setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp);
  void dropIndex(uint32_t index);
  std::optional<IndexEntry> lookupIndex(uint32_t index);
  void dropKeypairLocked(std::shared_ptr<Keypair>& kp);

  // Data path.
  void tunReader();
  void udpReceiver();
  void sendToPeer(const std::shared_ptr<Peer>& peer, std::span<uint8_t* const> bufs, std::span<const size_t> lens,
                  std::vector<OutDatagram>& out);
  // Under the peer's lock: assigns the run's counters, or stages the packets
  // while there is no usable session (false then).
  bool reserveSend(const std::shared_ptr<Peer>& peer, std::span<uint8_t* const> bufs, std::span<const size_t> lens,
                   SendRun& run);
  // Encrypts a reserved run in place (any thread) and appends its datagrams.
  void seal(const SendRun& run, std::span<uint8_t* const> bufs, std::span<const size_t> lens,
            std::vector<OutDatagram>& out);
  void prepareTx(TxSlot& slot, size_t n);
  void sealTx(TxSlot& slot);
  void emitTx(TxSlot& slot);
  void prepareRx(RxSlot& slot, size_t n);
  void openRx(RxSlot& slot);
  void emitRx(RxSlot& slot);
  void flushStaged(const std::shared_ptr<Peer>& peer);
  void sendKeepalive(const std::shared_ptr<Peer>& peer);
  void sendDatagrams(std::span<const OutDatagram> d);

  // Handshakes.
  void handshakeWorker();
  void requestHandshake(const std::shared_ptr<Peer>& peer, bool isRetry);
  void sendInitiation(const std::shared_ptr<Peer>& peer, bool isRetry);
  void handleInitiation(const HandshakeJob& job, bool underLoad);
  void handleResponse(const HandshakeJob& job, bool underLoad);
  void handleCookieReply(const HandshakeJob& job);
  bool passesCookieCheck(const HandshakeJob& job, bool underLoad, uint32_t senderIndex);

  // Timer events, called with peer.mu held.
  void timersDataSent(Peer& p, Clock::time_point now);
  void timersDataReceived(Peer& p, Clock::time_point now);
  void timersAnyAuthenticatedPacketSent(Peer& p);
  void timersAnyAuthenticatedPacketReceived(Peer& p);
  void timersAnyAuthenticatedPacketTraversal(Peer& p, Clock::time_point now);
  void timersHandshakeComplete(Peer& p);
  void timersSessionDerived(Peer& p, Clock::time_point now);
  void timersHandshakeInitiated(Peer& p, Clock::time_point now);

  void logError(std::string_view msg);
  // Data-path failures repeat per packet; at most one line a second reaches the log.
  void logDataPathError(std::string_view msg);

  std::unique_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;
  ErrorLogger log_;
  DeviceClock clock_;
  const size_t underLoadQueue_;
  const std::string name_;
  const size_t workers_;
  std::atomic<int> mtu_;  // of the TUN, followed by the timer tick: bounds the padding

  std::mutex opMu_;  // serialises set/up/down/close
  bool closed_ = false;

  std::shared_mutex mu_;  // identity, peers, allowed IPs, port, mark, up
  Identity identity_;
  std::map<Key, std::shared_ptr<Peer>> peers_;
  AllowedIps<std::shared_ptr<Peer>> allowed_;
  uint16_t listenPort_ = 0;
  uint16_t boundPort_ = 0;
  uint32_t fwmark_ = 0;
  std::atomic<bool> up_{false};

  CookieChecker cookieChecker_;
  HandshakeRateLimiter handshakeLimiter_;
  std::atomic<uint64_t> handshakeDhWork_{0};
  std::atomic<uint64_t> transportReceived_{0};

  std::shared_mutex idxMu_;
  std::unordered_map<uint32_t, IndexEntry> indices_;

  std::mutex hsMu_;
  std::condition_variable hsCv_;
  std::deque<HandshakeJob> hsJobs_;
  std::deque<std::pair<std::shared_ptr<Peer>, bool>> hsRequests_;
  std::atomic<bool> stopping_{false};

  std::mutex logMu_;
  std::optional<Clock::time_point> lastDataPathLog_;
  uint64_t suppressedLogs_ = 0;

  std::thread tunThread_, udpThread_, hsThread_, timerThread_;
  std::mutex timerMu_;
  std::condition_variable timerCv_;
};

// Device with explicit clocks and load threshold (tests).
std::unique_ptr<DeviceImpl> createDeviceForTest(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, ErrorLogger log,
                                                DeviceOptions options);

}  // namespace halvex::wg
