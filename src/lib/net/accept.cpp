/*
 * Tells accept failures caused by exhausted descriptors or memory from all others, so AcceptLoop
 * knows when to pause.
 */
#include "lib/net/accept.h"

namespace farrowlink::net {

bool OutOfDescriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == boost::system::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

}  // namespace farrowlink::net
