#pragma once

#include <QString>

// The folder of Qt's own translations (qtbase_zh_CN.qm): the system's on Linux, the program's own
// resources on Windows, where no Qt is installed beside the program.
QString QtTranslationsFolder();
