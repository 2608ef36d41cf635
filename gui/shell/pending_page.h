#pragma once
// The tool pages whose operations the GUI does not offer yet: they show the
// page's frame (settings sheet, result view, progress, start button, log
// list) with the shared layout, keep their layout and log columns, and say
// plainly in their log that the operation is not available.
#include <QWidget>

namespace kavrin {

class ToolPage;

ToolPage* makeRebuilderPage(QWidget* parent);

}  // namespace kavrin
