// The label printer icons held in the program (small, medium, large).
#pragma once

#include <cstddef>

struct pwgdrv_icon_t {
  const unsigned char *data;
  size_t length;
};

// PNG images, 8-bit grey with alpha, of 48, 128 and 512 pixels square.
extern const pwgdrv_icon_t kLabelPrinterIcons[3];
