/*
 * Paints a label's text on a single line, cut at the right to fit, while text() and the tip keep
 * it whole.
 */
#include "gui/shell/status_line.h"

#include <QPainter>
#include <QStyle>

namespace kavrin {

StatusLine::StatusLine(const QString& text, QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setText(text);
}

void StatusLine::setText(const QString& text) {
    QLabel::setText(text);
    setToolTip(text);
}

QString StatusLine::shownText() const {
    // Measured anew on each call, so a wider line shows more without a new setText.
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void StatusLine::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, palette(),
                          isEnabled(), shownText(), foregroundRole());
}

}  // namespace kavrin
