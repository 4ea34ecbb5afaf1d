// The desktop's clipboard as the window's "Copy" uses it: one plain-text
// representation that replaces everything the clipboard held.
//
// A QML singleton ("Clipboard"); GUI thread only, with a QGuiApplication.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

namespace pexamo {

class Clipboard final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit Clipboard(QObject* parent = nullptr) : QObject(parent) {}

  // Replaces the clipboard's contents by `text` as plain text.
  Q_INVOKABLE void setText(const QString& text);
  // The clipboard's plain text.
  Q_INVOKABLE QString text() const;
};

}  // namespace pexamo
