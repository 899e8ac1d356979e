#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A server on 127.0.0.1 with a port the OS picks (or a given one), plain TCP
// or TLS. Every accepted connection runs the handler on a thread of its own;
// the destructor wakes and joins them all.
class LoopbackServer {
public:
    struct TlsIdentity {
        std::string certificate_pem;
        std::string private_key_pem;
    };

    class Connection {
    public:
        virtual ~Connection() = default;
        // One request as received: the head and as many body bytes as its
        // Content-Length names. Shorter when the peer stops early.
        std::string read_request();
        void write(std::string_view bytes);
        // One byte per write, with a pause after each, so the peer sees the
        // answer split at every position.
        void write_bytewise(std::string_view bytes, std::chrono::microseconds pause);
        // Waits for the time or the server's stop, whichever comes first;
        // true when the server stops.
        bool wait(std::chrono::milliseconds time);
        // Ends the connection (with a TLS close notice where it applies).
        virtual void close() = 0;

        // Runs once before the handler (the TLS handshake).
        virtual void start() {}

    protected:
        explicit Connection(LoopbackServer& server) : server_(server) {}
        virtual std::size_t read_some(char* data, std::size_t size) = 0;  // 0 at the end
        virtual void write_all(const char* data, std::size_t size) = 0;

    private:
        LoopbackServer& server_;
        std::string pending_;
    };

    using Handler = std::function<void(Connection&)>;

    explicit LoopbackServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt, unsigned short port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path (https with TLS).
    std::string url(const std::string& path = "/") const;

    void stop();

private:
    struct Impl;
    friend class Connection;
    void accept_loop();

    Handler handler_;
    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_thread_;
};
