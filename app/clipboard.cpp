/*
 * Reads and writes the desktop clipboard through Qt; without a clipboard object, writing does
 * nothing and reading gives an empty string.
 */
#include "app/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <memory>

namespace pexamo {

void Clipboard::setText(const QString& text) {
  QClipboard* const clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  // One new QMimeData replaces every earlier representation at once.
  auto data = std::make_unique<QMimeData>();
  data->setText(text);
  // The clipboard takes ownership of the data, hence release().
  clipboard->setMimeData(data.release(), QClipboard::Clipboard);
}

QString Clipboard::text() const {
  const QClipboard* const clipboard = QGuiApplication::clipboard();
  return clipboard ? clipboard->text(QClipboard::Clipboard) : QString();
}

}  // namespace pexamo
