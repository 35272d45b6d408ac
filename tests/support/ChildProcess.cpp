/*
 * Runs a function or a program in a forked child and hands back its output and how it ended. The
 * public runners all lead to one routine, which forks, feeds standard input and drains both
 * outputs in a poll loop until they close or the deadline passes, then reaps the child. Programs
 * are just a child function that replaces the process, so the working directory and environment
 * are set the same way for both. The remaining helpers read /proc to find the test's directory and
 * the children of a process.
 */
#include "tests/support/ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvex_test {

namespace {

// Child side: wire up the pipes, the directory and the environment.
void SetUpChild(int in_rd, int out_wr, int err_wr, const RunOptions& opts) {
  // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 to 2 survive an exec
  // while the original pipe ends do not.
  dup2(in_rd, 0);
  dup2(out_wr, 1);
  dup2(opts.merge_stderr ? out_wr : err_wr, 2);
  // This also drops the child's own copy of the write end of its input; holding it, a function
  // that reads standard input would never see the end.
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  // An ignored signal stays ignored across fork and exec, so the default is restored for the
  // program.
  signal(SIGPIPE, SIG_DFL);
  ApplyChildOptions(opts);
}

// When a pipe or the fork fails, the status stays -1 and err holds the reason instead of child
// output.
ChildResult Run(const std::function<void()>& child_body, const RunOptions& opts) {
  ChildResult r;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    r.err = std::string("pipe: ") + strerror(errno);
    return r;
  }
  // Text still buffered here would be copied into the child and come out again in the captured
  // output.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    r.err = std::string("fork: ") + strerror(errno);
    return r;
  }
  if (pid == 0) {
    SetUpChild(in[0], out[1], err[1], opts);
    child_body();
    // _exit skips the flushing of stdio and the exit handlers inherited from the test, so the
    // output is flushed by hand.
    fflush(nullptr);
    _exit(0);
  }
  // While the parent held these write ends, its reads would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // Feed standard input while draining both outputs, so that no pipe fills.
  size_t fed = 0;
  int in_fd = in[1];
  if (opts.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // Writability only promises some room, so a blocking write of a large input could stall while
    // the child waits for its output to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // A child may end without reading its input; the write then fails with an error instead of
  // killing the test.
  void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  long deadline = NowMs() + opts.timeout_ms;
  // The end of both outputs stops the loop, not the child's exit: a grandchild that keeps a pipe
  // open prolongs it up to the deadline.
  while (fds[0] >= 0 || fds[1] >= 0) {
    struct pollfd p[3];
    // Maps poll slots back to streams, 0 output, 1 error, 2 input. Once standard output has
    // closed, slot 0 holds stream 1.
    int n = 0, idx[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[n].fd = fds[i];
        p[n].events = POLLIN;
        idx[n++] = i;
      }
    }
    if (in_fd >= 0) {
      p[n].fd = in_fd;
      p[n].events = POLLOUT;
      idx[n++] = 2;
    }
    long left = deadline - NowMs();
    if (left <= 0) {
      // The wait below then reports signal 9 and status 137.
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    int rc = poll(p, n, static_cast<int>(left));
    // The next round works out the remaining time afresh, so interruptions do not extend the
    // deadline.
    if (rc < 0 && errno == EINTR) continue;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (idx[k] == 2) {
        ssize_t w = write(in_fd, opts.input.data() + fed, opts.input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if (w < 0 || fed == opts.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(p[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[idx[k]]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(p[k].fd);
        fds[idx[k]] = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  signal(SIGPIPE, old_pipe);
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.signal = WTERMSIG(st);
    r.status = 128 + r.signal;
  }
  return r;
}

}  // namespace

void ApplyChildOptions(const RunOptions& opts) {
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) {
    fprintf(stderr, "chdir %s: %s\n", opts.cwd.c_str(), strerror(errno));
    _exit(127);
  }
  for (const auto& kv : opts.env) {
    // The one-byte value 1 is the mark for removal, which leaves the empty string usable as a real
    // value.
    if (kv.second == "\x01") {
      unsetenv(kv.first.c_str());
    } else {
      setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
  }
}

long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "\"" + a + "\" ";
  return s;
}

void ExecArgv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // execvp returns only on failure, so the lines after it are the error path. An empty argv leaves
  // just the null entry and skips the call.
  if (!args.empty() && args[0] != nullptr) execvp(args[0], args.data());
  fprintf(stderr, "exec %s: %s\n", argv.empty() ? "(nothing)" : argv[0].c_str(), strerror(errno));
  _exit(127);
}

ChildResult RunInChild(const std::function<void()>& fn, const RunOptions& opts) {
  return Run(fn, opts);
}

ChildResult RunProgram(const std::vector<std::string>& argv, const RunOptions& opts) {
  return Run([&argv]() { ExecArgv(argv); }, opts);
}

ChildResult RunShell(const std::string& command, const RunOptions& opts) {
  return RunProgram({"/bin/sh", "-c", command}, opts);
}

std::string TestBinaryDir() {
  char buf[4096];
  // readlink adds no NUL, hence the byte kept free for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::vector<std::pair<pid_t, std::string>> ChildrenOf(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR* d = opendir("/proc");
  if (d == nullptr) return found;
  while (struct dirent* e = readdir(d)) {
    const char* szName = e->d_name;
    if (szName[0] < '0' || szName[0] > '9') continue;
    const std::string path = std::string("/proc/") + szName + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    // A process may end between the listing and this open; it is passed over.
    if (f == nullptr) continue;
    char buf[512];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const std::string stat(buf);
    const size_t open = stat.find('(');
    // The last parenthesis closes the name: "12 (a) b) S 7" gives the name "a) b", state S and
    // parent 7.
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != pid) continue;
    found.push_back({static_cast<pid_t>(atoi(szName)), stat.substr(open + 1, close - open - 1)});
  }
  closedir(d);
  return found;
}

}  // namespace orvex_test
