// A listening notification socket for tests of the programs under a service manager.
#pragma once

#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

// A listening notification socket, as systemd keeps one: a path, or (name starting with '@') a
// name in the abstract namespace of the network namespace it is made in.
class NotifyListener {
  public:
    explicit NotifyListener(const std::string& name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@')
            a.sun_path[0] = '\0';
        else
            unlink(name.c_str());
        socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
    }
    ~NotifyListener() {
        if (fd_ >= 0)
            close(fd_);
        if (name_[0] != '@')
            unlink(name_.c_str());
    }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;
    bool ok() const { return bound_; }
    // Every datagram queued so far, in the order sent.
    std::vector<std::string> drain() {
        std::vector<std::string> lines;
        char buf[4096];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) >= 0;)
            lines.emplace_back(buf, size_t(n));
        return lines;
    }

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};
