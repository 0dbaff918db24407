#include "tests/service/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velkor::test {

HttpServer::HttpServer()
{
    // Returns the chosen port, or a value of 0 or less on failure.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    // bind_to_any_port already listens: connections queue until the loop accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

HttpServer::~HttpServer()
{
    // Must come before join: listen_after_bind only returns once the server is stopped.
    server_.stop();
    thread_.join();
}

namespace {

// Port 0 lets the kernel choose; getsockname reads the chosen port back. Any failed step throws.
int listenLoopback(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(addr.sin_port);
    return fd;
}

} // namespace

int closedPort()
{
    int port = 0;
    const int fd = listenLoopback(port);
    ::close(fd);
    return port;
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler))
{
    listenFd_ = listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
}

// Sets stopping_ and notifies first, so a handler in waitForShutdown returns. shutdown then wakes
// poll/accept, and join precedes close so run never touches a closed descriptor.
RawServer::~RawServer()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
}

// Handlers run on this thread, so a second connection waits until the first handler returns.
void RawServer::run()
{
    for (;;) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0)
            continue;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            continue;
        }
        handler_(fd, *this);
        ::close(fd);
    }
}

// Stops at the blank line, or when the peer closes or errors. The result may be partial or hold
// bytes past the head.
std::string RawServer::readRequestHead(int fd)
{
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    return head;
}

void RawServer::sendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; errors end
        // the send quietly.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void RawServer::resetConnection(int fd)
{
    // Zero linger makes the later close in run send a reset instead of a normal FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void RawServer::waitForShutdown()
{
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stopping_; });
}

void RawServer::record(const std::string& head)
{
    std::lock_guard lock(mutex_);
    recorded_.push_back(head);
}

std::vector<std::string> RawServer::recorded()
{
    std::lock_guard lock(mutex_);
    return recorded_;
}

} // namespace velkor::test
