#pragma once

#include <algorithm>
#include <QLineEdit>
#include <QString>
#include <QTest>

// Types into the box like an operator; text with control characters cannot be typed, so it is put in.
inline void Enter(QLineEdit* edit, const QString& text) {
    edit->clear();
    const bool typeable =
        std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() > 32 || c == ' '; });
    if (typeable) {
        QTest::keyClicks(edit, text);
    } else {
        edit->setText(text);
    }
}
