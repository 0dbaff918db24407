/*
 * Builds QImages straight from raw embedded pixel resources, with no decoder; the frame and icon
 * helpers only fix the path, size and format for embeddedImage.
 */
#include "resources/images.h"

#include "resources/resources.h"

#include <QPixmap>
#include <QResource>

namespace velkor {

QImage embeddedImage(const QString& path, QSize size, QImage::Format format)
{
    initResources();
    const QByteArray pixels = QResource(path).uncompressedData();
    // A 144 x 14 frame needs exactly 8064 bytes; a missing resource gives no bytes and so a null
    // image, as does an empty size.
    if (size.isEmpty() || pixels.size() != size.width() * size.height() * 4)
        return QImage();
    return QImage(reinterpret_cast<const uchar*>(pixels.constData()), size.width(), size.height(), size.width() * 4,
                  format)
        .copy(); // its own pixels: `pixels` goes
}

QImage progressFrame(int number)
{
    return embeddedImage(QStringLiteral(":/bitmap/%1.rgba").arg(number), QSize(144, 14), QImage::Format_RGBX8888);
}

QImage programIconImage()
{
    return embeddedImage(QStringLiteral(":/icon/128.rgba"), QSize(64, 64), QImage::Format_RGBA8888);
}

QIcon programIcon() { return QIcon(QPixmap::fromImage(programIconImage())); }

} // namespace velkor
