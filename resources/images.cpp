#include "resources/images.h"

#include "resources/resources.h"

#include <QImageReader>
#include <QPixmap>

namespace velkor {

QImage assetImage(const QString& path, const char* format)
{
    initResources();
    QImageReader reader(path, format);
    reader.setAutoDetectImageFormat(false); // the named format's decoder, no plugin asked
    return reader.read();
}

QIcon programIcon() { return QIcon(QPixmap::fromImage(assetImage(QStringLiteral(":/icon/128.png"), "png"))); }

} // namespace velkor
