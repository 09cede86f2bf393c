// Reading one namelist group from a text file, in the syntax Fortran programs
// write and read:
//
//     &nlvars  bfile = 'egrid.m', idxgrid = 1, 192, 2*0, 1, 28,
//              dump_loc%x = 10, partial_grid = F  /
//
// The caller binds its variables by name, then reads:
//
//     namelist::group g("nlvars");
//     g.add("bfile", bfile, 128);        // text of declared length 128
//     g.add("nsol", nsol);
//     g.add("idxgrid", idxgrid);         // farray: bounds give the designators
//     g.add_components("dump_loc", {{"x", &loc.x}, {"y", &loc.y}, {"z", &loc.z}});
//     namelist::read(path, g);
//
// Items the file does not name keep their values.  A text longer than its
// declared length is cut, as Fortran does; a shorter one is stored as given
// (no blank padding).  Other groups before the wanted one are skipped; the
// first group of that name is read.  Every fault of the file (missing file or
// group, unknown item, wrong value, index out of range, too many values, an
// unterminated group) ends the program through ferror::fexit with status 2
// and the line "<program>: <file>: <what>".
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/farray.h"

namespace da::namelist {

// One variable (or array element) the reader may store into.
struct target {
  enum class kind { integer, real32, real64, logical, text };
  kind k = kind::integer;
  void* p = nullptr;
  std::size_t length = 0;  // declared length of a text

  target() = default;
  target(int* v) : k(kind::integer), p(v) {}
  target(float* v) : k(kind::real32), p(v) {}
  target(double* v) : k(kind::real64), p(v) {}
  target(bool* v) : k(kind::logical), p(v) {}
  target(std::string* v, std::size_t len) : k(kind::text), p(v), length(len) {}
};

// A component of a derived-type item: its name and its variable.
struct component {
  std::string name;
  target t;
  component(std::string n, int* v) : name(std::move(n)), t(v) {}
  component(std::string n, float* v) : name(std::move(n)), t(v) {}
  component(std::string n, double* v) : name(std::move(n)), t(v) {}
  component(std::string n, bool* v) : name(std::move(n)), t(v) {}
  component(std::string n, std::string* v, std::size_t len) : name(std::move(n)), t(v, len) {}
};

class group {
 public:
  // One bound item: its elements in storage (column-major) order.
  struct item {
    std::string name;                      // lower case
    std::vector<target> elems;
    std::vector<std::pair<int, int>> dims;  // bounds of an array; empty otherwise
    std::vector<std::string> components;    // names of a derived type's components, lower case
  };

  explicit group(std::string name);

  void add(std::string name, int& v) { add_item(std::move(name), {target(&v)}, {}, {}); }
  void add(std::string name, float& v) { add_item(std::move(name), {target(&v)}, {}, {}); }
  void add(std::string name, double& v) { add_item(std::move(name), {target(&v)}, {}, {}); }
  void add(std::string name, bool& v) { add_item(std::move(name), {target(&v)}, {}, {}); }
  void add(std::string name, std::string& v, std::size_t length) {
    add_item(std::move(name), {target(&v, length)}, {}, {});
  }
  // An array of numbers; its bounds are those of the array.  The group keeps
  // pointers to the elements: bind after the array is allocated.
  template <class T, int N>
  void add(std::string name, fview<T, N> a) {
    static_assert(!std::is_same_v<T, bool>, "logical arrays are not supported");
    std::vector<target> elems;
    elems.reserve(a.size());
    for (T& x : a) elems.emplace_back(&x);
    std::vector<std::pair<int, int>> dims;
    for (int d = 1; d <= N; ++d) dims.emplace_back(a.lbound(d), a.ubound(d));
    add_item(std::move(name), std::move(elems), std::move(dims), {});
  }
  template <class T, int N>
  void add(std::string name, farray<T, N>& a) {
    add(std::move(name), a.view());
  }
  // A derived-type item: its components in declaration order.
  void add_components(std::string name, std::initializer_list<component> comps);

  const std::string& name() const { return name_; }
  // The item of that name (any case), or nullptr.
  item* find(std::string_view name);

 private:
  void add_item(std::string name, std::vector<target> elems, std::vector<std::pair<int, int>> dims,
                std::vector<std::string> comps);

  std::string name_;  // lower case
  std::vector<item> items_;
};

// Reads the group g from the file at path into the bound variables.
void read(const std::string& path, group& g);

}  // namespace da::namelist
