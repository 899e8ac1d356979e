#include "tcp_socket.h"

#include <winsock2.h>

void open_uninherited(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                      boost::system::error_code& ec)
{
    // Overlapped, as Asio's own sockets are.
    const SOCKET handle = ::WSASocketW(protocol.family(), protocol.type(), protocol.protocol(), nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) {
        ec.assign(::WSAGetLastError(), boost::system::system_category());
        return;
    }
    socket.assign(protocol, handle, ec);
    if (ec)
        ::closesocket(handle);
}
