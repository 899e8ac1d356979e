#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

// Opens socket for protocol so that no program started later inherits it:
// close-on-exec (not inheritable on Windows) from its creation on, so a
// command that another thread starts at that moment does not get it either.
void open_uninherited(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                      boost::system::error_code& ec);
