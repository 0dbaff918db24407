// The embedded images (see resources.h): their pixels as they are, so that
// no image decoder runs for them. (A decoder's first use costs a few tenths
// of a millisecond of the program's start; a QIcon or QPixmap made from a
// file name would even load every image-format plugin, with its libraries.)
#pragma once

#include <QIcon>
#include <QImage>
#include <QSize>
#include <QString>

namespace velkor {

// The embedded image `path` (":/..."): `size` pixels of 4 bytes (red, green,
// blue, then alpha, or unused for Format_RGBX8888), row by row. Null when
// there is no such resource or it is not that size.
QImage embeddedImage(const QString& path, QSize size, QImage::Format format);

// The login window's progress frame `number` (155, 157, 158): 144 x 14,
// opaque. Null for another number.
QImage progressFrame(int number);

// ":/icon/128.rgba", for the windows' title bars: 64 x 64 with alpha.
QImage programIconImage();
QIcon programIcon();

} // namespace velkor
