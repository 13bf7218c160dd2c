// Running part of a test as an unprivileged user. The tests run as root, which reads and
// writes through any file mode; where the program must meet a file or directory it may
// not read or write, the test runs that part in a child process under user and group
// 65534 (nobody).
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <string>

namespace test_support {

inline constexpr uid_t kNobody = 65534;

struct OtherUserResult {
  int status = -1;     // the child's exit status; 128 + signal number for a signal
  std::string output;  // what the body put into its `out`
};

// Runs `body` in a forked child as user 65534 and returns its status and output. The
// child ends with _exit: nothing of the parent's test state is torn down twice.
inline OtherUserResult RunAsNobody(const std::function<int(std::string& out)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    int status = 100;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      out = "cannot become user 65534";
    } else {
      try {
        status = body(out);
      } catch (const std::exception& e) {
        out += std::string("exception: ") + e.what();
        status = 101;
      }
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    _exit(status);
  }
  close(fds[1]);
  OtherUserResult result;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

}  // namespace test_support
