// libFuzzer target: each input is the raw answer, head and body, that a
// server on loopback sends to every request of one MES lookup, made through
// the real HTTP client on a stack the size of a Windows program's main
// thread. A finding is a crash, a sanitizer report, or a failure that is
// neither an MES error with a text nor one of the HTTP client's kinds.

#include "monitor/main_window.h"
#include "monitor/mes_error.h"
#include "support/http_request.h"

#include "deep_json.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <QByteArray>
#include <QThread>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Serves one connection at a time: reads the request whole, so that closing
// never resets the connection, sends the current answer and closes.
class AnswerServer {
public:
    AnswerServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
    {
        std::thread([this] { serve(); }).detach();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    void set_answer(std::string answer)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    void serve()
    {
        for (;;) {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec)
                continue;
            asio::streambuf request;
            const std::size_t head = asio::read_until(socket, request, "\r\n\r\n", ec);
            if (ec)
                continue;
            const std::string text(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
            const std::size_t at = text.find("\r\nContent-Length: ");
            const std::size_t length = at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + 18, nullptr, 10);
            if (text.size() < head + length)
                asio::read(socket, request, asio::transfer_exactly(head + length - text.size()), ec);
            std::string answer;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                answer = answer_;
            }
            asio::write(socket, asio::buffer(answer), ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::string answer_;
};

// Runs each lookup on one thread with a small stack: a thread per input
// would cost more than the lookup.
class SmallStackThread {
public:
    SmallStackThread() : thread_(QThread::create([this] { serve(); }))
    {
        thread_->setStackSize(kSmallStackBytes);
        thread_->start();
    }

    void run(std::function<void()> work)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ = std::move(work);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !work_; });
    }

private:
    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return bool(work_); });
            work_();
            work_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> work_;
    QThread* const thread_;
};

// Both live as long as the process; their threads never end.
AnswerServer& server()
{
    static AnswerServer* const instance = new AnswerServer();
    return *instance;
}

SmallStackThread& small_stack()
{
    static SmallStackThread* const instance = new SmallStackThread();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qputenv("REDIVOVOD_MES_HOST", "127.0.0.1");
    qputenv("REDIVOVOD_MES_PORT", QByteArray::number(server().port()));
    qputenv("REDIVOVOD_MES_SIGNING_KEY", "00112233445566778899AABBCCDDEEFF");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    server().set_answer(std::string(reinterpret_cast<const char*>(data), size));
    // Any other exception ends the thread, and with it the process.
    small_stack().run([] {
        try {
            MainWindow::lookup_info_from_mes(QStringLiteral("CHIP0000000000AB"));
        } catch (const MesError& e) {
            if (e.text().empty())
                std::abort();
        } catch (const HTTPError&) {
        }
    });
    return 0;
}
