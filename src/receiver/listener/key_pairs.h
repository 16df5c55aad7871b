// Kyber768 key pairs made ahead of the tunnels that use them: the receiver's side of a key
// exchange starts by sending a public key, and a pair already made lets the upgrade answer
// with it at once instead of after the key generation. Each pair is handed out exactly once;
// the secret keys wipe themselves when taken or when the pool goes away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/base/error.h"
#include "lib/pqc/kyber768.h"

namespace farrowlink::receiver::listener {

class KeyPairPool {
 public:
  static constexpr std::size_t kDefaultDepth = 16;

  // Starts one thread that keeps depth pairs ready, refilling as pairs are taken.
  explicit KeyPairPool(std::size_t depth = kDefaultDepth);
  // Stops and joins the refilling thread.
  ~KeyPairPool();
  KeyPairPool(const KeyPairPool&) = delete;
  KeyPairPool& operator=(const KeyPairPool&) = delete;

  // A pair never handed out before: a ready one when there is one, else one made now on the
  // caller's thread (a burst larger than the pool, or a failed refill, costs only the wait).
  [[nodiscard]] Result<pqc::kyber768::KeyPair> Take();

 private:
  void Refill(std::stop_token stop);

  const std::size_t depth_;
  std::mutex lock_;
  std::condition_variable_any wanted_;
  std::deque<pqc::kyber768::KeyPair> ready_;
  std::jthread refiller_;  // last: started once the members it uses exist, stopped first
};

}  // namespace farrowlink::receiver::listener
