/*
 * Makes the predefined unit objects and turns a measured value into a dictionary. A macro
 * generates the unit factories, and each unit class overrides copying so that a copy made through
 * a base pointer keeps its class.
 */
#include "telemetry/rurere/performance/measurement.h"

namespace rurere {

std::shared_ptr<RurereMeasurementUnit> RurereMeasurementUnit::none() {
  return std::make_shared<RurereMeasurementUnitDuration>("");
}

// Serves units made directly from free text; the subclasses must override it, or their copies
// would become plain base units.
std::shared_ptr<RurereMeasurementUnit> RurereMeasurementUnit::copy() const {
  return std::make_shared<RurereMeasurementUnit>(unit_);
}

// The function's name is also the unit's text: second() makes a unit named "second". Renaming a
// factory therefore changes what is serialized.
#define RURERE_UNIT(Class, name)           \
  std::shared_ptr<Class> Class::name() {   \
    return std::make_shared<Class>(#name); \
  }

// Each entry defines a static method that the class must declare in the header, so a new unit
// needs both.
RURERE_UNIT(RurereMeasurementUnitDuration, nanosecond)
RURERE_UNIT(RurereMeasurementUnitDuration, microsecond)
RURERE_UNIT(RurereMeasurementUnitDuration, millisecond)
RURERE_UNIT(RurereMeasurementUnitDuration, second)
RURERE_UNIT(RurereMeasurementUnitDuration, minute)
RURERE_UNIT(RurereMeasurementUnitDuration, hour)
RURERE_UNIT(RurereMeasurementUnitDuration, day)
RURERE_UNIT(RurereMeasurementUnitDuration, week)

RURERE_UNIT(RurereMeasurementUnitInformation, bit)
RURERE_UNIT(RurereMeasurementUnitInformation, byte)
RURERE_UNIT(RurereMeasurementUnitInformation, kilobyte)
RURERE_UNIT(RurereMeasurementUnitInformation, kibibyte)
RURERE_UNIT(RurereMeasurementUnitInformation, megabyte)
RURERE_UNIT(RurereMeasurementUnitInformation, mebibyte)
RURERE_UNIT(RurereMeasurementUnitInformation, gigabyte)
RURERE_UNIT(RurereMeasurementUnitInformation, gibibyte)
RURERE_UNIT(RurereMeasurementUnitInformation, terabyte)
RURERE_UNIT(RurereMeasurementUnitInformation, tebibyte)
RURERE_UNIT(RurereMeasurementUnitInformation, petabyte)
RURERE_UNIT(RurereMeasurementUnitInformation, pebibyte)
RURERE_UNIT(RurereMeasurementUnitInformation, exabyte)
RURERE_UNIT(RurereMeasurementUnitInformation, exbibyte)

RURERE_UNIT(RurereMeasurementUnitFraction, ratio)
RURERE_UNIT(RurereMeasurementUnitFraction, percent)

#undef RURERE_UNIT

std::shared_ptr<RurereMeasurementUnit> RurereMeasurementUnitDuration::copy() const {
  return std::make_shared<RurereMeasurementUnitDuration>(unit());
}
std::shared_ptr<RurereMeasurementUnit> RurereMeasurementUnitInformation::copy() const {
  return std::make_shared<RurereMeasurementUnitInformation>(unit());
}
std::shared_ptr<RurereMeasurementUnit> RurereMeasurementUnitFraction::copy() const {
  return std::make_shared<RurereMeasurementUnitFraction>(unit());
}

platform::ValueDictionary RurereMeasurementValue::serialize() const {
  platform::ValueDictionary out;
  out.set("value", value_);
  // The test is on the pointer, not the text: a unit object with an empty name still writes its
  // key. A value of 1.5 in milliseconds gives "value" 1.5 and "unit" "millisecond".
  if (unit_) out.set("unit", unit_->unit());
  return out;
}

}  // namespace rurere
