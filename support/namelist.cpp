/*
 * Reads one namelist group from a file held whole in memory: read loads the text, then a one-shot
 * parser walks it with a single forward cursor. find_group passes over comments, other groups and
 * stray text up to the wanted header, and read_body takes items until a slash or &end. Each item's
 * designator is resolved to a range of the bound item's targets. read_item lays values, null
 * values and repeat counts over that range in storage order, converting each through store by the
 * target's kind. Every fault ends the program inside the parser, so no call returns a failure.
 */
#include "support/namelist.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "support/ferror.h"
#include "support/freeform.h"
#include "support/recio.h"

namespace da::namelist {

namespace {

// Group and item names are compared in lower case on both sides, so the file's letter case does
// not matter.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }
// A carriage return counts as a blank, so lines ending in CR LF read like lines ending in LF.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// Characters that end an undelimited value.
bool ends_value(char c) { return is_blank(c) || c == '\n' || c == ',' || c == '/' || c == '!'; }

// Logical values: an optional period, T or F, then optionally more letters
// and periods (.true., .T., T, true, .FALSE.).
bool parse_logical(std::string_view t, bool& v) {
  // Example: ".False." lowers to ".false.", b = 1, s[1] is 'f' and the rest is letters and a
  // period, so v = false; "t2" and an empty text are refused.
  std::string s = lower(t);
  std::size_t b = !s.empty() && s[0] == '.' ? 1 : 0;
  if (b >= s.size() || (s[b] != 't' && s[b] != 'f')) return false;
  for (std::size_t i = b + 1; i < s.size(); ++i)
    if (!is_alpha(s[i]) && s[i] != '.') return false;
  v = s[b] == 't';
  return true;
}

const char* kind_text(target::kind k) {
  switch (k) {
    case target::kind::integer: return "integer expected";
    case target::kind::real32:
    case target::kind::real64: return "real number expected";
    case target::kind::logical: return "logical value expected";
    case target::kind::text: return "quoted text expected";
  }
  return "";
}

// One value as read from the file.
struct value {
  std::string text;
  bool quoted = false;
};

// Stores v into t; false when v is not of t's type.
bool store(const target& t, const value& v) {
  // A quoted value fits only a text item and an unquoted one only a non-text item: bfile = egrid.m
  // and nsol = '3' are both refused.
  if (v.quoted != (t.k == target::kind::text)) return false;
  switch (t.k) {
    case target::kind::integer: return freeform::parse_int(v.text, *static_cast<int*>(t.p));
    case target::kind::real64: return freeform::parse_real(v.text, *static_cast<double*>(t.p));
    case target::kind::real32: {
      double d;
      // Parsed in double precision, then refused beyond the largest float, so 1e39 fails rather
      // than being stored as an infinity.
      if (!freeform::parse_real(v.text, d) || std::fabs(d) > std::numeric_limits<float>::max())
        return false;
      *static_cast<float*>(t.p) = static_cast<float>(d);
      return true;
    }
    case target::kind::logical: return parse_logical(v.text, *static_cast<bool*>(t.p));
    case target::kind::text:
      *static_cast<std::string*>(t.p) = v.text.substr(0, std::min(t.length, v.text.size()));
      return true;
  }
  return false;
}

class parser {
 public:
  parser(const std::string& path, std::string text, group& g)
      : path_(path), text_(std::move(text)), g_(g) {}

  void run() {
    if (!find_group()) fail("namelist group " + g_.name() + " not found");
    read_body();
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    ferror::fexit(path_ + ": " + what, ferror::IO_STATUS);
  }

  bool at_end() const { return i_ >= text_.size(); }
  // Yields '\0' past the end, so lookahead tests there are false instead of reading out of range.
  char peek(std::size_t k = 0) const { return i_ + k < text_.size() ? text_[i_ + k] : '\0'; }

  void skip_blanks() {
    while (!at_end() && is_blank(text_[i_])) ++i_;
  }
  void skip_comment() {
    while (!at_end() && text_[i_] != '\n') ++i_;
  }
  // Blanks, line ends and comments (not commas: they can mean null values).
  void skip_space() {
    while (!at_end()) {
      char c = text_[i_];
      if (is_blank(c) || c == '\n') {
        ++i_;
      } else if (c == '!') {
        skip_comment();
      } else {
        break;
      }
    }
  }
  std::string read_name() {
    std::size_t b = i_;
    if (!at_end() && is_alpha(text_[i_]))
      while (!at_end() && is_name_char(text_[i_])) ++i_;
    return text_.substr(b, i_ - b);
  }
  // The name after an & or $ at the current position, without moving.
  std::string marker_name() const {
    std::size_t j = i_ + 1;
    while (j < text_.size() && is_name_char(text_[j])) ++j;
    return lower(std::string_view(text_).substr(i_ + 1, j - i_ - 1));
  }

  // Moves past the header "&name" of the wanted group; other groups and text
  // around them are passed over.
  bool find_group() {
    while (!at_end()) {
      char c = text_[i_];
      if (c == '!') {
        skip_comment();
      } else if (c == '&' || c == '$') {
        std::string name = marker_name();
        i_ += 1 + name.size();
        // Both sides are lower case, so &NLVARS matches the group nlvars; the first group that
        // matches is the one read.
        if (name == g_.name()) return true;
        // A bare marker or &end is just stepped over; any other group has its body skipped so that
        // its values are not mistaken for headers.
        if (!name.empty() && name != "end") skip_group();
      } else {
        ++i_;
      }
    }
    return false;
  }

  // Passes over the body of another group, up to its end or the next group.
  void skip_group() {
    // Quoted texts are passed over whole, so a slash, & or $ inside them does not end the group.
    while (!at_end()) {
      char c = text_[i_];
      if (c == '!') {
        skip_comment();
      } else if (c == '\'' || c == '"') {
        ++i_;
        while (!at_end() && text_[i_] != c) ++i_;  // a doubled quote re-enters here
        ++i_;
      } else if (c == '/') {
        ++i_;
        return;
      } else if (c == '&' || c == '$') {
        // &end is consumed (four characters); any other marker is left for find_group to read as
        // the next header.
        if (marker_name() == "end") i_ += 4;
        return;
      } else {
        ++i_;
      }
    }
  }

  [[noreturn]] void fail_unterminated() const {
    fail("namelist group " + g_.name() + " is not terminated (no / or &end)");
  }

  void read_body() {
    for (;;) {
      skip_space();
      while (peek() == ',') {
        ++i_;
        skip_space();
      }
      if (at_end()) fail_unterminated();
      char c = peek();
      if (c == '/') return;
      if (c == '&' || c == '$') {
        if (marker_name() == "end") return;
        fail_unterminated();
      }
      // An item must begin with a letter; the message quotes the offending token up to the next
      // value end.
      if (!is_alpha(c)) {
        std::size_t b = i_;
        while (!at_end() && !ends_value(text_[i_])) ++i_;
        fail("namelist group " + g_.name() + ": item name expected at '" +
             text_.substr(b, std::max<std::size_t>(i_ - b, 1)) + "'");
      }
      read_item();
    }
  }

  // The elements an item designator names: [first, last) of the item's elements.
  struct designation {
    std::string text;  // as written
    group::item* it = nullptr;
    std::size_t first = 0, last = 0;
  };

  designation read_designator() {
    designation d;
    std::size_t b = i_;
    std::string name = read_name();
    d.it = g_.find(name);
    if (!d.it) fail("unknown namelist item '" + name + "' in group " + g_.name());
    d.last = d.it->elems.size();
    skip_blanks();
    // With subscripts, first moves to the named element while last stays at the item's end, so a
    // list such as idxgrid(3) = 1, 2 fills the named element and the next one in storage order.
    if (peek() == '(') {
      // The closing parenthesis must come before the line ends.
      std::size_t close = text_.find_first_of(")\n", i_);
      if (close == std::string::npos || text_[close] != ')')
        fail("namelist item '" + name + "' in group " + g_.name() + ": ')' missing");
      std::string subs = text_.substr(i_ + 1, close - i_ - 1);
      i_ = close + 1;
      d.text = text_.substr(b, i_ - b);
      d.first = element_offset(*d.it, d.text, subs);
      skip_blanks();
    }
    if (peek() == '%') {
      ++i_;
      skip_blanks();
      std::string comp = lower(read_name());
      d.text = text_.substr(b, i_ - b);
      auto& cs = d.it->components;
      auto pos = std::find(cs.begin(), cs.end(), comp);
      if (pos == cs.end()) fail("unknown namelist item '" + d.text + "' in group " + g_.name());
      d.first = static_cast<std::size_t>(pos - cs.begin());
      d.last = d.first + 1;
    }
    d.text = rtrim_blanks(text_.substr(b, i_ - b));
    return d;
  }

  static std::string rtrim_blanks(std::string s) {
    while (!s.empty() && is_blank(s.back())) s.pop_back();
    return s;
  }

  // Storage offset of the element that the subscripts name.
  std::size_t element_offset(const group::item& it, const std::string& des,
                             const std::string& subs) const {
    std::string where = "namelist item '" + des + "' in group " + g_.name();
    if (it.dims.empty()) fail(where + ": the item is not an array");
    std::vector<int> idx;
    // Subscripts are split at commas, trimmed and parsed as integers; their count must equal the
    // rank and each must lie within its bounds.
    std::size_t b = 0;
    for (;;) {
      std::size_t e = subs.find(',', b);
      std::string s = rtrim_blanks(subs.substr(b, e == std::string::npos ? e : e - b));
      // Leading blanks and tabs go; an all-blank subscript becomes empty and is refused by the
      // parse.
      s.erase(0, std::min(s.find_first_not_of(" \t"), s.size()));
      int v;
      if (!freeform::parse_int(s, v)) fail(where + ": bad subscript '" + s + "'");
      idx.push_back(v);
      if (e == std::string::npos) break;
      b = e + 1;
    }
    if (idx.size() != it.dims.size())
      fail(where + ": " + std::to_string(it.dims.size()) + " subscripts expected");
    // Column-major offset: each subscript adds (index - lower bound) times the product of the
    // earlier extents. For bounds (1:3, 1:4) and subscripts (2, 3): 1*1 + 2*3 = 7.
    std::size_t off = 0, stride = 1;
    for (std::size_t k = 0; k < idx.size(); ++k) {
      auto [lo, hi] = it.dims[k];
      if (idx[k] < lo || idx[k] > hi)
        fail(where + ": index " + std::to_string(idx[k]) + " out of range " + std::to_string(lo) +
             ":" + std::to_string(hi));
      off += static_cast<std::size_t>(idx[k] - lo) * stride;
      stride *= static_cast<std::size_t>(hi - lo + 1);
    }
    return off;
  }

  // True when a name designator followed by "=" (or a subscript or
  // component) starts here: the value list before it has ended.
  bool designator_ahead() const {
    // Looks past a name and blanks without moving: in 'idxgrid = 1, 2  nsol = 3' the list ends at
    // nsol, while in 'F /' the F is a value.
    std::size_t j = i_;
    while (j < text_.size() && is_name_char(text_[j])) ++j;
    while (j < text_.size() && is_blank(text_[j])) ++j;
    return j < text_.size() && (text_[j] == '=' || text_[j] == '(' || text_[j] == '%');
  }

  value read_quoted(const designation& d) {
    value v;
    v.quoted = true;
    char q = text_[i_++];
    for (;;) {
      if (at_end())
        fail("namelist item '" + d.text + "' in group " + g_.name() + ": text not terminated");
      char c = text_[i_++];
      if (c == q) {
        // A doubled quote stands for one quote character: 'it''s' gives it's.
        if (peek() != q) break;
        ++i_;
        v.text += q;
      } else if (c == '\n') {
        // A text continued on the next line: the line end is not part of it.
        if (!v.text.empty() && v.text.back() == '\r') v.text.pop_back();
      } else {
        v.text += c;
      }
    }
    return v;
  }

  void read_item() {
    designation d = read_designator();
    skip_blanks();
    if (peek() != '=')
      fail("namelist item '" + d.text + "' in group " + g_.name() + ": '=' expected");
    ++i_;
    // pos is the next element to fill; seen is cleared at each comma, so two commas in a row, or a
    // comma straight after '=', skip an element.
    std::size_t pos = d.first;
    bool seen = false;  // a value since the last comma
    // Refuses to move beyond the designated range before anything is stored, so too many values
    // fail before writing past the item.
    auto advance = [&](std::size_t n) {
      if (pos + n > d.last)
        fail("too many values for namelist item '" + d.text + "' in group " + g_.name());
      pos += n;
    };
    for (;;) {
      skip_space();
      if (at_end()) return;
      char c = peek();
      if (c == '/' || c == '&' || c == '$') return;
      if (c == ',') {
        // Example: x = 1, , 3 sets the first and third elements and leaves the second as it was.
        if (!seen) advance(1);  // a null value: that element keeps its value
        seen = false;
        ++i_;
        continue;
      }
      // Blanks alone also separate values, so 1 2 3 fills three elements; a name followed by =, (
      // or % ends the list.
      if (is_alpha(c) && designator_ahead()) return;

      // r*value repeats the value r times; r* alone is r null values.
      std::size_t rep = 1;
      bool null = false;
      std::size_t j = i_;
      while (j < text_.size() && is_digit(text_[j])) ++j;
      // Digits count as a repeat only when a star follows at once: 2*0 stores 0 twice, while 20 is
      // a plain value.
      if (j > i_ && j < text_.size() && text_[j] == '*') {
        int r = 0;
        if (!freeform::parse_int(std::string_view(text_).substr(i_, j - i_), r) || r < 1)
          fail("namelist item '" + d.text + "' in group " + g_.name() + ": bad repeat count '" +
               text_.substr(i_, j - i_) + "'");
        rep = static_cast<std::size_t>(r);
        i_ = j + 1;
        // r* followed by a value end, or by the end of the file, is r null values: 3*, skips three
        // elements.
        null = at_end() || ends_value(peek());
      }
      if (null) {
        advance(rep);
      } else {
        value v;
        if (peek() == '\'' || peek() == '"') {
          v = read_quoted(d);
        } else {
          std::size_t b = i_;
          while (!at_end() && !ends_value(text_[i_])) ++i_;
          v.text = text_.substr(b, i_ - b);
        }
        std::size_t at = pos;
        advance(rep);
        for (std::size_t k = at; k < at + rep; ++k) {
          const target& t = d.it->elems[k];
          // Each element is checked against its own kind, so one repeated value can fail partway
          // through a component item whose components differ in kind.
          if (!store(t, v))
            fail("bad value " + std::string(v.quoted ? "\"" : "'") + v.text +
                 (v.quoted ? "\"" : "'") + " for namelist item '" + d.text + "' in group " +
                 g_.name() + " (" + kind_text(t.k) + ")");
        }
      }
      seen = true;
    }
  }

  const std::string& path_;
  std::string text_;
  group& g_;
  std::size_t i_ = 0;
};

}  // namespace

group::group(std::string name) : name_(lower(name)) {}

group::item* group::find(std::string_view name) {
  std::string n = lower(name);
  for (auto& it : items_)
    if (it.name == n) return &it;
  return nullptr;
}

void group::add_item(std::string name, std::vector<target> elems,
                     std::vector<std::pair<int, int>> dims, std::vector<std::string> comps) {
  // Binding a name twice, in any case, ends through fabort rather than the file-fault fexit.
  if (find(name)) ferror::fabort("namelist group " + name_ + ": item " + name + " bound twice");
  items_.push_back({lower(name), std::move(elems), std::move(dims), std::move(comps)});
}

// Each component becomes one element with no bounds, so subscripts are refused, a %name designator
// picks one, and a bare name fills them in declaration order.
void group::add_components(std::string name, std::initializer_list<component> comps) {
  std::vector<target> elems;
  std::vector<std::string> names;
  for (const auto& c : comps) {
    elems.push_back(c.t);
    names.push_back(lower(c.name));
  }
  add_item(std::move(name), std::move(elems), {}, std::move(names));
}

void read(const std::string& path, group& g) {
  // A FIFO or device would block the open: refused unopened.  A missing file
  // gets this reader's own line below.
  recio::can_read(path);
  // Opened in binary mode so the bytes reach the parser as they are; CR characters are handled as
  // blanks there.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f)
    ferror::fexit(path + ": cannot open namelist file: " + std::strerror(errno), ferror::IO_STATUS);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread gives 0 both at the end and on error, so the stream's error flag is checked afterwards.
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) ferror::fexit(path + ": read error in namelist file", ferror::IO_STATUS);
  parser(path, std::move(text), g).run();
}

}  // namespace da::namelist
