#include "forms/QtTranslations.h"

#include <QLibraryInfo>

QString QtTranslationsFolder() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}
