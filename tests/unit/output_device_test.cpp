// Unit tests of the output device: output names, the device URI's extension,
// temporary paths, and the "file" scheme driven through the library's device layer.
#include "output_device.h"

#include <gtest/gtest.h>

#include "road_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <thread>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds a struct tm from calendar values, with the year offset by 1900 and the month counted from
// zero as the struct requires; memset leaves every other field, day of week and daylight flag
// included, at zero.
struct tm LocalTime(int year, int month, int day, int hour, int min, int sec) {
  struct tm t;
  memset(&t, 0, sizeof(t));
  t.tm_year = year - 1900;
  t.tm_mon  = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min  = min;
  t.tm_sec  = sec;
  return t;
}

// job_output_name writes the name, an underscore and the id and, when a time is given, an
// underscore, the date as eight digits, another underscore and the time as six digits; an empty or
// null name becomes "untitled", and a slash is left for output_temp_path to handle.
TEST(JobOutputName, FormatsNameNumberDateAndTime) {
  const struct tm march = LocalTime(2024, 3, 5, 14, 7, 9);
  const struct tm new_year = LocalTime(2024, 1, 1, 9, 5, 3);
  const std::string long_name(150, 'x');
  struct Case {
    const char *name;
    const char *job_name;
    int id;
    const struct tm *time;
    std::string expected;
  } cases[] = {
    {"job name keeps its own extension", "report.pdf", 12, &march, "report.pdf_12_20240305_140709"},
    {"every field after the year has two digits", "report.pdf", 12, &new_year,
     "report.pdf_12_20240101_090503"},
    {"library default name stays", "Untitled", 3, &march, "Untitled_3_20240305_140709"},
    {"empty name is untitled", "", 4, &march, "untitled_4_20240305_140709"},
    {"missing name is untitled", nullptr, 5, &march, "untitled_5_20240305_140709"},
    {"no local time gives name and number", "report", 7, nullptr, "report_7"},
    {"long name keeps 100 bytes", long_name.c_str(), 1, &march,
     std::string(100, 'x') + "_1_20240305_140709"},
    {"replacement is not this step's job", "a/b", 8, nullptr, "a/b_8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[256];
    // The return value is the buffer passed in.
    EXPECT_EQ(job_output_name(buffer, sizeof(buffer), c.job_name, c.id, c.time), buffer);
    EXPECT_EQ(std::string(buffer), c.expected);
  }
}

// The name part is cut at the last whole UTF-8 character within 100 bytes; a
// byte that is not part of one counts alone.
TEST(JobOutputName, CutsAtTheLastWholeUtf8Character) {
  // The 40 characters take 120 bytes; 33 of them fill bytes 1 to 99 and the 34th would need bytes
  // 100 to 102, so the name keeps substr(0, 99).
  std::string cjk40;
  for (int i = 0; i < 40; i++)
    cjk40 += "\xE6\x8A\xA5";  // 报, three bytes
  const std::string a98(98, 'a'), a99(99, 'a');
  const std::string emoji = "\xF0\x9F\x93\xA0";  // four bytes
  // Worked the same way: 99 'a' plus a four-byte character would end at byte 103 and is dropped,
  // 96 plus four ends at byte 100 and stays, and a lone lead byte at byte 100 counts as one byte
  // of its own and stays.
  struct Case {
    const char *name;
    std::string job_name;
    std::string kept;
  } cases[] = {
    {"40 CJK characters keep 33 whole ones", cjk40, cjk40.substr(0, 99)},
    {"4-byte character straddling byte 100 is dropped", a99 + emoji + "tail", a99},
    {"4-byte character ending at byte 100 stays", std::string(96, 'a') + emoji + "tail",
     std::string(96, 'a') + emoji},
    {"2-byte character ending at byte 100 stays", a98 + "\xC3\xA9" + "x", a98 + "\xC3\xA9"},
    {"2-byte character straddling byte 100 is dropped", a99 + "\xC3\xA9", a99},
    {"invalid bytes count one each", std::string(120, '\xFF'), std::string(100, '\xFF')},
    {"lead byte at byte 100 without its continuation", a99 + "\xE6" + "bc", a99 + "\xE6"},
    {"short valid name stays whole", "\xE6\x8A\xA5\xE5\x91\x8A", "\xE6\x8A\xA5\xE5\x91\x8A"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[256];
    // A null time leaves only the id after the name, so the expected text is the kept part plus
    // "_9".
    job_output_name(buffer, sizeof(buffer), c.job_name.c_str(), 9, nullptr);
    EXPECT_EQ(std::string(buffer), c.kept + "_9");
  }
}

// output_resource_split cuts the resource at its first literal '?' and percent-decodes the path
// once; the query sets the extension only if it starts with "ext=" after decoding, and everything
// after that, "&" included, is taken, an empty value too.
TEST(OutputResourceSplit, PathAndExtensionOfTheDeviceResource) {
  struct Case {
    const char *name;
    const char *resource;
    const char *path;
    const char *ext;
  } cases[] = {
    {"ext=pdf", "/var/out?ext=pdf", "/var/out", "pdf"},
    {"no query", "/var/out", "/var/out", "prn"},
    {"query of another option", "/var/out?mode=pdf", "/var/out", "prn"},
    {"ext value with a slash", "/var/out?ext=../pdf", "/var/out", "prn"},
    {"empty ext value", "/var/out?ext=", "/var/out", ""},
    {"cut at the first question mark", "/var/a?b?ext=pdf", "/var/a", "prn"},
    {"ext is all that follows", "/var/out?ext=pdf&x=1", "/var/out", "pdf&x=1"},
    {"encoded question mark stays in the path", "/var/faxes%3F2024?ext=pdf", "/var/faxes?2024", "pdf"},
    {"encoded hash, percent and blank", "/v%23a%25r%20x?ext=pdf", "/v#a%r x", "pdf"},
    {"encoded escape decodes once", "/v/%253F?ext=pdf", "/v/%3F", "pdf"},
    {"UTF-8 bytes", "/v/F%C3%BCr?ext=pdf", "/v/F\xC3\xBCr", "pdf"},
    {"encoded query", "/v?ext%3Dpdf", "/v", "pdf"},
    {"encoded slash in the ext value", "/v?ext=%2Fpdf", "/v", "prn"},
  };
  // With no ext value, or one holding a slash written plainly or encoded, the extension is "prn";
  // an encoded '?' in the path is decoded only after the cut, so it stays part of the path.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char path[1024], ext[256];
    EXPECT_TRUE(output_resource_split(c.resource, path, sizeof(path), ext, sizeof(ext)));
    EXPECT_STREQ(path, c.path);
    EXPECT_STREQ(ext, c.ext);
  }

  // A '%' at the end, with one hex digit, with non-hex digits, or encoding a NUL makes the whole
  // split fail, whether in the path or in the query.
  for (const char *bad : {"/v%?ext=pdf", "/v%4?ext=pdf", "/v%zz?ext=pdf", "/v%00x?ext=pdf",
                          "/v?ext=pd%"}) {
    SCOPED_TRACE(bad);
    char path[1024], ext[256];
    EXPECT_FALSE(output_resource_split(bad, path, sizeof(path), ext, sizeof(ext)));
  }
}

// Every folder name a file system allows comes back whole from the URI.
TEST(OutputUriEncodePath, FolderNamesRoundTrip) {
  // output_uri_encode_path keeps letters, digits, slashes and the marks a path may hold and writes
  // '%' with two upper-case hex digits for the other bytes shown, '%' itself included, so
  // splitting the encoded text gives the folder back unchanged.
  struct Case {
    const char *name;
    const char *path;
    const char *encoded;
  } cases[] = {
    {"plain", "/home/u/out", "/home/u/out"},
    {"question mark", "/a/faxes?2024", "/a/faxes%3F2024"},
    {"hash", "/a/f#1", "/a/f%231"},
    {"percent", "/a/100%", "/a/100%25"},
    {"encoded-looking name", "/a/x%3F", "/a/x%253F"},
    {"blanks", "/a/Application Support", "/a/Application%20Support"},
    {"UTF-8", "/a/F\xC3\xBCr", "/a/F%C3%BCr"},
    {"marks a path may hold", "/a/(x)!$&'*+,;=:@~-._", "/a/(x)!$&'*+,;=:@~-._"},
    {"brackets, quotes and controls", "/a/[\"<>\\^`{|}]\t\x7f", "/a/%5B%22%3C%3E%5C%5E%60%7B%7C%7D%5D%09%7F"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char encoded[1024];
    ASSERT_TRUE(output_uri_encode_path(c.path, encoded, sizeof(encoded)));
    EXPECT_STREQ(encoded, c.encoded);

    char path[1024], ext[256];
    ASSERT_TRUE(output_resource_split((std::string(encoded) + "?ext=pdf").c_str(), path, sizeof(path),
                                      ext, sizeof(ext)));
    EXPECT_STREQ(path, c.path);
    EXPECT_STREQ(ext, "pdf");
  }

  // "/a/b?c" encodes to "/a/b%3Fc", eight bytes plus the terminator, which does not fit in eight;
  // "/a/bcde" is seven plus the terminator and fits exactly.
  char small[8];
  EXPECT_FALSE(output_uri_encode_path("/a/b?c", small, sizeof(small)));
  EXPECT_TRUE(output_uri_encode_path("/a/bcde", small, sizeof(small)));
}

// output_temp_path joins folder, file, extension and ".tmp"; a trailing ".<ext>" on the file is
// dropped ignoring case unless it is the whole name, and each slash, control byte or DEL becomes
// '_' so the result is one entry inside the folder, while the folder is copied as given.
TEST(OutputTempPath, NamesTheFileInsideTheFolder) {
  struct Case {
    const char *name;
    const char *dir;
    const char *file;
    const char *ext;
    const char *expected;
  } cases[] = {
    {"job output name", "/out", "report.pdf_12_20240305_140709", "pdf",
     "/out/report.pdf_12_20240305_140709.pdf.tmp"},
    {"trailing .PDF is cut", "/out", "report.PDF", "pdf", "/out/report.pdf.tmp"},
    {"trailing .pDf is cut", "/out", "report.pDf", "pdf", "/out/report.pdf.tmp"},
    {"only the extension is no stem", "/out", ".pdf", "pdf", "/out/.pdf.pdf.tmp"},
    {"other extension stays", "/out", "report.pdf", "prn", "/out/report.pdf.prn.tmp"},
    {"slash becomes underscore", "/out", "a/b_1", "pdf", "/out/a_b_1.pdf.tmp"},
    {"dot dot stays inside", "/out", "../x_1", "pdf", "/out/.._x_1.pdf.tmp"},
    {"control bytes and DEL", "/out", "t\ta\nb\x01" "c\x1f" "d\x7f" "e", "pdf",
     "/out/t_a_b_c_d_e.pdf.tmp"},
    {"UTF-8 stays", "/out", "F\xC3\xBCr M\xC3\xBCller", "pdf", "/out/F\xC3\xBCr M\xC3\xBCller.pdf.tmp"},
    {"CJK stays", "/out", "\xE6\x8A\xA5\xE5\x91\x8A", "pdf", "/out/\xE6\x8A\xA5\xE5\x91\x8A.pdf.tmp"},
    {"4-byte character stays", "/out", "\xF0\x9F\x93\xA0", "pdf", "/out/\xF0\x9F\x93\xA0.pdf.tmp"},
    {"folder is not changed", "/o\tu/t", "x", "pdf", "/o\tu/t/x.pdf.tmp"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[1024];
    ASSERT_TRUE(output_temp_path(buffer, sizeof(buffer), c.dir, c.file, c.ext));
    EXPECT_STREQ(buffer, c.expected);
  }

  // "/out/a-long-name.pdf.tmp" needs 25 bytes with its terminator, more than 16, so the call
  // fails.
  char small[16];
  EXPECT_FALSE(output_temp_path(small, sizeof(small), "/out", "a-long-name", "pdf"));
}

// Bytes that do not form valid UTF-8 become "_", one for each byte, so that
// every file name the shell is told of is text.
TEST(OutputTempPath, BytesThatAreNotUtf8BecomeUnderscores) {
  // Each byte of an invalid sequence is replaced on its own: a sequence cut short by an ASCII byte
  // becomes one '_' per byte while the ASCII byte stays, and overlong forms, UTF-16 surrogates and
  // values above U+10FFFF count as invalid however regular their byte pattern.
  struct Case {
    const char *name;
    const char *file;
    const char *expected;
  } cases[] = {
    {"lone continuation bytes", "a\x80\xBF" "b", "/out/a__b.pdf.tmp"},
    {"bytes that never start a character", "\xFE\xFF\xC0\xC1\xF5", "/out/_____.pdf.tmp"},
    {"sequence cut at the end", "x\xE6\x8A", "/out/x__.pdf.tmp"},
    {"sequence cut by an ASCII byte", "\xE6\x8A" "z", "/out/__z.pdf.tmp"},
    {"overlong slash", "\xC0\xAF", "/out/__.pdf.tmp"},
    {"overlong three-byte form", "\xE0\x80\xAF", "/out/___.pdf.tmp"},
    {"overlong four-byte form", "\xF0\x80\x80\xAF", "/out/____.pdf.tmp"},
    {"UTF-16 surrogate", "\xED\xA0\x80", "/out/___.pdf.tmp"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "/out/____.pdf.tmp"},
    {"valid neighbours stay", "\xC3\xA9\xFF\xC3\xA9", "/out/\xC3\xA9_\xC3\xA9.pdf.tmp"},
    {"largest characters stay", "\xEF\xBF\xBD\xF4\x8F\xBF\xBF", "/out/\xEF\xBF\xBD\xF4\x8F\xBF\xBF.pdf.tmp"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[1024];
    ASSERT_TRUE(output_temp_path(buffer, sizeof(buffer), "/out", c.file, "pdf"));
    EXPECT_STREQ(buffer, c.expected);
  }

  // The folder is the service's, not a name: it stays as given.
  char buffer[1024];
  ASSERT_TRUE(output_temp_path(buffer, sizeof(buffer), "/o\xFFut", "x", "pdf"));
  EXPECT_STREQ(buffer, "/o\xFFut/x.pdf.tmp");
}

// The device scheme driven through the library's own device layer, with the
// test's folder as the output folder.
class OutputDeviceTest : public ::testing::Test {
 protected:
  // Registers the device scheme with PAPPL once for the whole suite, so papplDeviceOpen below
  // hands these file URIs to the output device.
  static void SetUpTestSuite() { output_device_add_scheme(); }

  // Each test makes a fresh "out" folder inside its own temporary folder and names it as the
  // output folder; a later test shows only a URI naming this exact path opens.
  void SetUp() override {
    dir_ = tmp_.path() + "/out";
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0) << "no temporary folder";
    output_device_set_folder(dir_.c_str());
  }

  // Clearing the folder keeps one test's path from being used by the next.
  void TearDown() override { output_device_set_folder(nullptr); }

  // Builds a "file" URI with no user, host or port from the path followed by the query text.
  std::string UriFor(const std::string &path, const char *query) {
    char uri[1024];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "file", nullptr, nullptr, 0, "%s%s",
                     path.c_str(), query);
    return uri;
  }

  // Device errors reach CollectError, which appends each message to errors_.
  pappl_device_t *Open(const std::string &uri, const char *name) {
    return papplDeviceOpen(uri.c_str(), name, CollectError, &errors_);
  }

  static void CollectError(const char *message, void *data) {
    static_cast<std::vector<std::string> *>(data)->push_back(message);
  }

  std::vector<std::string> Entries() { return kp::road::Entries(dir_); }

  static std::string Contents(const std::string &path) { return kp::road::ReadFile(path); }

  kp::road::TempDir tmp_{"kp-output-device"};
  std::string dir_;
  std::vector<std::string> errors_;
};

TEST_F(OutputDeviceTest, FolderGetsTemporaryFileRenamedOnClose) {
  pappl_device_t *device = Open(UriFor(dir_, "?ext=pdf"), "report.PDF");
  ASSERT_NE(device, nullptr) << (errors_.empty() ? "" : errors_.front());
  // The temporary file is created at open time, named after the job with its ".PDF" dropped as
  // output_temp_path does, and only close renames it to the final name.
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.pdf.tmp"});

  // Small writes go through the library's buffer, large ones straight through.
  std::string small = "%PDF-1.4\n", large(70000, 'x');
  EXPECT_EQ(papplDeviceWrite(device, small.data(), small.size()), (ssize_t)small.size());
  EXPECT_EQ(papplDeviceWrite(device, large.data(), large.size()), (ssize_t)large.size());
  papplDeviceClose(device);

  // After close only the final name remains, and it holds both writes in order.
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(Contents(dir_ + "/report.pdf"), small + large);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(OutputDeviceTest, EmptyJobStillComesIntoPlace) {
  pappl_device_t *device = Open(UriFor(dir_, "?ext=pdf"), "empty_1");
  ASSERT_NE(device, nullptr);
  // A zero-byte write returns 0, and close still renames the empty temporary file into place.
  EXPECT_EQ(output_device_write(device, "", 0), 0);
  papplDeviceClose(device);
  EXPECT_EQ(Entries(), std::vector<std::string>{"empty_1.pdf"});
  EXPECT_EQ(Contents(dir_ + "/empty_1.pdf"), "");
}

// A file never replaces what is at its name: it takes the first free one of
// "<name>.<ext>", "<name>-2.<ext>", ..., and what was there stays byte for byte.
TEST_F(OutputDeviceTest, FileTakesTheNextFreeNameAndReplacesNothing) {
  // victim lies outside the output folder, so a write through a link planted at the final name
  // would show in it; each case rebuilds the folder from nothing before planting.
  const std::string victim = tmp_.path() + "/victim";
  kp::road::WriteFile(victim, "outside;");
  struct Case {
    const char *name;
    std::vector<std::string> taken;  // Regular files planted first
    std::function<void()> plant;     // Anything else planted first
    std::string lands;
  } cases[] = {
    {"free name", {}, nullptr, "same.pdf"},
    {"name taken", {"same.pdf"}, nullptr, "same-2.pdf"},
    {"name and -2 taken", {"same.pdf", "same-2.pdf"}, nullptr, "same-3.pdf"},
    {"first gap is taken", {"same.pdf", "same-3.pdf"}, nullptr, "same-2.pdf"},
    {"a link at the name", {},
     [&] { symlink(victim.c_str(), (dir_ + "/same.pdf").c_str()); }, "same-2.pdf"},
    {"a dangling link at the name", {},
     [&] { symlink((victim + "-new").c_str(), (dir_ + "/same.pdf").c_str()); }, "same-2.pdf"},
    {"a folder at the name", {}, [&] { mkdir((dir_ + "/same.pdf").c_str(), 0700); }, "same-2.pdf"},
  };
  // The search counts up from -2 and stops at the first free name, which is why -2 is chosen when
  // only the plain name and -3 are taken.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    kp::road::RemoveTree(dir_);
    mkdir(dir_.c_str(), 0700);
    for (const auto &name : c.taken)
      kp::road::WriteFile(dir_ + "/" + name, "earlier " + name);
    if (c.plant)
      c.plant();
    const std::vector<std::string> before = Entries();

    pappl_device_t *device = Open(UriFor(dir_, "?ext=pdf"), "same");
    ASSERT_NE(device, nullptr) << (errors_.empty() ? "" : errors_.front());
    papplDeviceWrite(device, "new", 3);
    papplDeviceClose(device);

    // The folder must hold exactly what was there plus the one new name, so neither the temporary
    // file nor a planted entry is left over or lost.
    std::vector<std::string> expected = before;
    expected.push_back(c.lands);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(), expected);
    EXPECT_EQ(Contents(dir_ + "/" + c.lands), "new");
    for (const auto &name : c.taken)
      EXPECT_EQ(Contents(dir_ + "/" + name), "earlier " + name) << name;
  }
  // Neither the linked file nor the dangling link's target is written, so placement never follows
  // a link at a taken name.
  EXPECT_EQ(Contents(victim), "outside;");
  EXPECT_EQ(access((victim + "-new").c_str(), F_OK), -1);
}

// Files placed at the same moment under one name each take a name of their
// own: none replaces another.
TEST_F(OutputDeviceTest, FilesPlacedAtOnceNeverTakeTheSameName) {
  // Sixteen prepared temporary files are given final names under one name from sixteen threads at
  // once through output_file_place.
  constexpr int kFiles = 16;
  std::vector<std::string> tmps;
  for (int i = 0; i < kFiles; i++) {
    tmps.push_back("same.pdf." + std::to_string(i) + ".tmp");
    kp::road::WriteFile(dir_ + "/" + tmps.back(), "file " + std::to_string(i));
  }

  // output_file_place works relative to this open folder descriptor, which stays open until every
  // thread has joined.
  const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of placed, so the vector needs no lock.
  std::vector<std::string> placed(kFiles);
  for (int i = 0; i < kFiles; i++) {
    threads.emplace_back([&, i] {
      char name[256];
      if (output_file_place(dir, tmps[i].c_str(), "same.pdf", 3, name, sizeof(name)))
        placed[i] = name;
    });
  }
  for (auto &t : threads)
    t.join();
  close(dir);

  // Sixteen distinct names, sixteen entries and each file's own content show that no rename
  // replaced another and no temporary file was left; with the plain name and -16 both present, the
  // names are the plain one and -2 through -16.
  std::set<std::string> names(placed.begin(), placed.end());
  EXPECT_EQ(names.size(), (size_t)kFiles) << ::testing::PrintToString(placed);
  EXPECT_EQ(Entries().size(), (size_t)kFiles);
  for (int i = 0; i < kFiles; i++)
    EXPECT_EQ(Contents(dir_ + "/" + placed[i]), "file " + std::to_string(i)) << placed[i];
  EXPECT_TRUE(names.count("same.pdf") && names.count("same-16.pdf"));
}

// With no ext in the query, or only another option, the file gets the "prn" extension.
TEST_F(OutputDeviceTest, ExtensionComesFromTheUri) {
  struct Case {
    const char *name;
    const char *query;
    const char *file;
  } cases[] = {
    {"no query", "", "job.prn"},
    {"ext=pdf", "?ext=pdf", "job.pdf"},
    {"other option", "?format=pdf", "job.prn"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pappl_device_t *device = Open(UriFor(dir_, c.query), "job");
    ASSERT_NE(device, nullptr);
    papplDeviceClose(device);
    EXPECT_EQ(Entries(), std::vector<std::string>{c.file});
    unlink((dir_ + "/" + c.file).c_str());
  }
}

// Only the output folder is a place for jobs: a URI naming anything else, a
// file inside the folder included, opens nothing and changes nothing.
TEST_F(OutputDeviceTest, UrisThatAreNotTheOutputFolderOpenNothing) {
  // The refusals include a link that resolves to the output folder and the folder's path with a
  // trailing slash, so the URI's path must match the folder's path as set, not merely lead to it.
  const std::string file = dir_ + "/notes.txt", outside = tmp_.path() + "/.bashrc",
                    fifo = tmp_.path() + "/fifo", link = tmp_.path() + "/link-to-out",
                    sub = dir_ + "/sub";
  kp::road::WriteFile(file, "notes;");
  kp::road::WriteFile(outside, "profile;");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  struct Case {
    const char *name;
    std::string path;
  } cases[] = {
    {"a file inside the folder", file},
    {"a file elsewhere", outside},
    {"a missing file", tmp_.path() + "/missing"},
    {"a character device", "/dev/null"},
    {"a FIFO", fifo},
    {"a folder inside the output folder", sub},
    {"the folder above", tmp_.path()},
    {"a link to the output folder", link},
    {"the folder with a trailing slash", dir_ + "/"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    EXPECT_EQ(Open(UriFor(c.path, "?ext=pdf"), "job"), nullptr);
    ASSERT_EQ(errors_.size(), 1u);
    // Each refusal gives one message built from the path as written and strerror(EPERM).
    EXPECT_EQ(errors_[0], "Unable to open '" + c.path + "': " + strerror(EPERM));
  }
  EXPECT_EQ(Contents(file), "notes;");
  EXPECT_EQ(Contents(outside), "profile;");
  // Listing both folders afterwards shows that no refused open created an entry anywhere, the
  // subfolder included.
  EXPECT_EQ(kp::road::Entries(tmp_.path()),
            (std::vector<std::string>{".bashrc", "fifo", "link-to-out", "out"}));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"notes.txt", "sub"}));
  EXPECT_TRUE(kp::road::Entries(sub).empty());

  // Before the service names its folder, nothing opens at all.
  output_device_set_folder(nullptr);
  errors_.clear();
  EXPECT_EQ(Open(UriFor(dir_, "?ext=pdf"), "job"), nullptr);
  EXPECT_EQ(errors_.size(), 1u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"notes.txt", "sub"}));
}

// What stands at the folder's path decides: a folder removed while the
// service runs is made again; anything else that took its place fails the
// open (the library retries) and is never written.
TEST_F(OutputDeviceTest, WhatStandsAtTheFolderPath) {
  // target is where the link case points, and it is checked at the end to show nothing is written
  // through the link.
  const std::string target = tmp_.path() + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  struct Case {
    const char *name;
    std::function<void()> replace;  // Puts something at the folder's path
    int error;                      // 0: the job lands in a new folder there
  } cases[] = {
    {"removed folder is made again", [] {}, 0},
    {"a regular file", [&] { kp::road::WriteFile(dir_, "notes;"); }, ENOTDIR},
    {"a link to another folder", [&] { symlink(target.c_str(), dir_.c_str()); }, ENOTDIR},
    {"a FIFO", [&] { mkfifo(dir_.c_str(), 0600); }, ENOTDIR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // RemoveTree and then unlink clear whatever the previous case left at the path, so each case
    // starts with nothing there.
    kp::road::RemoveTree(dir_);
    unlink(dir_.c_str());
    c.replace();
    errors_.clear();
    pappl_device_t *device = Open(UriFor(dir_, "?ext=pdf"), "again");
    // An error of 0 means the folder was made again, and the job must land in it as a real folder,
    // not through a link.
    if (c.error == 0) {
      ASSERT_NE(device, nullptr) << (errors_.empty() ? "" : errors_.front());
      papplDeviceWrite(device, "data", 4);
      papplDeviceClose(device);
      struct stat info;
      ASSERT_EQ(lstat(dir_.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(Entries(), std::vector<std::string>{"again.pdf"});
      EXPECT_EQ(Contents(dir_ + "/again.pdf"), "data");
    } else {
      EXPECT_EQ(device, nullptr);
      ASSERT_EQ(errors_.size(), 1u);
      EXPECT_EQ(errors_[0], "Unable to open '" + dir_ + "': " + strerror(c.error));
    }
  }
  EXPECT_TRUE(kp::road::Entries(target).empty());
  // The last case leaves a FIFO at the path; a folder is put back so TearDown and later tests find
  // one.
  unlink(dir_.c_str());
  mkdir(dir_.c_str(), 0700);
}

// The temporary file is always new: an entry of its name is replaced, never
// followed or appended to.
TEST_F(OutputDeviceTest, TemporaryFileIsNeverOpenedThroughAnEntryThatIsThere) {
  // Each case plants an entry at the exact temporary name the open will use; the open must still
  // succeed and end with a regular final file holding only the new bytes.
  const std::string victim = tmp_.path() + "/victim";
  kp::road::WriteFile(victim, "keep;");
  struct Case {
    const char *name;
    std::function<void(const std::string &tmp)> plant;
  } cases[] = {
    {"a link to a file outside", [&](const std::string &tmp) { symlink(victim.c_str(), tmp.c_str()); }},
    {"a dangling link", [&](const std::string &tmp) { symlink((victim + "-new").c_str(), tmp.c_str()); }},
    {"a stale file", [](const std::string &tmp) { kp::road::WriteFile(tmp, "stale;"); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(dir_ + "/job.pdf.tmp");
    errors_.clear();
    pappl_device_t *device = Open(UriFor(dir_, "?ext=pdf"), "job");
    ASSERT_NE(device, nullptr) << (errors_.empty() ? "" : errors_.front());
    papplDeviceWrite(device, "new", 3);
    papplDeviceClose(device);
    EXPECT_EQ(Entries(), std::vector<std::string>{"job.pdf"});
    EXPECT_EQ(Contents(dir_ + "/job.pdf"), "new");
    struct stat info;
    ASSERT_EQ(lstat((dir_ + "/job.pdf").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    unlink((dir_ + "/job.pdf").c_str());
  }
  // The link target keeps its content and the dangling target is never created, so the open did
  // not write through a planted link.
  EXPECT_EQ(Contents(victim), "keep;");
  EXPECT_EQ(access((victim + "-new").c_str(), F_OK), -1);
}

TEST_F(OutputDeviceTest, FileThatCannotBeCreatedReportsTheDeviceMessage) {
  const std::string long_name(300, 'n');  // Longer than a file name may be
  // The 300-byte job name makes the temporary name too long for the file system, so the open fails
  // at creation.
  EXPECT_EQ(Open(UriFor(dir_, "?ext=pdf"), long_name.c_str()), nullptr);
  ASSERT_EQ(errors_.size(), 1u);
  // This failure says "create" and names the full temporary path with strerror(ENAMETOOLONG),
  // unlike the "open" refusals for URIs, and it leaves the folder empty.
  EXPECT_EQ(errors_[0], "Unable to create '" + dir_ + "/" + long_name + ".pdf.tmp': " +
                            strerror(ENAMETOOLONG));
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
