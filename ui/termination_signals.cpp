/*
 * Implements the self-pipe pattern: the handler writes the signal number as one byte into a
 * non-blocking pipe. The loop's read watch drains that pipe and calls on_signal_ for each byte.
 * The pipe and the previous handlers are file-level globals, which is why only one instance may
 * exist.
 */
#include "ui/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace ui {

namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_old_term, g_old_int;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(EventLoop& loop, std::function<void(int)> on_signal)
    : loop_(loop), on_signal_(std::move(on_signal)) {
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "signal pipe");
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &g_old_term);
  sigaction(SIGINT, &sa, &g_old_int);
  watch_ = loop_.WatchFd(g_pipe[0], kIoRead, [this](unsigned) {
    unsigned char sig;
    // Reading until the read fails lets several signals caught before one wakeup each reach
    // on_signal_.
    while (read(g_pipe[0], &sig, 1) == 1) {
      if (on_signal_) on_signal_(sig);
    }
  });
}

TerminationSignals::~TerminationSignals() {
  loop_.Unwatch(watch_);
  sigaction(SIGTERM, &g_old_term, nullptr);
  sigaction(SIGINT, &g_old_int, nullptr);
  close(g_pipe[0]);
  close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace ui
