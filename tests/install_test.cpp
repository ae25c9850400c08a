// The build installed into a temporary prefix, as a user installs it: every
// program in bin/ runs the example, with its man page, the documents and
// the workflow beside it; the Debian package holds the same tree.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "test_support.hpp"

namespace {

using namespace cbtest;

// Each name serves as the file in bin/, the man page's name and the first word of the --version
// output, so the three must agree.
const std::vector<std::string> kPrograms = {"cellbalance", "cellbalance-sweep", "cellbalance-plot",
                                            "cellbalance-fit"};

// Paths relative to root, so that trees in different places compare equal. Folders are left out,
// so an empty one goes unnoticed, and so do differences in file contents.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  return files;
}

// One installation serves the whole suite. Tests must treat the prefix as read-only and do their
// work in a TempFolder of their own: a file left in it would show up as a difference when the
// Debian package's tree is compared.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The result is kept and not judged here. SetUp asserts on it, so a failed installation stops
    // each test before its body and shows the installer's output.
    prefix_ = new TempFolder;
    installed_ = run({CELLBALANCE_CMAKE, "--install", CELLBALANCE_BUILD_DIR, "--prefix",
                      prefix_->path().string()},
                     ".");
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(installed_.status, 0) << installed_.out << installed_.err; }
  static fs::path prefix() { return prefix_->path(); }

  static TempFolder* prefix_;
  static Ended installed_;
};
TempFolder* Installed::prefix_ = nullptr;
Ended Installed::installed_;

TEST_F(Installed, EveryProgramHasItsManPageAndTheDocumentsAreThere) {
  // Every program names the version and the same build as the simulator
  // of the build tree.
  const std::string build_tree = run({simulator_path().string(), "--version"}, ".").out;
  // Takes everything from the space before the bracket to the end, line break included, so the
  // expected line below is complete without adding one. If the output has no " (", substr throws
  // and the test fails.
  const std::string build = build_tree.substr(build_tree.find(" ("));
  for (const std::string& program : kPrograms) {
    SCOPED_TRACE(program);
    const fs::path bin = prefix() / "bin" / program;
    ASSERT_TRUE(fs::exists(bin));
    const Ended version = run({bin.string(), "--version"}, ".");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, program + " " + CELLBALANCE_VERSION + build);
    // Set when the tests are compiled. A build without man pages still has its programs checked.
    if (CELLBALANCE_MAN_PAGES) {
      const std::string page = read_file(prefix() / "share" / "man" / "man1" / (program + ".1"));
      EXPECT_NE(page.find(".TH"), std::string::npos);
      EXPECT_NE(page.find("Exit status"), std::string::npos);
    }
  }
  const fs::path doc = prefix() / "share" / "doc" / "cellbalance";
  EXPECT_EQ(read_file(doc / "README.md"), read_file(source_path() / "README.md"));
  for (const char* file : {"CHANGELOG.md", "CITATION.cff", "docs/model.md", "examples/datap1.txt",
                           "examples/fit.toml", "examples/ouabain.toml", "examples/tutorial.py"})
    EXPECT_EQ(read_file(doc / file), read_file(source_path() / file)) << file;
  EXPECT_NE(read_file(prefix() / "share" / "doc" / "cellbalance" / "LICENSE").find("MIT License"),
            std::string::npos);
  EXPECT_EQ(read_file(prefix() / "share" / "cellbalance" / "Snakefile"),
            read_file(source_path() / "workflow" / "Snakefile"));
}

// The relative links of the installed documents (files, figures, examples,
// each other) lead to files of the installed tree.
std::vector<std::string> broken_links(const fs::path& doc) {
  // Code is cut out before links are sought, since something like a[i](x) would pass for one. [^]
  // matches line breaks, which a dot does not, and the lazy *? stops at the nearest closing fence.
  // Fenced blocks must go first: the inline pattern would otherwise eat two of a fence's three
  // backticks and leave the block in the text.
  const std::regex fenced("```[^]*?```"), inline_code("`[^`\n]*`");
  const std::regex link(R"(\]\(([^)\s]+)\))"), scheme("^[a-z]+:");
  std::vector<std::string> broken;
  for (const auto& entry : fs::recursive_directory_iterator(doc)) {
    if (entry.path().extension() != ".md") continue;
    std::string text = read_file(entry.path());
    text = std::regex_replace(std::regex_replace(text, fenced, ""), inline_code, "");
    // The iterator points into text, so text must be a named string that outlives the loop and is
    // not changed within it.
    for (std::sregex_iterator m(text.begin(), text.end(), link), end; m != end; ++m) {
      const std::string target = (*m)[1].str();
      // "model.md#units" is checked as "model.md", while "#units" becomes empty and is skipped as
      // a link within the same document. Without a '#', find gives npos and the whole target is
      // kept.
      const std::string file = target.substr(0, target.find('#'));
      if (file.empty() || std::regex_search(file, scheme)) continue;
      // A link is resolved from the folder of the document that holds it, not from the top of the
      // documentation.
      if (!fs::exists(entry.path().parent_path() / file))
        broken.push_back(fs::relative(entry.path(), doc).string() + ": " + target);
    }
  }
  return broken;
}

TEST_F(Installed, DocumentsLinkOnlyToInstalledFiles) {
  const fs::path doc = prefix() / "share" / "doc" / "cellbalance";
  // Without documents the list of broken links would be empty and the test would pass for nothing.
  ASSERT_TRUE(fs::exists(doc / "docs" / "model.md"));
  const std::vector<std::string> broken = broken_links(doc);
  EXPECT_TRUE(broken.empty()) << ::testing::PrintToString(broken);
  // Nothing but the examples themselves: no results file of a run.
  for (const auto& entry : fs::directory_iterator(doc / "examples"))
    EXPECT_TRUE(fs::exists(source_path() / "examples" / entry.path().filename())) << entry.path();
  // The loop above accepts whatever the source folder also holds, so a results file left there by
  // a run and then installed would slip through. Hence the check by name.
  EXPECT_FALSE(fs::exists(doc / "examples" / "resp1.txt"));
}

TEST_F(Installed, ProgramsRunTheExample) {
  TempFolder work;
  // Called without arguments, the programs work on the files of the current directory, so the data
  // file goes there under its default name.
  fs::copy_file(example_data(), work.path() / "datap1.txt");
  const fs::path bin = prefix() / "bin";
  ASSERT_EQ(run({(bin / "cellbalance").string()}, work.path()).status, 0);
  EXPECT_EQ(read_file(work.path() / "resp1.txt"),
            read_file(test_data_path() / "e2e" / "example" / "expected_resp1.txt"));
  ASSERT_EQ(run({(bin / "cellbalance-plot").string()}, work.path()).status, 0);
  EXPECT_NE(read_file(work.path() / "run.svg").find("<svg"), std::string::npos);
  // PNG and PDF come from the renderer installed beside the programs.
  for (const char* figure : {"run.png", "run.pdf"}) {
    const Ended drawn = run({(bin / "cellbalance-plot").string(), "-o", figure}, work.path());
    ASSERT_EQ(drawn.status, 0) << drawn.err;
  }
  // The eight bytes are the PNG signature. They contain no zero byte, so the literal compares at
  // its full length.
  EXPECT_EQ(read_file(work.path() / "run.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(read_file(work.path() / "run.pdf").substr(0, 5), "%PDF-");
  write_file(work.path() / "s.txt", "pk list 0.005 0.01\nhp 50\n");
  const Ended swept =
      run({(bin / "cellbalance-sweep").string(), "-q", "datap1.txt", "s.txt"}, work.path());
  ASSERT_EQ(swept.status, 0) << swept.err;
  // A header line and one row for each of the two pk values.
  EXPECT_EQ(lines_of(read_file(work.path() / "sweep.csv")).size(), 3u);
  // A fit, with the solver installed beside the programs.
  const fs::path examples = prefix() / "share" / "doc" / "cellbalance" / "examples";
  for (const char* file : {"fit.toml", "ouabain.toml"})
    fs::copy_file(examples / file, work.path() / file);
  const Ended fitted = run({(bin / "cellbalance-fit").string(), "-q", "--starts", "2",
                            "--no-profile", "-o", "fit.txt", "fit.toml"},
                           work.path());
  ASSERT_EQ(fitted.status, 0) << fitted.err;
  EXPECT_NE(read_file(work.path() / "fit.txt").find("chi-square"), std::string::npos);
}

// The renderer is found beside the program's own file and nowhere else: a
// copy of the program away from it fails clearly, though the current
// directory and the loader's search path both hold a renderer, and writes
// nothing.
TEST_F(Installed, PlotFindsTheRendererOnlyBesideItself) {
  TempFolder work;
  const fs::path renderer = prefix() / "lib" / "cellbalance" / "cellbalance-renderer.so";
  // If the renderer were missing from the installation, the failure expected below would prove
  // nothing.
  ASSERT_TRUE(fs::exists(renderer));
  // From here the program's relative place is elsewhere/lib/cellbalance, which is not created, so
  // a correct lookup finds no renderer.
  const fs::path copy = work.path() / "elsewhere" / "bin" / "cellbalance-plot";
  fs::create_directories(copy.parent_path());
  fs::copy_file(prefix() / "bin" / "cellbalance-plot", copy);
  // Where the program's relative place would lead from the current
  // directory (bin/../lib/cellbalance), and in the directory itself.
  const fs::path here = work.path() / "bin";
  fs::create_directories(here);
  fs::create_directories(work.path() / "lib" / "cellbalance");
  fs::copy_file(renderer, work.path() / "lib" / "cellbalance" / renderer.filename());
  fs::copy_file(renderer, here / renderer.filename());
  fs::copy_file(example_data(), here / "datap1.txt");
  // The run comes before the plot so that the copy has results to draw and can fail for no reason
  // but the renderer.
  ASSERT_EQ(run({(prefix() / "bin" / "cellbalance").string()}, here).status, 0);

  // env sets the search path for this one child process and leaves the test's own environment
  // alone.
  const Ended drawn =
      run({"env", "LD_LIBRARY_PATH=" + here.string(), copy.string(), "-o", "run.png"}, here);
  EXPECT_EQ(drawn.status, 1);
  EXPECT_NE(drawn.err.find("the renderer, which could not be loaded"), std::string::npos)
      << drawn.err;
  EXPECT_FALSE(fs::exists(here / "run.png"));
  // The same copy on the same data succeeds with SVG, which needs no renderer. That pins the
  // failure above on the renderer and not on the copied program or its input.
  const Ended svg = run({copy.string()}, here);
  EXPECT_EQ(svg.status, 0) << svg.err;
}

// The README's Snakemake command with the installed programs on the PATH.
TEST_F(Installed, WorkflowFindsTheProgramsOnThePath) {
  if (!have_program("snakemake"))
    GTEST_SKIP() << "snakemake is not installed (apt-get install snakemake)";
  TempFolder work;
  fs::copy_file(example_data(), work.path() / "datap1.txt");
  write_file(work.path() / "sweep.txt", "beta log 0.01 0.1 3\npk list 0.002 0.01\nhp 20\n");
  // The installed programs come first, ahead of others of the same name. The old PATH follows
  // because snakemake itself is found there.
  const std::string path = (prefix() / "bin").string() + ":" + std::getenv("PATH");
  const std::string snakefile = (prefix() / "share" / "cellbalance" / "Snakefile").string();
  const Ended flow =
      run({"env", "PATH=" + path, "snakemake", "-s", snakefile, "--cores", "2", "--config",
           "base=datap1.txt", "sweep=sweep.txt", "shards=2", "out=results.csv"},
          work.path());
  ASSERT_EQ(flow.status, 0) << flow.err;
  // One unsplit sweep is the reference: the two shards, once merged, must give the same bytes, row
  // order included.
  const Ended single = run({(prefix() / "bin" / "cellbalance-sweep").string(), "-q", "-o",
                            "single.csv", "datap1.txt", "sweep.txt"},
                           work.path());
  ASSERT_EQ(single.status, 0);
  EXPECT_EQ(read_file(work.path() / "results.csv"), read_file(work.path() / "single.csv"));
}

TEST_F(Installed, DebianPackageHoldsTheSameTree) {
  for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps"})
    if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed (apt-get install dpkg-dev)";
  TempFolder out;
  const Ended packed = run({CELLBALANCE_CPACK, "-G", "DEB", "-B", out.path().string(), "--config",
                            std::string(CELLBALANCE_BUILD_DIR) + "/CPackConfig.cmake"},
                           CELLBALANCE_BUILD_DIR);
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  // Stays empty if cpack reports success but leaves no package, which the assertion after the loop
  // catches.
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(out.path()))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty());
  // Asked for several fields, dpkg-deb prints each with its name in front, so the checks can look
  // for "Recommends: " and the like.
  const Ended fields =
      run({"dpkg-deb", "-f", deb.string(), "Maintainer", "Depends", "Recommends"}, ".");
  EXPECT_NE(fields.out.find("Recommends: python3-numpy"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Maintainer: "), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("libc6"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("libstdc++6"), std::string::npos) << fields.out;
  // The renderer's libraries, which no program links.
  EXPECT_NE(fields.out.find("librsvg2-2"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("libcairo2"), std::string::npos) << fields.out;
  // The fit solver's, which the fit program does not link either.
  EXPECT_NE(fields.out.find("libgoogle-glog"), std::string::npos) << fields.out;
  TempFolder unpacked;
  // -x unpacks the files without installing the package, so neither root rights nor a change to
  // the system is needed.
  ASSERT_EQ(run({"dpkg-deb", "-x", deb.string(), unpacked.path().string()}, ".").status, 0);
  // The package installs under /usr, so that folder answers to the prefix. Comparing sets catches
  // missing files as well as extra ones.
  EXPECT_EQ(tree(unpacked.path() / "usr"), tree(prefix()));
}

}  // namespace
