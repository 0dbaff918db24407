#include "platform/single_instance.h"

#include <QDir>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

// A plain abstract Unix socket rather than QtNetwork's local server: the
// program's start-up does not load QtNetwork and its libraries for one lock.
// The address is the one QLocalServer gives an abstract name, so copies of
// either kind find each other.

namespace velkor {

namespace {

constexpr char kFrontRequest[] = "front\n";

// The abstract address of `name` (no file; it disappears with the process,
// so there is no stale lock after a crash); its length for bind()/connect().
socklen_t abstractAddress(const QString& name, sockaddr_un& address)
{
    const QByteArray path = (QDir::cleanPath(QDir::tempPath()) + QLatin1Char('/') + name).toLocal8Bit();
    address = {};
    address.sun_family = AF_UNIX;
    const size_t n = std::min<size_t>(path.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, path.constData(), n); // sun_path[0] == 0: abstract
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

} // namespace

SingleInstance::SingleInstance(const QString& lockName, QObject* parent)
    : QObject(parent),
      name_(QStringLiteral("%1-%2").arg(lockName).arg(::getuid()))
{
}

SingleInstance::~SingleInstance()
{
    listener_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

bool SingleInstance::acquire()
{
    sockaddr_un address;
    const socklen_t length = abstractAddress(name_, address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0) {
        fd_ = fd;
        listener_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        connect(listener_.get(), &QSocketNotifier::activated, this, [this] { acceptPeers(); });
        return true;
    }
    ::close(fd);

    // The name is taken: tell the running copy, then give up the lock attempt.
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer >= 0) {
        const timeval limit{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(peer, reinterpret_cast<const sockaddr*>(&address), length) == 0) [[maybe_unused]]
            auto sent = ::send(peer, kFrontRequest, sizeof kFrontRequest - 1, MSG_NOSIGNAL);
        ::close(peer);
    }
    return false;
}

// A later copy connected: its request is read once it arrives.
void SingleInstance::acceptPeers()
{
    for (;;) {
        const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer < 0)
            return;
        auto* notifier = new QSocketNotifier(peer, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, notifier, peer] {
            char request[sizeof kFrontRequest] = {};
            const ssize_t n = ::recv(peer, request, sizeof request - 1, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return; // not yet
            notifier->setEnabled(false);
            notifier->deleteLater();
            ::close(peer);
            if (n == static_cast<ssize_t>(sizeof kFrontRequest - 1) &&
                std::memcmp(request, kFrontRequest, sizeof kFrontRequest - 1) == 0 && onFront_)
                onFront_();
        });
    }
}

} // namespace velkor
