// Writes the program's icon, as its window shows it, into an icon theme's folders:
//   doorlock-icon-render FOLDER SIZE... -> FOLDER/SIZExSIZE/apps/ostrel-doorlock.png
#include "forms/PicturesUnit.h"

#include <cstdio>
#include <cstdlib>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QString>

int main(int argc, char** argv) {
    // Qt needs the application object before a QPixmap is made.
    QGuiApplication application(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "Usage: doorlock-icon-render FOLDER SIZE...\n");
        return 64;
    }
    const QDir top(QString::fromLocal8Bit(argv[1]));
    for (int i = 2; i < argc; ++i) {
        // Text that does not start with a number gives 0, which the size test below refuses.
        const int size = std::atoi(argv[i]);
        const QString folder = top.filePath(QStringLiteral("%1x%1/apps").arg(size));
        const QString path = QDir(folder).filePath(QStringLiteral("ostrel-doorlock.png"));
        // The tests run left to right, so a size of 0 stops before a 0x0 folder is made. The first
        // failure ends the run; icons already written stay.
        if (size < 1 || !QDir().mkpath(folder) || !ProgramPicture(size).save(path, "PNG")) {
            std::fprintf(stderr, "doorlock-icon-render: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
