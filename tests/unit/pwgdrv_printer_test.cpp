// The driver's printer callbacks on real in-process printers (no listeners):
// the simulated supplies, the state reasons the ink simulation owns, and the
// test page's file lookup.
#include "output_device.h"
#include "pwgdrv.h"
#include "pwgdrv_job_internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "temp_dir.h"

namespace {

// The data string passed both to papplSystemSetPrinterDrivers and to pwgdrv_setup; the set-up
// tests show pwgdrv_setup refuses any other string.
char gData[] = "kolvane";

// Adapts the library's driver callback to pwgdrv_setup, passing gData in place of the callback's
// own data argument.
bool DriverCallback(pappl_system_t *system, const char *driver_name, const char *device_uri,
                    const char *device_id, pappl_pr_driver_data_t *driver_data,
                    ipp_t **driver_attrs, void *) {
  return pwgdrv_setup(system, driver_name, device_uri, device_id, driver_data, driver_attrs, gData);
}

class PrinterCallbacksTest : public ::testing::Test {
 protected:
  // One system serves the whole suite. It is created but never run, so printers live in-process
  // and no listener is opened; its spool directory and log sit in the suite's temporary directory.
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<kp::test::TempDir>("kp-pwgdrv-printer");
    root_ = tmp_->path();
    ASSERT_FALSE(root_.empty());
    mkdir((root_ + "/spool").c_str(), 0700);
    output_device_add_scheme();
    system_ = papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE, "Driver Test", 0, nullptr,
                                (root_ + "/spool").c_str(), (root_ + "/pappl.log").c_str(),
                                PAPPL_LOGLEVEL_DEBUG, nullptr, false);
    ASSERT_NE(system_, nullptr);
    static pappl_pr_driver_t drivers[] = {
      {"pwg_common-300dpi-srgb_8", "common", nullptr, nullptr},
      {"pwg_2inch-203dpi-black_1", "label", nullptr, nullptr},
    };
    // Two drivers, one of the common class, which has supplies, and one of the 2-inch label class,
    // which has none; both are named in the grammar pwgdrv_setup parses.
    papplSystemSetPrinterDrivers(system_, 2, drivers, nullptr, nullptr, DriverCallback, gData);
  }

  // The system is deleted before the temporary directory, since its spool and log files live
  // there.
  static void TearDownTestSuite() {
    if (system_)
      papplSystemDelete(system_);
    system_ = nullptr;
    tmp_.reset();
  }

  // Each test creates its own printer with a distinct name, writing to /dev/null.
  pappl_printer_t *Printer(const char *name, const char *driver) {
    pappl_printer_t *printer =
        papplPrinterCreate(system_, 0, name, driver, nullptr, "file:///dev/null");
    EXPECT_NE(printer, nullptr) << driver;
    return printer;
  }

  // Returns how many supplies the printer has, copying at most five into the array.
  static int Supplies(pappl_printer_t *printer, pappl_supply_t supplies[5]) {
    return papplPrinterGetSupplies(printer, 5, supplies);
  }

  static std::unique_ptr<kp::test::TempDir> tmp_;
  static std::string root_;
  static pappl_system_t *system_;
};

std::unique_ptr<kp::test::TempDir> PrinterCallbacksTest::tmp_;
std::string PrinterCallbacksTest::root_;
pappl_system_t *PrinterCallbacksTest::system_ = nullptr;

// The first status call installs kPwgSupplies; the second must keep a level already set rather
// than install the table again.
TEST_F(PrinterCallbacksTest, StatusGivesACommonPrinterItsSuppliesOnce) {
  pappl_printer_t *printer = Printer("Common", "pwg_common-300dpi-srgb_8");
  ASSERT_NE(printer, nullptr);
  pappl_supply_t supplies[5];

  EXPECT_TRUE(pwgdrv_status(printer));
  ASSERT_EQ(Supplies(printer, supplies), 5);
  for (int i = 0; i < 5; i++) {
    EXPECT_STREQ(supplies[i].description, kPwgSupplies[i].description);
    EXPECT_EQ(supplies[i].level, kPwgSupplies[i].level);
  }

  // Levels that exist carry over.
  supplies[3].level = 42;
  papplPrinterSetSupplies(printer, 5, supplies);
  EXPECT_TRUE(pwgdrv_status(printer));
  ASSERT_EQ(Supplies(printer, supplies), 5);
  EXPECT_EQ(supplies[3].level, 42);
}

// The label class gets no supplies at all, so the count is zero.
TEST_F(PrinterCallbacksTest, StatusGivesALabelPrinterNoSupplies) {
  pappl_printer_t *printer = Printer("Label", "pwg_2inch-203dpi-black_1");
  ASSERT_NE(printer, nullptr);
  EXPECT_TRUE(pwgdrv_status(printer));
  EXPECT_EQ(papplPrinterGetSupplies(printer, 0, nullptr), 0);
}

// The first SetReasons clears nothing and adds four reasons. The second adds supply-empty and
// clears everything in kPwgInkReasonsMask, so media-empty and supply-low go while spool-area-full
// and identify-requested stay.
TEST_F(PrinterCallbacksTest, InkReasonsReplaceAllButSpoolAndIdentify) {
  pappl_printer_t *printer = Printer("Reasons", "pwg_common-300dpi-srgb_8");
  ASSERT_NE(printer, nullptr);
  pwgdrv_status(printer);
  papplPrinterSetReasons(printer,
                         (pappl_preason_t)(PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_SPOOL_AREA_FULL |
                                           PAPPL_PREASON_IDENTIFY_PRINTER_REQUESTED |
                                           PAPPL_PREASON_MARKER_SUPPLY_LOW),
                         PAPPL_PREASON_NONE);

  // As the end of a page leaves them after a page that emptied the cyan ink.
  papplPrinterSetReasons(printer, PAPPL_PREASON_MARKER_SUPPLY_EMPTY, kPwgInkReasonsMask);

  EXPECT_EQ(papplPrinterGetReasons(printer),
            PAPPL_PREASON_MARKER_SUPPLY_EMPTY | PAPPL_PREASON_SPOOL_AREA_FULL |
                PAPPL_PREASON_IDENTIFY_PRINTER_REQUESTED);
}

// The cases run in order and build on each other: the testsuite file from the second case still
// exists in the third, where a file in the working directory wins. The buffer starts as "stale" so
// the failing case proves the function empties it.
TEST_F(PrinterCallbacksTest, TestPageIsFoundHereOrInTestsuite) {
  pappl_printer_t *printer = Printer("Test Page", "pwg_common-300dpi-srgb_8");
  ASSERT_NE(printer, nullptr);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  const std::string dir = root_ + "/testpage";
  mkdir(dir.c_str(), 0700);
  mkdir((dir + "/testsuite").c_str(), 0700);
  // The expected results are relative paths, so the test runs inside its own directory.
  ASSERT_EQ(chdir(dir.c_str()), 0);

  char buffer[256];
  struct Case {
    const char *name;
    const char *create;  // File made before the call, if any
    const char *expected;
  } cases[] = {
    {"neither can be read", nullptr, nullptr},
    {"only in testsuite", "testsuite/portrait-color.png", "testsuite/portrait-color.png"},
    {"in the working directory first", "portrait-color.png", "portrait-color.png"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.create)
      std::ofstream(c.create) << "png";
    strcpy(buffer, "stale");
    const char *result = pwgdrv_test_page(printer, buffer, sizeof(buffer));
    if (c.expected) {
      EXPECT_EQ(result, buffer);
      EXPECT_STREQ(buffer, c.expected);
    } else {
      EXPECT_EQ(result, nullptr);
      EXPECT_STREQ(buffer, "");
    }
  }
  // Restoring the working directory keeps later tests' relative paths as they were.
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
