// SPDX-License-Identifier: MIT
#include "trace_reader.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace fs = std::filesystem;

namespace crash {

// Not recursive: subdirectories and what lies in them are left out, so names here hold no slash.
// An unreadable directory throws from the iterator instead of giving an empty map.
Files read_files(const std::string &dir) {
  Files files;
  for (const auto &e : fs::directory_iterator(dir)) {
    if (e.is_regular_file())
      files[e.path().filename().string()] =
          testsupport::read_file(e.path().string());
  }
  return files;
}

void write_files(const std::string &dir, const Files &files) {
  for (const auto &[name, contents] : files)
    testsupport::write_file((fs::path(dir) / name).string(), contents);
}

// Fields that a kind does not use keep their defaults. A rename carries inode -1, so whoever
// replays it has to find the inode by the old name.
Call Call::on_name(Kind kind, std::string name, int inode, std::string to) {
  Call c;
  c.kind = kind;
  c.name = std::move(name);
  c.inode = inode;
  c.to = std::move(to);
  return c;
}

// offset has two meanings: where the bytes go for a write, the new length for a truncate. A
// sync_file leaves it 0.
Call Call::on_inode(Kind kind, int inode, std::uint64_t offset,
                    std::string bytes) {
  Call c;
  c.kind = kind;
  c.inode = inode;
  c.offset = offset;
  c.bytes = std::move(bytes);
  return c;
}

Call Call::message_on(int fd, std::string bytes) {
  Call c;
  c.kind = Kind::message;
  c.fd = fd;
  c.bytes = std::move(bytes);
  return c;
}

Call Call::exit_with(int status) {
  Call c;
  c.kind = Kind::exit;
  c.status = status;
  return c;
}

std::size_t in_memory(std::uint64_t n) {
  // Compared in 64 bits, before the cast: with a 32-bit size_t, 4294967301 would otherwise wrap to
  // 5 and point into the wrong part of the file.
  if (n > std::string().max_size())
    throw std::length_error("traced file offset " + std::to_string(n) +
                            " past what a string holds");
  return static_cast<std::size_t>(n);
}

std::string describe(const Call &c) {
  std::ostringstream out;
  switch (c.kind) {
    case Call::Kind::create:
      out << "create " << c.name << " (inode " << c.inode << ")";
      break;
    case Call::Kind::truncate:
      out << "truncate inode " << c.inode << " to " << c.offset;
      break;
    case Call::Kind::write:
      out << "write inode " << c.inode << " " << c.bytes.size() << " bytes at "
          << c.offset;
      break;
    case Call::Kind::unlink:
      out << "unlink " << c.name;
      break;
    case Call::Kind::rename:
      out << "rename " << c.name << " to " << c.to;
      break;
    case Call::Kind::sync_file:
      out << "sync inode " << c.inode;
      break;
    case Call::Kind::sync_dir:
      out << "sync directory '" << c.name << "'";
      break;
    case Call::Kind::message: {
      std::string text = c.bytes;
      // Escapes newlines so that a message stays on one line. The search resumes at + 2, past the
      // two characters just put in: with two newlines after "a", the first is found at 1 and the
      // second, shifted by one, at 3.
      for (std::size_t at = text.find('\n'); at != std::string::npos;
           at = text.find('\n', at + 2))
        text.replace(at, 1, "\\n");
      out << "message on fd " << c.fd << ": \"" << text << "\"";
      break;
    }
    case Call::Kind::exit:
      out << "exit " << c.status;
      break;
  }
  return out.str();
}

namespace {

// Every name written to and every byte of data, in full and unambiguous: a
// trace holds paths and buffers only as \xHH escapes.
// Each name with '?': an architecture without the call (open on arm64) is
// no error. The last line's calls are not modelled: traced so that the
// reader fails on one that reaches the directory, rather than miss what it
// did.
constexpr const char *kTracedCalls =
    "trace=?open,?openat,?creat,?close,?write,?pwrite64,?writev,?pwritev,"
    "?pwritev2,?lseek,?ftruncate,?unlink,?unlinkat,?rename,?renameat,"
    "?renameat2,?fsync,?fdatasync,?exit_group,"
    "?dup,?dup2,?dup3,?fcntl,?openat2,?fallocate,?truncate,?link,?linkat,"
    "?symlink,?symlinkat,?sync_file_range,?copy_file_range,?sendfile";

// line() and decode() depend on these options: -f puts the pid before each call, -xx writes
// strings wholly as \xHH, and -s allows 1 MiB of a string before strace cuts it. The closing "--"
// keeps the options of the command that record() appends from being taken as strace's own.
std::vector<std::string> strace_words(const std::string &trace_file) {
  return {"strace", "-f",       "-qq", "-xx",        "-s", "1048576",
          "-o",     trace_file, "-e",  kTracedCalls, "--"};
}

// The arguments of a call, split at the commas outside strings and
// brackets.
std::vector<std::string> split_args(std::string_view args) {
  // A quote needs no escape handling, because -xx prints one inside a string as \x22. Brackets
  // keep an iovec array whole: 3, [{iov_base="\x61", iov_len=1}], 1 gives three arguments, not
  // four.
  std::vector<std::string> out;
  int depth = 0;
  bool quoted = false;
  std::string current;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const char ch = args[i];
    if (quoted) {
      if (ch == '"') quoted = false;
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == '[' || ch == '{' || ch == '(') {
      ++depth;
    } else if (ch == ']' || ch == '}' || ch == ')') {
      --depth;
    } else if (ch == ',' && depth == 0) {
      out.push_back(current);
      current.clear();
      // Drops the space after the comma, so that a string argument begins with its quote, as
      // decode() requires.
      if (i + 1 < args.size() && args[i + 1] == ' ') ++i;
      continue;
    }
    current += ch;
  }
  // An empty argument list gives an empty vector, which is why callers check the size before
  // indexing.
  if (!current.empty()) out.push_back(current);
  return out;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A string argument as -xx prints it: "\x2f\x74...". Nullopt when it is
// not one, or when strace cut it short ("..." after the quote).
std::optional<std::string> decode(std::string_view token) {
  if (token.size() < 2 || token.front() != '"') return std::nullopt;
  const std::size_t close = token.find('"', 1);
  // The closing quote must be the last character; the "..." of a shortened string comes after it
  // and is refused here.
  if (close == std::string_view::npos || close + 1 != token.size())
    return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < close;) {
    // Four characters make one byte. For "\x2f" the closing quote is at 5, so i = 1 passes (1 + 3
    // < 5), yields 0x2f and moves i to 5, the end. The empty string "" skips the loop and is a
    // valid empty result, not nullopt.
    if (i + 3 >= close || token[i] != '\\' || token[i + 1] != 'x')
      return std::nullopt;
    const int hi = hex_value(token[i + 2]);
    const int lo = hex_value(token[i + 3]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 4;
  }
  return out;
}

// The buffers of an iovec array, joined.
std::optional<std::string> decode_iovec(std::string_view token) {
  // Each buffer starts at the quote right after iov_base= and runs to the next quote. A base that
  // is not a string, such as NULL, fails in decode() or finds no quote, and the whole array is
  // refused. An array without buffers gives an empty string.
  std::string out;
  constexpr std::string_view kBase = "iov_base=";
  for (std::size_t at = token.find(kBase); at != std::string_view::npos;
       at = token.find(kBase, at + 1)) {
    const std::size_t begin = at + kBase.size();
    const std::size_t end = token.find('"', begin + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const auto part = decode(token.substr(begin, end - begin + 1));
    if (!part) return std::nullopt;
    out += *part;
  }
  return out;
}

// Base 0 reads octal and hex as strace prints them: 0644 is 420. Parsing stops at the first
// character that does not fit, so "-1 ENOENT (...)" gives -1. Text without a number, such as "?",
// gives -1 too.
long long number(const std::string &token) {
  char *end = nullptr;
  const long long n = std::strtoll(token.c_str(), &end, 0);
  return end != token.c_str() ? n : -1;
}

// The added bars make whole flags match at either end of the list, and keep O_DIRECT from matching
// inside O_DIRECTORY.
bool has_flag(const std::string &flags, const std::string &flag) {
  return ("|" + flags + "|").find("|" + flag + "|") != std::string::npos;
}

// Replays the run's calls on a model of the directory, turning descriptors
// into inodes and paths into names relative to the directory.
class TraceReader {
 public:
  TraceReader(const std::string &dir, const Files &initial, Recording &out)
      : out_(out) {
    // The directory is kept in two spellings, as given and with symbolic links resolved, because
    // the trace may use either. The first is the base for relative paths in resolve().
    roots_.push_back(fs::path(dir).lexically_normal().string());
    std::error_code ec;
    const std::string canonical = fs::weakly_canonical(dir, ec).string();
    if (!ec && canonical != roots_.front()) roots_.push_back(canonical);
    // An inode number is also its index in sizes_, so both must grow together, here and in
    // opened(). Files are numbered in name order: a.db and b.db get 0 and 1.
    for (const auto &[name, contents] : initial) {
      out_.initial_inodes[name] = out_.inode_count;
      names_[name] = out_.inode_count++;
      sizes_.push_back(contents.size());
    }
  }

  // Takes one line, "pid name(args) = result", and hands the whole call to call(). Lines must come
  // in log order, since descriptors, names and offsets carry over from one to the next. A line
  // without a pid or a call is skipped.
  void line(const std::string &text) {
    std::istringstream in(text);
    long long pid = 0;
    const std::size_t call_at = text.find_first_not_of("0123456789 ");
    if (!(in >> pid) || call_at == std::string::npos) return;
    std::string rest = text.substr(call_at);
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    // With several threads strace may split a call: `7 fsync(3 <unfinished ...>` and later `7 <...
    // fsync resumed>) = 0`. The head waits under its pid until the rest arrives.
    if (rest.size() >= kUnfinished.size() &&
        rest.compare(rest.size() - kUnfinished.size(), kUnfinished.size(),
                     kUnfinished) == 0) {
      rest.resize(rest.size() - kUnfinished.size());
      // An exit is never resumed: the process is gone.
      if (rest.rfind("exit_group(", 0) == 0) {
        // The added " = ?" supplies the result separator, without which call() would drop the
        // line.
        call(pid, rest + " = ?");
      } else {
        unfinished_[pid] = rest;
      }
      return;
    }
    if (rest.rfind("<... ", 0) == 0) {
      const std::size_t resumed = rest.find(" resumed>");
      if (resumed == std::string::npos) return;
      // The 9 is the length of " resumed>"; head and tail join into `fsync(3) = 0`. The call is
      // recorded at this point, so the recording follows the order in which calls returned, not
      // the order in which they began.
      rest = unfinished_[pid] + rest.substr(resumed + 9);
      unfinished_.erase(pid);
    }
    // The process of the first whole call counts as the traced program; call() records an exit for
    // this pid alone.
    if (first_pid_ < 0) first_pid_ = pid;
    call(pid, rest);
  }

 private:
  struct Handle {
    bool outside = false;  // a file outside the directory: not modelled
    bool is_dir = false;
    // Stays -1 for directories and outside files, so outside and is_dir must be checked before it
    // is used as an index into sizes_.
    int inode = -1;
    // Relative to the run's directory, and empty for that directory itself.
    std::string dir;
    // Where the next write or writev starts. lseek sets it; the positioned writes neither use nor
    // move it.
    std::uint64_t offset = 0;
    bool append = false;
  };

  // The handle of a descriptor the program writes or syncs: null for one
  // outside the directory or for standard output and error; a descriptor
  // the trace never opened fails the reading, as it could be anything.
  Handle *handle(const std::string &fd_token) {
    // The pointer returned refers into fds_ and is good until that descriptor's entry is erased.
    const int fd = static_cast<int>(number(fd_token));
    const auto h = fds_.find(fd);
    if (h == fds_.end()) {
      if (fd > 2) fail("fd " + fd_token + " was never opened in the trace");
      return nullptr;
    }
    return h->second.outside ? nullptr : &h->second;
  }

  void fail(const std::string &why) {
    // Keeps the first reason. Reading goes on after it, so calls can hold entries past the
    // failure, and error has to be checked before they are relied on.
    if (out_.error.empty()) out_.error = why;
  }

  // Splits at the first "(" and the last " = ": `write(3, "\x61", 1) = 1` becomes the name write,
  // three arguments and the result 1. Text that does not have this shape is ignored.
  void call(long long pid, const std::string &text) {
    const std::size_t open_paren = text.find('(');
    const std::size_t equals = text.rfind(" = ");
    if (open_paren == std::string::npos || equals == std::string::npos) return;
    const std::string name = text.substr(0, open_paren);
    // strace pads with spaces before the equals sign to align results; they must go before the
    // closing parenthesis can be checked.
    std::string inner = text.substr(open_paren + 1, equals - open_paren - 1);
    while (!inner.empty() && inner.back() == ' ') inner.pop_back();
    if (inner.empty() || inner.back() != ')') return;
    inner.pop_back();
    const std::vector<std::string> args = split_args(inner);
    const std::string result = text.substr(equals + 3);
    // Must come before the test of the result: exit_group never returns, its result is "?", and
    // number() makes that -1, which would pass for a failed call.
    if (name == "exit_group") {
      if (pid == first_pid_ && !args.empty())
        push(Call::exit_with(static_cast<int>(number(args[0]))));
      return;
    }
    const long long ret = number(result);
    if (ret < 0) return;  // failed: it changed nothing
    if (name == "open" || name == "openat" || name == "creat") {
      opened(name, args, static_cast<int>(ret));
    } else if (name == "close" && !args.empty()) {
      fds_.erase(static_cast<int>(number(args[0])));
    } else if (name == "write" || name == "pwrite64" || name == "writev" ||
               name == "pwritev" || name == "pwritev2") {
      written(name, args, static_cast<std::uint64_t>(ret));
    } else if (name == "lseek" && !args.empty()) {
      const auto fd = fds_.find(static_cast<int>(number(args[0])));
      // lseek returns the resulting absolute offset, so the whence argument need not be worked
      // out.
      if (fd != fds_.end()) fd->second.offset = static_cast<std::uint64_t>(ret);
    } else if (name == "ftruncate" && args.size() >= 2) {
      const Handle *h = handle(args[0]);
      if (h != nullptr && !h->is_dir) {
        const auto size = static_cast<std::uint64_t>(number(args[1]));
        // The size is tracked because a later O_APPEND write takes its offset from it.
        sizes_[static_cast<std::size_t>(h->inode)] = size;
        push(Call::on_inode(Call::Kind::truncate, h->inode, size));
      }
    } else if (name == "unlink" || name == "unlinkat") {
      const bool at = name == "unlinkat";
      if (args.size() < (at ? 3U : 1U)) return;
      // This form removes a directory, and names_ holds files only.
      if (at && args[2].find("AT_REMOVEDIR") != std::string::npos) return;
      const auto path = resolve(at ? args[0] : "AT_FDCWD", args[at ? 1 : 0]);
      // Only the name goes. The inode keeps its slot in sizes_, so a descriptor still open on it
      // can be written and synced as before. A name the model does not hold records nothing.
      if (path && names_.erase(*path) > 0)
        push(Call::on_name(Call::Kind::unlink, *path));
    } else if (name == "rename" || name == "renameat" || name == "renameat2") {
      renamed(name, args);
    } else if (name == "fsync" || name == "fdatasync") {
      const Handle *h = handle(args.at(0));
      if (h == nullptr) return;
      if (h->is_dir) {
        push(Call::on_name(Call::Kind::sync_dir, h->dir));
      } else {
        push(Call::on_inode(Call::Kind::sync_file, h->inode));
      }
    } else {
      not_modelled(name, args, static_cast<int>(ret));
    }
  }

  // The calls traced only to be refused where they reach the directory;
  // a descriptor copied from one outside it stays outside.
  void not_modelled(const std::string &name,
                    const std::vector<std::string> &args, int ret) {
    if (args.empty()) return;
    // The prefix test also takes in F_DUPFD_CLOEXEC.
    const bool copies = name == "dup" || name == "dup2" || name == "dup3" ||
                        (name == "fcntl" && args.size() >= 2 &&
                         args[1].rfind("F_DUPFD", 0) == 0);
    if (name == "fcntl" && !copies) return;  // locks and flags: no data
    const bool by_path = name == "truncate" || name == "openat2" ||
                         name == "link" || name == "linkat" ||
                         name == "symlink" || name == "symlinkat";
    if (by_path) {
      // Any quoted argument counts as a path, and one inside the directory is enough to fail the
      // reading.
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].empty() || args[i].front() != '"') continue;
        // linkat has a descriptor before each of its paths: argument 0 goes with path 1, and
        // argument 2 with path 3.
        const std::string dirfd =
            name == "openat2" || (name == "linkat" && i == 1)
                ? args[0]
                : (name == "linkat" && i == 3 ? args[2] : "AT_FDCWD");
        if (resolve(dirfd, args[i]))
          fail(name + " in the directory is not modelled");
      }
      return;
    }
    const int fd = static_cast<int>(number(args[0]));
    const auto h = fds_.find(fd);
    // A descriptor above 2 that the trace never opened counts as inside, so that it is refused and
    // not silently passed over.
    const bool outside = h == fds_.end() ? fd <= 2 : h->second.outside;
    if (!outside) {
      fail(name + " on a file of the directory is not modelled");
    } else if (copies && ret > 2) {
      // Without an entry, handle() would fail on the copy's first write. A copy onto 0, 1 or 2
      // adds none, because written() knows standard output and error by their absence from fds_.
      Handle copy;
      copy.outside = true;
      fds_[ret] = copy;
    }
  }

  void push(Call c) { out_.calls.push_back(std::move(c)); }

  // A path argument, relative to the directory; nullopt outside it.
  std::optional<std::string> resolve(const std::string &dirfd,
                                     const std::string &token) {
    // A path that cannot be read fails the reading, since it might name a file of the directory.
    const auto decoded = decode(token);
    if (!decoded) {
      fail("unreadable path argument " + token);
      return std::nullopt;
    }
    fs::path path = *decoded;
    if (path.is_relative()) {
      if (dirfd == "AT_FDCWD") {
        // record() starts the program in the directory, so that is where its relative paths begin.
        // This holds while the program does not change its working directory, as chdir is not
        // among the traced calls.
        path = fs::path(roots_.front()) / path;
      } else {
        const auto fd = fds_.find(static_cast<int>(number(dirfd)));
        if (fd == fds_.end() || !fd->second.is_dir) return std::nullopt;
        path = fs::path(roots_.front()) / fd->second.dir / path;
      }
    }
    // Normalised as text, without asking the file system: /t/run/x/../a.db becomes /t/run/a.db,
    // whether or not x still exists.
    const std::string normal = path.lexically_normal().string();
    for (const std::string &root : roots_) {
      // The directory itself is the empty string, which callers must keep apart from nullopt,
      // meaning outside.
      if (normal == root || normal == root + "/") return std::string();
      // The slash is part of the comparison, so that root /t/run does not claim /t/run2/a.db. For
      // /t/run/a.db the first 7 characters match and a.db is returned.
      if (normal.compare(0, root.size() + 1, root + "/") == 0)
        return normal.substr(root.size() + 1);
    }
    return std::nullopt;
  }

  void opened(const std::string &name, const std::vector<std::string> &args,
              int fd) {
    const bool at = name == "openat";
    if (args.size() < (at ? 3U : 2U)) return;
    const auto path = resolve(at ? args[0] : "AT_FDCWD", args[at ? 1 : 0]);
    // The kernel has just handed out this number, so an older entry is stale, for instance after a
    // close the trace did not show.
    fds_.erase(fd);
    if (!path) {
      // Recorded and not left out: handle() ignores an outside descriptor but fails on an unknown
      // one.
      fds_[fd].outside = true;
      return;
    }
    // creat has no flags argument; its second one is the mode, so the flags it implies are spelled
    // out.
    const std::string flags =
        name == "creat" ? "O_WRONLY|O_CREAT|O_TRUNC" : args[at ? 2 : 1];
    Handle h;
    h.append = has_flag(flags, "O_APPEND");
    std::error_code ec;
    const auto known = names_.find(*path);
    if (has_flag(flags, "O_TMPFILE")) {
      fail("O_TMPFILE is not modelled: " + *path);
      return;
    }
    // Asks the real file system while the log is read, not as it was when the call ran, so the
    // directory must still be there during parsing.
    if (known == names_.end() &&
        (path->empty() ||
         fs::is_directory(fs::path(roots_.front()) / *path, ec))) {
      h.is_dir = true;
      h.dir = *path;
    } else if (known != names_.end()) {
      h.inode = known->second;
      const bool writes =
          has_flag(flags, "O_WRONLY") || has_flag(flags, "O_RDWR");
      auto &size = sizes_[static_cast<std::size_t>(h.inode)];
      // Truncating an empty file changes nothing and is not recorded.
      if (has_flag(flags, "O_TRUNC") && writes && size > 0) {
        size = 0;
        push(Call::on_inode(Call::Kind::truncate, h.inode, 0));
      }
    } else if (has_flag(flags, "O_CREAT")) {
      // Number, name and size are added together, which keeps the inode a valid index into sizes_.
      h.inode = out_.inode_count++;
      names_[*path] = h.inode;
      sizes_.push_back(0);
      push(Call::on_name(Call::Kind::create, *path, h.inode));
    } else {
      // The open succeeded without O_CREAT on a name missing from names_. A file in a subdirectory
      // ends up here, since read_files() does not list it.
      fail("opened " + *path + ", which the model does not hold");
      return;
    }
    fds_[fd] = h;
  }

  void written(const std::string &name, const std::vector<std::string> &args,
               std::uint64_t count) {
    if (args.size() < 3) return;
    const int fd = static_cast<int>(number(args[0]));
    const bool vector =
        name == "writev" || name == "pwritev" || name == "pwritev2";
    auto bytes = vector ? decode_iovec(args[1]) : decode(args[1]);
    // A buffer shorter than the count means that strace cut it, as with a write beyond the -s
    // limit; replaying it would put wrong contents in the file.
    if (!bytes || bytes->size() < count) {
      fail(name + " on fd " + args[0] + ": buffer not traced in full");
      return;
    }
    // A partial write puts down only the first bytes: 5 passed and 3 returned keeps 3.
    bytes->resize(static_cast<std::size_t>(count));  // at most its size
    // Once the program has opened a file as descriptor 1 or 2, fds_ has an entry and the bytes go
    // to that file instead.
    if ((fd == 1 || fd == 2) && fds_.count(fd) == 0) {
      push(Call::message_on(fd, std::move(*bytes)));
      return;
    }
    Handle *h = handle(args[0]);
    if (h == nullptr || h->is_dir) return;
    const auto inode = static_cast<std::size_t>(h->inode);
    std::uint64_t offset = 0;
    if (name == "write" || name == "writev") {
      // O_APPEND moves to the end before writing: with a size of 100, 20 bytes go to offset 100,
      // and both the offset and the size become 120.
      if (h->append) h->offset = sizes_[inode];
      offset = h->offset;
      h->offset += count;
    } else {
      // In the positioned calls the offset is the fourth argument, after the buffer and its length
      // or count.
      offset = static_cast<std::uint64_t>(number(args.at(3)));
    }
    // A write inside the file leaves the size alone, one past the end grows it: 4096 bytes at 8192
    // make it at least 12288.
    sizes_[inode] = std::max(sizes_[inode], offset + count);
    if (count > 0)
      push(Call::on_inode(Call::Kind::write, h->inode, offset,
                          std::move(*bytes)));
  }

  void renamed(const std::string &name, const std::vector<std::string> &args) {
    const bool at = name != "rename";
    if (args.size() < (at ? 4U : 2U)) return;
    // Both ends are resolved before anything changes, because the outcome depends on which of them
    // lie inside the directory.
    const auto from = resolve(at ? args[0] : "AT_FDCWD", args[at ? 1 : 0]);
    const auto to = resolve(at ? args[2] : "AT_FDCWD", args[at ? 3 : 1]);
    if (!from && !to) return;
    if (!from) {
      // The model has no contents for such a file, so it cannot go on correctly.
      fail("a file moved in from outside: " + *to);
      return;
    }
    const auto it = names_.find(*from);
    if (it == names_.end()) return;  // a directory or unknown: not modelled
    const int inode = it->second;
    names_.erase(it);
    if (!to) {
      // Seen from the directory, a file moved out is a name removed.
      push(Call::on_name(Call::Kind::unlink, *from));
      return;
    }
    // A file already at the target loses its name here without an unlink of its own; a replay has
    // to let the rename replace it.
    names_[*to] = inode;
    push(Call::on_name(Call::Kind::rename, *from, -1, *to));
  }

  // Filled in place, so the Recording must outlive the reader.
  Recording &out_;
  std::vector<std::string> roots_;
  std::map<std::string, int> names_;
  // Indexed by inode. Entries are never removed, not even when the last name goes.
  std::vector<std::uint64_t> sizes_;
  // One table for every traced process: the programs traced here do not
  // fork, and one exec keeps the table.
  std::map<int, Handle> fds_;
  // Keyed by pid, as a thread can have one call pending at a time.
  std::map<long long, std::string> unfinished_;
  long long first_pid_ = -1;
};

}  // namespace

const std::string &tracing_unavailable() {
  static const std::string reason = [] {
    // Traces a trivial program, because a strace that is installed may still be refused ptrace.
    // The static runs this once, and later calls return the same string.
    const testsupport::RunResult r =
        testsupport::run({"strace", "-o", "/dev/null", "true"},
                         fs::temp_directory_path(), testsupport::Wrapper::none);
    if (r.exit_status == 0) return std::string();
    // 127 is the usual exit status for a command that was not found.
    if (r.exit_status == 127) return std::string("strace is not installed");
    std::string err = r.err.substr(0, r.err.find('\n'));
    return "strace cannot trace here (exit " + std::to_string(r.exit_status) +
           (err.empty() ? "" : ": " + err) +
           "); ptrace may be forbidden in this container or chroot";
  }();
  return reason;
}

Recording parse_trace(const std::string &log, const std::string &dir,
                      const Files &initial) {
  Recording rec;
  rec.initial = initial;
  // The reader writes into rec through a reference; result is left at its default, for record() to
  // fill in.
  TraceReader reader(dir, initial, rec);
  std::istringstream in(log);
  for (std::string text; std::getline(in, text);) reader.line(text);
  return rec;
}

Recording record(const std::vector<std::string> &command,
                 const std::string &dir, const Files &initial,
                 const std::string &trace_file) {
  std::vector<std::string> argv = strace_words(trace_file);
  argv.insert(argv.end(), command.begin(), command.end());
  // LeakSanitizer cannot run under ptrace: a sanitized build's leaks are
  // for its untraced runs to find.
  const char *asan = std::getenv("ASAN_OPTIONS");
  testsupport::RunOptions options;
  // The setting goes last because the later of two equal options wins: "detect_leaks=1" becomes
  // "detect_leaks=1:detect_leaks=0". An unset variable just leaves a leading colon.
  options.env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                 ":detect_leaks=0"};
  const testsupport::RunResult r =
      testsupport::run(argv, dir, testsupport::Wrapper::none, options);
  // Read after the run has ended, when the log is complete and dir is as the program left it,
  // which opened() relies on to recognise directories.
  Recording rec = parse_trace(testsupport::read_file(trace_file), dir, initial);
  rec.result = r;
  return rec;
}

}  // namespace crash
