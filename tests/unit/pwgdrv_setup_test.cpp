// Tests of the PWG driver set-up: the driver-name grammar and the three printer classes,
// run against a real (not running) printer system that logs to a temporary file.
#include "pwgdrv.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"

namespace fs = std::filesystem;

namespace {

// A file device URI given to every call unless a case overrides it.
constexpr const char *kDeviceUri = "file:///tmp/out?ext=pdf";

// A name with only black or grey raster types reports kBlackTypes; a name that keeps srgb_8
// reports kColorTypes.
constexpr pappl_raster_type_t kBlackTypes =
    PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_BLACK_8 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
constexpr pappl_raster_type_t kColorTypes = kBlackTypes | PAPPL_PWG_RASTER_TYPE_SRGB_8;

using kp::test::ReadFile;

// Copies count C strings into a vector so a driver data list can be compared with one expectation;
// the count comes from the matching num_ field.
std::vector<std::string> names(const char *const *list, int count) {
  return std::vector<std::string>(list, list + count);
}

// What one call of pwgdrv_setup produced.
struct Outcome {
  bool ok = false;
  pappl_pr_driver_data_t data{};
  ipp_t *attrs = nullptr;
  std::string log;  // what the call logged

  // Copying is deleted because the destructor frees attrs, and two copies would both delete it.
  Outcome() = default;
  Outcome(const Outcome &) = delete;
  ~Outcome() { ippDelete(attrs); }
};

// Every field except driver_name has a working default, so a case overrides only the one argument
// it is about; with_attrs_slot false passes no place for the vendor attributes.
struct CallArgs {
  const char *driver_name;
  const char *device_uri = kDeviceUri;
  const char *device_id = "MFG:Test;MDL:Test;";
  const char *data = "kolvane";
  bool with_attrs_slot = true;
};

class PwgDriverSetupTest : public ::testing::Test {
 protected:
  // Each test gets a fresh directory and a system that is never run, logging at debug level to
  // pappl.log so run() can read back what a call logged.
  void SetUp() override {
    char tmpl[] = "/tmp/pwgdrv-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ / "pappl.log";
    system_ = papplSystemCreate(PAPPL_SOPTIONS_NONE, "pwgdrv-test", 0, nullptr, dir_.c_str(),
                                log_.c_str(), PAPPL_LOGLEVEL_DEBUG, nullptr, false);
    ASSERT_NE(system_, nullptr);
  }

  // The system is deleted before its directory is removed; a failure to remove is ignored.
  void TearDown() override {
    if (system_)
      papplSystemDelete(system_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Calls pwgdrv_setup with a record initialised as the library does.
  void run(const CallArgs &args, Outcome &out) {
    // These defaults, and darkness 50, let the tests see which fields pwgdrv_setup overwrites and
    // which it keeps.
    out.data.orient_default      = IPP_ORIENT_NONE;
    out.data.content_default     = PAPPL_CONTENT_AUTO;
    out.data.quality_default     = IPP_QUALITY_NORMAL;
    out.data.scaling_default     = PAPPL_SCALING_AUTO;
    out.data.sides_supported     = PAPPL_SIDES_ONE_SIDED;
    out.data.sides_default       = PAPPL_SIDES_ONE_SIDED;
    out.data.darkness_configured = 50;

    // The log's size before the call marks where this call's lines start; the file may not exist
    // before the first message.
    const size_t before = fs::exists(log_) ? fs::file_size(log_) : 0;
    // The callback's data parameter is not const, hence the cast.
    out.ok = pwgdrv_setup(system_, args.driver_name, args.device_uri, args.device_id, &out.data,
                          args.with_attrs_slot ? &out.attrs : nullptr,
                          const_cast<char *>(args.data));
    // Only bytes past the earlier size are kept, so out.log holds exactly this call's messages.
    out.log = ReadFile(log_).substr(before);
  }

  fs::path dir_;
  fs::path log_;
  pappl_system_t *system_ = nullptr;
};

// ---------------------------------------------------------------------------
// Names the grammar accepts.

struct GoodCase {
  const char *name;
  const char *driver;
  pappl_raster_type_t raster_types;
  // The expected force_raster_type; NONE when the name forces nothing.
  pappl_raster_type_t forced;
  // Expected in ascending order, whatever order the name lists them in.
  std::vector<int> resolutions;
  int default_dpi;
  const char *make_and_model;
  std::vector<std::string> bins;
  int num_media;
  const char *format;
  int num_source;
  int num_type;
  pappl_sides_t sides_default;
  bool vendor_attrs;
  // Every case passes "kolvane" except the two that test the other accepted data strings.
  const char *data = "kolvane";
};

// Resolutions come out ascending with the highest as default, whatever their order in the name.
// Every name with black_1 forces black_1 and reports black types only, even beside srgb_8. Only
// names that keep sRGB get the rear bin. The label classes report one source, three types,
// one-sided printing and vendor attributes. "testpappl" and "testmainloop" are accepted as data
// strings too.
TEST_F(PwgDriverSetupTest, AcceptedNamesGiveTheirClassAndCapabilities) {
  const GoodCase cases[] = {
      {"this system's driver", "pwg_common-300dpi-600dpi-srgb_8", kColorTypes, PAPPL_PWG_RASTER_TYPE_NONE,
       {300, 600}, 600, "Send as Fax (Kolvane)", {"center", "rear"}, 12, "image/pwg-raster", 4, 8,
       PAPPL_SIDES_TWO_SIDED_LONG_EDGE, false},
      {"resolutions named high to low", "pwg_common-600dpi-300dpi-srgb_8", kColorTypes,
       PAPPL_PWG_RASTER_TYPE_NONE, {300, 600}, 600, "Send as Fax (Kolvane)", {"center", "rear"}, 12,
       "image/pwg-raster", 4, 8, PAPPL_SIDES_TWO_SIDED_LONG_EDGE, false},
      {"all three resolutions", "pwg_common-600dpi-203dpi-300dpi-sgray_8", kBlackTypes,
       PAPPL_PWG_RASTER_TYPE_NONE, {203, 300, 600}, 600, "Send as Fax (Kolvane)", {"center"}, 12,
       "image/pwg-raster", 4, 8, PAPPL_SIDES_TWO_SIDED_LONG_EDGE, false},
      {"203 dpi black forces black_1", "pwg_common-203dpi-black_1", kBlackTypes,
       PAPPL_PWG_RASTER_TYPE_BLACK_1, {203}, 203, "Send as Fax (Kolvane)", {"center"}, 12,
       "image/pwg-raster", 4, 8, PAPPL_SIDES_TWO_SIDED_LONG_EDGE, false},
      {"black_1 wins over srgb_8", "pwg_common-300dpi-black_1-srgb_8", kBlackTypes,
       PAPPL_PWG_RASTER_TYPE_BLACK_1, {300}, 300, "Send as Fax (Kolvane)", {"center"}, 12,
       "image/pwg-raster", 4, 8, PAPPL_SIDES_TWO_SIDED_LONG_EDGE, false},
      {"sgray_8 forces nothing", "pwg_common-300dpi-sgray_8", kBlackTypes, PAPPL_PWG_RASTER_TYPE_NONE,
       {300}, 300, "Send as Fax (Kolvane)", {"center"}, 12, "image/pwg-raster", 4, 8,
       PAPPL_SIDES_TWO_SIDED_LONG_EDGE, false},
      {"-pdf makes PDF native", "pwg_common-300dpi-srgb_8-pdf", kColorTypes, PAPPL_PWG_RASTER_TYPE_NONE,
       {300}, 300, "Send as Fax (Kolvane)", {"center", "rear"}, 12, "application/pdf", 4, 8,
       PAPPL_SIDES_TWO_SIDED_LONG_EDGE, false},
      {"2-inch label printer", "pwg_2inch-203dpi-black_1", kBlackTypes, PAPPL_PWG_RASTER_TYPE_BLACK_1,
       {203}, 203, "PWG 2-inch Label Printer", {}, 5, "image/pwg-raster", 1, 3, PAPPL_SIDES_ONE_SIDED,
       true},
      {"4-inch label printer", "pwg_4inch-203dpi-black_1", kBlackTypes, PAPPL_PWG_RASTER_TYPE_BLACK_1,
       {203}, 203, "PWG 4-inch Label Printer", {}, 7, "image/pwg-raster", 1, 3, PAPPL_SIDES_ONE_SIDED,
       true},
      {"data pointer testpappl", "pwg_common-300dpi-srgb_8", kColorTypes, PAPPL_PWG_RASTER_TYPE_NONE,
       {300}, 300, "Send as Fax (Kolvane)", {"center", "rear"}, 12, "image/pwg-raster", 4, 8,
       PAPPL_SIDES_TWO_SIDED_LONG_EDGE, false, "testpappl"},
      {"data pointer testmainloop", "pwg_4inch-300dpi-sgray_8", kBlackTypes,
       PAPPL_PWG_RASTER_TYPE_NONE, {300}, 300, "PWG 4-inch Label Printer", {}, 7, "image/pwg-raster",
       1, 3, PAPPL_SIDES_ONE_SIDED, true, "testmainloop"},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    // Designated initialisers leave the device URI, device ID and attribute slot at CallArgs'
    // defaults.
    run({.driver_name = c.driver, .data = c.data}, out);

    ASSERT_TRUE(out.ok) << out.log;
    // An accepted name logs nothing.
    EXPECT_EQ(out.log, "");
    EXPECT_EQ(out.data.raster_types, c.raster_types);
    EXPECT_EQ(out.data.force_raster_type, c.forced);

    // x_resolution and y_resolution are read up to num_resolution and must both equal the list, so
    // every resolution is square.
    std::vector<int> xs(out.data.x_resolution, out.data.x_resolution + out.data.num_resolution);
    std::vector<int> ys(out.data.y_resolution, out.data.y_resolution + out.data.num_resolution);
    EXPECT_EQ(xs, c.resolutions);
    EXPECT_EQ(ys, c.resolutions);
    EXPECT_EQ(out.data.x_default, c.default_dpi);
    EXPECT_EQ(out.data.y_default, c.default_dpi);

    EXPECT_STREQ(out.data.make_and_model, c.make_and_model);
    EXPECT_EQ(names(out.data.bin, out.data.num_bin), c.bins);
    EXPECT_EQ(out.data.num_media, c.num_media);
    EXPECT_STREQ(out.data.format, c.format);
    EXPECT_EQ(out.data.num_source, c.num_source);
    EXPECT_EQ(out.data.num_type, c.num_type);
    EXPECT_EQ(out.data.sides_default, c.sides_default);
    // Only the label classes return vendor attributes.
    EXPECT_EQ(out.attrs != nullptr, c.vendor_attrs);

    // Every accepted name gets the nine job callbacks and the identify actions.
    EXPECT_EQ(out.data.identify_cb, pwgdrv_identify);
    EXPECT_EQ(out.data.printfile_cb, pwgdrv_print_file);
    EXPECT_EQ(out.data.rendjob_cb, pwgdrv_end_job);
    EXPECT_EQ(out.data.rendpage_cb, pwgdrv_end_page);
    EXPECT_EQ(out.data.rstartjob_cb, pwgdrv_start_job);
    EXPECT_EQ(out.data.rstartpage_cb, pwgdrv_start_page);
    EXPECT_EQ(out.data.rwriteline_cb, pwgdrv_write_line);
    EXPECT_EQ(out.data.status_cb, pwgdrv_status);
    EXPECT_EQ(out.data.testpage_cb, pwgdrv_test_page);
    EXPECT_EQ(out.data.identify_default, PAPPL_IDENTIFY_ACTIONS_SOUND);
    EXPECT_EQ(out.data.identify_supported,
              PAPPL_IDENTIFY_ACTIONS_DISPLAY | PAPPL_IDENTIFY_ACTIONS_SOUND);
    // These two keep the values run() put in before the call.
    EXPECT_EQ(out.data.orient_default, IPP_ORIENT_NONE);
    EXPECT_EQ(out.data.quality_default, IPP_QUALITY_NORMAL);
  }
}

// A null device ID passes, unlike a null device URI, which is refused below.
TEST_F(PwgDriverSetupTest, AbsentDeviceIdIsAccepted) {
  Outcome out;
  run({.driver_name = "pwg_common-300dpi-600dpi-srgb_8", .device_id = nullptr}, out);
  EXPECT_TRUE(out.ok) << out.log;
}

// ---------------------------------------------------------------------------
// Near misses: each fails with its one message, logged at error level.

struct BadCase {
  const char *name;
  CallArgs args;
  const char *message;
};

// A missing driver name, device URI or attribute slot is reported before the data pointer is
// looked at. A bad or null data pointer is reported before the always-fails prefix. The class
// prefix matches only in lower case and only at the start of the name, and a resolution the driver
// does not support counts as none.
TEST_F(PwgDriverSetupTest, RefusedNamesLogTheirReason) {
  const BadCase cases[] = {
      {"always-fails prefix", {.driver_name = "pwg_fail-300dpi-600dpi-srgb_8"},
       "Always-fails driver specified."},
      {"always-fails prefix alone", {.driver_name = "pwg_fail"}, "Always-fails driver specified."},
      {"no raster token", {.driver_name = "pwg_common-300dpi-600dpi"},
       "Unsupported driver name 'pwg_common-300dpi-600dpi'."},
      {"raster token without its dash", {.driver_name = "pwg_common-300dpi_srgb_8"},
       "Unsupported driver name 'pwg_common-300dpi_srgb_8'."},
      {"no resolution token", {.driver_name = "pwg_common-srgb_8"},
       "No resolution information in driver name 'pwg_common-srgb_8'."},
      {"unsupported resolution only", {.driver_name = "pwg_common-1200dpi-srgb_8"},
       "No resolution information in driver name 'pwg_common-1200dpi-srgb_8'."},
      {"unknown class", {.driver_name = "pwg_legal-300dpi-srgb_8"},
       "No dimension information in driver name 'pwg_legal-300dpi-srgb_8'."},
      {"class prefix in capitals", {.driver_name = "PWG_COMMON-300dpi-srgb_8"},
       "No dimension information in driver name 'PWG_COMMON-300dpi-srgb_8'."},
      {"class prefix not at the start", {.driver_name = "x-pwg_common-300dpi-srgb_8"},
       "No dimension information in driver name 'x-pwg_common-300dpi-srgb_8'."},
      {"bad data pointer", {.driver_name = "pwg_common-300dpi-srgb_8", .data = "Kolvane"},
       "Driver callback called with bad data pointer."},
      {"no data pointer", {.driver_name = "pwg_common-300dpi-srgb_8", .data = nullptr},
       "Driver callback called with bad data pointer."},
      {"bad data pointer beats always-fails", {.driver_name = "pwg_fail", .data = "other"},
       "Driver callback called with bad data pointer."},
      {"no driver name", {.driver_name = nullptr},
       "Driver callback called without required information."},
      {"no device URI, checked before the data pointer",
       {.driver_name = "pwg_common-300dpi-srgb_8", .device_uri = nullptr, .data = nullptr},
       "Driver callback called without required information."},
      {"no attribute slot", {.driver_name = "pwg_common-300dpi-srgb_8", .with_attrs_slot = false},
       "Driver callback called without required information."},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    run(c.args, out);

    EXPECT_FALSE(out.ok);
    // The message must follow the log line's "] " and end its line; the line must start with "E
    // [", the error-level mark, and be the only one, and a refused call leaves attrs null.
    EXPECT_NE(out.log.find(std::string("] ") + c.message + "\n"), std::string::npos) << out.log;
    EXPECT_EQ(out.log.rfind("E [", 0), 0u) << "logged at error level: " << out.log;
    EXPECT_EQ(std::count(out.log.begin(), out.log.end(), '\n'), 1) << out.log;
    EXPECT_EQ(out.attrs, nullptr);
  }
}

// ---------------------------------------------------------------------------
// The common class's ready and default media follow the locale.

struct LocaleCase {
  const char *name;
  const char *lang;
  const char *default_size;
  const char *default_source;
  // Width and length are in hundredths of a millimetre: 21590 is 215.9 mm, the 8.5 inches of
  // Letter.
  int width;
  int length;
};

// Letter is the default in the United States and Canada, A4 in the other two locales, and the
// default's source follows the size: "main" for Letter, "alternate" for A4.
TEST_F(PwgDriverSetupTest, CommonClassDefaultMediaFollowsTheLocale) {
  const LocaleCase cases[] = {
      {"United States", "en_US.UTF-8", "na_letter_8.5x11in", "main", 21590, 27940},
      {"Canada", "fr_CA.UTF-8", "na_letter_8.5x11in", "main", 21590, 27940},
      {"Germany", "de_DE.UTF-8", "iso_a4_210x297mm", "alternate", 21000, 29700},
      {"United Kingdom", "en_GB.UTF-8", "iso_a4_210x297mm", "alternate", 21000, 29700},
  };

  // LANG is saved here and restored after the loop.
  const char *old_lang = getenv("LANG");
  const std::string saved = old_lang ? old_lang : "";
  // LC_ALL and LC_MESSAGES take precedence over LANG, so clearing them leaves LANG alone to pick
  // the locale.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    setenv("LANG", c.lang, 1);

    // libcups keeps the default language per thread: ask from a fresh one.
    Outcome out;
    // join() returns before out is read, so the thread's writes are visible here.
    std::thread([&] { run({.driver_name = "pwg_common-300dpi-600dpi-srgb_8"}, out); }).join();
    ASSERT_TRUE(out.ok) << out.log;

    const pappl_media_col_t &def = out.data.media_default;
    EXPECT_STREQ(def.size_name, c.default_size);
    EXPECT_STREQ(def.source, c.default_source);
    EXPECT_EQ(def.size_width, c.width);
    EXPECT_EQ(def.size_length, c.length);
    // All four margins of the default are 423, the same as the class's left_right and bottom_top.
    EXPECT_EQ(def.bottom_margin, 423);
    EXPECT_EQ(def.top_margin, 423);
    EXPECT_EQ(def.left_margin, 423);
    EXPECT_EQ(def.right_margin, 423);
    EXPECT_STREQ(def.type, "stationery");
    EXPECT_EQ(def.tracking, PAPPL_MEDIA_TRACKING_MARK);

    // Letter in "main", A4 in "alternate", nothing in the other two sources.
    EXPECT_STREQ(out.data.media_ready[0].size_name, "na_letter_8.5x11in");
    EXPECT_STREQ(out.data.media_ready[0].source, "main");
    EXPECT_STREQ(out.data.media_ready[1].size_name, "iso_a4_210x297mm");
    EXPECT_STREQ(out.data.media_ready[1].source, "alternate");
    // Ready slots past the two filled ones have empty names and zero sizes.
    EXPECT_STREQ(out.data.media_ready[2].size_name, "");
    EXPECT_STREQ(out.data.media_ready[3].size_name, "");
    EXPECT_EQ(out.data.media_ready[2].size_width, 0);
  }

  if (old_lang)
    setenv("LANG", saved.c_str(), 1);
  else
    unsetenv("LANG");
}

TEST_F(PwgDriverSetupTest, CommonClassListsItsMediaSourcesAndTypes) {
  Outcome out;
  run({.driver_name = "pwg_common-300dpi-600dpi-srgb_8"}, out);
  ASSERT_TRUE(out.ok) << out.log;

  // The order must match exactly; custom_max and custom_min bound custom sizes between 8.5 × 14 in
  // and 3 × 5 in.
  EXPECT_EQ(names(out.data.media, out.data.num_media),
            (std::vector<std::string>{"na_index-3x5_3x5in", "na_index-4x6_4x6in",
                                      "na_number-10_4.125x9.5in", "na_5x7_5x7in", "na_letter_8.5x11in",
                                      "na_legal_8.5x14in", "iso_a6_105x148mm", "iso_dl_110x220mm",
                                      "iso_a5_148x210mm", "iso_a4_210x297mm", "custom_max_8.5x14in",
                                      "custom_min_3x5in"}));
  EXPECT_EQ(names(out.data.source, out.data.num_source),
            (std::vector<std::string>{"main", "alternate", "manual", "by-pass-tray"}));
  EXPECT_EQ(names(out.data.type, out.data.num_type),
            (std::vector<std::string>{"stationery", "stationery-letterhead", "labels", "photographic",
                                      "photographic-glossy", "photographic-matte", "transparency",
                                      "envelope"}));
  EXPECT_EQ(out.data.kind, PAPPL_KIND_DOCUMENT | PAPPL_KIND_PHOTO | PAPPL_KIND_POSTCARD);
  EXPECT_EQ(out.data.finishings, PAPPL_FINISHINGS_PUNCH | PAPPL_FINISHINGS_STAPLE);
  EXPECT_EQ(out.data.color_supported, PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_AUTO_MONOCHROME |
                                          PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME);
  EXPECT_EQ(out.data.color_default, PAPPL_COLOR_MODE_AUTO);
  EXPECT_EQ(out.data.sides_supported, PAPPL_SIDES_ONE_SIDED | PAPPL_SIDES_TWO_SIDED_LONG_EDGE |
                                          PAPPL_SIDES_TWO_SIDED_SHORT_EDGE);
  EXPECT_TRUE(out.data.borderless);
  EXPECT_TRUE(out.data.has_supplies);
  EXPECT_EQ(out.data.left_right, 423);
  EXPECT_EQ(out.data.bottom_top, 423);
  EXPECT_EQ(out.data.ppm, 5);
  EXPECT_EQ(out.data.ppm_color, 2);
  // 50 is what run() set, so the common class leaves darkness alone.
  EXPECT_EQ(out.data.darkness_configured, 50) << "the library's default stays";
  EXPECT_EQ(out.data.num_vendor, 0);
  EXPECT_EQ(out.data.icons[0].data, nullptr) << "the library's own icons";
}

// ---------------------------------------------------------------------------
// The label classes.

struct PngInfo {
  // depth and color_type are the IHDR chunk's bit depth and colour type.
  unsigned width = 0, height = 0, depth = 0, color_type = 0;
  size_t pixels_bytes = 0;  // size of the inflated image data
};

// Returns a PNG's header fields and inflated data size, or nothing if the signature, a chunk's
// bounds, a chunk's CRC or the inflation fails. Each chunk is a 4-byte big-endian length, a 4-byte
// type, the body and a 4-byte CRC; all IDAT bodies are joined before a single inflate.
std::optional<PngInfo> inspect_png(const void *data, size_t length) {
  const auto *p = static_cast<const unsigned char *>(data);
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!p || length < 8 || memcmp(p, kSignature, 8))
    return std::nullopt;

  auto be32 = [](const unsigned char *q) {
    return (unsigned)q[0] << 24 | (unsigned)q[1] << 16 | (unsigned)q[2] << 8 | q[3];
  };

  PngInfo info;
  std::string idat;
  // A chunk needs at least 12 bytes; fewer left at the end stop the walk without an error.
  for (size_t pos = 8; pos + 12 <= length;) {
    const unsigned len = be32(p + pos);
    const std::string kind(reinterpret_cast<const char *>(p + pos + 4), 4);
    // The body and its CRC must fit in the buffer before either is read.
    if (pos + 12 + len > length)
      return std::nullopt;
    const unsigned char *body = p + pos + 8;
    if (kind == "IHDR") {
      info.width = be32(body);
      info.height = be32(body + 4);
      info.depth = body[8];
      info.color_type = body[9];
    } else if (kind == "IDAT") {
      idat.append(reinterpret_cast<const char *>(body), len);
    }
    // The CRC covers type and body but not the length; crc32(0, nullptr, 0) gives zlib's starting
    // value.
    if (crc32(crc32(0, nullptr, 0), p + pos + 4, len + 4) != be32(body + len))
      return std::nullopt;
    pos += 12 + len;
  }

  // Room for four bytes per pixel, a filter byte per row and 16 spare; inflated data larger than
  // this makes uncompress fail, so an oversized image reads as invalid.
  std::vector<unsigned char> pixels((size_t)info.width * info.height * 4 + info.height + 16);
  uLongf out_len = pixels.size();
  if (uncompress(pixels.data(), &out_len, reinterpret_cast<const Bytef *>(idat.data()), idat.size()) !=
      Z_OK)
    return std::nullopt;
  // uncompress sets out_len to the bytes it produced, compared with the expected size below.
  info.pixels_bytes = out_len;
  return info;
}

// The two label classes share sources, types, tracking, offsets, speeds, darkness and dithering.
// They differ in media, default size and margins: 312 by 625 for the 2-inch class, 1 by 1 for the
// 4-inch.
TEST_F(PwgDriverSetupTest, LabelClassesCarryTheirMediaIconsAndVendorAttributes) {
  struct LabelCase {
    const char *name;
    const char *driver;
    std::vector<std::string> media;
    const char *default_size;
    int left_right, bottom_top;
  } cases[] = {
      {"2-inch", "pwg_2inch-203dpi-300dpi-black_1",
       {"oe_address-label_1.25x3.5in", "oe_lg-address-label_1.4x3.5in",
        "oe_multipurpose-label_2x2.3125in", "custom_max_2x3600in", "custom_min_0.25x0.25in"},
       "oe_address-label_1.25x3.5in", 312, 625},
      {"4-inch", "pwg_4inch-203dpi-black_1",
       {"oe_address-label_1.25x3.5in", "oe_lg-address-label_1.4x3.5in",
        "oe_multipurpose-label_2x2.3125in", "na_index-3x5_3x5in", "na_index-4x6_4x6in",
        "custom_max_4x3600in", "custom_min_0.25x0.25in"},
       "na_index-4x6_4x6in", 1, 1},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out;
    run({.driver_name = c.driver}, out);
    ASSERT_TRUE(out.ok) << out.log;
    const pappl_pr_driver_data_t &d = out.data;

    EXPECT_EQ(names(d.media, d.num_media), c.media);
    EXPECT_EQ(names(d.source, d.num_source), (std::vector<std::string>{"main-roll"}));
    EXPECT_EQ(names(d.type, d.num_type),
              (std::vector<std::string>{"labels", "continuous", "labels-continuous"}));
    EXPECT_EQ(d.num_bin, 0);
    EXPECT_EQ(d.kind, PAPPL_KIND_LABEL | PAPPL_KIND_ROLL);
    EXPECT_FALSE(d.has_supplies);
    EXPECT_FALSE(d.borderless);
    EXPECT_EQ(d.ppm, 20);
    EXPECT_EQ(d.ppm_color, 0);
    EXPECT_EQ(d.left_right, c.left_right);
    EXPECT_EQ(d.bottom_top, c.bottom_top);
    EXPECT_EQ(d.finishings, PAPPL_FINISHINGS_NONE);
    EXPECT_EQ(d.color_supported, PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME);
    EXPECT_EQ(d.color_default, PAPPL_COLOR_MODE_MONOCHROME);
    EXPECT_EQ(d.sides_supported, PAPPL_SIDES_ONE_SIDED);
    EXPECT_EQ(d.tracking_supported, PAPPL_MEDIA_TRACKING_CONTINUOUS | PAPPL_MEDIA_TRACKING_MARK);
    EXPECT_EQ(d.top_offset_supported[0], -2000);
    EXPECT_EQ(d.top_offset_supported[1], 2000);
    EXPECT_EQ(d.speed_supported[0], 0);
    EXPECT_EQ(d.speed_supported[1], 20320);
    EXPECT_EQ(d.darkness_configured, 53);
    EXPECT_EQ(d.darkness_supported, 16);
    // Every cell of the 16 × 16 dither matrix must be 127.
    for (int i = 0; i < 16; i++)
      for (int j = 0; j < 16; j++)
        ASSERT_EQ(d.gdither[i][j], 127) << i << "," << j;

    // Default and ready media: the class's size in "main-roll", fully described.
    for (const pappl_media_col_t *m : {&d.media_default, &d.media_ready[0]}) {
      EXPECT_STREQ(m->size_name, c.default_size);
      EXPECT_STREQ(m->source, "main-roll");
      EXPECT_STREQ(m->type, "labels");
      EXPECT_EQ(m->tracking, PAPPL_MEDIA_TRACKING_MARK);
      EXPECT_EQ(m->left_margin, c.left_right);
      EXPECT_EQ(m->right_margin, c.left_right);
      EXPECT_EQ(m->top_margin, c.bottom_top);
      EXPECT_EQ(m->bottom_margin, c.bottom_top);
      // The size is looked up by name in libcups' PWG media table, so width and length must match
      // the standard size.
      pwg_media_t *pwg = pwgMediaForPWG(c.default_size);
      ASSERT_NE(pwg, nullptr);
      EXPECT_EQ(m->size_width, pwg->width);
      EXPECT_EQ(m->size_length, pwg->length);
    }
    EXPECT_STREQ(d.media_ready[1].size_name, "");

    // Icons: PNG, 8-bit grey with alpha, 48, 128 and 512 pixels, in memory only.
    const unsigned sizes[] = {48, 128, 512};
    for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(sizes[i]);
      EXPECT_STREQ(d.icons[i].filename, "");
      auto png = inspect_png(d.icons[i].data, d.icons[i].datalen);
      ASSERT_TRUE(png.has_value()) << "not a valid PNG";
      EXPECT_EQ(png->width, sizes[i]);
      EXPECT_EQ(png->height, sizes[i]);
      EXPECT_EQ(png->depth, 8u);
      EXPECT_EQ(png->color_type, 4u) << "grey with alpha";
      // Grey with alpha at 8 bits is 2 bytes per pixel, plus one filter byte per row: 48 × (1 +
      // 96) = 4656 bytes for the smallest icon.
      EXPECT_EQ(png->pixels_bytes, (size_t)sizes[i] * (1 + 2 * sizes[i]));
    }

    // Vendor attributes: five names, nine printer attributes in order.
    EXPECT_EQ(names(d.vendor, d.num_vendor),
              (std::vector<std::string>{"vendor-boolean", "vendor-integer", "vendor-keyword",
                                        "vendor-range", "vendor-text"}));
    ASSERT_NE(out.attrs, nullptr);
    struct Expected {
      const char *name;
      ipp_tag_t tag;
      const char *value;
    } expected[] = {
        {"vendor-boolean-default", IPP_TAG_BOOLEAN, "true"},
        {"vendor-boolean-supported", IPP_TAG_BOOLEAN, "true"},
        {"vendor-integer-default", IPP_TAG_INTEGER, "7"},
        {"vendor-integer-supported", IPP_TAG_INTEGER,
         "1,2,3,5,7,11,13,17,19,23,29,31,37,41,43,47"},
        {"vendor-keyword-default", IPP_TAG_KEYWORD, "two-fish"},
        {"vendor-keyword-supported", IPP_TAG_KEYWORD, "one-fish,two-fish,red-fish,blue-fish"},
        {"vendor-range-default", IPP_TAG_INTEGER, "42"},
        {"vendor-range-supported", IPP_TAG_RANGE, "-100-100"},
        {"vendor-text-default", IPP_TAG_TEXT, "Hello, World!"},
    };
    // The nine attributes must come first to last in exactly this order, all in the printer group;
    // ippAttributeString joins several values with commas and writes a range as low-high.
    ipp_attribute_t *attr = ippFirstAttribute(out.attrs);
    for (const auto &e : expected) {
      ASSERT_NE(attr, nullptr) << "missing " << e.name;
      EXPECT_STREQ(ippGetName(attr), e.name);
      EXPECT_EQ(ippGetGroupTag(attr), IPP_TAG_PRINTER) << e.name;
      EXPECT_EQ(ippGetValueTag(attr), e.tag) << e.name;
      char value[256];
      ippAttributeString(attr, value, sizeof(value));
      EXPECT_STREQ(value, e.value) << e.name;
      attr = ippNextAttribute(out.attrs);
    }
    // No further attribute may follow the ninth.
    EXPECT_EQ(attr, nullptr) << "unexpected " << ippGetName(attr);
  }
}

}  // namespace
