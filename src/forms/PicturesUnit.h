#pragma once

#include <QIcon>
#include <QPixmap>

// The program's pictures, drawn here so that every one of them is our own.

QIcon ProgramIcon();
QIcon OptionsIcon();
QIcon ChangePasswordIcon();
QIcon AboutIcon();
QIcon ExitIcon();

// The program's icon alone at Size × Size pixels, for sizes the window's icon does not carry.
QPixmap ProgramPicture(int Size);

// The padlock-and-key picture of the password dialogs, Size × Size pixels, transparent around it.
QPixmap PasswordPicture(int Size);

// The tall picture at the left of the About box.
QPixmap AboutPicture(int Width, int Height);
