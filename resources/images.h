// The embedded images (see resources.h), read by Qt's built-in decoders only.
// A QIcon or QPixmap made from a file name first asks every image-format
// plugin whether it reads the file, and so loads them all, with their
// libraries, at the program's first image: a few milliseconds of its start.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

namespace velkor {

// path: ":/..." of an embedded image; format: its format ("png", "bmp").
// A null image when it cannot be read.
QImage assetImage(const QString& path, const char* format);

// ":/icon/128.rgba", for the windows' title bars; null when the resource is
// not the size it should be.
QImage programIconImage();
QIcon programIcon();

} // namespace velkor
