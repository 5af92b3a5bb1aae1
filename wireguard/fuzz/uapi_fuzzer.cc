// Configuration-protocol text against a whole device over the TUN and UDP
// doubles. Input: [flags][text]. Flags bit 0: the device is up; bits 1-2: how
// the text arrives (0: a whole request to ipc, 1: ipc with "set=1\n" in
// front, 2: Device::set).
//
// Properties checked beyond "no crash":
// - a request that fails, or is not a set, leaves the configuration exactly as
//   it was (traffic counters aside), and its answer is "errno=N" with N > 0;
// - a configuration the device reports is one it takes back unchanged;
// - while up, the device holds its UDP socket, with the mark it reports.
#include <cstring>
#include <span>
#include <string>

#include "fixture.h"
#include "fuzz_net.h"
#include "halvex/wg/device.h"

namespace halvex::wg::fuzz {
namespace {

inline constexpr uint8_t kUp = 1;

// Every device and peer key of a get answer, in one request that sets them.
std::string asSetRequest(const std::string& report) {
  std::string device, peers;
  size_t at = 0;
  bool inPeer = false;
  while (at < report.size()) {
    const size_t nl = report.find('\n', at);
    const std::string line = report.substr(at, nl - at);
    at = nl == std::string::npos ? report.size() : nl + 1;
    const std::string key = line.substr(0, line.find('='));
    if (key == "public_key") inPeer = true;
    if (!inPeer && (key == "private_key" || key == "listen_port" || key == "fwmark")) device += line + "\n";
    if (inPeer && (key == "public_key" || key == "preshared_key" || key == "endpoint" ||
                   key == "persistent_keepalive_interval" || key == "allowed_ip" || key == "protocol_version")) {
      peers += line + "\n";
    }
  }
  return device + "replace_peers=true\n" + peers;
}

std::string baseline() {
  return "private_key=" + hexKey(deviceIdentity().privateKey) + "\nlisten_port=51820\nfwmark=0\n" + peerConfig() +
         "public_key=" + hexKey(otherIdentity().publicKey) +
         "\nendpoint=[fd00::b]:51822\npersistent_keepalive_interval=0\nallowed_ip=10.0.1.0/24\n";
}

class Harness {
 public:
  Harness() {
    initCryptoFirst();
    auto bind = std::make_unique<FuzzBind>(/*keepSent=*/false);
    bind_ = bind.get();
    auto dev = Device::create(std::make_unique<FuzzTun>(), std::move(bind), [](std::string_view) {});
    check(dev.has_value(), "create the device");
    dev_ = std::move(*dev);
  }

  void run(std::span<const uint8_t> input) {
    const uint8_t flags = input.empty() ? 0 : input[0];
    const std::string text = input.empty() ? std::string() : std::string(input.begin() + 1, input.end());
    const bool up = flags & kUp;

    check(dev_->down().has_value(), "take the device down");
    check(dev_->set(baseline()).has_value(), "set the baseline configuration");
    if (up) check(dev_->up().has_value(), "bring the device up");

    const std::string before = configuration();
    bool isSet = true, ok = false;
    switch ((flags >> 1) % 3) {
      case 0: {
        isSet = text.starts_with("set=1\n");
        ok = answered(dev_->ipc(text), isSet);
        break;
      }
      case 1:
        ok = answered(dev_->ipc("set=1\n" + text), true);
        break;
      default:
        ok = dev_->set(text).has_value();
        break;
    }
    const std::string after = configuration();
    if (!isSet || !ok) check(after == before, "a failed request changed the configuration");
    if (isSet && ok) {
      check(dev_->set(asSetRequest(after)).has_value(), "the device refused the configuration it reported");
      check(configuration() == after, "setting the reported configuration again changed it");
    }
    if (up) {
      check(bind_->isOpen(), "the device is up without its UDP socket");
      const uint32_t mark = fwmark(after);
      if (mark < FuzzBind::kRefusedMark) check(bind_->mark() == mark, "the socket's mark is not the one reported");
    }
  }

 private:
  // True for "errno=0"; checks the form of the answer either way.
  static bool answered(const std::string& answer, bool isSet) {
    check(answer.ends_with("\n\n"), "an answer ends with an empty line");
    const size_t at = answer.rfind("errno=");
    check(at != std::string::npos && (at == 0 || answer[at - 1] == '\n'), "an answer ends with errno=N");
    const std::string number = answer.substr(at + 6, answer.size() - 2 - at - 6);
    check(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos, "errno is a number");
    if (number != "0") check(at == 0, "a failed request answers only errno=N");
    if (isSet && number == "0") check(answer == "errno=0\n\n", "a set answers only errno=0");
    return number == "0";
  }

  // The get answer without the traffic counters, which the device's own
  // handshake attempts (persistent keepalive while up) may move at any time.
  std::string configuration() {
    auto report = dev_->get();
    check(report.has_value(), "get");
    std::string out;
    size_t at = 0;
    while (at < report->size()) {
      const size_t nl = report->find('\n', at);
      const std::string line = report->substr(at, nl - at);
      at = nl == std::string::npos ? report->size() : nl + 1;
      if (!line.starts_with("tx_bytes=") && !line.starts_with("rx_bytes=")) out += line + "\n";
    }
    return out;
  }

  static uint32_t fwmark(const std::string& config) {
    const size_t at = config.find("\nfwmark=");
    if (at == std::string::npos) return 0;
    return static_cast<uint32_t>(std::stoul(config.substr(at + 8)));
  }

  FuzzBind* bind_ = nullptr;
  std::unique_ptr<Device> dev_;
};

}  // namespace
}  // namespace halvex::wg::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One device for the whole run. Closed at exit, before the crypto
  // libraries clean up, so no worker of it is still using them.
  static halvex::wg::fuzz::Harness harness;
  harness.run(std::span<const uint8_t>(data, size));
  return 0;
}
