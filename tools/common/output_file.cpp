// A tool's output file: a temporary file renamed into place, or a device written in place.
#include "tools/common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tessera {
namespace {

// The temporary file in the making, removed by the signal handler if a signal ends the tool.
// A plain pointer to a string that outlives the handler: reading it is safe in a handler.
std::atomic<const char*> pendingTemporary{nullptr};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void removePendingAndRaise(int signal) {
    if (const char* name = pendingTemporary.load()) ::unlink(name);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void watchSignals(const char* temporary) {
    pendingTemporary.store(temporary);
    for (const int signal : kEndingSignals) {
        struct sigaction action {};
        struct sigaction previous {};
        ::sigaction(signal, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;  // an ignored signal ends nothing
        action.sa_handler = removePendingAndRaise;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

void unwatchSignals() { pendingTemporary.store(nullptr); }

std::string failure(const std::string& name, const std::string& what, int error) {
    return name + ": " + what + ": " + std::strerror(error);
}

// The permission bits a newly created file gets: what the umask allows of rw-rw-rw-.
mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& path, std::string& error) {
    discard();
    name_ = path;
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        closeFd_ = false;
        return true;
    }
    target_ = path;
    struct stat info {};
    bool exists = ::lstat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) {
        error = failure(name_, "cannot write", errno);
        return false;
    }
    if (exists && S_ISLNK(info.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            error = name_ + ": cannot write: a symbolic link to a missing file (not followed)";
            return false;
        }
        target_ = resolved;
        std::free(resolved);
        exists = ::stat(target_.c_str(), &info) == 0;
        if (!exists) {
            error = failure(name_, "cannot write", errno);
            return false;
        }
    }
    if (exists && (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))) {
        fd_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            error = failure(name_, "cannot write", errno);
            return false;
        }
        closeFd_ = true;
        struct stat opened {};
        if (::fstat(fd_, &opened) != 0 || S_ISREG(opened.st_mode)) {
            error = name_ + ": cannot write: it changed while being opened";
            discard();
            return false;
        }
        return true;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        const char* kind = S_ISDIR(info.st_mode)   ? "a directory"
                           : S_ISBLK(info.st_mode) ? "a block device"
                                                   : "neither a file nor a character device nor a fifo";
        error = name_ + ": cannot write: " + kind;
        return false;
    }
    // A fresh name beside the target, in the same folder so that the rename stays on one file
    // system; mkstemp creates it exclusively and never follows a link planted under its name.
    const std::size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::vector<char> temporary(folder.begin(), folder.end());
    for (const char c : "." + base + ".XXXXXX") temporary.push_back(c);
    temporary.push_back('\0');
    fd_ = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd_ < 0) {
        error = failure(name_, "cannot create a temporary file beside it", errno);
        return false;
    }
    temporary_ = temporary.data();
    closeFd_ = true;
    watchSignals(temporary_.c_str());
    // A replaced file keeps its permissions; a new one gets what the umask allows.
    const mode_t mode = exists ? info.st_mode & 0777 : newFileMode();
    if (::fchmod(fd_, mode) != 0) {
        error = failure(name_, "cannot set the permissions", errno);
        discard();
        return false;
    }
    return true;
}

bool OutputFile::write(const void* data, std::size_t size, std::string& error) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = failure(name_, "cannot write", n < 0 ? errno : EIO);
            return false;
        }
        bytes += n;
        size -= std::size_t(n);
    }
    return true;
}

bool OutputFile::seekable() const { return fd_ >= 0 && ::lseek(fd_, 0, SEEK_CUR) >= 0; }

bool OutputFile::commit(std::string& error) {
    if (fd_ < 0) {
        error = name_ + ": cannot write: not open";
        return false;
    }
    const int fd = fd_;
    fd_ = -1;
    if (closeFd_ && ::close(fd) != 0) {
        error = failure(name_, "cannot write", errno);
        discard();
        return false;
    }
    if (temporary_.empty()) return true;
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        error = failure(name_, "cannot write", errno);
        discard();
        return false;
    }
    unwatchSignals();
    temporary_.clear();
    return true;
}

void OutputFile::discard() {
    if (fd_ >= 0 && closeFd_) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        unwatchSignals();
        temporary_.clear();
    }
}

bool writeOutputFile(const std::string& path, std::string_view bytes, std::string& error) {
    OutputFile out;
    return out.open(path, error) && out.write(bytes.data(), bytes.size(), error) && out.commit(error);
}

}  // namespace tessera
