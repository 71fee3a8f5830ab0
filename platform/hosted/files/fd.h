// A descriptor with one owner, which closes it when it goes.  Private to
// platform/hosted.
#ifndef QD_PLATFORM_HOSTED_FILES_FD_H
#define QD_PLATFORM_HOSTED_FILES_FD_H

#include <unistd.h>

namespace host {

// Move-only: the descriptor goes with the handle, and is closed by the last
// holder (or given up by release, to an owner that closes it otherwise).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // The descriptor, no longer closed by this handle.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what is held and holds fd instead.
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace host

#endif
