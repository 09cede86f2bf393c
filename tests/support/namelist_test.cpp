/*
 * Checks namelist::read, which finds the first group of the given name in a file and assigns the
 * items it lists to the variables bound to that group, leaving the rest as they were. Variables
 * are bound by name with group::add, texts with a length they are cut to, and derived-type parts
 * with add_components. lokan_vars gathers one group's variables with their initial values and
 * binds them in one place. read_lokan writes a text to a file in a temporary directory and reads
 * it back, so most tests give only the file text. Failures end the run with status 2 and a message
 * starting with the file path.
 */
#include "support/namelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/farray.h"
#include "support/grid_types.h"
#include "tests/testkit.h"

using namespace da;

namespace {

// The variables of lokan's group, with their initial values.
struct lokan_vars {
  // These starting values are what the tests expect for items the file does not name.
  std::string bfile = "egrid", afile = "egrid.out", ofile = "yobs", tfile, dfile = "diag";
  std::string mfile, zfile;
  // A 2 by 3 array indexed from 1, as the out-of-range message 1:3 shows. The first subscript
  // varies fastest, so idxgrid(1,2) is the third value of a list.
  farray<int, 2> idxgrid{2, 3};
  int verblev = 0, nsol = 0, lonrad = 3, latrad = 3, iseq = 0;
  float errthresh = 0.0f;
  bool partial_grid = true;
  std::string obstypes = "PTUV", obs_temp_units = "K", obs_consistency_check = "none";
  grid_types::patch_index dump_loc{0, 0, 0};

  lokan_vars() {
    // idx() of these starting values is {1, 192, 0, 0, 1, 28}, which the null-value test relies
    // on.
    idxgrid(1, 1) = 1, idxgrid(2, 1) = 192;
    idxgrid(1, 2) = 0, idxgrid(2, 2) = 0;
    idxgrid(1, 3) = 1, idxgrid(2, 3) = 28;
  }
  void bind(namelist::group& g) {
    g.add("bfile", bfile, 128);
    g.add("afile", afile, 128);
    g.add("ofile", ofile, 128);
    g.add("tfile", tfile, 128);
    g.add("dfile", dfile, 128);
    g.add("mfile", mfile, 128);
    g.add("zfile", zfile, 128);
    g.add("idxgrid", idxgrid);
    g.add("verblev", verblev);
    g.add("nsol", nsol);
    g.add("lonrad", lonrad);
    g.add("latrad", latrad);
    g.add("errthresh", errthresh);
    g.add("partial_grid", partial_grid);
    g.add("obstypes", obstypes, 4);
    g.add("iseq", iseq);
    g.add("obs_temp_units", obs_temp_units, 1);
    g.add("obs_consistency_check", obs_consistency_check, 12);
    // The parts can be given one by one as dump_loc%x, or together as the list dump_loc = x, y, z
    // in that order. A fourth value is too many.
    g.add_components("dump_loc", {{"x", &dump_loc.x}, {"y", &dump_loc.y}, {"z", &dump_loc.z}});
  }
  // Flattens in storage order so the array can be compared with a plain vector.
  std::vector<int> idx() const { return {idxgrid.begin(), idxgrid.end()}; }
};

lokan_vars read_lokan(const std::string& text) {
  testkit::tmpdir dir;
  std::string path = dir.file("nl.txt");
  testkit::write_file(path, text);
  lokan_vars v;
  namelist::group g("nlvars");
  v.bind(g);
  // The group's name matches the file's regardless of case.
  namelist::read(path, g);
  return v;
}

}  // namespace

// A group as Fortran compilers write it: upper-case names, texts padded with
// blanks, T/F, repeat counts, arrays over lines, components one by one.
TEST(Namelist, ReadsWhatFortranWrites) {
  lokan_vars v = read_lokan(
      "&NLVARS\n"
      " BFILE=\"egrid.m01                                \",\n"
      " AFILE='it''s out',\n"
      " IDXGRID=         1,       192,\n"
      "          2*10         ,         3,        28,\n"
      " VERBLEV=2          , NSOL=20,\n"
      " ERRTHRESH=  2.50000000E-01,\n"
      " PARTIAL_GRID=F,\n"
      " OBSTYPES=\"PT  \",\n"
      " DUMP_LOC%X=         96,\n"
      " DUMP_LOC%Y=         47,\n"
      " DUMP_LOC%Z=          5,\n"
      " /\n");
  // Trailing blanks inside the quotes stay, since the text is well under its length of 128.
  EXPECT_EQ(v.bfile, "egrid.m01                                ");
  // A doubled quote inside a quoted text stands for one quote.
  EXPECT_EQ(v.afile, "it's out");
  // 2*10 gives two values of 10, and the list runs on over the line end.
  EXPECT_EQ(v.idx(), (std::vector<int>{1, 192, 10, 10, 3, 28}));
  EXPECT_EQ(v.verblev, 2);
  EXPECT_EQ(v.nsol, 20);
  EXPECT_FLOAT_EQ(v.errthresh, 0.25f);
  EXPECT_FALSE(v.partial_grid);
  EXPECT_EQ(v.obstypes, "PT  ");
  EXPECT_EQ(v.dump_loc.x, 96);
  EXPECT_EQ(v.dump_loc.y, 47);
  EXPECT_EQ(v.dump_loc.z, 5);
  // Items not in the file keep their values.
  EXPECT_EQ(v.ofile, "yobs");
  EXPECT_EQ(v.dfile, "diag");
  EXPECT_EQ(v.tfile, "");
  EXPECT_EQ(v.lonrad, 3);
  EXPECT_EQ(v.obs_consistency_check, "none");
}

// Hand-written forms: comments, other groups first, $-style markers, element
// designators, derived-type lists, null values, logical and real forms.
TEST(Namelist, HandWrittenForms) {
  // The group &other is skipped whole, even though its quoted texts hold a slash and &nlvars.
  // $nlvars opens the wanted group and $end closes it.
  lokan_vars v = read_lokan(
      "! settings of the run\n"
      "&other  bfile = 'not / this', nsol = 99, x = '&nlvars' /\n"
      "$nlvars   ! the one we want\n"
      "  bfile = \"a \"\"q\"\" b\"  tfile='nature'\n"
      "  idxgrid(2,1) = 96     ! only the high longitude\n"
      "  idxgrid(1,2) = 40, 50 ! a list from a designated element\n"
      "  dump_loc = 10, 20, 5  dump_loc%y=21\n"
      "  Partial_Grid = .false.  lonrad=2 ,\n latrad = 4\n"
      "  errthresh = 5.D-1, obs_temp_units = 'Celsius'\n"
      "  obs_consistency_check = 'vantorel_check_long', nsol = +7\n"
      "$end\n"
      "&nlvars nsol = 1 /\n");
  EXPECT_EQ(v.bfile, "a \"q\" b");
  EXPECT_EQ(v.tfile, "nature");
  // idxgrid(2,1) changes only that element. The list after idxgrid(1,2) fills that element and the
  // next one, (2,2).
  EXPECT_EQ(v.idx(), (std::vector<int>{1, 96, 40, 50, 1, 28}));
  EXPECT_EQ(v.dump_loc.x, 10);
  // The later dump_loc%y overrides the y from the list.
  EXPECT_EQ(v.dump_loc.y, 21);
  EXPECT_EQ(v.dump_loc.z, 5);
  EXPECT_FALSE(v.partial_grid);
  EXPECT_EQ(v.lonrad, 2);
  EXPECT_EQ(v.latrad, 4);
  EXPECT_FLOAT_EQ(v.errthresh, 0.5f);
  // Texts are cut to their declared length.
  EXPECT_EQ(v.obs_temp_units, "C");
  EXPECT_EQ(v.obs_consistency_check, "vantorel_che");
  EXPECT_EQ(v.nsol, 7);  // the first group of that name counts
}

TEST(Namelist, LogicalFormsNullsAndRepeats) {
  struct {
    const char* text;
    bool expect;
  } logicals[] = {{"T", true},      {"F", false},        {".true.", true}, {".FALSE.", false},
                  {".t.", true},    {".f", false},       {"true", true},   {"False", false},
                  {".TRUE.", true}, {"f", false}};
  for (const auto& c : logicals) {
    // Each form is read with both starting values, so a form that left the value alone would fail
    // one of the two.
    for (bool start : {true, false}) {
      lokan_vars v;
      v.partial_grid = start;
      testkit::tmpdir dir;
      testkit::write_file(dir.file("nl"), std::string("&nlvars partial_grid = ") + c.text + "\n/");
      // The group is bound under an upper-case name while the file uses lower case.
      namelist::group g("NLVARS");
      v.bind(g);
      namelist::read(dir.file("nl"), g);
      EXPECT_EQ(v.partial_grid, c.expect) << c.text;
    }
  }
  // Null values (empty between commas, r* alone) keep the elements' values.
  EXPECT_EQ(read_lokan("&nlvars idxgrid = 5,,7, 2*, 9 /").idx(),
            (std::vector<int>{5, 192, 7, 0, 1, 9}));
  // 6*4 fills all six elements. The next case spreads repeats over lines, a blank line and a
  // trailing comma.
  EXPECT_EQ(read_lokan("&nlvars idxgrid = 6*4 /").idx(), (std::vector<int>(6, 4)));
  EXPECT_EQ(read_lokan("&nlvars idxgrid = 2*1\n 2*2,\n\n 2*3, /").idx(),
            (std::vector<int>{1, 1, 2, 2, 3, 3}));
  // A quoted text may go on over a line end, which is not part of it.
  EXPECT_EQ(read_lokan("&nlvars bfile = 'ab\ncd' &end").bfile, "abcd");
  // An empty group changes nothing.
  EXPECT_EQ(read_lokan("&nlvars /").bfile, "egrid");
}

// sigbuild's group, bound to plain variables.
TEST(Namelist, SigbuildGroup) {
  testkit::tmpdir dir;
  testkit::write_file(dir.file("input.nml"),
                      " &INPUT\n"
                      "  CHARDATE = '2005082512extra', REF_SIG_FN = 'sig.ref',\n"
                      "  NSOL = 20, NSPLIT = 4, VERBLEV = 2, phys_grid_fn = 'egrid.%n'\n"
                      " /\n");
  std::string chardate, ref, mean, sigma_out = "sigma.out", sfc, phys = "egrid.out";
  int nsol = 0, nsplit = 1, verblev = 0;
  namelist::group g("input");
  g.add("chardate", chardate, 10);
  g.add("ref_sig_fn", ref, 128);
  g.add("mean_sigma_fn", mean, 128);
  g.add("nsol", nsol);
  g.add("nsplit", nsplit);
  g.add("sigma_out_fn", sigma_out, 128);
  g.add("sfc_fn", sfc, 128);
  g.add("verblev", verblev);
  g.add("phys_grid_fn", phys, 128);
  namelist::read(dir.file("input.nml"), g);
  // CHARDATE is bound with length 10, so the quoted text loses everything past its tenth
  // character.
  EXPECT_EQ(chardate, "2005082512");
  EXPECT_EQ(ref, "sig.ref");
  EXPECT_EQ(nsol, 20);
  EXPECT_EQ(nsplit, 4);
  EXPECT_EQ(verblev, 2);
  EXPECT_EQ(phys, "egrid.%n");
  // Items absent from the group keep their starting values.
  EXPECT_EQ(sigma_out, "sigma.out");
  EXPECT_EQ(mean, "");
}

// Arrays keep their own lower bounds in designators; reals of both widths.
TEST(Namelist, BoundsAndRealArrays) {
  // w has bounds 0..3, and t has lower bounds -1 and 0 and upper bounds 5 and 6, so designators
  // use those bounds.
  farray<double, 1> w({0, 3});
  w.fill(-1.0);
  farray<float, 2> t({-1, 0}, {5, 6});
  double s = 0;
  testkit::tmpdir dir;
  testkit::write_file(dir.file("nl"),
                      "&g w(1) = 1.5d3, 2 t(0,6) = 1e-2 t(-1,5)=-4.  s = 1.5+2 /");
  namelist::group g("g");
  g.add("w", w);
  g.add("t", t);
  g.add("s", s);
  namelist::read(dir.file("nl"), g);
  // w(1) = 1.5d3, 2 fills w(1) and w(2) only, so w(0) and w(3) keep the fill value.
  EXPECT_EQ(w(0), -1.0);
  EXPECT_EQ(w(1), 1500.0);
  EXPECT_EQ(w(2), 2.0);
  EXPECT_EQ(w(3), -1.0);
  EXPECT_FLOAT_EQ(t(0, 6), 0.01f);
  EXPECT_FLOAT_EQ(t(-1, 5), -4.0f);
  // 1.5+2 is a real with a bare signed exponent, 1.5 times 10 squared.
  EXPECT_EQ(s, 150.0);
}

// The last three texts have no group of that name: one has another group, one has no group marker,
// and one has a name that only starts with nlvars.
TEST(Namelist, ErrorsNameFileAndItem) {
  struct {
    const char* text;
    const char* what;
  } cases[] = {
      {"&nlvars foo = 1 /", "unknown namelist item 'foo' in group nlvars"},
      {"&nlvars dump_loc%w = 1 /", "unknown namelist item 'dump_loc%w' in group nlvars"},
      {"&nlvars nsol = 'abc' /",
       "bad value \"abc\" for namelist item 'nsol' in group nlvars (integer expected)"},
      {"&nlvars nsol = 2.5 /",
       "bad value '2.5' for namelist item 'nsol' in group nlvars (integer expected)"},
      {"&nlvars bfile = egrid /",
       "bad value 'egrid' for namelist item 'bfile' in group nlvars (quoted text expected)"},
      {"&nlvars partial_grid = 3 /",
       "bad value '3' for namelist item 'partial_grid' in group nlvars (logical value expected)"},
      {"&nlvars errthresh = 1e40 /",
       "bad value '1e40' for namelist item 'errthresh' in group nlvars (real number expected)"},
      {"&nlvars idxgrid(2,4) = 1 /",
       "namelist item 'idxgrid(2,4)' in group nlvars: index 4 out of range 1:3"},
      {"&nlvars idxgrid(2) = 1 /",
       "namelist item 'idxgrid(2)' in group nlvars: 2 subscripts expected"},
      {"&nlvars nsol(1) = 1 /", "namelist item 'nsol(1)' in group nlvars: the item is not an array"},
      {"&nlvars idxgrid(2,3) = 1, 2 /", "too many values for namelist item 'idxgrid(2,3)' in group nlvars"},
      {"&nlvars dump_loc = 1, 2, 3, 4 /", "too many values for namelist item 'dump_loc' in group nlvars"},
      {"&nlvars nsol 4 /", "namelist item 'nsol' in group nlvars: '=' expected"},
      {"&nlvars nsol = 4\n", "namelist group nlvars is not terminated (no / or &end)"},
      {"&nlvars nsol = 4\n&input /", "namelist group nlvars is not terminated (no / or &end)"},
      {"&nlvars bfile = 'abc /", "namelist item 'bfile' in group nlvars: text not terminated"},
      {"&nlvars 12 = 3 /", "namelist group nlvars: item name expected at '12'"},
      {"&input nsol = 4 /\n", "namelist group nlvars not found"},
      {"nsol = 4\n", "namelist group nlvars not found"},
      {"&nlvarsx nsol = 4 /\n", "namelist group nlvars not found"},
  };
  testkit::tmpdir dir;
  std::string path = dir.file("nl.txt");
  for (const auto& c : cases) {
    testkit::write_file(path, c.text);
    lokan_vars v;
    namelist::group g("nlvars");
    v.bind(g);
    auto o = testkit::capture([&] { namelist::read(path, g); });
    // Each failure exits with status 2 and prints the program prefix, the file path and the
    // message.
    EXPECT_EQ(o.status, 2) << c.text;
    EXPECT_EQ(o.err, "prog: " + path + ": " + c.what + "\n") << c.text;
  }
  lokan_vars v;
  namelist::group g("nlvars");
  v.bind(g);
  // A file that cannot be opened gives the system's error text after the file path.
  auto o = testkit::capture([&] { namelist::read(dir.file("none"), g); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "prog: " + dir.file("none") + ": cannot open namelist file: No such file or directory\n");
}
