// The PWG driver's job record, ink tables and the pure steps of its raster callbacks.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <pappl/pappl.h>

// One run of a raster job: the PWG raster stream to the device and the current
// page's ink. Each run keeps its own, from its start-job to its end-job.
struct pwgdrv_job_t
{
  cups_raster_t  *raster;       // PWG raster stream writing to the job's device
  uint64_t       colorants[4];  // Cyan, magenta, yellow, black; full 8-bit ink counts 255
  unsigned       lines;         // Lines of the current page written so far
  pappl_device_t *device;       // Device the stream writes to
  bool           own_device;    // The device was opened for this job and is closed at its end
  bool           twin;          // Another run of the job printed or prints it: write nothing
};

// Ink of one byte of a 1-bit black line: 255 for each bit set.
inline constexpr std::array<uint16_t, 256> kBitmapInkAmounts = [] {
  std::array<uint16_t, 256> table{};
  for (unsigned b = 0; b < 256; b++)
    table[b] = (uint16_t)(255 * std::popcount(b));
  return table;
}();

// The five simulated supplies of a common-class printer, by position:
// cyan, magenta, yellow, black ink and the waste ink tank.
extern const pappl_supply_t kPwgSupplies[5];

// The printer-state reasons that the ink simulation owns: "other" to
// "door-open" except "spool-area-full".
constexpr pappl_preason_t kPwgInkReasonsMask =
    (pappl_preason_t)(0xffff & ~PAPPL_PREASON_SPOOL_AREA_FULL);

// Adds the ink of one raster line (cupsBytesPerLine bytes) to colorants by
// the header's colour space. Allocates nothing.
void pwgdrv_add_line_ink(const cups_page_header2_t &header, const unsigned char *line,
                         uint64_t colorants[4]);

// Uses one page's ink on five supplies (wrapping an empty ink to 100 and a
// full waste tank to 0) and returns the reasons the new levels raise. A page
// of width or height 0 changes nothing.
pappl_preason_t pwgdrv_use_ink(pappl_supply_t supplies[5], const uint64_t colorants[4],
                               unsigned width, unsigned height);

// Whether a document handed to the driver as PDF arrived whole: a PDF (a
// "%PDF-" header within its first 1024 bytes) must end with the "%%EOF" marker
// within its last 1024 bytes, or it was cut off in transfer; other bytes are
// taken as sent, and an empty document is never whole. Reads with pread(),
// so the descriptor's offset stays where it was.
bool pwgdrv_pdf_is_whole(int fd);
