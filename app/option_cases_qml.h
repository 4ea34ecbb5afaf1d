// The option enumerations (options.h) as the window's pickers list them: for
// each case its raw value (what the view model's properties hold) and its
// label, in case order. A QML singleton ("OptionCases"); constant data.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QVariantList>

namespace pexamo {

class OptionCases final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Lists of {rawValue, label}.
  Q_PROPERTY(QVariantList activationFlows READ activationFlows CONSTANT)
  Q_PROPERTY(QVariantList urlActions READ urlActions CONSTANT)
  Q_PROPERTY(QVariantList urlSources READ urlSources CONSTANT)

 public:
  explicit OptionCases(QObject* parent = nullptr) : QObject(parent) {}

  QVariantList activationFlows() const;
  QVariantList urlActions() const;
  QVariantList urlSources() const;
};

}  // namespace pexamo
