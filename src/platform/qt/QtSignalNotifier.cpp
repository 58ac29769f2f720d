#include "platform/qt/QtSignalNotifier.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace zavrino::platform {

namespace {

// The one piece of process-wide state: a signal handler has no other way to find its pipe.
std::atomic<int> signalPipe{-1};

extern "C" void writeSignalToPipe(int signal) {
    const int savedErrno = errno;
    const int fd = signalPipe.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

QtSignalNotifier::QtSignalNotifier(std::vector<int> signalNumbers, std::function<void(int)> handler)
    : signals_(std::move(signalNumbers)), handler_(std::move(handler)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "signal pipe");
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    int expected = -1;
    if (!signalPipe.compare_exchange_strong(expected, writeFd_)) {
        ::close(readFd_);
        ::close(writeFd_);
        throw std::logic_error("only one signal notifier may exist at a time");
    }
    notifier_ = std::make_unique<QSocketNotifier>(readFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });

    struct sigaction action {};
    action.sa_handler = writeSignalToPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : signals_) {
        struct sigaction previous {};
        if (::sigaction(signal, &action, &previous) != 0) {
            const int error = errno;
            for (std::size_t i = 0; i < previous_.size(); ++i) {
                ::sigaction(signals_[i], &previous_[i], nullptr);
            }
            signalPipe.store(-1);
            ::close(readFd_);
            ::close(writeFd_);
            throw std::system_error(error, std::generic_category(), "signal handler");
        }
        previous_.push_back(previous);
    }
}

QtSignalNotifier::~QtSignalNotifier() {
    for (std::size_t i = 0; i < previous_.size(); ++i) {
        ::sigaction(signals_[i], &previous_[i], nullptr);
    }
    signalPipe.store(-1);
    notifier_.reset();
    ::close(readFd_);
    ::close(writeFd_);
}

void QtSignalNotifier::drain() {
    // One byte at a time: a handler may run a nested event loop that drains the rest, and the signals
    // must still be handled in the order they came.
    unsigned char signal = 0;
    while (::read(readFd_, &signal, 1) == 1) {
        handler_(signal);
    }
}

}  // namespace zavrino::platform
