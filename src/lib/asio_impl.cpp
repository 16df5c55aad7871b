// The one translation unit that compiles Asio and Beast; every other one only declares them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
