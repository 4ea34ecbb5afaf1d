/*
 * Turns the option tables of options.h into lists that QML can read. Each getter picks its
 * enumeration, and the shared template casesOf builds one map per case.
 */
#include "app/option_cases_qml.h"

#include <QVariantMap>

#include "app/options.h"

namespace pexamo {
namespace {

template <class E>
QVariantList casesOf() {
  QVariantList list;
  for (const E value : allCases<E>()) {
    const std::string_view raw = rawValue(value);
    const std::string_view text = label(value);
    // The views carry their own length, so it is passed along; fromUtf8 copies the text into the
    // map.
    list.append(QVariantMap{
        {QStringLiteral("rawValue"),
         QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()))},
        {QStringLiteral("label"),
         QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))},
    });
  }
  return list;
}

}  // namespace

QVariantList OptionCases::activationFlows() const {
  return casesOf<ActivationFlow>();
}
QVariantList OptionCases::urlActions() const {
  return casesOf<URLAction>();
}
QVariantList OptionCases::urlSources() const {
  return casesOf<URLSource>();
}

}  // namespace pexamo
