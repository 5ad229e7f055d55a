// SPDX-License-Identifier: MIT
#include "crash_explorer.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace crash {

// Works out the file contents a crash could leave behind, given a recorded sequence of file calls.
// The constructor finds for each disk-changing call the later sync that makes it durable, and cuts
// the calls into pieces. explore() then stops after each prefix of the calls, keeps every durable
// piece, combines it with subsets of the pending ones, and records each combination whose replayed
// files hash to something new. States hold piece indices rather than contents, so build() replays
// them through the same apply(). Both rely on pieces_ being in call order.
const char *name(Pass p) {
  return p == Pass::whole_writes ? "whole writes" : "torn writes";
}

namespace {

// A name without a slash gives "", and "a/b.db" gives "a". The constructor compares the result
// with the name of a sync_dir call, so both must spell a directory the same way.
std::string parent_of(const std::string &name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

bool is_shm(const std::string &name) {
  constexpr std::string_view kShm = "-shm";
  return name.size() >= kShm.size() &&
         name.compare(name.size() - kShm.size(), kShm.size(), kShm) == 0;
}

constexpr std::uint64_t kSector = 512;

// Calls outside this list (syncs, messages, exits) yield no pieces; they matter only for when
// pieces become durable or which flags a state gets.
bool changes_disk(Call::Kind k) {
  return k == Call::Kind::create || k == Call::Kind::truncate ||
         k == Call::Kind::write || k == Call::Kind::unlink ||
         k == Call::Kind::rename;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t x) {
  return (h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2))) *
         0xff51afd7ed558ccdULL;
}

// States are told apart by this alone: among the few thousand of one run,
// two distinct ones share 64 bits with odds of about 1e-12.
std::uint64_t hash_of(const Files &files) {
  std::uint64_t h = files.size();
  const std::hash<std::string_view> hash;
  for (const auto &[name, contents] : files) {
    h = mix(h, hash(name));
    h = mix(h, contents.size());
    h = mix(h, hash(contents));
  }
  return h;
}

}  // namespace

Explorer::Explorer(const Recording &recording, Pass pass)
    : recording_(recording) {
  const std::vector<Call> &calls = recording.calls;
  // Inodes whose first name is SQLite's shared-memory file.
  std::vector<bool> shm(static_cast<std::size_t>(recording.inode_count));
  // Marked per inode, because writes are matched to their file by inode, whatever it is called by
  // then.
  for (const auto &[file, inode] : recording.initial_inodes)
    shm[static_cast<std::size_t>(inode)] = is_shm(file);
  for (const Call &c : calls) {
    if (c.kind == Call::Kind::create)
      shm[static_cast<std::size_t>(c.inode)] = is_shm(c.name);
  }

  // The index calls.size() stands for "not durable within the recording": explore() tests for an
  // index below the cut, and the cut goes no higher than calls.size().
  durable_after_.assign(calls.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call &c = calls[i];
    if (!changes_disk(c.kind)) continue;
    const bool on_shm = c.inode >= 0
                            ? shm[static_cast<std::size_t>(c.inode)]
                            : is_shm(c.name) && (c.to.empty() || is_shm(c.to));
    if (on_shm) {
      durable_after_[i] = i;  // kept as recorded
    } else if (c.kind == Call::Kind::write || c.kind == Call::Kind::truncate) {
      // The first later sync of the same inode settles it; a sync of another file does not count.
      for (std::size_t j = i + 1; j < calls.size(); ++j) {
        if (calls[j].kind == Call::Kind::sync_file &&
            calls[j].inode == c.inode) {
          durable_after_[i] = j;
          break;
        }
      }
    } else {
      // A name's change is durable once each directory it touches is synced.
      std::vector<std::string> dirs = {parent_of(c.name)};
      if (c.kind == Call::Kind::rename) dirs.push_back(parent_of(c.to));
      std::size_t last = i;
      for (const std::string &d : dirs) {
        std::size_t j = i + 1;
        while (j < calls.size() &&
               !(calls[j].kind == Call::Kind::sync_dir && calls[j].name == d))
          ++j;
        // A rename from a/x to b/y, with a synced at call 7 and b at call 9, is durable after 9. A
        // directory left unsynced gives calls.size(), which wins the maximum.
        last = std::max(last, j);
      }
      durable_after_[i] = last;
    }
  }

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call &c = calls[i];
    if (!changes_disk(c.kind)) continue;
    const auto index = static_cast<std::uint32_t>(i);
    if (pass == Pass::torn_writes && c.kind == Call::Kind::write) {
      // Sectors of the file: a write's pieces end where the file's do.
      std::uint64_t begin = 0;
      while (begin < c.bytes.size()) {
        const std::uint64_t at = c.offset + begin;
        // Cuts at sector boundaries of the file, not of the buffer: 600 bytes at offset 500 become
        // the ranges 0-12, 12-524 and 524-600.
        const std::uint64_t end = std::min<std::uint64_t>(
            c.bytes.size(), begin + kSector - at % kSector);
        pieces_.push_back({index, begin, end});
        begin = end;
      }
    } else {
      pieces_.push_back({index, 0, c.bytes.size()});
    }
  }
}

Files Explorer::apply(const std::vector<std::uint32_t> &pieces) const {
  // Names map to inodes and contents are kept per inode, so a write still reaches its file after a
  // rename, even if the rename itself is left out.
  std::map<std::string, int> names = recording_.initial_inodes;
  std::vector<std::string> contents(
      static_cast<std::size_t>(recording_.inode_count));
  for (const auto &[file, inode] : recording_.initial_inodes)
    contents[static_cast<std::size_t>(inode)] = recording_.initial.at(file);
  for (const std::uint32_t p : pieces) {
    const Piece &piece = pieces_[p];
    const Call &c = recording_.calls[piece.call];
    switch (c.kind) {
      case Call::Kind::create:
        names[c.name] = c.inode;
        break;
      case Call::Kind::truncate:
        contents[static_cast<std::size_t>(c.inode)].resize(in_memory(c.offset),
                                                           '\0');
        break;
      case Call::Kind::write: {
        std::string &data = contents[static_cast<std::size_t>(c.inode)];
        const std::size_t at = in_memory(c.offset + piece.begin);
        const std::size_t length = in_memory(piece.end - piece.begin);
        // Fills with zeros the gap left when an earlier write that extended the file is not among
        // the pieces.
        if (data.size() < at + length) data.resize(at + length, '\0');
        data.replace(at, length, c.bytes, in_memory(piece.begin), length);
        break;
      }
      case Call::Kind::unlink:
        names.erase(c.name);
        break;
      case Call::Kind::rename: {
        const auto it = names.find(c.name);
        if (it == names.end()) break;  // its creation did not persist
        const int inode = it->second;
        names.erase(it);
        // Replaces whatever inode the target name had, as a rename over an existing file does.
        names[c.to] = inode;
        break;
      }
      default:
        break;
    }
  }
  Files files;
  for (const auto &[file, inode] : names)
    files[file] = std::move(contents[static_cast<std::size_t>(inode)]);
  return files;
}

Files Explorer::build(const State &state) const { return apply(state.pieces); }

Exploration Explorer::explore(const ExploreOptions &options) const {
  const std::vector<Call> &calls = recording_.calls;
  Exploration ex;
  // One cut before the first call and one after each call.
  ex.cut_points = calls.size() + 1;
  std::unordered_map<std::uint64_t, std::size_t> seen;
  std::mt19937_64 rng(options.seed);
  // The states of the last cut point whose pieces changed: a cut point that
  // adds no piece and makes none durable has exactly the same ones.
  std::vector<std::size_t> current;
  // No real count equals SIZE_MAX, so the first cut point always builds its states, even with no
  // pieces.
  std::size_t last_executed = SIZE_MAX;
  std::size_t last_durable = SIZE_MAX;
  bool after_promise = false;
  bool after_exit = false;

  for (std::size_t cut = 0; cut <= calls.size(); ++cut) {
    if (cut > 0) {
      const Call &c = calls[cut - 1];
      after_promise |= c.kind == Call::Kind::message && c.fd == 1 &&
                       c.bytes == options.promise;
      after_exit |= c.kind == Call::Kind::exit && c.status == 0;
    }
    std::vector<std::uint32_t> durable;
    std::vector<std::uint32_t> pending;
    // Pieces follow call order, so the loop can stop at the first one past the cut.
    for (std::uint32_t p = 0; p < pieces_.size() && pieces_[p].call < cut;
         ++p) {
      (durable_after_[pieces_[p].call] < cut ? durable : pending).push_back(p);
    }
    if (pending.size() > options.enumerate_up_to) ++ex.sampled_cut_points;
    const std::size_t executed = durable.size() + pending.size();
    // Comparing counts is enough: executed pieces are a prefix that only grows, and a durable
    // piece stays durable.
    if (executed != last_executed || durable.size() != last_durable) {
      last_executed = executed;
      last_durable = durable.size();
      current.clear();
      // Each subset as a bit mask over `pending`.
      std::vector<std::vector<bool>> subsets;
      if (pending.size() <= options.enumerate_up_to) {
        // With 3 pending pieces there are 8 masks; mask 5 keeps the first and third. The shift
        // needs enumerate_up_to below 64.
        for (std::uint64_t m = 0; m < (std::uint64_t{1} << pending.size());
             ++m) {
          std::vector<bool> s(pending.size());
          for (std::size_t b = 0; b < pending.size(); ++b)
            s[b] = ((m >> b) & 1U) != 0;
          subsets.push_back(std::move(s));
        }
      } else {
        // Nothing and everything pending are both tried before the random samples, which a given
        // seed repeats.
        subsets.emplace_back(pending.size(), false);
        subsets.emplace_back(pending.size(), true);
        for (std::size_t n = 0; n < options.samples; ++n) {
          std::vector<bool> s(pending.size());
          std::uint64_t bits = 0;
          for (std::size_t b = 0; b < pending.size(); ++b) {
            if (b % 64 == 0) bits = rng();
            s[b] = ((bits >> (b % 64)) & 1U) != 0;
          }
          subsets.push_back(std::move(s));
        }
      }
      for (const std::vector<bool> &subset : subsets) {
        std::vector<std::uint32_t> chosen = durable;
        for (std::size_t b = 0; b < pending.size(); ++b) {
          if (subset[b]) chosen.push_back(pending[b]);
        }
        // Durable and pending pieces can interleave: durable 0 and 3 with pending 1 must replay as
        // 0, 1, 3, or an older write would overwrite a newer one.
        std::sort(chosen.begin(), chosen.end());
        const std::uint64_t key = hash_of(apply(chosen));
        // A state already seen keeps its first cut and pieces; only its index is reused.
        const auto [it, added] = seen.emplace(key, ex.states.size());
        if (added) {
          State s;
          s.cut = cut;
          s.pieces = std::move(chosen);
          ex.states.push_back(std::move(s));
        }
        current.push_back(it->second);
      }
      // Different subsets can give the same files, so an index may appear more than once.
      std::sort(current.begin(), current.end());
      current.erase(std::unique(current.begin(), current.end()), current.end());
    }
    // Runs at every cut, including those that reuse current: a message or exit adds no piece, yet
    // the same states are now possible after it. A state first found before the promise thus gains
    // the flag if it can still occur afterwards.
    for (const std::size_t s : current) {
      ex.states[s].after_promise |= after_promise;
      ex.states[s].after_exit |= after_exit;
    }
  }
  return ex;
}

}  // namespace crash
