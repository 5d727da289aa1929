// The output-folder rule, the PDF test, reply escaping and the removal path rule.
#include "PrintedFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PageReply.h"
#include "files_test_support.h"

namespace kp {
namespace {

using test::Exists;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;

// Tests the printed-files helpers. These cover escaping for a single-quoted JavaScript reply, the
// PDF name test, path joining, and how PrintedFilesDirectory picks the output folder from
// KOLVANE_OUTPUT_DIR and HOME. They also cover the rules deciding what may be resolved, read,
// listed or removed. The removal tests share a fixture holding an output folder, a neighbour
// folder whose files must survive, a sibling whose name shares the prefix, and symlinks crossing
// between them. Because removals are real, the fixture is repopulated between rows. ScopedEnv sets
// or unsets a variable for one scope, so each case sees exactly the environment its row states.
TEST(EscapeForSingleQuotedJS, EscapesBackslashesFirstThenQuotesAndLineBreaks) {
  // Backslashes are doubled before quotes get theirs. A backslash followed by a quote becomes six
  // bytes: two backslashes, then a backslash and the quote. A backslash followed by n stays a
  // doubled backslash and an n, not a line feed. Double quotes, the non-ASCII rows and even an
  // invalid byte pass through unchanged.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "/tmp/a.pdf", "/tmp/a.pdf"},
      {"single quote", "it's.pdf", "it\\'s.pdf"},
      {"backslash", "a\\b", "a\\\\b"},
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"CR LF", "\r\n", "\\r\\n"},
      {"backslash then quote", "\\'", "\\\\\\'"},
      {"backslash then n is not a line feed", "\\n", "\\\\n"},
      {"double quote unchanged", "say \"hi\"", "say \"hi\""},
      {"non-ASCII unchanged", "Fax \xC3\xA9t\xC3\xA9 \xE2\x80\xA8.pdf", "Fax \xC3\xA9t\xC3\xA9 \xE2\x80\xA8.pdf"},
      {"invalid UTF-8 byte unchanged", "a\xFF" "b", "a\xFF" "b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeForSingleQuotedJS(c.in), c.out);
  }
}

// Only the last component is judged, so a trailing separator is ignored: /out/x.pdf/ counts as
// x.pdf. The name must end with .pdf in any case, so .pdf.tmp, .pdfx and a trailing dot fail,
// while a bare .pdf passes.
TEST(PDFTest, JudgesTheExtensionOfTheLastComponent) {
  struct Case {
    const char* name;
    const char* in;
    bool pdf;
  } cases[] = {
      {"lower case", "job_1.pdf", true},
      {"upper case", "JOB_1.PDF", true},
      {"mixed case", "a.pDf", true},
      {"full path", "/out/Report_3_20240101_101010.pdf", true},
      {"trailing separator", "/out/x.pdf/", true},
      {"only an extension", ".pdf", true},
      {"still being written", "a.pdf.tmp", false},
      {"folder named like a pdf above a file", "/out/x.pdf/readme", false},
      {"no dot", "pdf", false},
      {"longer extension", "a.pdfx", false},
      {"dot at the end", "a.pdf.", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPDFName(c.in), c.pdf);
  }
}

// LastPathComponent ignores trailing separators, yet a path made only of separators gives a single
// /. AppendPathComponent joins with exactly one separator, removing extra separators from the end
// of the folder.
TEST(PathComponents, LastComponentAndJoin) {
  EXPECT_EQ(LastPathComponent("/a/b.pdf"), "b.pdf");
  EXPECT_EQ(LastPathComponent("/a/b/"), "b");
  EXPECT_EQ(LastPathComponent("b"), "b");
  EXPECT_EQ(LastPathComponent("///"), "/");
  EXPECT_EQ(AppendPathComponent("/out", "a.pdf"), "/out/a.pdf");
  EXPECT_EQ(AppendPathComponent("/out//", "a.pdf"), "/out/a.pdf");
  EXPECT_EQ(AppendPathComponent("/", "a.pdf"), "/a.pdf");
  EXPECT_EQ(AppendPathComponent("out", "a.pdf"), "out/a.pdf");
}

// A non-empty KOLVANE_OUTPUT_DIR is returned as it is, neither resolved nor trimmed. An empty or
// unset value falls back to HOME plus Library/Application Support/KolvanePrint, joined with one
// separator. A value that is not valid UTF-8, overlong forms included, gives an empty string,
// which the later tests show is refused with kNoOutputFolderError.
TEST(PrintedFilesDirectory, FollowsTheEnvironment) {
  struct Case {
    const char* name;
    const char* outputDir;  // nullptr: unset
    const char* home;       // nullptr: unset
    std::string expected;
  } cases[] = {
      {"set: used unchanged", "/srv/fax/./out/", "/home/u", "/srv/fax/./out/"},
      {"relative: not resolved", "out", "/home/u", "out"},
      {"empty: home folder", "", "/home/u", "/home/u/Library/Application Support/KolvanePrint"},
      {"unset: home folder", nullptr, "/home/u", "/home/u/Library/Application Support/KolvanePrint"},
      {"home with trailing separator: one separator", nullptr, "/home/u/",
       "/home/u/Library/Application Support/KolvanePrint"},
      {"not UTF-8: no folder", "/tmp/\xFF\xFE", "/home/u", ""},
      {"overlong UTF-8: no folder", "/tmp/\xC0\xAF", "/home/u", ""},
      {"valid UTF-8 kept", "/tmp/\xC3\xA9t\xC3\xA9", "/home/u", "/tmp/\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv out("KOLVANE_OUTPUT_DIR", c.outputDir);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(PrintedFilesDirectory(), c.expected);
  }
}

// Without HOME the result depends on the account running the test, so only its shape is checked:
// an absolute path whose last component is KolvanePrint.
TEST(PrintedFilesDirectory, WithoutHomeUsesTheUserDatabase) {
  ScopedEnv out("KOLVANE_OUTPUT_DIR", nullptr);
  ScopedEnv home("HOME", nullptr);
  const std::string dir = PrintedFilesDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_EQ(LastPathComponent(dir), "KolvanePrint");
}

// Containment is judged by whole components: /outside is not under /out despite the shared prefix,
// / holds every path, and an empty folder holds none.
TEST(IsSameOrBelowFolder, JudgesWholeComponents) {
  struct Case {
    const char* name;
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"the folder itself", "/out", "/out", true},
      {"a file in it", "/out/a.pdf", "/out", true},
      {"deeper", "/out/x/y/a.pdf", "/out", true},
      {"a sibling sharing a prefix", "/outside/a.pdf", "/out", false},
      {"the parent", "/", "/out", false},
      {"root folder holds everything", "/etc/passwd", "/", true},
      {"empty folder holds nothing", "/out/a.pdf", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSameOrBelowFolder(c.path, c.folder), c.inside);
  }
}

// root/out is the output folder; root/outside holds what must never be touched.
class RemovalRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.path().empty());
    Populate();
  }
  // Creates whatever is missing, so a row may start from the full set again.
  void Populate() {
    // mkdir on an existing folder merely fails, and files and links are created only when missing,
    // so Populate may run again after a row has removed something.
    mkdir(out().c_str(), 0755);
    mkdir((out() + "/sub").c_str(), 0755);
    mkdir((root / "outside").c_str(), 0755);
    mkdir((root / "out-evil").c_str(), 0755);
    for (const auto& f : {out() + "/a.pdf", out() + "/sub/b.pdf", root / "outside/secret.pdf", root / "out-evil/x.pdf"})
      if (!Exists(f)) WriteFile(f);
    // link-out.pdf points at a file outside, linkdir points at the outside folder, and alias is a
    // second name for out itself, placed beside it.
    const std::pair<std::string, std::string> links[] = {
        {root / "outside/secret.pdf", out() + "/link-out.pdf"},
        {root / "outside", out() + "/linkdir"},
        {out(), root / "alias"},
    };
    for (const auto& [target, link] : links) {
      if (!Exists(link)) {
        // ASSERT_EQ inside this helper returns only from Populate; the calling test goes on, with
        // the failure already recorded.
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
      }
    }
  }
  std::string out() const { return root / "out"; }

  TempDir root{"kp-files"};
  // By default HOME names a folder that does not exist and KOLVANE_OUTPUT_DIR is unset. Tests that
  // need an output folder set it with their own ScopedEnv, which is undone before these members
  // are.
  ScopedEnv home_{"HOME", "/nonexistent-home"};
  ScopedEnv env_{"KOLVANE_OUTPUT_DIR", nullptr};
};

// Every component but the last is resolved. So sub/../a.pdf and alias/a.pdf both reach out/a.pdf,
// while a link named last, with or without a trailing slash, is removed itself rather than its
// target. A path is refused when it resolves to the output folder itself, to a sub-folder, to
// anywhere outside, or to nothing, as in each refused row below.
TEST_F(RemovalRuleTest, RemovesOnlyNonFoldersWhoseHoldingFolderIsInside) {
  ScopedEnv env("KOLVANE_OUTPUT_DIR", out().c_str());
  struct Case {
    const char* name;
    std::string path;
    bool removed;
    std::string gone;  // what disappears when removed
  } cases[] = {
      {"file in the folder", out() + "/a.pdf", true, out() + "/a.pdf"},
      {"file in a sub-folder", out() + "/sub/b.pdf", true, out() + "/sub/b.pdf"},
      {"dot-dot that stays inside", out() + "/sub/../a.pdf", true, out() + "/a.pdf"},
      {"through a link to the folder", root / "alias/a.pdf", true, out() + "/a.pdf"},
      {"link to a file outside: the link goes", out() + "/link-out.pdf", true, out() + "/link-out.pdf"},
      {"link to a folder outside, with a slash: the link goes", out() + "/linkdir/", true, out() + "/linkdir"},
      {"dot-dot leading out", out() + "/../outside/secret.pdf", false, ""},
      {"through a linked folder leading out", out() + "/linkdir/secret.pdf", false, ""},
      {"outside", root / "outside/secret.pdf", false, ""},
      {"sibling sharing the prefix", root / "out-evil/x.pdf", false, ""},
      {"the folder itself", out(), false, ""},
      {"the folder itself with a slash", out() + "/", false, ""},
      {"the folder through dot-dot", out() + "/sub/..", false, ""},
      {"the folder through dot", out() + "/.", false, ""},
      {"a sub-folder", out() + "/sub", false, ""},
      {"a missing file", out() + "/gone.pdf", false, ""},
      {"the root", "/", false, ""},
      {"empty", "", false, ""},
  };
  // These paths must survive every row and are checked after each one; they include the folder,
  // its sub-folder and the outside folder that linkdir points at.
  const std::vector<std::string> guarded = {root / "outside/secret.pdf", root / "out-evil/x.pdf", out(),
                                            out() + "/sub", root / "outside"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Populate();  // restore what the previous row removed
    std::string checkError;
    // The check must agree with RemovePrintedFile on every row, and it runs first, so the file is
    // judged while it still exists.
    EXPECT_EQ(IsRemovableInsideOutputFolder(c.path, &checkError), c.removed) << checkError;
    std::string error;
    EXPECT_EQ(RemovePrintedFile(c.path, &error), c.removed) << error;
    if (c.removed) {
      EXPECT_FALSE(Exists(c.gone));
    } else {
      // Every refused row must leave a message in error.
      EXPECT_FALSE(error.empty());
    }
    for (const auto& g : guarded) EXPECT_TRUE(Exists(g)) << g;
  }
}

// A missing file gets the system's message. A path outside and a sub-folder both get
// kOutsideOutputFolderError, so a folder is reported the same way as a path outside the output
// folder.
TEST_F(RemovalRuleTest, ErrorsNameTheReason) {
  ScopedEnv env("KOLVANE_OUTPUT_DIR", out().c_str());
  std::string error;
  EXPECT_FALSE(RemovePrintedFile(out() + "/gone.pdf", &error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(RemovePrintedFile(root / "outside/secret.pdf", &error));
  EXPECT_EQ(error, kOutsideOutputFolderError);
  EXPECT_FALSE(RemovePrintedFile(out() + "/sub", &error));
  EXPECT_EQ(error, kOutsideOutputFolderError);
}

// Neither an output folder that is not UTF-8 nor one that does not exist lets any path through.
// The first reports kNoOutputFolderError; the second reports the system's message. out/a.pdf must
// be left in place.
TEST_F(RemovalRuleTest, UnusableOrMissingOutputFolderRefusesEverything) {
  struct Case {
    const char* name;
    std::string outputDir;
    std::string error;
  } cases[] = {
      {"not UTF-8", std::string("/tmp/\xFF"), std::string(kNoOutputFolderError)},
      {"missing", root / "nowhere", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("KOLVANE_OUTPUT_DIR", c.outputDir.c_str());
    std::string error;
    EXPECT_FALSE(RemovePrintedFile(out() + "/a.pdf", &error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(ResolvePathInsideOutputFolder(out() + "/a.pdf", &error));
    EXPECT_TRUE(Exists(out() + "/a.pdf"));
  }
}

// Reading resolves every component, the last one included, so a link to a file outside is refused
// here even though removal accepts it. The output folder given through alias still matches because
// it is resolved too.
TEST_F(RemovalRuleTest, ReadingResolvesTheWholePath) {
  ScopedEnv env("KOLVANE_OUTPUT_DIR", (root / "alias").c_str());  // the folder named through a link
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> resolved;
  } cases[] = {
      {"file in the folder", out() + "/a.pdf", out() + "/a.pdf"},
      {"through the link", root / "alias/sub/b.pdf", out() + "/sub/b.pdf"},
      {"link to a file outside", out() + "/link-out.pdf", std::nullopt},
      {"through a linked folder leading out", out() + "/linkdir/secret.pdf", std::nullopt},
      {"dot-dot leading out", out() + "/../outside/secret.pdf", std::nullopt},
      {"sibling sharing the prefix", root / "out-evil/x.pdf", std::nullopt},
      {"missing", out() + "/gone.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto got = ResolvePathInsideOutputFolder(c.path, &error);
    char* real = realpath(out().c_str(), nullptr);  // the temporary folder may itself sit behind a link
    std::string realOut = real ? real : "";
    free(real);
    if (c.resolved) {
      ASSERT_TRUE(got) << error;
      // The expected path is the row's path with its out() prefix swapped for the resolved out().
      // For example, out()/sub/b.pdf is expected as realOut followed by /sub/b.pdf.
      EXPECT_EQ(*got, realOut + c.resolved->substr(out().size()));
    } else {
      EXPECT_FALSE(got);
      EXPECT_FALSE(error.empty());
    }
  }
}

// The entry itself is deleted, not a link's target, and a sub-folder is refused with the system's
// "Is a directory" message. With the output folder falling under the nonexistent home, these calls
// are not bound to it.
TEST_F(RemovalRuleTest, FolderEntriesAreRemovedAsThemselves) {
  std::string error;
  EXPECT_TRUE(RemoveFolderEntry(out(), "link-out.pdf", &error)) << error;
  EXPECT_FALSE(Exists(out() + "/link-out.pdf"));
  EXPECT_TRUE(Exists(root / "outside/secret.pdf"));
  EXPECT_FALSE(RemoveFolderEntry(out(), "sub", &error));
  EXPECT_EQ(error, "Is a directory");
  EXPECT_TRUE(Exists(out() + "/sub/b.pdf"));
  EXPECT_FALSE(RemoveFolderEntry(out(), "gone.pdf", &error));
  EXPECT_EQ(error, "No such file or directory");
}

// The system reads a path only up to its first NUL byte: a text holding one
// names no file, and every rule refuses it before anything is touched.
TEST_F(RemovalRuleTest, TextsHoldingNulAreNoPaths) {
  ScopedEnv env("KOLVANE_OUTPUT_DIR", out().c_str());
  // A one-byte string holding a single NUL; a "\0" literal would convert to an empty string.
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"a file name cut at the NUL", out() + "/a.pdf" + nul + ".txt"},
      {"a cut that climbs out", out() + "/a.pdf" + nul + "/../../../etc/passwd"},
      {"only a NUL", nul},
      {"NUL in the folder", out() + nul + "/a.pdf"},
  };
  // Every row must be refused with kNulInPathError by all four entry points, and a.pdf must
  // survive, even in the row whose text before the NUL names that file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Populate();
    std::string error;
    EXPECT_FALSE(ResolvePath(c.path, &error));
    EXPECT_EQ(error, kNulInPathError);
    error.clear();
    EXPECT_FALSE(ResolvePathInsideOutputFolder(c.path, &error));
    EXPECT_EQ(error, kNulInPathError);
    error.clear();
    EXPECT_FALSE(IsRemovableInsideOutputFolder(c.path, &error));
    EXPECT_EQ(error, kNulInPathError);
    error.clear();
    EXPECT_FALSE(RemovePrintedFile(c.path, &error));
    EXPECT_EQ(error, kNulInPathError);
    EXPECT_TRUE(Exists(out() + "/a.pdf"));
  }
  std::string error;
  // A NUL in either the entry name or the folder is refused the same way, as is listing a folder
  // whose path holds one.
  EXPECT_FALSE(RemoveFolderEntry(out(), "a.pdf" + nul + "x.pdf", &error));
  EXPECT_EQ(error, kNulInPathError);
  EXPECT_FALSE(RemoveFolderEntry(out() + nul + "/sub", "a.pdf", &error));
  EXPECT_EQ(error, kNulInPathError);
  EXPECT_FALSE(ListDirectory(out() + nul + "/sub", &error));
  EXPECT_EQ(error, kNulInPathError);
  EXPECT_TRUE(Exists(out() + "/a.pdf"));
  // WithVisibleNul writes each NUL as a backslash followed by 0, so a, NUL, b, NUL becomes a\0b\0.
  EXPECT_EQ(WithVisibleNul("a" + nul + "b" + nul), "a\\0b\\0");
}

// Only the top level is listed: sub appears, but sub/deep.pdf does not. The order is not given,
// hence the sort. A missing folder gives the system's message, and an empty path gives
// kNoOutputFolderError.
TEST(ListDirectory, ListsOneLevelAndReportsErrors) {
  TempDir dir{"kp-files"};
  WriteFile(dir / "a.pdf");
  mkdir((dir / "sub").c_str(), 0755);
  WriteFile(dir / "sub/deep.pdf");
  std::string error;
  auto names = ListDirectory(dir.path(), &error);
  ASSERT_TRUE(names) << error;
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.pdf", "sub"}));

  EXPECT_FALSE(ListDirectory(dir / "missing", &error));
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(ListDirectory("", &error));
  EXPECT_EQ(error, kNoOutputFolderError);
}

}  // namespace
}  // namespace kp
