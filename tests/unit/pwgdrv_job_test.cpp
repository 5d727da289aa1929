// Unit tests of the PWG driver's ink accounting, supply simulation and tables.
#include "pwgdrv_job_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Builds a page header with every field zeroed except colour space, bits per pixel and bytes per
// line, the only three the ink tests set; the memset keeps the other fields from holding stack
// garbage.
cups_page_header2_t HeaderFor(cups_cspace_t space, unsigned bits_per_pixel, unsigned bytes) {
  cups_page_header2_t header;
  memset(&header, 0, sizeof(header));
  header.cupsColorSpace   = space;
  header.cupsBitsPerPixel = bits_per_pixel;
  header.cupsBytesPerLine = bytes;
  return header;
}

// Each byte of 1-bit black data costs 255 per set bit: 0x03 and 0x81 both have two bits set, so
// 510, and 0xFF has eight, so 8 × 255 = 2040.
TEST(BitmapInkAmounts, CountsFullInkPerBitSet) {
  EXPECT_EQ(kBitmapInkAmounts.size(), 256u);
  EXPECT_EQ(kBitmapInkAmounts[0x00], 0);
  EXPECT_EQ(kBitmapInkAmounts[0x01], 255);
  EXPECT_EQ(kBitmapInkAmounts[0x02], 255);
  EXPECT_EQ(kBitmapInkAmounts[0x03], 510);
  EXPECT_EQ(kBitmapInkAmounts[0x81], 510);
  EXPECT_EQ(kBitmapInkAmounts[0xFF], 2040);
}

// Rows are listed in the driver's table order, so row i is compared with kPwgSupplies[i]; the four
// inks start full at 100 and the waste tank starts empty at 0.
TEST(PwgSupplies, AreTheFiveInitialSuppliesInOrder) {
  struct Row {
    const char *description;
    pappl_supply_color_t color;
    pappl_supply_type_t type;
    int level;
  } rows[] = {
    {"Cyan Ink", PAPPL_SUPPLY_COLOR_CYAN, PAPPL_SUPPLY_TYPE_INK, 100},
    {"Magenta Ink", PAPPL_SUPPLY_COLOR_MAGENTA, PAPPL_SUPPLY_TYPE_INK, 100},
    {"Yellow Ink", PAPPL_SUPPLY_COLOR_YELLOW, PAPPL_SUPPLY_TYPE_INK, 100},
    {"Black Ink", PAPPL_SUPPLY_COLOR_BLACK, PAPPL_SUPPLY_TYPE_INK, 100},
    {"Waste Ink Tank", PAPPL_SUPPLY_COLOR_NO_COLOR, PAPPL_SUPPLY_TYPE_WASTE_INK, 0},
  };
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(rows[i].description);
    EXPECT_STREQ(kPwgSupplies[i].description, rows[i].description);
    EXPECT_EQ(kPwgSupplies[i].color, rows[i].color);
    EXPECT_EQ(kPwgSupplies[i].type, rows[i].type);
    EXPECT_EQ(kPwgSupplies[i].level, rows[i].level);
    EXPECT_TRUE(kPwgSupplies[i].is_consumed);
  }
}

// Each case gives one line and the totals it must add to cyan, magenta, yellow and black. The sRGB
// cases fix the split: red (255, 0, 0) needs no cyan but full magenta and yellow, and mid grey 128
// goes to black only, as 255 − 128 = 127. Grey adds 255 minus each value, so 55 and 255 give 200 +
// 0 = 200, while 8-bit black adds the raw values, so 0x81 + 0x02 = 129 + 2 = 131.
TEST(AddLineInk, TotalsByColourSpace) {
  struct Case {
    const char *name;
    cups_cspace_t space;
    unsigned bits_per_pixel;
    std::vector<unsigned char> line;
    uint64_t cyan, magenta, yellow, black;
  } cases[] = {
    {"sRGB white adds nothing", CUPS_CSPACE_SRGB, 24, {255, 255, 255}, 0, 0, 0, 0},
    {"sRGB black is black only", CUPS_CSPACE_SRGB, 24, {0, 0, 0}, 0, 0, 0, 255},
    {"sRGB red is magenta and yellow", CUPS_CSPACE_SRGB, 24, {255, 0, 0}, 0, 255, 255, 0},
    {"sRGB mid grey", CUPS_CSPACE_SRGB, 24, {128, 128, 128}, 0, 0, 0, 127},
    {"sRGB two pixels add up", CUPS_CSPACE_SRGB, 24, {0, 0, 0, 255, 0, 0}, 0, 255, 255, 255},
    {"RGB counts like sRGB", CUPS_CSPACE_RGB, 24, {0, 255, 255}, 255, 0, 0, 0},
    {"Adobe-RGB counts like sRGB", CUPS_CSPACE_ADOBERGB, 24, {0, 0, 255}, 255, 255, 0, 0},
    {"1-bit black 0xFF", CUPS_CSPACE_K, 1, {0xFF}, 0, 0, 0, 2040},
    {"1-bit black 0x81", CUPS_CSPACE_K, 1, {0x81}, 0, 0, 0, 510},
    {"8-bit black counts the value", CUPS_CSPACE_K, 8, {0x81, 0x02}, 0, 0, 0, 131},
    {"sGray 0 is full black", CUPS_CSPACE_SW, 8, {0}, 0, 0, 0, 255},
    {"sGray 255 adds nothing", CUPS_CSPACE_SW, 8, {255}, 0, 0, 0, 0},
    {"Gray counts like sGray", CUPS_CSPACE_W, 8, {55, 255}, 0, 0, 0, 200},
    {"CMYK adds each channel", CUPS_CSPACE_CMYK, 32, {1, 2, 3, 4}, 1, 2, 3, 4},
    {"RGBA adds nothing", CUPS_CSPACE_RGBA, 32, {0, 0, 0, 0}, 0, 0, 0, 0},
    {"CMY adds nothing", CUPS_CSPACE_CMY, 24, {255, 255, 255}, 0, 0, 0, 0},
    {"YMC adds nothing", CUPS_CSPACE_YMC, 24, {255, 255, 255}, 0, 0, 0, 0},
    // The second pixel has only its red byte inside the line.
    {"a partial sRGB pixel is not read past the line", CUPS_CSPACE_SRGB, 24, {0, 0, 0, 0}, 0, 0, 0, 510},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes past cupsBytesPerLine must not count: make them full ink.
    std::vector<unsigned char> line = c.line;
    // The header below is built from c.line.size(), not line.size(), so these eight 0x7f bytes lie
    // past cupsBytesPerLine; any read of them would shift the totals away from the expected
    // values.
    line.insert(line.end(), 8, 0x7f);
    uint64_t colorants[4] = {0, 0, 0, 0};
    const cups_page_header2_t header = HeaderFor(c.space, c.bits_per_pixel, (unsigned)c.line.size());
    // The totals start at zero here, so each expected value is what this one line adds.
    pwgdrv_add_line_ink(header, line.data(), colorants);
    EXPECT_EQ(colorants[0], c.cyan);
    EXPECT_EQ(colorants[1], c.magenta);
    EXPECT_EQ(colorants[2], c.yellow);
    EXPECT_EQ(colorants[3], c.black);
  }
}

// The call adds to the totals and does not reset them. Starting from 1, 2, 3, 4, each call on two
// sGray 0 pixels adds 2 × 255 black, so black ends at 4 + 4 × 255 and cyan stays 1.
TEST(AddLineInk, KeepsAddingToThePageTotals) {
  const cups_page_header2_t header = HeaderFor(CUPS_CSPACE_SW, 8, 2);
  const unsigned char line[] = {0, 0};
  uint64_t colorants[4] = {1, 2, 3, 4};
  pwgdrv_add_line_ink(header, line, colorants);
  pwgdrv_add_line_ink(header, line, colorants);
  EXPECT_EQ(colorants[0], 1u);
  EXPECT_EQ(colorants[3], 4u + 4 * 255);
}

// Levels in before and after are indexed like kPwgSupplies (cyan, magenta, yellow, black, waste
// tank); colorants are a page's totals in the order pwgdrv_add_line_ink fills them; width and
// height give the page's pixel count.
struct SupplyCase {
  const char *name;
  int before[5];
  uint64_t colorants[4];
  unsigned width, height;
  int after[5];
  pappl_preason_t reasons;
};

// With 100 × 50 = 5000 pixels, a colorant of 255 × kPixels is full coverage: it takes black from
// 100 to 75 and puts 12 into the waste tank. An ink that would go below zero is reset to 100
// rather than clamped, while one that lands exactly on 0 stays there and is reported empty. A
// waste tank the page fills is reset to 0. Levels under 10 are low, and waste at 90 is almost full
// while 100 is only full. In the truncation case the cyan total is one short of 10 × kPixels. Zero
// width or height changes nothing and reports nothing, even with levels that would otherwise be
// low or almost full.
TEST(UseInk, SupplyArithmeticAndReasons) {
  constexpr unsigned W = 100, H = 50;
  constexpr uint64_t kPixels = (uint64_t)W * H;
  const SupplyCase cases[] = {
    {"solid black sRGB page", {100, 100, 100, 100, 0}, {0, 0, 0, 255 * kPixels}, W, H,
     {100, 100, 100, 75, 12}, PAPPL_PREASON_NONE},
    {"white page changes nothing", {100, 100, 100, 100, 0}, {0, 0, 0, 0}, W, H,
     {100, 100, 100, 100, 0}, PAPPL_PREASON_NONE},
    {"ink below zero becomes a fresh cartridge", {3, 100, 100, 100, 0}, {25 * kPixels, 0, 0, 0}, W, H,
     {100, 100, 100, 100, 1}, PAPPL_PREASON_NONE},
    {"ink reaching exactly zero is empty", {5, 100, 100, 100, 0}, {25 * kPixels, 0, 0, 0}, W, H,
     {0, 100, 100, 100, 1}, PAPPL_PREASON_MARKER_SUPPLY_EMPTY},
    {"full waste tank is emptied", {100, 100, 100, 100, 95}, {0, 0, 0, 200 * kPixels}, W, H,
     {100, 100, 100, 80, 0}, PAPPL_PREASON_NONE},
    {"levels 0 and 7 are empty and low", {0, 7, 100, 100, 0}, {0, 0, 0, 0}, W, H,
     {0, 7, 100, 100, 0},
     (pappl_preason_t)(PAPPL_PREASON_MARKER_SUPPLY_EMPTY | PAPPL_PREASON_MARKER_SUPPLY_LOW)},
    {"level 9 is low, 10 is not", {9, 10, 100, 100, 0}, {0, 0, 0, 0}, W, H,
     {9, 10, 100, 100, 0}, PAPPL_PREASON_MARKER_SUPPLY_LOW},
    {"waste 90 is almost full", {100, 100, 100, 100, 90}, {0, 0, 0, 0}, W, H,
     {100, 100, 100, 100, 90}, PAPPL_PREASON_MARKER_WASTE_ALMOST_FULL},
    {"waste 100 is only full", {100, 100, 100, 100, 100}, {0, 0, 0, 0}, W, H,
     {100, 100, 100, 100, 100}, PAPPL_PREASON_MARKER_WASTE_FULL},
    {"divisions truncate in order", {100, 100, 100, 100, 0},
     {9 * kPixels + kPixels - 1, 0, 0, 19 * kPixels}, W, H, {99, 100, 100, 99, 1},
     PAPPL_PREASON_NONE},
    {"zero width changes nothing", {3, 100, 100, 100, 95}, {255, 255, 255, 255}, 0, H,
     {3, 100, 100, 100, 95}, PAPPL_PREASON_NONE},
    {"zero height changes nothing", {3, 100, 100, 100, 95}, {255, 255, 255, 255}, W, 0,
     {3, 100, 100, 100, 95}, PAPPL_PREASON_NONE},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pappl_supply_t supplies[5];
    // Copying the driver's table keeps each case's descriptions, colours and types as shipped;
    // only the levels are overwritten from before.
    memcpy(supplies, kPwgSupplies, sizeof(supplies));
    for (int i = 0; i < 5; i++)
      supplies[i].level = c.before[i];

    // pwgdrv_use_ink changes the levels in place and returns the reasons for the levels it leaves.
    const pappl_preason_t reasons = pwgdrv_use_ink(supplies, c.colorants, c.width, c.height);

    for (int i = 0; i < 5; i++)
      EXPECT_EQ(supplies[i].level, c.after[i]) << "supply " << i;
    EXPECT_EQ(reasons, c.reasons);
  }
}

// The mask marks the reasons the ink simulation replaces after a page; spool-area-full and
// identify-requested lie outside it, so setting reasons with this mask leaves those two as they
// were.
TEST(InkReasonsMask, ClearsMarkerAndMediaReasonsButKeepsSpoolAndIdentify) {
  EXPECT_TRUE(kPwgInkReasonsMask & PAPPL_PREASON_OTHER);
  EXPECT_TRUE(kPwgInkReasonsMask & PAPPL_PREASON_MEDIA_EMPTY);
  EXPECT_TRUE(kPwgInkReasonsMask & PAPPL_PREASON_DOOR_OPEN);
  EXPECT_FALSE(kPwgInkReasonsMask & PAPPL_PREASON_SPOOL_AREA_FULL);
  EXPECT_FALSE(kPwgInkReasonsMask & PAPPL_PREASON_IDENTIFY_PRINTER_REQUESTED);
}

}  // namespace

namespace {

// A document in a temporary file, open for reading.
class Document {
 public:
  // mkstemp replaces the XXXXXX in place and opens the file. Unlinking it at once leaves the data
  // reachable only through the descriptor, so it is gone once the descriptor is closed. A short
  // write leaves fd_ at -1, which the test's ASSERT_GE reports.
  explicit Document(const std::string &data) {
    const char *dir = getenv("TMPDIR");
    // TMPDIR is used only when it is set and non-empty; otherwise /tmp.
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/kp-pdf-XXXXXX";
    // mkstemp needs a writable, NUL-terminated template, which std::string's c_str does not give.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    fd_ = mkstemp(buf.data());
    if (fd_ >= 0) {
      unlink(buf.data());
      // After the write the offset sits at the end of the data; the test sets it before each call.
      if (write(fd_, data.data(), data.size()) != (ssize_t)data.size()) {
        close(fd_);
        fd_ = -1;
      }
    }
  }
  ~Document() {
    if (fd_ >= 0)
      close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The marker counts only when its first byte lies in the last 1024 bytes: "%%EOF" plus 1019 bytes
// is exactly 1024, while plus 1020 makes 1025 and starts one byte too early. Data whose %PDF
// header is not in its first 1024 bytes is not checked at all, which is why plain text and the
// late-header case come out whole.
TEST(PdfIsWhole, TheEndMarkerMustLieInTheLast1024Bytes) {
  const std::string body = "%PDF-1.4\n" + std::string(5000, 'x') + "\n";
  struct Case {
    const char *name;
    std::string data;
    bool whole;
  } cases[] = {
    {"ends with the marker and a line feed", body + "%%EOF\n", true},
    {"ends with the marker alone", body + "%%EOF", true},
    {"marker, then 1019 bytes of padding", body + "%%EOF" + std::string(1019, '\0'), true},
    {"marker, then 1020 bytes of padding", body + "%%EOF" + std::string(1020, '\0'), false},
    {"small file with the marker first", "%%EOF" + std::string(100, ' '), true},
    {"incremental update keeps an earlier marker", body + "%%EOF\n" + body.substr(0, 500) + "%%EOF\n", true},
    {"cut off: no marker at all", body, false},
    {"cut off inside the marker", body + "%%EO", false},
    {"marker only far from the end", "%%EOF\n" + body, false},
    {"empty", "", false},
    {"bytes that are not a PDF are taken as sent", "PJL or PostScript, no marker", true},
    {"a header past the first 1024 bytes is no PDF's", std::string(1024, ' ') + body, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Document doc(c.data);
    ASSERT_GE(doc.fd(), 0);
    // Each case starts the descriptor at offset 7, so the check below proves the function leaves
    // the offset where it found it.
    lseek(doc.fd(), 7, SEEK_SET);
    EXPECT_EQ(pwgdrv_pdf_is_whole(doc.fd()), c.whole);
    EXPECT_EQ(lseek(doc.fd(), 0, SEEK_CUR), 7) << "the descriptor's offset moved";
  }
  // An invalid descriptor is never whole.
  EXPECT_FALSE(pwgdrv_pdf_is_whole(-1));
}

}  // namespace
