#include "receiver/listener/key_pairs.h"

#include "lib/log/log.h"

namespace farrowlink::receiver::listener {

KeyPairPool::KeyPairPool(std::size_t depth)
    : depth_(depth), refiller_([this](std::stop_token stop) { Refill(std::move(stop)); }) {}

KeyPairPool::~KeyPairPool() {
  refiller_.request_stop();  // wakes the wait in Refill
  refiller_.join();
}

Result<pqc::kyber768::KeyPair> KeyPairPool::Take() {
  {
    std::lock_guard guard(lock_);
    if (!ready_.empty()) {
      // Moved out and removed at once: no second caller can see this pair. The copy left in
      // the queue wipes its secret key as it is removed.
      pqc::kyber768::KeyPair pair = std::move(ready_.front());
      ready_.pop_front();
      // The refill is woken only once the pool is half used: a wake-up is a system call, too
      // dear to pay on every take.
      if (ready_.size() <= depth_ / 2) wanted_.notify_one();
      return pair;
    }
  }
  return pqc::kyber768::GenerateKeyPair();
}

void KeyPairPool::Refill(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(lock_);
      if (!wanted_.wait(lock, stop, [this] { return ready_.size() < depth_; })) return;
    }
    // Made outside the lock: a Take never waits for a key generation that is not its own.
    auto pair = pqc::kyber768::GenerateKeyPair();
    if (!pair) {
      // Takes then make their own pairs and report the failure to their tunnels.
      log::ProcessLogf("Kyber768 key pairs are no longer made ahead: %v", pair.error());
      return;
    }
    std::lock_guard guard(lock_);
    ready_.push_back(std::move(*pair));
  }
}

}  // namespace farrowlink::receiver::listener
