#include "forms/PicturesUnit.h"

#include <initializer_list>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTransform>

namespace {

// Icons are drawn on a 16 × 16 grid and scaled, so every size is sharp.
constexpr qreal IconGrid = 16.0;

using TPaint = void (*)(QPainter&);

QPixmap Render(TPaint paint, int size, qreal grid) {
    QPixmap pixmap(size, size);
    // A new QPixmap holds undefined pixels, so without this fill the parts no shape covers would
    // show garbage.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Pen widths scale too: at 48 pixels the factor is 3, so a 0.7 pen draws 2.1 pixels wide.
    painter.scale(size / grid, size / grid);
    paint(painter);
    return pixmap;
}

QIcon MakeIcon(TPaint paint) {
    QIcon icon;
    // QIcon shrinks a pixmap where needed but does not enlarge one, so a request above 64 pixels
    // yields 64.
    for (int size : {16, 24, 32, 48, 64}) {
        icon.addPixmap(Render(paint, size, IconGrid));
    }
    return icon;
}

QLinearGradient VerticalGradient(qreal top, qreal bottom, const QColor& light, const QColor& dark) {
    QLinearGradient gradient(0, top, 0, bottom);
    gradient.setColorAt(0, light);
    gradient.setColorAt(1, dark);
    return gradient;
}

// Unites the disc and its teeth, then cuts the hole, so the pen follows one merged shape and draws
// no seams between them.
QPainterPath GearPath(QPointF centre, qreal bodyRadius, qreal toothLength, qreal holeRadius) {
    QPainterPath body;
    body.addEllipse(centre, bodyRadius, bodyRadius);
    constexpr int Teeth = 8;
    const qreal toothWidth = bodyRadius * 0.5;
    for (int i = 0; i < Teeth; ++i) {
        QPainterPath tooth;
        // The tooth points up from the origin and is one unit longer than it shows: for radius 4.9
        // and length 2.2 it runs from -7.1 to -3.9, so its flat foot sinks into the disc and
        // leaves no gap.
        tooth.addRoundedRect(
            QRectF(-toothWidth / 2, -(bodyRadius + toothLength), toothWidth, toothLength + 1), 0.4, 0.4);
        QTransform turn;
        // QTransform applies the last call first: the tooth turns about the origin, then moves to
        // the centre. The other order would swing the centre itself around the origin.
        turn.translate(centre.x(), centre.y());
        turn.rotate(360.0 / Teeth * i);
        body = body.united(turn.map(tooth));
    }
    QPainterPath hole;
    hole.addEllipse(centre, holeRadius, holeRadius);
    return body.subtracted(hole);
}

QPainterPath KeyPath() {
    QPainterPath key;
    key.addEllipse(QPointF(4.6, 8), 3.6, 3.6);
    key.addRect(QRectF(7.6, 7, 7.6, 2));
    key.addRect(QRectF(11.6, 8.5, 1.5, 3));
    key.addRect(QRectF(13.9, 8.5, 1.3, 2.2));
    // Under the path's default odd-even fill the overlaps of circle and bars would stay empty;
    // simplified() merges them into one solid outline.
    key = key.simplified();
    QPainterPath hole;
    hole.addEllipse(QPointF(3.6, 8), 1.3, 1.3);
    return key.subtracted(hole);
}

void PaintGear(QPainter& painter) {
    painter.setPen(QPen(QColor(0x2c, 0x3a, 0x4d), 0.7));
    painter.setBrush(VerticalGradient(1, 15, QColor(0x9a, 0xae, 0xc6), QColor(0x4a, 0x5d, 0x78)));
    painter.drawPath(GearPath(QPointF(8, 8), 4.9, 2.2, 2.0));
}

void PaintKey(QPainter& painter) {
    painter.setPen(QPen(QColor(0x7a, 0x56, 0x0c), 0.7));
    painter.setBrush(VerticalGradient(4, 12, QColor(0xf7, 0xd3, 0x6b), QColor(0xc4, 0x8a, 0x12)));
    painter.drawPath(KeyPath());
}

void PaintInfo(QPainter& painter) {
    painter.setPen(QPen(QColor(0x15, 0x4a, 0x8c), 0.7));
    painter.setBrush(VerticalGradient(0.8, 15.2, QColor(0x6c, 0xae, 0xf0), QColor(0x1f, 0x5f, 0xae)));
    painter.drawEllipse(QPointF(8, 8), 7.1, 7.1);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(8, 4.5), 1.35, 1.35);
    painter.drawRoundedRect(QRectF(6.85, 6.7, 2.3, 6.4), 0.6, 0.6);
}

void PaintExit(QPainter& painter) {
    // The door frame and the open door, then the arrow that leaves through it.
    painter.setPen(QPen(QColor(0x5a, 0x3a, 0x1c), 0.7));
    painter.setBrush(QColor(0xe9, 0xdc, 0xc8));
    painter.drawRect(QRectF(1.5, 1.5, 8, 13));
    QPainterPath door;
    door.moveTo(1.5, 1.5);
    door.lineTo(6.5, 3);
    door.lineTo(6.5, 15.5);
    door.lineTo(1.5, 14.5);
    door.closeSubpath();
    painter.setBrush(VerticalGradient(1.5, 15.5, QColor(0xc0, 0x86, 0x4c), QColor(0x8b, 0x5a, 0x2b)));
    // Covers the frame only up to x = 6.5; the strip from there to 9.5 stays visible as the
    // opening, where the arrow starts at 7.5.
    painter.drawPath(door);
    painter.setBrush(QColor(0xf2, 0xc9, 0x4c));
    painter.drawEllipse(QPointF(5.3, 9), 0.6, 0.6);

    QPainterPath arrow;
    arrow.moveTo(7.5, 6.8);
    arrow.lineTo(11.3, 6.8);
    arrow.lineTo(11.3, 4.2);
    arrow.lineTo(15.4, 8);
    arrow.lineTo(11.3, 11.8);
    arrow.lineTo(11.3, 9.2);
    arrow.lineTo(7.5, 9.2);
    arrow.closeSubpath();
    painter.setPen(QPen(QColor(0x1d, 0x6b, 0x32), 0.7));
    painter.setBrush(VerticalGradient(4, 12, QColor(0x7c, 0xd6, 0x8c), QColor(0x2e, 0x9a, 0x4a)));
    painter.drawPath(arrow);
}

void PaintPadlock(QPainter& painter, QRectF body) {
    // Measures relative to the body, so the padlock fits wherever it is drawn.
    const qreal w = body.width();
    QPainterPath shackle;
    // The arc's box is centred on the body's top edge, so the shackle's two ends meet the body
    // there. The shackle and half its pen rise 0.63 of the width above the body, and the caller
    // must leave that room: 6.3 units for a width of 10.
    const QRectF arc(body.left() + w * 0.18, body.top() - w * 0.55, w * 0.64, w * 1.1);
    shackle.arcMoveTo(arc, 180);
    // Qt counts angles counter-clockwise, so -180 from the left end goes over the top; +180 would
    // bend the shackle down into the body.
    shackle.arcTo(arc, 180, -180);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0x55, 0x5f, 0x6b), w * 0.16, Qt::SolidLine, Qt::FlatCap));
    painter.drawPath(shackle);
    painter.setPen(QPen(QColor(0x9a, 0xa6, 0xb2), w * 0.07, Qt::SolidLine, Qt::FlatCap));
    painter.drawPath(shackle);

    painter.setPen(QPen(QColor(0x7a, 0x56, 0x0c), w * 0.05));
    painter.setBrush(
        VerticalGradient(body.top(), body.bottom(), QColor(0xf7, 0xd3, 0x6b), QColor(0xc4, 0x8a, 0x12)));
    painter.drawRoundedRect(body, w * 0.12, w * 0.12);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x4a, 0x33, 0x08));
    const QPointF keyhole(body.center().x(), body.top() + body.height() * 0.42);
    painter.drawEllipse(keyhole, w * 0.09, w * 0.09);
    QPainterPath slot;
    slot.moveTo(keyhole.x() - w * 0.05, keyhole.y());
    slot.lineTo(keyhole.x() + w * 0.05, keyhole.y());
    slot.lineTo(keyhole.x() + w * 0.08, keyhole.y() + body.height() * 0.34);
    slot.lineTo(keyhole.x() - w * 0.08, keyhole.y() + body.height() * 0.34);
    slot.closeSubpath();
    painter.drawPath(slot);
}

// Pen, corners and chip scale with the card's height alone; the width only stretches the blue
// surface.
void PaintCard(QPainter& painter, QRectF card) {
    const qreal h = card.height();
    painter.setPen(QPen(QColor(0x12, 0x34, 0x5e), h * 0.06));
    painter.setBrush(
        VerticalGradient(card.top(), card.bottom(), QColor(0x4f, 0x93, 0xdb), QColor(0x1b, 0x4c, 0x87)));
    painter.drawRoundedRect(card, h * 0.14, h * 0.14);
    // The chip of the RF card.
    const QRectF chip(card.left() + h * 0.22, card.top() + h * 0.3, h * 0.36, h * 0.28);
    painter.setPen(QPen(QColor(0x8a, 0x66, 0x10), h * 0.03));
    painter.setBrush(QColor(0xf2, 0xc9, 0x4c));
    painter.drawRoundedRect(chip, h * 0.05, h * 0.05);
    painter.drawLine(QPointF(chip.left(), chip.center().y()), QPointF(chip.right(), chip.center().y()));
    painter.drawLine(QPointF(chip.center().x(), chip.top()), QPointF(chip.center().x(), chip.bottom()));
}

void PaintProgram(QPainter& painter) {
    PaintCard(painter, QRectF(0.8, 2.2, 13.4, 9.2));
    PaintPadlock(painter, QRectF(9.2, 9.2, 6.2, 5.6));
}

void PaintPasswordPicture(QPainter& painter) {
    PaintPadlock(painter, QRectF(3, 7.5, 10, 8));
    // A small key leaning against the padlock.
    painter.save();
    // Moved first and scaled second, so the offset is in the padlock's units: the key's tip at x =
    // 15.2 lands at 9.2 + 0.42 × 15.2 = 15.58, still on the grid.
    painter.translate(9.2, 9.6);
    painter.scale(0.42, 0.42);
    PaintKey(painter);
    painter.restore();
}

void PaintRadioWaves(QPainter& painter, QPointF centre, qreal firstRadius, qreal spacing, int count) {
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < count; ++i) {
        const qreal radius = firstRadius + spacing * i;
        // Each ring is fainter than the one inside it: four rings get alpha 150, 115, 80 and 45.
        // More than five would make the alpha negative, which QColor rejects.
        QColor colour(255, 255, 255, 150 - i * 35);
        painter.setPen(QPen(colour, spacing * 0.35, Qt::SolidLine, Qt::RoundCap));
        // drawArc counts in sixteenths of a degree: from 45° over 90°, a quarter circle centred on
        // the top.
        painter.drawArc(QRectF(centre.x() - radius, centre.y() - radius, radius * 2, radius * 2), 45 * 16,
                        90 * 16);
    }
}

} // namespace

QIcon ProgramIcon() {
    return MakeIcon(PaintProgram);
}
QIcon OptionsIcon() {
    return MakeIcon(PaintGear);
}
QIcon ChangePasswordIcon() {
    return MakeIcon(PaintKey);
}
QIcon AboutIcon() {
    return MakeIcon(PaintInfo);
}
QIcon ExitIcon() {
    return MakeIcon(PaintExit);
}

QPixmap ProgramPicture(int size) {
    return Render(PaintProgram, size, IconGrid);
}

QPixmap PasswordPicture(int size) {
    return Render(PaintPasswordPicture, size, IconGrid);
}

QPixmap AboutPicture(int width, int height) {
    QPixmap pixmap(width, height);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area(0, 0, width, height);
    painter.fillRect(area, VerticalGradient(0, height, QColor(0x16, 0x32, 0x5c), QColor(0x2f, 0x86, 0xc0)));

    // Soft light behind the card.
    QRadialGradient glow(area.center(), width * 0.8);
    glow.setColorAt(0, QColor(255, 255, 255, 60));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    painter.fillRect(area, glow);

    const qreal cardWidth = width * 0.72;
    const qreal cardHeight = cardWidth * 0.63;
    const QRectF card((width - cardWidth) / 2, height * 0.44, cardWidth, cardHeight);
    PaintRadioWaves(painter, QPointF(area.center().x(), card.top() - 4), width * 0.12, width * 0.1, 4);
    PaintCard(painter, card);
    const qreal lockWidth = cardWidth * 0.34;
    PaintPadlock(painter, QRectF(card.right() - lockWidth * 1.05, card.bottom() - lockWidth * 0.85, lockWidth,
                                 lockWidth * 0.8));

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(qRound(width * 0.16));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255, 230));
    painter.drawText(QRectF(0, height * 0.8, width, height * 0.14), Qt::AlignCenter,
                     QStringLiteral("Ostrel"));
    return pixmap;
}
