// Raw keys on a terminal, restored on every way out.
#include "app/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace tessera {
namespace {

// Read by the signal handlers: written only before they are installed.
int terminalFd = -1;
termios saved{};
termios raw{};
volatile std::sig_atomic_t active = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void setHandler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

// Raw again, unless the process now runs in the background (where changing the terminal
// would stop it).
void reenterRaw() {
    if (active && tcgetpgrp(terminalFd) == getpgrp()) tcsetattr(terminalFd, TCSANOW, &raw);
}

void onSignal(int signal) {
    const int savedErrno = errno;
    if (active) tcsetattr(terminalFd, TCSANOW, &saved);
    if (signal == SIGCONT) {
        reenterRaw();
    } else if (signal == SIGTSTP) {
        // Stop as the default would, with the terminal as it was; on return, raw again.
        setHandler(SIGTSTP, SIG_DFL);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        sigprocmask(SIG_UNBLOCK, &stop, nullptr);
        raise(SIGTSTP);
        setHandler(SIGTSTP, onSignal);
        reenterRaw();
    } else {
        // End as the signal would have ended the process.
        setHandler(signal, SIG_DFL);
        raise(signal);
    }
    errno = savedErrno;
}

}  // namespace

bool enterRawTerminal(int fd) {
    if (::isatty(fd) != 1 || tcgetattr(fd, &saved) != 0) return false;
    terminalFd = fd;
    raw = saved;
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    for (const int signal : kEndingSignals) setHandler(signal, onSignal);
    setHandler(SIGTSTP, onSignal);
    setHandler(SIGCONT, onSignal);
    std::atexit(restoreTerminal);
    active = 1;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        active = 0;
        return false;
    }
    return true;
}

void restoreTerminal() {
    if (!active) return;
    active = 0;
    tcsetattr(terminalFd, TCSANOW, &saved);
}

int terminalColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace tessera
