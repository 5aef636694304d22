#pragma once

#include <QIcon>
#include <QPixmap>

// The program's pictures, drawn here so that every one of them is our own.

QIcon ProgramIcon();
QIcon OptionsIcon();
QIcon ChangePasswordIcon();
QIcon AboutIcon();
QIcon ExitIcon();

// The program's icon alone at size × size pixels, for sizes the window's icon does not carry.
QPixmap ProgramPicture(int size);

// The padlock-and-key picture of the password dialogs, size × size pixels, transparent around it.
QPixmap PasswordPicture(int size);

// The tall picture at the left of the About box.
QPixmap AboutPicture(int width, int height);
