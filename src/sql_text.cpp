// SPDX-License-Identifier: MIT
#include "sql_text.h"

#include <array>
#include <cstdint>

namespace litedb_sql {
namespace {

// Byte classes of SQLite's tokenizer. A vertical tab cannot begin a blank
// (alone it is an illegal token) but continues one, and ends a Tcl-style
// variable, as the other spaces do; every byte from 0x80 up belongs to an
// identifier.
enum : std::uint8_t {
  k_blank = 1,        // begins a blank
  k_ctype_space = 2,  // continues a blank; ends a Tcl-style variable
  k_digit = 4,
  k_hex = 8,
  k_id = 16,       // continues an identifier (letters, digits, '_', '$')
  k_special = 32,  // may begin a token that hides or is a semicolon
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> c{};
  auto mark = [&c](unsigned char from, unsigned char to, std::uint8_t bits) {
    for (std::size_t b = from; b <= to; ++b) c[b] |= bits;
  };
  for (const char b : {'\t', '\n', '\f', '\r', ' '}) {
    const auto u = static_cast<unsigned char>(b);
    mark(u, u, k_blank | k_ctype_space);
  }
  mark('\v', '\v', k_ctype_space);
  mark('0', '9', k_digit | k_hex | k_id);
  mark('a', 'z', k_id);
  mark('A', 'Z', k_id);
  mark('a', 'f', k_hex);
  mark('A', 'F', k_hex);
  mark('_', '_', k_id);
  mark('$', '$', k_id);
  mark(0x80, 0xff, k_id);
  for (const char b :
       {';', '\'', '"', '`', '[', '-', '/', '$', '@', ':', '#'}) {
    const auto u = static_cast<unsigned char>(b);
    mark(u, u, k_special);
  }
  return c;
}
constexpr std::array<std::uint8_t, 256> classes = make_classes();

enum class tok : std::uint8_t {
  blank,  // white space or a comment
  semi,
  word,  // identifier or keyword
  number,
  quoted,  // string, quoted identifier, [identifier]
  eq,
  lp,
  rp,
  dot,
  plus,
  minus,
  other,  // operators, variables, anything else
  none,   // past the end
};

struct token {
  tok kind = tok::none;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Splits a text into tokens where SQLite's tokenizer does.
class tokenizer {
 public:
  tokenizer(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}

  token next() {
    token t;
    t.begin = pos_;
    if (pos_ >= text_.size()) return t;
    t.kind = scan();
    t.end = pos_;
    return t;
  }
  // The next token that is not blank; tok::none at the end.
  token next_solid() {
    token t = next();
    while (t.kind == tok::blank) t = next();
    return t;
  }
  std::string_view text(const token &t) const {
    return text_.substr(t.begin, t.end - t.begin);
  }
  // Moves over everything up to the next byte that may begin a semicolon,
  // a comment, a quoted token or a variable (whose Tcl form may hold a
  // semicolon). Inside a statement nothing else can end it.
  void skip_plain() {
    const std::size_t n = text_.size();
    for (;;) {
      // Eight bytes at a time first: special bytes are rare in SQL text.
      while (n - pos_ >= 8 &&
             ((classes[byte(pos_)] | classes[byte(pos_ + 1)] |
               classes[byte(pos_ + 2)] | classes[byte(pos_ + 3)] |
               classes[byte(pos_ + 4)] | classes[byte(pos_ + 5)] |
               classes[byte(pos_ + 6)] | classes[byte(pos_ + 7)]) &
              k_special) == 0)
        pos_ += 8;
      while (pos_ < n && (classes[byte(pos_)] & k_special) == 0) ++pos_;
      if (pos_ == n) return;
      const unsigned char c = byte(pos_);
      if (c == '-' || c == '/') {
        const unsigned char opener = c == '-' ? '-' : '*';
        if (at(pos_ + 1) == opener) return;
      } else if (c != '$' || pos_ == 0 || !is(pos_ - 1, k_id)) {
        // Inside an identifier '$' is a letter, not a variable.
        return;
      }
      ++pos_;
    }
  }

 private:
  unsigned char byte(std::size_t i) const {
    return static_cast<unsigned char>(text_[i]);
  }
  unsigned char at(std::size_t i) const {
    return i < text_.size() ? byte(i) : 0;
  }
  bool is(std::size_t i, std::uint8_t cls) const {
    return (classes[at(i)] & cls) != 0;
  }

  tok scan() {
    const unsigned char c = at(pos_);
    if (is(pos_, k_blank)) {
      // A vertical tab cannot begin a blank, but continues one.
      while (is(pos_, k_ctype_space)) ++pos_;
      return tok::blank;
    }
    switch (c) {
      case ';':
        ++pos_;
        return tok::semi;
      case '-':
        if (at(pos_ + 1) != '-') break;
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        return tok::blank;
      case '/':
        // "/*" with nothing after it is a slash to SQLite, not a comment.
        if (at(pos_ + 1) != '*' || pos_ + 2 >= text_.size()) break;
        // An unterminated comment runs to the end of the text.
        for (pos_ += 2; pos_ < text_.size(); ++pos_) {
          if (text_[pos_] == '*' && at(pos_ + 1) == '/') {
            pos_ += 2;
            return tok::blank;
          }
        }
        return tok::blank;
      case '\'':
      case '"':
      case '`':
        // A doubled delimiter stands for itself; unterminated runs to the end.
        for (++pos_; pos_ < text_.size(); ++pos_) {
          if (byte(pos_) == c) {
            if (at(pos_ + 1) != c) break;
            ++pos_;
          }
        }
        if (pos_ < text_.size()) ++pos_;
        return tok::quoted;
      case '[':
        while (pos_ < text_.size() && text_[pos_] != ']') ++pos_;
        if (pos_ < text_.size()) ++pos_;
        return tok::quoted;
      case '=':
        pos_ += at(pos_ + 1) == '=' ? 2 : 1;
        return tok::eq;
      case '(':
        ++pos_;
        return tok::lp;
      case ')':
        ++pos_;
        return tok::rp;
      case '+':
        ++pos_;
        return tok::plus;
      case '.':
        if (is(pos_ + 1, k_digit)) return scan_number();
        ++pos_;
        return tok::dot;
      case '$':
      case '@':
      case ':':
      case '#':
        scan_variable();
        return tok::other;
      default:
        if (is(pos_, k_digit)) return scan_number();
        if (is(pos_, k_id)) {
          while (is(pos_, k_id)) ++pos_;
          return tok::word;
        }
        break;
    }
    ++pos_;
    return c == '-' ? tok::minus : tok::other;
  }

  // 12, 1.5, .5, 1e-3, 0x1F; letters glued to a decimal number make it one
  // (illegal) token, as in SQLite.
  tok scan_number() {
    if (at(pos_) == '0' && (at(pos_ + 1) | 0x20) == 'x' &&
        is(pos_ + 2, k_hex)) {
      for (pos_ += 2; is(pos_, k_hex);) ++pos_;
      return tok::number;
    }
    while (is(pos_, k_digit)) ++pos_;
    if (at(pos_) == '.') {
      ++pos_;
      while (is(pos_, k_digit)) ++pos_;
    }
    if ((at(pos_) | 0x20) == 'e' &&
        (is(pos_ + 1, k_digit) ||
         ((at(pos_ + 1) == '+' || at(pos_ + 1) == '-') &&
          is(pos_ + 2, k_digit)))) {
      pos_ += 2;
      while (is(pos_, k_digit)) ++pos_;
    }
    while (is(pos_, k_id)) ++pos_;
    return tok::number;
  }

  // $name, :name, @name, #name, with Tcl's $a::b and $a(any;thing).
  void scan_variable() {
    std::size_t name_chars = 0;
    for (++pos_; pos_ < text_.size();) {
      if (is(pos_, k_id)) {
        ++name_chars;
        ++pos_;
      } else if (at(pos_) == '(' && name_chars > 0) {
        do {
          ++pos_;
        } while (pos_ < text_.size() && !is(pos_, k_ctype_space) &&
                 text_[pos_] != ')');
        if (pos_ < text_.size() && text_[pos_] == ')') ++pos_;
        return;
      } else if (at(pos_) == ':' && at(pos_ + 1) == ':') {
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_;
};

bool keyword_is(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((static_cast<unsigned char>(word[i]) | 0x20) != keyword[i])
      return false;
  }
  return true;
}

// sqlite3_complete()'s machine: states, token classes and transitions.
enum state : std::uint8_t {
  s_invalid,  // nothing seen yet
  s_start,    // between statements
  s_normal,
  s_explain,
  s_create,
  s_trigger,  // inside CREATE TRIGGER ... up to its END
  s_semi,     // a semicolon inside a trigger body
  s_end,      // END right after such a semicolon
};
enum token_class : std::uint8_t {
  c_semi,
  c_blank,
  c_other,
  c_explain,
  c_create,
  c_temp,
  c_trigger,
  c_end,
};
// clang-format off
constexpr std::uint8_t transitions[8][8] = {
  //             semi     blank      other      explain    create    temp      trigger    end
  /* invalid */ {s_start, s_invalid, s_normal,  s_explain, s_create, s_normal, s_normal,  s_normal},
  /* start   */ {s_start, s_start,   s_normal,  s_explain, s_create, s_normal, s_normal,  s_normal},
  /* normal  */ {s_start, s_normal,  s_normal,  s_normal,  s_normal, s_normal, s_normal,  s_normal},
  /* explain */ {s_start, s_explain, s_explain, s_normal,  s_create, s_normal, s_normal,  s_normal},
  /* create  */ {s_start, s_create,  s_normal,  s_normal,  s_normal, s_create, s_trigger, s_normal},
  /* trigger */ {s_semi,  s_trigger, s_trigger, s_trigger, s_trigger, s_trigger, s_trigger, s_trigger},
  /* semi    */ {s_semi,  s_semi,    s_trigger, s_trigger, s_trigger, s_trigger, s_trigger, s_end},
  /* end     */ {s_start, s_end,     s_trigger, s_trigger, s_trigger, s_trigger, s_trigger, s_trigger},
};
// clang-format on

token_class word_class(std::string_view w) {
  switch (w.size()) {
    case 3:
      return keyword_is(w, "end") ? c_end : c_other;
    case 4:
      return keyword_is(w, "temp") ? c_temp : c_other;
    case 6:
      return keyword_is(w, "create") ? c_create : c_other;
    case 7:
      if (keyword_is(w, "explain")) return c_explain;
      return keyword_is(w, "trigger") ? c_trigger : c_other;
    case 9:
      return keyword_is(w, "temporary") ? c_temp : c_other;
    default:
      return c_other;
  }
}

token_class class_of(const tokenizer &tz, const token &t, std::uint8_t state) {
  switch (t.kind) {
    case tok::semi:
      return c_semi;
    case tok::blank:
      return c_blank;
    case tok::word:
      // Keywords matter only where a statement or trigger body may end.
      return state == s_normal || state == s_trigger ? c_other
                                                     : word_class(tz.text(t));
    default:
      return c_other;
  }
}

bool is_name(const token &t) {
  return t.kind == tok::word || t.kind == tok::quoted;
}

// After the pragma's name: [= value | (value)], where value is a signed
// number, a name or a keyword. True when a complete pragma is followed by
// another token: SQLite would carry it out, then fail.
bool pragma_then_more(std::string_view statement, std::size_t begin) {
  tokenizer tz(statement, begin);
  auto next = [&tz] {
    const token t = tz.next_solid();
    return t.kind == tok::semi ? token{} : t;
  };
  auto value = [&](token t) {
    if (t.kind == tok::plus || t.kind == tok::minus) t = next();
    return t.kind == tok::number || is_name(t);
  };

  token t = next();
  if (t.kind == tok::word && keyword_is(tz.text(t), "explain")) {
    t = next();
    if (t.kind == tok::word && keyword_is(tz.text(t), "query")) {
      t = next();
      if (t.kind != tok::word || !keyword_is(tz.text(t), "plan")) return false;
      t = next();
    }
  }
  if (t.kind != tok::word || !keyword_is(tz.text(t), "pragma")) return false;
  // Where the form breaks off before it is complete, SQLite fails before
  // carrying anything out: leave the verdict to it.
  if (!is_name(next())) return false;
  t = next();
  if (t.kind == tok::dot) {
    if (!is_name(next())) return false;
    t = next();
  }
  if (t.kind == tok::eq) {
    if (!value(next())) return false;
    t = next();
  } else if (t.kind == tok::lp) {
    if (!value(next())) return false;
    if (next().kind != tok::rp) return false;
    t = next();
  }
  return t.kind != tok::none;
}

}  // namespace

reading read_sql(std::string_view text) {
  tokenizer tz(text, 0);
  std::uint8_t state = s_invalid;
  token first;  // the first statement's first token
  reading r;
  for (;;) {
    // Within a statement or a trigger body only the next semicolon matters.
    if (state == s_normal || state == s_trigger) tz.skip_plain();
    const token t = tz.next();
    if (t.kind == tok::none) break;
    const std::uint8_t was = state;
    state = transitions[state][class_of(tz, t, state)];
    if (was <= s_start && state > s_start) first = t;
    if (was > s_start && state == s_start) {
      r.end = t.end;
      break;
    }
  }
  if (first.kind == tok::none) return r;  // empty
  r.begin = first.begin;
  if (state != s_start) {
    r.end = text.size();  // the statement runs to the end, unterminated
  } else {
    for (token t = tz.next(); t.kind != tok::none; t = tz.next()) {
      if (t.kind != tok::blank && t.kind != tok::semi) {
        r.what = shape::several;
        return r;
      }
    }
  }
  const std::string_view word = tz.text(first);
  const bool may_be_pragma =
      first.kind == tok::word &&
      (keyword_is(word, "pragma") || keyword_is(word, "explain"));
  r.what = may_be_pragma && pragma_then_more(text.substr(0, r.end), first.begin)
               ? shape::pragma_then_more
               : shape::single;
  return r;
}

}  // namespace litedb_sql
