// The PWG driver's set-up: the driver-name grammar and the three printer classes.
#include "pwgdrv.h"
#include "pwgdrv_icons.h"

#include <cstring>

namespace {

// Common-class sizes; the custom_max and custom_min entries bound the custom size range.
constexpr const char *kPwgCommonMedia[] = {
  "na_index-3x5_3x5in",     "na_index-4x6_4x6in", "na_number-10_4.125x9.5in",
  "na_5x7_5x7in",           "na_letter_8.5x11in", "na_legal_8.5x14in",
  "iso_a6_105x148mm",       "iso_dl_110x220mm",   "iso_a5_148x210mm",
  "iso_a4_210x297mm",       "custom_max_8.5x14in", "custom_min_3x5in",
};

// Sizes of the 2-inch label class; custom sizes run up to 2 by 3600 inches.
constexpr const char *kPwg2InchMedia[] = {
  "oe_address-label_1.25x3.5in", "oe_lg-address-label_1.4x3.5in",
  "oe_multipurpose-label_2x2.3125in", "custom_max_2x3600in", "custom_min_0.25x0.25in",
};

// Sizes of the 4-inch label class, which adds index cards to the 2-inch list.
constexpr const char *kPwg4InchMedia[] = {
  "oe_address-label_1.25x3.5in", "oe_lg-address-label_1.4x3.5in",
  "oe_multipurpose-label_2x2.3125in", "na_index-3x5_3x5in", "na_index-4x6_4x6in",
  "custom_max_4x3600in", "custom_min_0.25x0.25in",
};

// The count sets num_source, and the ready-media loop pairs each source with the media_ready slot
// of the same index; only slots 0 and 1 get a size name in the common branch.
constexpr const char *kCommonSources[] = {"main", "alternate", "manual", "by-pass-tray"};

// The first entry, "stationery", becomes the type of every ready medium that has a known size.
constexpr const char *kCommonTypes[] = {
  "stationery",          "stationery-letterhead", "labels",       "photographic",
  "photographic-glossy", "photographic-matte",    "transparency", "envelope",
};

// As with the common types, the first entry is the one ready label media get.
constexpr const char *kLabelTypes[] = {"labels", "continuous", "labels-continuous"};

// Each name has a "-default" attribute in make_vendor_attributes; all except vendor-text also have
// a "-supported" one.
constexpr const char *kVendorNames[] = {
  "vendor-boolean", "vendor-integer", "vendor-keyword", "vendor-range", "vendor-text",
};

// Supported values of vendor-integer; its default, 7, is one of them.
constexpr int kVendorIntegers[] = {1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47};

// Supported keywords; the default "two-fish" is one of them.
constexpr const char *kVendorKeywords[] = {"one-fish", "two-fish", "red-fish", "blue-fish"};

// Array length as an int, the type that the IPP add calls take for their counts.
template <typename T, size_t N>
constexpr int count_of(const T (&)[N]) {
  return static_cast<int>(N);
}

// Copies a constant list of names into one of the record's pointer arrays.
template <size_t N>
int set_names(const char **dst, const char *const (&src)[N]) {
  // Only pointers are copied, so the names must outlive the record; the constant arrays here have
  // static storage. The destination must have room for N entries.
  for (size_t i = 0; i < N; i++)
    dst[i] = src[i];
  return static_cast<int>(N);
}

// Setup accepts only a data pointer holding one of three fixed names; null or any other text fails
// the driver.
bool is_known_data(const void *data) {
  if (!data)
    return false;

  const char *text = static_cast<const char *>(data);
  return !strcmp(text, "testpappl") || !strcmp(text, "testmainloop") || !strcmp(text, "kolvane");
}

// Builds a fresh IPP message that the caller owns; setup hands it out through driver_attrs, only
// for the label classes.
ipp_t *make_vendor_attributes(void) {
  ipp_t *attrs = ippNew();

  ippAddBoolean(attrs, IPP_TAG_PRINTER, "vendor-boolean-default", 1);
  ippAddBoolean(attrs, IPP_TAG_PRINTER, "vendor-boolean-supported", 1);
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "vendor-integer-default", 7);
  ippAddIntegers(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "vendor-integer-supported",
                 count_of(kVendorIntegers), kVendorIntegers);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "vendor-keyword-default", /*language*/ nullptr,
               "two-fish");
  ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "vendor-keyword-supported",
                count_of(kVendorKeywords), /*language*/ nullptr, kVendorKeywords);
  ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "vendor-range-default", 42);
  ippAddRange(attrs, IPP_TAG_PRINTER, "vendor-range-supported", -100, 100);
  ippAddString(attrs, IPP_TAG_PRINTER, IPP_TAG_TEXT, "vendor-text-default", /*language*/ nullptr,
               "Hello, World!");

  return attrs;
}

}  // namespace

// Reads the driver name as tokens: a class prefix, one raster token, one or more resolution tokens
// and an optional "-pdf". For example "pwg_common-300dpi-600dpi-srgb_8" gives sRGB raster,
// resolutions 300 and 600 with 600 as default, PWG raster format and two output bins. Each failing
// check logs and returns false before the class is filled in.
bool pwgdrv_setup(pappl_system_t *system, const char *driver_name, const char *device_uri,
                  const char *device_id, pappl_pr_driver_data_t *driver_data, ipp_t **driver_attrs,
                  void *data) {
  (void)device_id;

  // device_id is ignored; these four are needed to name the driver and write its record.
  if (!driver_name || !device_uri || !driver_data || !driver_attrs) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Driver callback called without required information.");
    return false;
  }

  if (!is_known_data(data)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Driver callback called with bad data pointer.");
    return false;
  }

  // Any name that starts with "pwg_fail" fails here, before its tokens are read.
  if (!strncmp(driver_name, "pwg_fail", 8)) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Always-fails driver specified.");
    return false;
  }

  // Raster type: the first token found decides, so "-black_1" wins over "-srgb_8".
  if (strstr(driver_name, "-black_1")) {
    // The 1-bit type is forced as well as offered, so jobs arrive as 1-bit black whatever else is
    // listed.
    driver_data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_BLACK_8 |
                                PAPPL_PWG_RASTER_TYPE_SGRAY_8;
    driver_data->force_raster_type = PAPPL_PWG_RASTER_TYPE_BLACK_1;
  } else if (strstr(driver_name, "-sgray_8")) {
    driver_data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_BLACK_8 |
                                PAPPL_PWG_RASTER_TYPE_SGRAY_8;
  } else if (strstr(driver_name, "-srgb_8")) {
    driver_data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_BLACK_8 |
                                PAPPL_PWG_RASTER_TYPE_SGRAY_8 | PAPPL_PWG_RASTER_TYPE_SRGB_8;
  } else {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unsupported driver name '%s'.", driver_name);
    return false;
  }

  // The job callbacks from pwgdrv_job.cpp; the raster ones share a per-thread run record, so they
  // are set together.
  driver_data->identify_cb   = pwgdrv_identify;
  driver_data->printfile_cb  = pwgdrv_print_file;
  driver_data->rendjob_cb    = pwgdrv_end_job;
  driver_data->rendpage_cb   = pwgdrv_end_page;
  driver_data->rstartjob_cb  = pwgdrv_start_job;
  driver_data->rstartpage_cb = pwgdrv_start_page;
  driver_data->rwriteline_cb = pwgdrv_write_line;
  driver_data->status_cb     = pwgdrv_status;
  driver_data->testpage_cb   = pwgdrv_test_page;

  driver_data->identify_default   = PAPPL_IDENTIFY_ACTIONS_SOUND;
  driver_data->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY | PAPPL_IDENTIFY_ACTIONS_SOUND;
  // The native format starts as PWG raster; a "-pdf" token replaces it further down.
  driver_data->format             = "image/pwg-raster";
  driver_data->orient_default     = IPP_ORIENT_NONE;
  driver_data->quality_default    = IPP_QUALITY_NORMAL;
  // The resolution loop appends from index 0, so the count must start at zero.
  driver_data->num_resolution     = 0;

  // Resolutions: tested in ascending order, so the list is sorted and the last
  // one found is the highest and the default.
  static constexpr struct {
    const char *token;
    int         dpi;
  } kResolutions[] = {{"-203dpi", 203}, {"-300dpi", 300}, {"-600dpi", 600}};

  // Each token is tested once, so repeating "-300dpi" in a name still gives one entry;
  // "-203dpi-600dpi" gives 203 and 600 with default 600, whatever their order in the name.
  for (const auto &res : kResolutions) {
    if (strstr(driver_name, res.token)) {
      const int dpi = res.dpi;
      driver_data->x_resolution[driver_data->num_resolution] = dpi;
      driver_data->y_resolution[driver_data->num_resolution] = dpi;
      driver_data->num_resolution++;
      driver_data->x_default = driver_data->y_default = dpi;
    }
  }

  // A name with none of the three resolution tokens has nothing to rasterize at and fails.
  if (driver_data->num_resolution == 0) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "No resolution information in driver name '%s'.",
             driver_name);
    return false;
  }

  // The token may sit anywhere in the name; only the format changes, not the raster types.
  if (strstr(driver_name, "-pdf"))
    driver_data->format = "application/pdf";

  const char *default_size = nullptr;

  // Both prefixes are ten characters; the class is chosen by prefix, whereas the other tokens may
  // appear anywhere.
  if (!strncmp(driver_name, "pwg_2inch-", 10) || !strncmp(driver_name, "pwg_4inch-", 10)) {
    const bool two_inch = !strncmp(driver_name, "pwg_2inch-", 10);

    if (two_inch) {
      papplCopyString(driver_data->make_and_model, "PWG 2-inch Label Printer",
                      sizeof(driver_data->make_and_model));
      // IPP media margins are in hundredths of a millimetre, so these are 3.12 and 6.25 mm.
      driver_data->left_right = 312;
      driver_data->bottom_top = 625;
      driver_data->num_media  = set_names(driver_data->media, kPwg2InchMedia);
      default_size            = "oe_address-label_1.25x3.5in";
    } else {
      papplCopyString(driver_data->make_and_model, "PWG 4-inch Label Printer",
                      sizeof(driver_data->make_and_model));
      driver_data->left_right = 1;
      driver_data->bottom_top = 1;
      driver_data->num_media  = set_names(driver_data->media, kPwg4InchMedia);
      default_size            = "na_index-4x6_4x6in";
    }

    driver_data->kind         = PAPPL_KIND_LABEL | PAPPL_KIND_ROLL;
    // Label classes have no simulated ink; pwgdrv_status also adds supplies only for names with
    // the common prefix.
    driver_data->has_supplies = false;
    driver_data->ppm          = 20;
    driver_data->ppm_color    = 0;
    driver_data->borderless   = false;

    // A single source means the ready-media loop fills only slot 0, with the class's default size.
    driver_data->num_source = 1;
    driver_data->source[0]  = "main-roll";
    papplCopyString(driver_data->media_ready[0].size_name, default_size,
                    sizeof(driver_data->media_ready[0].size_name));

    driver_data->speed_supported[0]  = 0;
    driver_data->speed_supported[1]  = 20320;
    driver_data->darkness_configured = 53;
    driver_data->darkness_supported  = 16;

    driver_data->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME;
    driver_data->color_default   = PAPPL_COLOR_MODE_MONOCHROME;

    // A flat threshold: label printers print black or nothing.
    memset(driver_data->gdither, 127, sizeof(driver_data->gdither));

    // Every icon comes from the embedded PNG data; the empty filename leaves no file to read
    // instead.
    for (int i = 0; i < 3; i++) {
      driver_data->icons[i].filename[0] = '\0';
      driver_data->icons[i].data        = kLabelPrinterIcons[i].data;
      driver_data->icons[i].datalen     = kLabelPrinterIcons[i].length;
    }

    // Top offsets are accepted from -2000 to 2000.
    driver_data->top_offset_supported[0] = -2000;
    driver_data->top_offset_supported[1] = 2000;
    driver_data->tracking_supported      = PAPPL_MEDIA_TRACKING_CONTINUOUS | PAPPL_MEDIA_TRACKING_MARK;

    driver_data->num_type        = set_names(driver_data->type, kLabelTypes);
    driver_data->sides_supported = PAPPL_SIDES_ONE_SIDED;
    driver_data->sides_default   = PAPPL_SIDES_ONE_SIDED;
    // The five vendor names are published here, and their attribute values go out through
    // driver_attrs on the line after.
    driver_data->num_vendor      = set_names(driver_data->vendor, kVendorNames);

    *driver_attrs = make_vendor_attributes();
  } else if (!strncmp(driver_name, "pwg_common-", 11)) {
    // The one class this service's own printer uses; it has the simulated supplies and the full
    // set of colour modes.
    papplCopyString(driver_data->make_and_model, "Send as Fax (Kolvane)",
                    sizeof(driver_data->make_and_model));
    driver_data->kind         = PAPPL_KIND_DOCUMENT | PAPPL_KIND_PHOTO | PAPPL_KIND_POSTCARD;
    driver_data->has_supplies = true;
    driver_data->ppm          = 5;
    driver_data->ppm_color    = 2;
    // Margins of 4.23 mm on each side, in hundredths of a millimetre, while borderless printing is
    // also offered.
    driver_data->left_right   = 423;
    driver_data->bottom_top   = 423;
    driver_data->borderless   = true;
    driver_data->finishings   = PAPPL_FINISHINGS_PUNCH | PAPPL_FINISHINGS_STAPLE;

    driver_data->num_media  = set_names(driver_data->media, kPwgCommonMedia);
    driver_data->num_source = set_names(driver_data->source, kCommonSources);
    papplCopyString(driver_data->media_ready[0].size_name, "na_letter_8.5x11in",
                    sizeof(driver_data->media_ready[0].size_name));
    papplCopyString(driver_data->media_ready[1].size_name, "iso_a4_210x297mm",
                    sizeof(driver_data->media_ready[1].size_name));

    // "center" is always present; "rear" is added only when sRGB raster is supported, so
    // "-sgray_8" names have one bin.
    driver_data->num_bin = 0;
    driver_data->bin[driver_data->num_bin++] = "center";
    if (driver_data->raster_types & PAPPL_PWG_RASTER_TYPE_SRGB_8)
      driver_data->bin[driver_data->num_bin++] = "rear";

    driver_data->sides_supported = PAPPL_SIDES_ONE_SIDED | PAPPL_SIDES_TWO_SIDED_LONG_EDGE |
                                   PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
    driver_data->sides_default = PAPPL_SIDES_TWO_SIDED_LONG_EDGE;

    driver_data->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_AUTO_MONOCHROME |
                                   PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
    driver_data->color_default = PAPPL_COLOR_MODE_AUTO;
    driver_data->num_type      = set_names(driver_data->type, kCommonTypes);
    // Taken from the locale, so it may match neither letter nor A4; the default medium then keeps
    // only its size name.
    default_size               = papplLocGetDefaultMediaSizeName();
  } else {
    // A name with none of the three class prefixes has no media or margins to offer.
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "No dimension information in driver name '%s'.",
             driver_name);
    return false;
  }

  // Ready media: fill each slot whose size is known; the default is a copy of
  // the (last) slot that holds the default size, or just its name.
  papplCopyString(driver_data->media_default.size_name, default_size,
                  sizeof(driver_data->media_default.size_name));

  // A slot whose size name is unknown to pwgMediaForPWG keeps its name but gets no dimensions,
  // margins, source or type.
  for (int i = 0; i < driver_data->num_source; i++) {
    pappl_media_col_t *ready = driver_data->media_ready + i;

    if (pwg_media_t *pwg = pwgMediaForPWG(ready->size_name)) {
      ready->size_width    = pwg->width;
      ready->size_length   = pwg->length;
      ready->bottom_margin = ready->top_margin = driver_data->bottom_top;
      ready->left_margin = ready->right_margin = driver_data->left_right;
      ready->tracking                          = PAPPL_MEDIA_TRACKING_MARK;
      papplCopyString(ready->source, driver_data->source[i], sizeof(ready->source));
      // Every ready medium takes the first listed type.
      papplCopyString(ready->type, driver_data->type[0], sizeof(ready->type));
    }

    // Checked for each slot after it is filled, so when two slots share the default size, the
    // later one becomes the default.
    if (!strcmp(default_size, ready->size_name))
      driver_data->media_default = *ready;
  }

  // Reached only with a raster type, at least one resolution and a known class set in the record.
  return true;
}
