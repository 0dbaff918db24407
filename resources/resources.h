// The program's embedded assets (Qt resources):
//   ":/wave/<n>.wav"   the sound cues of resources/cues.h
//   ":/bitmap/155.rgba", ":/bitmap/157.rgba", ":/bitmap/158.rgba"
//                      the login window's progress frames (shown 157, 155, 158):
//                      144 x 14 pixels of 4 bytes (red, green, blue, 255)
//   ":/icon/128.rgba"  the program's icon: 64 x 64 pixels of 4 bytes (red, green,
//                      blue, alpha)
// Images are stored row by row, uncompressed (images.h reads them). The icon
// is also written as a PNG file (icon/128.png of the build's assets) for the
// desktop.
#pragma once

namespace velkor {

// Registers the embedded assets. Static libraries need this call once before the
// first use; further calls do nothing. Thread-safe.
void initResources();

} // namespace velkor
