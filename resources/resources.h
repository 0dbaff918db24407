// The program's embedded assets (Qt resources):
//   ":/wave/<n>.wav"   the sound cues of resources/cues.h
//   ":/bitmap/155.bmp", ":/bitmap/157.bmp", ":/bitmap/158.bmp"
//                      the login window's progress frames (144 x 14, 24-bit; shown 157, 155, 158)
//   ":/icon/128.rgba"  the program's icon: 64 x 64 pixels of 4 bytes (red, green,
//                      blue, alpha), row by row (the same icon as a PNG file,
//                      icon/128.png of the build's assets, is the desktop's)
#pragma once

namespace velkor {

// Registers the embedded assets. Static libraries need this call once before the
// first use; further calls do nothing. Thread-safe.
void initResources();

} // namespace velkor
