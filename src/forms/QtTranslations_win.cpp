#include "forms/QtTranslations.h"

// Compiled in by src/forms/CMakeLists.txt.
QString QtTranslationsFolder() {
    return QStringLiteral(":/qt-translations");
}
