// SPDX-License-Identifier: MIT
#include "support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl =
      (fs::temp_directory_path() / "litedb-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only entries behind; make them removable first.
  for (const auto &e : fs::recursive_directory_iterator(path_, ec)) {
    if (!e.is_symlink())
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add,
                      ec);
  }
  fs::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(path_))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool running_as_root() { return geteuid() == 0; }

void open_up(const std::string &path) { ::chmod(path.c_str(), 0777); }

namespace {

std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  if (const char *w = std::getenv("LITEDB_TEST_WRAPPER")) {
    std::istringstream in(w);
    std::copy(std::istream_iterator<std::string>(in),
              std::istream_iterator<std::string>(), std::back_inserter(words));
  }
  return words;
}

// Reads both pipes to their ends without letting either fill up.
void drain(int out_fd, int err_fd, std::string &out, std::string &err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

std::vector<std::string> command_words(const std::vector<std::string> &argv,
                                       const RunOptions &options) {
  std::vector<std::string> words;
  if (options.as_nobody && running_as_root()) {
    words = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             "--"};
  }
  if (options.wrap) {
    const auto wrap = wrapper_words();
    words.insert(words.end(), wrap.begin(), wrap.end());
  }
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

// Runs in a forked child; the vectors were built before the fork.
[[noreturn]] void exec_child(std::vector<char *> &cargv,
                             std::vector<char *> &cenv, const char *cwd) {
  for (char *e : cenv) putenv(e);
  if (chdir(cwd) != 0) _exit(126);
  execvp(cargv[0], cargv.data());
  _exit(127);
}

std::vector<char *> c_strings(std::vector<std::string> &words) {
  std::vector<char *> out;
  out.reserve(words.size() + 1);
  for (auto &w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Gate::Gate() {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

Gate::~Gate() {
  release();
  if (read_fd_ >= 0) close(read_fd_);
}

void Gate::release() {
  if (write_fd_ >= 0) close(write_fd_);
  write_fd_ = -1;
}

void Gate::wait_in_child() const {
  // The child's copy of the writing end would keep the pipe open forever.
  if (write_fd_ >= 0) close(write_fd_);
  char c = 0;
  ssize_t n = 0;
  while ((n = read(read_fd_, &c, 1)) != 0) {
    if (n < 0 && errno != EINTR) break;
  }
  close(read_fd_);
}

int exit_status_of(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                : 128 + WTERMSIG(wait_status);
}

int wait_exit(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_status_of(status);
}

RunResult run(const std::vector<std::string> &argv, const std::string &cwd,
              const RunOptions &options) {
  std::vector<std::string> words = command_words(argv, options);
  std::vector<std::string> env = options.env;
  std::vector<char *> cargv = c_strings(words);
  std::vector<char *> cenv = c_strings(env);
  cenv.pop_back();

  RunResult r;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    exec_child(cargv, cenv, cwd.c_str());
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  drain(out_pipe[0], err_pipe[0], r.out, r.err);
  r.exit_status = wait_exit(pid);
  return r;
}

int spawn(const std::vector<std::string> &argv, const std::string &cwd,
          const std::string &out_path, const std::string &err_path,
          const Gate *gate) {
  std::vector<std::string> words = argv;
  std::vector<char *> cargv = c_strings(words);
  std::vector<char *> cenv;
  const pid_t pid = fork();
  if (pid == 0) {
    if (gate != nullptr) gate->wait_in_child();
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(125);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    exec_child(cargv, cenv, cwd.c_str());
  }
  return pid;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string &path, const std::string &contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

Db::Db(const std::string &path, int flags) {
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
  }
}

Db::~Db() { sqlite3_close_v2(db_); }

void Db::exec(const std::string &sql) {
  char *msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (msg != nullptr ? msg : "?");
  }
  sqlite3_free(msg);
}

std::string Db::query(const std::string &sql) {
  std::string rows;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return rows;
  }
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!rows.empty()) rows += ',';
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) rows += '|';
      const auto *t = sqlite3_column_text(st, i);
      rows += t != nullptr ? reinterpret_cast<const char *>(t) : "NULL";
    }
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  return rows;
}

}  // namespace testsupport
