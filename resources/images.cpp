#include "resources/images.h"

#include "resources/resources.h"

#include <QImageReader>
#include <QPixmap>
#include <QResource>

namespace velkor {

QImage assetImage(const QString& path, const char* format)
{
    initResources();
    QImageReader reader(path, format);
    reader.setAutoDetectImageFormat(false); // the named format's decoder, no plugin asked
    return reader.read();
}

QImage programIconImage()
{
    // Its pixels as they are: the first window's title bar needs no image
    // decoder (the PNG decoder's first use costs about half a millisecond of
    // the program's start).
    constexpr int kSide = 64;
    initResources();
    const QByteArray pixels = QResource(QStringLiteral(":/icon/128.rgba")).uncompressedData();
    if (pixels.size() != kSide * kSide * 4)
        return QImage();
    return QImage(reinterpret_cast<const uchar*>(pixels.constData()), kSide, kSide, kSide * 4,
                  QImage::Format_RGBA8888)
        .copy(); // its own pixels: `pixels` goes
}

QIcon programIcon() { return QIcon(QPixmap::fromImage(programIconImage())); }

} // namespace velkor
