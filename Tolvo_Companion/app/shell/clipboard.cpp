#include "Tolvo_Companion/app/shell/clipboard.hpp"

#include <QClipboard>
#include <QMimeData>

namespace tolvo::companion {

void copy_secret(QClipboard* clipboard, const std::string& text) {
  if (!clipboard) return;
  auto* data = new QMimeData;
  data->setText(QString::fromStdString(text));
  data->setData("x-kde-passwordManagerHint", "secret");
  clipboard->clear();
  clipboard->setMimeData(data);
}

}  // namespace tolvo::companion
