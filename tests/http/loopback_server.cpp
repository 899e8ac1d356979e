#include "loopback_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <set>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
#ifdef _WIN32
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

namespace {

// Wakes a thread that reads or writes the socket: both directions end.
void shut_down(NativeSocket fd)
{
#ifdef _WIN32
    ::shutdown(fd, SD_BOTH);
#else
    ::shutdown(fd, SHUT_RDWR);
#endif
}

}  // namespace

struct LoopbackServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<ssl::context> tls;
    std::mutex mutex;
    std::condition_variable stopped;
    std::set<NativeSocket> open_sockets;
    std::vector<std::thread> connection_threads;

    void track(NativeSocket fd)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        open_sockets.insert(fd);
    }
    void untrack(NativeSocket fd)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        open_sockets.erase(fd);
    }
};

namespace {

// Case-insensitive search for the Content-Length of a request head.
std::size_t content_length(const std::string& head)
{
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading line break ties the match to the start of a line, so "X-Content-Length:" is not
    // taken for it. Without the header the body counts as empty.
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    // The searched text is 17 characters long, so parsing starts right after the colon. strtoul
    // skips blanks and stops at the line end; a value without digits gives 0.
    return static_cast<std::size_t>(std::strtoul(lower.c_str() + at + 17, nullptr, 10));
}

}  // namespace

// Reads one request, head and body, and keeps any surplus bytes in pending_ for the next call, so
// several requests can arrive in one read.
std::string LoopbackServer::Connection::read_request()
{
    std::size_t head_end = std::string::npos;
    char buffer[4096];
    while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        const std::size_t n = read_some(buffer, sizeof buffer);
        // The peer ended before the head was complete: hand out what came, which is an empty
        // string if nothing did.
        if (n == 0)
            return std::exchange(pending_, {});
        pending_.append(buffer, n);
    }
    // For "GET / HTTP/1.1" followed by a blank line, head_end is 14 and the total is 14 + 4 + 0 =
    // 18. The substring keeps the last header's line break.
    const std::size_t total = head_end + 4 + content_length(pending_.substr(0, head_end + 2));
    while (pending_.size() < total) {
        const std::size_t n = read_some(buffer, sizeof buffer);
        if (n == 0)
            break;
        pending_.append(buffer, n);
    }
    // If the peer closed in the middle of the body, the shorter request is returned as it is.
    std::string request = pending_.substr(0, std::min(total, pending_.size()));
    pending_.erase(0, request.size());
    return request;
}

void LoopbackServer::Connection::write(std::string_view bytes) { write_all(bytes.data(), bytes.size()); }

// Sends each byte in a write of its own, so a client has to cope with input split at any place.
void LoopbackServer::Connection::write_bytewise(std::string_view bytes, std::chrono::microseconds pause)
{
    for (const char c : bytes) {
        write_all(&c, 1);
        std::this_thread::sleep_for(pause);
    }
}

// Returns true as soon as the server is stopping and false once the time has passed. Handlers that
// pause this way do not hold up stop().
bool LoopbackServer::Connection::wait(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(server_.impl_->mutex);
    return server_.impl_->stopped.wait_for(lock, time, [&] { return server_.stopping_.load(); });
}

namespace {

// Reads and writes of either kind of stream.
template <class Stream>
class StreamConnection : public LoopbackServer::Connection {
protected:
    template <class... Args>
    explicit StreamConnection(LoopbackServer& server, Args&&... args)
        : Connection(server), stream_(std::forward<Args>(args)...)
    {
    }
    // Errors are reported as 0 bytes, just like the end of the stream, so read_request needs only
    // one check.
    std::size_t read_some(char* data, std::size_t size) override
    {
        boost::system::error_code ec;
        return stream_.read_some(asio::buffer(data, size), ec);
    }
    // Blocks until everything is written and throws on failure, which ends the handler and is
    // caught in the connection thread.
    void write_all(const char* data, std::size_t size) override { asio::write(stream_, asio::buffer(data, size)); }

    Stream stream_;
};

class PlainConnection : public StreamConnection<tcp::socket> {
public:
    PlainConnection(LoopbackServer& server, tcp::socket socket) : StreamConnection(server, std::move(socket))
    {
        // Without this, small writes could be held back and merged, which would defeat
        // write_bytewise.
        stream_.set_option(tcp::no_delay(true));
    }
    void close() override
    {
        boost::system::error_code ignored;
        stream_.shutdown(tcp::socket::shutdown_both, ignored);
    }
};

class TlsConnection : public StreamConnection<ssl::stream<tcp::socket>> {
public:
    TlsConnection(LoopbackServer& server, tcp::socket socket, ssl::context& context)
        : StreamConnection(server, std::move(socket), context)
    {
        stream_.next_layer().set_option(tcp::no_delay(true));
    }
    // A failed handshake throws, so the handler is never called for that connection.
    void start() override { stream_.handshake(ssl::stream_base::server); }
    void close() override
    {
        boost::system::error_code ignored;
        // Send the close notice without waiting for the peer's.
        SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
        stream_.shutdown(ignored);
        // Comes after the close notice; the other way round the client would see a cut-off stream
        // instead of a proper end.
        stream_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }
};

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsIdentity> tls, unsigned short port)
    : handler_(std::move(handler)), impl_(std::make_unique<Impl>())
{
    // Set up before the acceptor thread starts, because the connection threads read it without
    // taking the mutex.
    if (tls) {
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(tls->certificate_pem));
        impl_->tls->use_private_key(asio::buffer(tls->private_key_pem), ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    impl_->acceptor.open(endpoint.protocol());
    // Lets a fixed port be bound again while old connections on it are still timing out.
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // With port 0 the system picks a free one, so the real number is read back for url() and for
    // the wake-up connection.
    port_ = impl_->acceptor.local_endpoint().port();
    // Started last, since the loop uses everything set up above.
    acceptor_thread_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::url(const std::string& path) const
{
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackServer::accept_loop()
{
    for (;;) {
        tcp::socket socket(impl_->io);
        boost::system::error_code ec;
        impl_->acceptor.accept(socket, ec);
        if (stopping_)
            return;
        if (ec)
            continue;
        const NativeSocket fd = socket.native_handle();
        impl_->track(fd);
        const std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->connection_threads.emplace_back([this, fd, socket = std::move(socket)]() mutable {
            std::unique_ptr<Connection> connection;
            try {
                if (impl_->tls)
                    connection = std::make_unique<TlsConnection>(*this, std::move(socket), *impl_->tls);
                else
                    connection = std::make_unique<PlainConnection>(*this, std::move(socket));
                connection->start();
                handler_(*connection);
                connection->close();
            } catch (const std::exception&) {
                // The peer went away or the handshake failed: nothing to answer.
            }
            // Before the socket closes, so that stop() never touches a reused descriptor.
            impl_->untrack(fd);
        });
    }
}

void LoopbackServer::stop()
{
    if (stopping_.exchange(true))
        return;
    {
        const std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopped.notify_all();
        for (const NativeSocket fd : impl_->open_sockets)
            shut_down(fd);
    }
    // Wakes the blocked accept.
    try {
        asio::io_context io;
        tcp::socket wake(io);
        wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    } catch (const std::exception&) {
    }
    acceptor_thread_.join();
    std::vector<std::thread> threads;
    {
        const std::lock_guard<std::mutex> lock(impl_->mutex);
        threads.swap(impl_->connection_threads);
    }
    for (std::thread& t : threads)
        t.join();
}
