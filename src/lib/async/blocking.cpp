#include "lib/async/blocking.h"

namespace farrowlink::async {

boost::asio::thread_pool& BlockingPool() {
  // Sized for waiting, not computing: its threads mostly sit in network or disk calls.
  static boost::asio::thread_pool pool(8);
  return pool;
}

}  // namespace farrowlink::async
