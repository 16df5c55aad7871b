// The namespace aliases every networking file of the project uses, declared once.
#pragma once

namespace boost::asio {}
namespace boost::beast {}

namespace farrowlink {
namespace asio = boost::asio;
namespace beast = boost::beast;
}  // namespace farrowlink
