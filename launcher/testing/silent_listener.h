#pragma once
// A listening socket on a loopback address whose queue is full, so that a
// further connection attempt waits instead of being refused.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>

#include "platform/linux/unique_fd.h"

namespace Norwel::Kestrum::Testing {

class SilentListener {
public:
    SilentListener(const char* address, quint16 port) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &where.sin_addr);
        listener_.Reset(::socket(AF_INET, SOCK_STREAM, 0));
        const int yes = 1;
        ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        bound_ = ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                 ::listen(listener_.Get(), 0) == 0;
        for (Linux::UniqueFd& client : clients_) {
            client.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            ::connect(client.Get(), reinterpret_cast<sockaddr*>(&where), sizeof where);
        }
        ::usleep(100 * 1000);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool IsBound() const { return bound_; }

private:
    // Declared first, closed last: the clients go before their listener.
    Linux::UniqueFd listener_;
    Linux::UniqueFd clients_[3];
    bool bound_ = false;
};

}  // namespace Norwel::Kestrum::Testing
