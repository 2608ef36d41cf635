#pragma once
// A page's status line: one line from the left edge, cut at its end ("…")
// where the row is too narrow for it, so that its start ("cancelled: fix
// stopped before ...") always shows; the whole line is in its tip.
#include <QLabel>
#include <QString>

namespace kavrin {

class StatusLine final : public QLabel {
public:
    explicit StatusLine(const QString& text = QString(), QWidget* parent = nullptr);

    // The whole line, shown as far as it fits and in the tip. QLabel's own
    // setText is no virtual: the line is set through this class.
    void setText(const QString& text);
    // What the line shows of its text at its width now.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kavrin
