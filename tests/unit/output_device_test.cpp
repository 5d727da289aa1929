// Unit tests of the output device: output names, the device URI's extension,
// temporary paths, and the "file" scheme driven through the library's device layer.
#include "output_device.h"

#include <gtest/gtest.h>

#include "road_support.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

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

TEST(JobOutputName, FormatsNameNumberDateAndTime) {
  const struct tm march = LocalTime(2024, 3, 5, 14, 7, 9);
  const struct tm new_year = LocalTime(2024, 1, 1, 9, 5, 3);
  const std::string long_name(150, 'x');
  const std::string utf8_150 = std::string(99, 'a') + "\xC3\xA9" + std::string(49, 'b');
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
    {"cut may fall inside a character", utf8_150.c_str(), 2, nullptr,
     std::string(99, 'a') + "\xC3" + "_2"},
    {"replacement is not this step's job", "a/b", 8, nullptr, "a/b_8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[256];
    EXPECT_EQ(job_output_name(buffer, sizeof(buffer), c.job_name, c.id, c.time), buffer);
    EXPECT_EQ(std::string(buffer), c.expected);
  }
}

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
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char path[1024], ext[256];
    output_resource_split(c.resource, path, sizeof(path), ext, sizeof(ext));
    EXPECT_STREQ(path, c.path);
    EXPECT_STREQ(ext, c.ext);
  }
}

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
    {"high bytes stay", "/out", "\x80\xFF", "pdf", "/out/\x80\xFF.pdf.tmp"},
    {"folder is not changed", "/o\tu/t", "x", "pdf", "/o\tu/t/x.pdf.tmp"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[1024];
    ASSERT_TRUE(output_temp_path(buffer, sizeof(buffer), c.dir, c.file, c.ext));
    EXPECT_STREQ(buffer, c.expected);
  }

  char small[16];
  EXPECT_FALSE(output_temp_path(small, sizeof(small), "/out", "a-long-name", "pdf"));
}

// The device scheme driven through the library's own device layer.
class OutputDeviceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { output_device_add_scheme(); }

  void SetUp() override {
    dir_ = tmp_.path();
    ASSERT_FALSE(dir_.empty()) << "no temporary folder";
  }

  std::string UriFor(const std::string &path, const char *query) {
    char uri[1024];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "file", nullptr, nullptr, 0, "%s%s",
                     path.c_str(), query);
    return uri;
  }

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
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.pdf.tmp"});

  // Small writes go through the library's buffer, large ones straight through.
  std::string small = "%PDF-1.4\n", large(70000, 'x');
  EXPECT_EQ(papplDeviceWrite(device, small.data(), small.size()), (ssize_t)small.size());
  EXPECT_EQ(papplDeviceWrite(device, large.data(), large.size()), (ssize_t)large.size());
  papplDeviceClose(device);

  EXPECT_EQ(Entries(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(Contents(dir_ + "/report.pdf"), small + large);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(OutputDeviceTest, EmptyJobStillComesIntoPlace) {
  pappl_device_t *device = Open(UriFor(dir_, "?ext=pdf"), "empty_1");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(output_device_write(device, "", 0), 0);
  papplDeviceClose(device);
  EXPECT_EQ(Entries(), std::vector<std::string>{"empty_1.pdf"});
  EXPECT_EQ(Contents(dir_ + "/empty_1.pdf"), "");
}

TEST_F(OutputDeviceTest, ReopenReplacesAFileOfTheSameFinalName) {
  for (const char *text : {"first", "second"}) {
    pappl_device_t *device = Open(UriFor(dir_, "?ext=pdf"), "same");
    ASSERT_NE(device, nullptr);
    papplDeviceWrite(device, text, strlen(text));
    papplDeviceClose(device);
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"same.pdf"});
  EXPECT_EQ(Contents(dir_ + "/same.pdf"), "second");
}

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

TEST_F(OutputDeviceTest, RegularOrMissingFileIsAppendedAndNeverRenamed) {
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "existing file" : "missing file");
    const std::string path = dir_ + "/jobs.log";
    unlink(path.c_str());
    if (exists)
      std::ofstream(path) << "old;";
    for (const char *text : {"one;", "two;"}) {
      pappl_device_t *device = Open(UriFor(path, "?ext=pdf"), "name");
      ASSERT_NE(device, nullptr);
      papplDeviceWrite(device, text, strlen(text));
      papplDeviceClose(device);
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{"jobs.log"});
    EXPECT_EQ(Contents(path), std::string(exists ? "old;" : "") + "one;two;");
  }
}

TEST_F(OutputDeviceTest, CharacterDeviceIsWritten) {
  pappl_device_t *device = Open(UriFor("/dev/null", ""), "name");
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(papplDeviceWrite(device, "abc", 3), 3);
  papplDeviceClose(device);
}

TEST_F(OutputDeviceTest, FailuresReportTheDeviceMessage) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string long_name(300, 'n');  // Longer than a file name may be
  const std::string blocked = dir_ + "/missing/child";
  struct Case {
    const char *name;
    std::string uri;
    std::string file_name;
    std::string message;
  } cases[] = {
    {"a FIFO is no output", UriFor(fifo, "?ext=pdf"), "x",
     "Unable to open '" + fifo + "': " + strerror(EINVAL)},
    {"a file under a missing folder", UriFor(blocked, "?ext=pdf"), "x",
     "Unable to open '" + blocked + "': " + strerror(ENOENT)},
    {"a file that cannot be created", UriFor(dir_, "?ext=pdf"), long_name,
     "Unable to create '" + dir_ + "/" + long_name + ".pdf.tmp': " + strerror(ENAMETOOLONG)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    EXPECT_EQ(Open(c.uri, c.file_name.c_str()), nullptr);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], c.message);
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"fifo"});
}

}  // namespace
