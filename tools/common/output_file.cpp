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
#include <random>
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

// An unnamed file in the folder (O_TMPFILE), or -1 where the file system or kernel has none.
// It has no name until commit links it in: a SIGKILL or a crash leaves nothing behind. Linking
// goes through /proc/self/fd, which must be there.
int openUnnamed(const std::string& folder) {
    if (::access("/proc/self/fd", X_OK) != 0) return -1;
    return ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

// Gives the unnamed file open on fd a fresh hidden name beside the target; the name, or empty
// with errno set. linkat never replaces a name, so the name is fresh whoever plants what.
std::string linkUnnamed(int fd, const std::string& folder, const std::string& base) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string name = folder + "." + base + ".";
        for (int i = 0; i < 6; ++i) name += kLetters[entropy() % (sizeof kLetters - 1)];
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
        if (errno != EEXIST) return {};
    }
    errno = EEXIST;
    return {};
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
    // The new file is made in the same folder so that the rename stays on one file system:
    // unnamed where the file system allows it, otherwise under a fresh hidden name that mkstemp
    // creates exclusively (never following a link planted under it) and a signal handler removes.
    const std::size_t slash = target_.rfind('/');
    folder_ = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    base_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    fd_ = openUnnamed(folder_);
    if (fd_ >= 0) {
        unnamed_ = true;
    } else {
        std::vector<char> temporary(folder_.begin(), folder_.end());
        for (const char c : "." + base_ + ".XXXXXX") temporary.push_back(c);
        temporary.push_back('\0');
        fd_ = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd_ < 0) {
            error = failure(name_, "cannot create a temporary file beside it", errno);
            return false;
        }
        temporary_ = temporary.data();
        watchSignals(temporary_.c_str());
    }
    closeFd_ = true;
    // A replaced file keeps its owner and group where this process may give them (root
    // rendering over a user's file); otherwise the new file is the writer's, as any new file.
    if (exists && (info.st_uid != ::geteuid() || info.st_gid != ::getegid())) {
        const bool kept =
            ::fchown(fd_, info.st_uid, info.st_gid) == 0 || ::fchown(fd_, uid_t(-1), info.st_gid) == 0;
        static_cast<void>(kept);  // neither: the writer's own, as a new file
    }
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
    if (unnamed_) {
        // The finished file gets a hidden name first, then renames over the target at once.
        temporary_ = linkUnnamed(fd_, folder_, base_);
        if (temporary_.empty()) {
            error = failure(name_, "cannot write", errno);
            discard();
            return false;
        }
        unnamed_ = false;
        watchSignals(temporary_.c_str());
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
    unnamed_ = false;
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
