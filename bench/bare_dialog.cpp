// A bare Qt dialog: the yardstick for the client's start-up time.
// With --text it also shows one label and one edit in the login window's font
// ("TextDialog"): what a window's first text costs on its own. The families are
// ui::dialogFont()'s, written out: the yardstick links nothing of the program.
#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <cstring>

int main(int argc, char** argv)
{
    const bool text = argc > 1 && std::strcmp(argv[1], "--text") == 0;
    QApplication app(argc, argv);
    QDialog d;
    d.setWindowTitle(text ? QStringLiteral("TextDialog") : QStringLiteral("BareDialog"));
    d.resize(381, 263);
    if (text) {
        QFont f;
        f.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("AR PL UMing CN"),
                       QStringLiteral("AR PL UMing TW"), QStringLiteral("Noto Sans CJK SC")});
        f.setPixelSize(12);
        QApplication::setFont(f);
        auto* label = new QLabel(QStringLiteral("帐 号:"), &d);
        label->move(40, 60);
        (new QLineEdit(&d))->setGeometry(100, 56, 180, 20);
    }
    return d.exec();
}
