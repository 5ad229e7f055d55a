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
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

#include "connection_state.h"

namespace fs = std::filesystem;

namespace testsupport {

// Runs programs as child processes for the tests and supplies what surrounds them: temporary
// directories, environment entries, memory figures, known outcomes and database access. start()
// builds the words and environment, forks, and gives the pid and the pipes' reading ends to a
// Child; wait() drains the pipes, reaps the process and returns a RunResult, which outcome_of()
// looks up in the known table. A Gate can hold a child back before it executes its program. Failed
// pipe, fork, poll and waitpid calls are reported with ADD_FAILURE.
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
    // permissions() follows symlinks, so changing one would alter its target, perhaps outside this
    // directory.
    if (!e.is_symlink())
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add,
                      ec);
  }
  fs::remove_all(path_, ec);
}

// Lists names directly inside the directory, without descending. Iteration order is unspecified,
// so they are sorted to compare with a fixed list.
std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(path_))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Entries for RunOptions::env. The program is cut to its file name, so /a/b/tool gives
// LITEDB_FAULT_PROGRAM=tool.
std::vector<std::string> sleep_counting_env(const std::string &shim,
                                            const std::string &program,
                                            const std::string &count_file,
                                            bool skip) {
  return {"LD_PRELOAD=" + shim,
          "LITEDB_FAULT_PROGRAM=" + fs::path(program).filename().string(),
          "LITEDB_SLEEP_COUNT=" + count_file,
          std::string("LITEDB_SLEEP_SKIP=") + (skip ? "1" : "0"),
          asan_options_for_preload()};
}

Sleeps sleeps_in(const std::string &count_file) {
  Sleeps s;
  std::ifstream in(count_file);
  // Both numbers must parse; a missing or half-written file gives a default Sleeps, not a partial
  // one.
  if (!(in >> s.count >> s.microseconds)) return {};
  return s;
}

std::string asan_options_for_preload() {
  const char *current = std::getenv("ASAN_OPTIONS");
  // Options are joined by colons: an inherited a=1 becomes a=1:verify_asan_link_order=0. Without
  // the last option, a program built with ASan refuses to start when another library is preloaded
  // ahead of its runtime.
  return std::string("ASAN_OPTIONS=") + (current != nullptr ? current : "") +
         ":verify_asan_link_order=0";
}

std::string stderr_line(Status s) {
  switch (s) {
    case Status::STATUS_DB_ERR_PREPARE:
      return kPrepareFailed;
    case Status::STATUS_DB_ERR_STEP:
      return kStepFailed;
    default:
      return "";
  }
}

bool running_as_root() { return geteuid() == 0; }

bool strict_tests() {
  const char *strict = std::getenv("LITEDB_STRICT_TESTS");
  // Only the exact value 1 turns this on; "true" or an empty value does not.
  return strict != nullptr && std::string_view(strict) == "1";
}

namespace {

// A number read from a file; 0 when it is missing or not a number ("max").
std::uint64_t number_in(const fs::path &file) {
  std::ifstream in(file);
  std::uint64_t n = 0;
  return in >> n ? n : 0;
}

// What the memory cgroup at dir and every cgroup above it leave free.
std::uint64_t cgroup_room(fs::path dir, const fs::path &root,
                          const char *limit_name, const char *usage_name) {
  std::uint64_t room = UINT64_MAX;
  for (;;) {
    const std::uint64_t limit = number_in(dir / limit_name);
    const std::uint64_t usage = number_in(dir / usage_name);
    // A limit of 0 stands for no readable limit and is passed over. With limit 100 and usage 130
    // the room is 0, because the unsigned difference would wrap to a huge number.
    if (limit > 0) room = std::min(room, limit > usage ? limit - usage : 0);
    // The root is counted before the climb stops. The second test ends it for a path that never
    // meets root: the parent of / is / again, which would loop forever.
    if (dir == root || !dir.has_relative_path()) return room;
    dir = dir.parent_path();
  }
}

}  // namespace

// The smaller of the system's available memory and the room in this process's memory cgroups, in
// bytes; UINT64_MAX when neither gives a figure.
std::uint64_t available_memory() {
  std::uint64_t room = UINT64_MAX;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string key; meminfo >> key;) {
    std::uint64_t kib = 0;
    if (key == "MemAvailable:" && meminfo >> kib) room = kib * 1024;
    // Drops the rest of the line, so that the next word read is again a key.
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  // Lines "id:controllers:path"; v2 has one with no controllers.
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    const std::size_t a = line.find(':');
    const std::size_t b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    // "4:cpu,memory:/a" gives controllers "cpu,memory" and path "/a"; further colons stay in the
    // path.
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    // For a v1 line, commas are put around the list so that ",memory," matches a whole entry, even
    // the first or last.
    if (controllers.empty()) {
      const fs::path root = "/sys/fs/cgroup";
      // The leading slash has to go: joining an absolute path with / would discard root.
      room = std::min(room, cgroup_room(root / path.substr(1), root,
                                        "memory.max", "memory.current"));
    } else if (("," + controllers + ",").find(",memory,") !=
               std::string::npos) {
      const fs::path root = "/sys/fs/cgroup/memory";
      room = std::min(
          room, cgroup_room(root / path.substr(1), root,
                            "memory.limit_in_bytes", "memory.usage_in_bytes"));
    }
  }
  return room;
}

void open_up(const std::string &path) { ::chmod(path.c_str(), 0777); }

void copy_command(const std::string &exe, const std::string &to) {
  // Throws if the target exists; only the library below may already be there from an earlier copy.
  fs::copy_file(exe, to);
#ifdef LITEDB_SHARED_LIBRARY
  const fs::path library(LITEDB_SHARED_LIBRARY);
  fs::copy_file(library, fs::path(to).parent_path() / library.filename(),
                fs::copy_options::skip_existing);
#endif
}

namespace {

// Splits at whitespace alone, so quotes in the variable do not group words.
std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  if (const char *w = std::getenv("LITEDB_TEST_WRAPPER")) {
    std::istringstream in(w);
    std::copy(std::istream_iterator<std::string>(in),
              std::istream_iterator<std::string>(), std::back_inserter(words));
  }
  return words;
}

// setpriv comes first, so the wrapper and the program both run as nobody. Without root no user can
// be switched, and as_nobody then changes nothing.
std::vector<std::string> command_words(const std::vector<std::string> &argv,
                                       Wrapper wrapper,
                                       const RunOptions &options) {
  std::vector<std::string> words;
  if (options.as_nobody && running_as_root()) {
    words = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             "--"};
  }
  if (wrapper == Wrapper::test_wrapper) {
    const auto wrap = wrapper_words();
    words.insert(words.end(), wrap.begin(), wrap.end());
  }
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

// Our environment with the options' entries in place of inherited ones of
// the same name.
std::vector<std::string> environment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its equals sign: an inherited HOME=/a gives "HOME=", which HOME=/b replaces
    // and HOMEDIR=/b does not.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const std::string &x) {
          return x.compare(0, name.size(), name) == 0;
        });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into words, which must outlive the result and stay unchanged. The exec call
// needs the closing null.
std::vector<char *> c_strings(std::vector<std::string> &words) {
  std::vector<char *> out;
  out.reserve(words.size() + 1);
  for (auto &w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes to their ends without letting either fill up.
void drain(int out_fd, int err_fd, std::string &out, std::string &err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *sinks[2] = {&out, &err};
  char buf[4096];
  for (;;) {
    // poll skips negative descriptors, so a stream is switched off by setting its fd to -1; with
    // merged streams the second one starts that way.
    if (fds[0].fd < 0 && fds[1].fd < 0) return;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // The end of a pipe may show as POLLHUP without POLLIN, so any event leads to a read, which
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // closed by the owner
      }
    }
  }
}

// The figure RunResult::exit_status holds.
int exit_status_of(int wait_status) {
  // Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                : 128 + WTERMSIG(wait_status);
}

// Leaves -1 behind, so a second call cannot close an unrelated descriptor that has since received
// the same number.
void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Child::Child(Child &&other) noexcept { *this = std::move(other); }

Child &Child::operator=(Child &&other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten and lost.
    finish();
    // The source keeps no pid or descriptors, so its destructor cannot kill or close what has
    // moved here.
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    wait_status_ = other.wait_status_;
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
  }
  return *this;
}

Child::~Child() { finish(); }

void Child::finish() {
  if (started() && !reaped_) {
    // The signal goes first, because wait() reads the pipes to their ends, which a running child
    // could put off forever.
    kill(SIGKILL);
    wait();
  }
  close_fds();
}

void Child::close_fds() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// Once a child is reaped the system may reuse its pid, so signals are sent only before that.
void Child::kill(int sig) const {
  if (started() && !reaped_) ::kill(pid_, sig);
}

// Checks without blocking. waitpid hands out a status only once, so it is stored for a later
// wait(). A child that never started counts as ended.
bool Child::ended() {
  if (!started() || reaped_) return true;
  int status = 0;
  const pid_t got = waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    reaped_ = true;
    wait_status_ = status;
  }
  return reaped_;
}

// Drains the output before reaping, since a child stuck on a full pipe would never exit. If
// ended() has already reaped it, the stored status is used. A second call returns the same exit
// status but no output, the pipes being closed.
RunResult Child::wait() {
  RunResult r;
  if (!started()) return r;
  drain(out_fd_, err_fd_, r.out, r.err);
  close_fds();
  while (!reaped_) {
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
      reaped_ = true;
      wait_status_ = status;
    } else if (errno != EINTR) {
      ADD_FAILURE() << "waitpid " << pid_ << ": " << std::strerror(errno);
      return r;
    }
  }
  r.exit_status = exit_status_of(wait_status_);
  return r;
}

Child start(const std::vector<std::string> &argv, const std::string &cwd,
            Wrapper wrapper, const RunOptions &options) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> words = command_words(argv, wrapper, options);
  std::vector<std::string> env = environment(options.env);
  std::vector<char *> cargv = c_strings(words);
  std::vector<char *> cenv = c_strings(env);

  Child child;
  // O_CLOEXEC keeps these ends from leaking into other programs started meanwhile; a stray copy of
  // a writing end would keep drain() from seeing the end of the stream.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const bool pipes_ok =
      pipe2(out_pipe, O_CLOEXEC) == 0 &&
      (options.merge_streams || pipe2(err_pipe, O_CLOEXEC) == 0);
  if (!pipes_ok) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
  } else {
    // The shell's N<>FILE: read-write, created if missing, not truncated.
    // Opened in the child: a close here would drop every POSIX lock this
    // process holds on the file, an open SQLite connection's among them.
    const auto into = [](const std::string &path, int pipe_end) {
      return path.empty()
                 ? pipe_end
                 : open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    };
    // Closed before the fork so that neither process holds the reading end: the program's writes
    // to the pipe then raise SIGPIPE or fail with EPIPE.
    if (options.stdout_reader_gone) close_fd(out_pipe[0]);
    const pid_t pid = fork();
    if (pid == 0) {
      // A runner that ignores or blocks SIGPIPE passes that on through exec;
      // the program must start as it would from a shell.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      if (sigaction(SIGPIPE, &dfl, nullptr) != 0 ||
          sigprocmask(SIG_UNBLOCK, &pipe_signal, nullptr) != 0)
        _exit(126);
      // The gate comes before the output files are opened, so a held child has not yet created
      // them.
      if (options.gate != nullptr) options.gate->wait_in_child();
      const int out_target = into(options.stdout_file, out_pipe[1]);
      const int err_target =
          into(options.stderr_file,
               options.merge_streams ? out_pipe[1] : err_pipe[1]);
      // chdir comes last: relative output paths were resolved against the test's directory, not
      // cwd. The copies dup2 makes lose O_CLOEXEC and so survive the exec.
      if (out_target < 0 || err_target < 0 ||
          dup2(out_target, STDOUT_FILENO) < 0 ||
          dup2(err_target, STDERR_FILENO) < 0 || chdir(cwd.c_str()) != 0)
        _exit(126);
      // A command without a slash is searched for in the PATH of the test process, not the one in
      // cenv.
      execvpe(cargv[0], cargv.data(), cenv.data());
      // _exit skips the exit handlers and buffered output copied from the test process. 127 marks
      // a failed exec, 126 a failed setup.
      _exit(127);
    }
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
    } else {
      child.pid_ = pid;
      // The reading ends now belong to child; the -1 left here keeps the loop below from closing
      // them.
      child.out_fd_ = std::exchange(out_pipe[0], -1);
      child.err_fd_ = std::exchange(err_pipe[0], -1);
    }
  }
  // The parent must drop its writing ends too, or drain() would wait forever.
  for (int *fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
    close_fd(*fd);
  return child;
}

RunResult run(const std::vector<std::string> &argv, const std::string &cwd,
              Wrapper wrapper, const RunOptions &options) {
  return start(argv, cwd, wrapper, options).wait();
}

// Nothing is ever written to this pipe: closing its writing end is the signal, so one release
// frees every child waiting on it.
Gate::Gate() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

Gate::~Gate() {
  // Opens the gate first, so that a child still waiting is not left blocked.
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
  // A read of 0 bytes means the last writing end is closed. An interrupted read is retried; other
  // errors end the wait.
  while ((n = read(read_fd_, &c, 1)) != 0) {
    if (n < 0 && errno != EINTR) break;
  }
}

// Built on the first call and constant afterwards, so the pointers known() gives out stay valid.
const std::vector<KnownOutcome> &known_outcomes() {
  static const std::vector<KnownOutcome> outcomes = [] {
    const std::string opened = kOpened;
    return std::vector<KnownOutcome>{
        {"usage", Outcome::usage, {255, "", kUsage}},
        {"created", Outcome::created, {0, opened + kCreated, ""}},
        {"open_failed", Outcome::open_failed, {255, "", kOpenFailed}},
        {"prepare_failed",
         Outcome::prepare_failed,
         {255, opened, std::string(kPrepareFailed) + kCreateFailed}},
        {"step_failed",
         Outcome::step_failed,
         {255, opened, std::string(kStepFailed) + kCreateFailed}},
        {"found", Outcome::found, {0, opened + kCreated, kStepFailed}},
    };
  }();
  return outcomes;
}

// All three parts must match exactly. Four entries share exit status 255, so only their text tells
// them apart; created and found differ only in stderr.
Outcome outcome_of(const RunResult &r) {
  for (const KnownOutcome &s : known_outcomes()) {
    if (r.exit_status == s.result.exit_status && r.out == s.result.out &&
        r.err == s.result.err)
      return s.outcome;
  }
  return Outcome::unexpected;
}

// Null for an outcome without an entry, such as Outcome::unexpected, which name() then spells out
// itself.
const KnownOutcome *known(Outcome o) {
  for (const KnownOutcome &s : known_outcomes()) {
    if (s.outcome == o) return &s;
  }
  return nullptr;
}

const char *name(Outcome o) {
  const KnownOutcome *const k = known(o);
  return k != nullptr ? k->name : "unexpected";
}

std::string describe(const RunResult &r) {
  return "exit " + std::to_string(r.exit_status) + " out=[" + r.out +
         "] err=[" + r.err + "]";
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string &path, const std::string &contents) {
  // Replaces earlier contents. The temporary stream is closed at the end of this statement, so the
  // data is written out before returning.
  std::ofstream(path, std::ios::binary) << contents;
}

Db::Db(const std::string &path, int flags) {
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite normally sets the handle even when opening fails, so the message can be read from it
    // and the destructor still has to close it.
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
  }
}

Db::~Db() { sqlite3_close_v2(db_); }

void Db::exec(const std::string &sql) {
  char *msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (msg != nullptr ? msg : "?");
  }
  // SQLite allocated the message, so its own function frees it; null is accepted.
  sqlite3_free(msg);
}

std::string Db::query(const std::string &sql) {
  std::string rows;
  std::string error;
  if (!connection_state::read_rows(db_, sql.c_str(), &rows, &error))
    ADD_FAILURE() << sql << ": " << error;
  return rows;
}

}  // namespace testsupport
