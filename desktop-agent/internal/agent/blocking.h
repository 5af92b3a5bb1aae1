#pragma once
// Whether lock-down's block stands, readable at any moment without the
// firewall's lock: STATUS answers at once, while a rule change may take a
// while. The firewall is wrapped so that every change it makes is seen.
#include <atomic>
#include <memory>
#include <utility>

#include "tunnel/firewall.h"

namespace halvex::agent {

class BlockWatch final : public tunnel::Lockdown {
 public:
  BlockWatch(std::unique_ptr<tunnel::Lockdown> inner, std::atomic<bool>& blocking)
      : inner_(std::move(inner)), blocking_(blocking) {
    seen();
  }
  Status apply(const tunnel::LockdownRules& rules) override {
    Status st = inner_->apply(rules);
    seen();
    return st;
  }
  Status remove() override {
    Status st = inner_->remove();
    seen();
    return st;
  }
  bool active() const override { return inner_->active(); }
  tunnel::LockdownRules recorded() const override { return inner_->recorded(); }

 private:
  // The record stands from before the rules go in until after they are out:
  // "active" errs on the side of saying the block stands.
  void seen() { blocking_.store(inner_->active()); }

  std::unique_ptr<tunnel::Lockdown> inner_;
  std::atomic<bool>& blocking_;
};

}  // namespace halvex::agent
