// Units of measurements and metrics, and the measured values a transaction
// carries. Units and values are immutable once made; any thread may read them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace rurere {

// A unit named by free text. The predefined units come from the subclasses'
// class operations; each call makes a new object.
class RurereMeasurementUnit {
 public:
  explicit RurereMeasurementUnit(std::string unit) : unit_(std::move(unit)) {}
  virtual ~RurereMeasurementUnit() = default;

  // The empty unit "" (made as a duration unit).
  static std::shared_ptr<RurereMeasurementUnit> none();

  const std::string& unit() const { return unit_; }
  // A new object of the same class with the same name.
  virtual std::shared_ptr<RurereMeasurementUnit> copy() const;

 private:
  std::string unit_;
};

class RurereMeasurementUnitDuration final : public RurereMeasurementUnit {
 public:
  using RurereMeasurementUnit::RurereMeasurementUnit;
  static std::shared_ptr<RurereMeasurementUnitDuration> nanosecond();
  static std::shared_ptr<RurereMeasurementUnitDuration> microsecond();
  static std::shared_ptr<RurereMeasurementUnitDuration> millisecond();
  static std::shared_ptr<RurereMeasurementUnitDuration> second();
  static std::shared_ptr<RurereMeasurementUnitDuration> minute();
  static std::shared_ptr<RurereMeasurementUnitDuration> hour();
  static std::shared_ptr<RurereMeasurementUnitDuration> day();
  static std::shared_ptr<RurereMeasurementUnitDuration> week();
  std::shared_ptr<RurereMeasurementUnit> copy() const override;
};

class RurereMeasurementUnitInformation final : public RurereMeasurementUnit {
 public:
  using RurereMeasurementUnit::RurereMeasurementUnit;
  static std::shared_ptr<RurereMeasurementUnitInformation> bit();
  static std::shared_ptr<RurereMeasurementUnitInformation> byte();
  static std::shared_ptr<RurereMeasurementUnitInformation> kilobyte();
  static std::shared_ptr<RurereMeasurementUnitInformation> kibibyte();
  static std::shared_ptr<RurereMeasurementUnitInformation> megabyte();
  static std::shared_ptr<RurereMeasurementUnitInformation> mebibyte();
  static std::shared_ptr<RurereMeasurementUnitInformation> gigabyte();
  static std::shared_ptr<RurereMeasurementUnitInformation> gibibyte();
  static std::shared_ptr<RurereMeasurementUnitInformation> terabyte();
  static std::shared_ptr<RurereMeasurementUnitInformation> tebibyte();
  static std::shared_ptr<RurereMeasurementUnitInformation> petabyte();
  static std::shared_ptr<RurereMeasurementUnitInformation> pebibyte();
  static std::shared_ptr<RurereMeasurementUnitInformation> exabyte();
  static std::shared_ptr<RurereMeasurementUnitInformation> exbibyte();
  std::shared_ptr<RurereMeasurementUnit> copy() const override;
};

class RurereMeasurementUnitFraction final : public RurereMeasurementUnit {
 public:
  using RurereMeasurementUnit::RurereMeasurementUnit;
  static std::shared_ptr<RurereMeasurementUnitFraction> ratio();
  static std::shared_ptr<RurereMeasurementUnitFraction> percent();
  std::shared_ptr<RurereMeasurementUnit> copy() const override;
};

// A named number of a transaction, with an optional unit.
class RurereMeasurementValue final {
 public:
  explicit RurereMeasurementValue(double value,
                                  std::shared_ptr<const RurereMeasurementUnit> unit = nullptr)
      : value_(value), unit_(std::move(unit)) {}

  double value() const { return value_; }
  const std::shared_ptr<const RurereMeasurementUnit>& unit() const { return unit_; }

  // {"value": v} without a unit, {"value": v, "unit": name} with one.
  platform::ValueDictionary serialize() const;

 private:
  double value_;
  std::shared_ptr<const RurereMeasurementUnit> unit_;
};

}  // namespace rurere
