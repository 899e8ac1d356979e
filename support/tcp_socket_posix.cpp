#include "tcp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

void open_uninherited(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                      boost::system::error_code& ec)
{
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec)
        ::close(fd);
}
