/*
 * Walks a parsed JSON tree on behalf of decodable values. parse() turns text into a shared
 * read-only tree, makeDecoder() places a RootDecoder at its top, and the keyed, unkeyed and single
 * value containers taken from it lead to positions further down. A position is a raw node pointer
 * with its coding path, a share in the root that keeps the tree alive, and a reference to the
 * settings. Key names are converted when a keyed container opens; dates, data and non-finite
 * floats are interpreted when the value is read. Errors raised here are DecodingErrors that carry
 * the path.
 */
#include "platform/coding/json_decoder.h"

#include <cmath>
#include <limits>
#include <vector>

#include "platform/coding/key_case.h"
#include "platform/foundation/base64.h"

namespace platform::coding {
namespace {

using nlohmann::json;
using Root = std::shared_ptr<const json>;

// One null that lives as long as the program, so a position may point at it although it belongs to
// no parsed tree. KeyedImpl::superDecoder() needs this for a missing key.
const json& nullJSON() {
  static const json value = nullptr;
  return value;
}

// Words for error descriptions: the kind of a value, never its content. Integers and fractions
// read alike, so 3 and 3.5 are both "a number".
std::string kindName(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "a dictionary";
    default:
      return "data";
  }
}

// Holds a reference and not a copy, so the JSONDecoder must outlive the decoders and containers
// that look up their strategies through it.
struct Context {
  const JSONDecoder& settings;
};

// Keeps a null apart from a value of the wrong kind. Asking for a String at null gives
// valueNotFound; asking for it at 5 gives typeMismatch with "Expected to decode String but found a
// number instead."
[[noreturn]] void mismatch(const std::string& type, const json& value, const CodingPath& path) {
  if (value.is_null()) {
    throw DecodingError::valueNotFound(
        type, {path, "Expected " + type + " value but found null instead.", {}});
  }
  throw DecodingError::typeMismatch(
      type,
      {path, "Expected to decode " + type + " but found " + kindName(value) + " instead.", {}});
}

class DecoderImpl;

// Reads the single value at one position. Reading changes nothing, so the same source can be asked
// for several types in turn, for example decodeNil() first and then decodeString().
class ValueSourceImpl final : public SingleValueDecodingBackend {
 public:
  ValueSourceImpl(const json* value, CodingPath path, Root root, const Context& context)
      : value_(value), path_(std::move(path)), root_(std::move(root)), context_(context) {}

  const CodingPath& codingPath() const override { return path_; }
  bool decodeNil() override { return value_->is_null(); }
  bool decodeBool() override {
    if (!value_->is_boolean()) mismatch("Bool", *value_, path_);
    return value_->get<bool>();
  }
  std::string decodeString() override {
    if (!value_->is_string()) mismatch("String", *value_, path_);
    return value_->get<std::string>();
  }
  // The tree stores 5, -5 and 5.0 in three different ways, and each has its own range test. A
  // number that fails its test drops out of the chain to tooLarge(), while a value that is no
  // number at all goes to mismatch().
  std::int64_t decodeInt(std::int64_t min, std::int64_t max, const std::string& name) override {
    const json& v = *value_;
    // is_number_integer() is also true for unsigned values. They must be kept out here, because
    // one above the signed 64-bit maximum would come out negative from get<std::int64_t>().
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      const auto n = v.get<std::int64_t>();
      if (n >= min && n <= max) return n;
    } else if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      // An unsigned value cannot lie below the min of a signed type, so the upper bound is enough.
      // The cast of max relies on max not being negative.
      if (n <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n);
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // Expects min to be the negative lower bound of a signed type, so that -min is max + 1. For
      // 64 bits, max rounds up to 2^63 as a double, and "d <= max" alone would let 2^63 through to
      // an overflowing cast; "d < -min" stops it. For 8 bits (-128 to 127), 127.0 passes, 128.0
      // fails both upper tests, and 1.5 fails the trunc test.
      if (std::trunc(d) == d && d >= static_cast<double>(min) && d < -static_cast<double>(min) &&
          d <= static_cast<double>(max)) {
        return static_cast<std::int64_t>(d);
      }
    } else {
      mismatch(name, v, path_);
    }
    tooLarge(name);
  }
  std::uint64_t decodeUInt(std::uint64_t max, const std::string& name) override {
    const json& v = *value_;
    // Has to be asked before is_number_integer(), which is true for unsigned values as well.
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n <= max) return n;
    } else if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      // A non-negative number can still be stored as signed, for instance when a caller built the
      // tree from an int. The sign is tested before the cast, which would turn -1 into 2^64 - 1.
      if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // The literal is 2^64, the first value that std::uint64_t cannot hold. It is tested ahead of
      // the cast on the next line, since converting a double outside the range is undefined.
      if (std::trunc(d) == d && d >= 0 && d < 18446744073709551616.0 &&
          static_cast<std::uint64_t>(d) <= max) {
        return static_cast<std::uint64_t>(d);
      }
    } else {
      mismatch(name, v, path_);
    }
    tooLarge(name);
  }
  double decodeDouble() override { return floating("Double"); }
  float decodeFloat() override {
    const double d = floating("Float");
    // 1e39 is a valid double but lies beyond the largest float, about 3.4e38, and is refused here.
    // An infinity that floating() produced from a string is not finite and passes through to the
    // cast.
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) tooLarge("Float");
    return static_cast<float>(d);
  }
  Date decodeDate() override;
  Data decodeData() override;
  std::unique_ptr<Decoder> decoder(const std::string&) override;

 private:
  // For numbers that have the right kind but not the right value. That includes a fraction asked
  // for as an integer: 1.5 as an Int is dataCorrupted, not typeMismatch.
  [[noreturn]] void tooLarge(const std::string& name) const {
    throw DecodingError::dataCorrupted(
        {path_, "Parsed JSON number does not fit in " + name + ".", {}});
  }
  // Common to doubles, floats and numeric dates; `name` serves the error text alone. Integers are
  // accepted too and converted to double.
  double floating(const std::string& name) {
    const json& v = *value_;
    if (v.is_number()) return v.get<double>();
    const auto& strategy = context_.settings.nonConformingFloatDecodingStrategy;
    // Strings stand for non-finite values only if the settings say so. The comparison is exact,
    // and a string that matches none of the three ends in mismatch() like any other wrong kind.
    if (v.is_string() && strategy.convertFromString) {
      const auto& text = v.get_ref<const std::string&>();
      if (text == strategy.positiveInfinity) return std::numeric_limits<double>::infinity();
      if (text == strategy.negativeInfinity) return -std::numeric_limits<double>::infinity();
      if (text == strategy.nan) return std::numeric_limits<double>::quiet_NaN();
    }
    mismatch(name, v, path_);
  }

  const json* value_;
  CodingPath path_;
  // Keeps the tree behind value_ alive even when the decoder that made this source is already
  // gone.
  Root root_;
  const Context& context_;
};

// Declared ahead because decoders and containers open each other recursively: DecoderImpl needs
// these before KeyedImpl and UnkeyedImpl are defined.
KeyedDecodingContainer makeKeyed(const json* value, const CodingPath& path, const Root& root,
                                 const Context& context);
UnkeyedDecodingContainer makeUnkeyed(const json* value, const CodingPath& path, const Root& root,
                                     const Context& context);

// A position whose shape has not been chosen yet. Asking for a container consumes nothing: each
// call builds a new one, and an unkeyed container starts again at the first element.
class DecoderImpl final : public Decoder, public JSONValueDecoder {
 public:
  DecoderImpl(const json* value, CodingPath path, Root root, const Context& context)
      : value_(value), path_(std::move(path)), root_(std::move(root)), context_(context) {}

  const CodingPath& codingPath() const override { return path_; }
  const UserInfo& userInfo() const override { return context_.settings.userInfo; }
  const json& jsonValue() const override { return *value_; }
  KeyedDecodingContainer container() override { return makeKeyed(value_, path_, root_, context_); }
  UnkeyedDecodingContainer unkeyedContainer() override {
    return makeUnkeyed(value_, path_, root_, context_);
  }
  SingleValueDecodingContainer singleValueContainer() override {
    return SingleValueDecodingContainer(
        std::make_unique<ValueSourceImpl>(value_, path_, root_, context_));
  }

 private:
  const json* value_;
  CodingPath path_;
  Root root_;
  const Context& context_;
};

// Same value and same path: this changes the interface over the position and does not step down
// into the tree.
std::unique_ptr<Decoder> ValueSourceImpl::decoder(const std::string&) {
  return std::make_unique<DecoderImpl>(value_, path_, root_, context_);
}

// Numeric forms go through floating(), so their errors name "Date" as the expected type; textual
// forms go through decodeString(), whose errors name "String".
Date ValueSourceImpl::decodeDate() {
  using Kind = JSONDecoder::DateDecodingStrategy::Kind;
  const auto& strategy = context_.settings.dateDecodingStrategy;
  switch (strategy.kind) {
    case Kind::deferredToDate:
      return dateFromSecondsSince2001(floating("Date"));
    case Kind::secondsSince1970:
      return dateFromSecondsSince1970(floating("Date"));
    case Kind::millisecondsSince1970:
      // 1500 milliseconds become 1.5 seconds; dividing by a double keeps the fraction.
      return dateFromSecondsSince1970(floating("Date") / 1000.0);
    case Kind::iso8601:
    case Kind::formatted: {
      const std::string text = decodeString();
      // Both parsers signal unusable text with an empty result, which the check below turns into
      // an error. Kind::formatted needs strategy.formatter to be set.
      const auto date =
          strategy.kind == Kind::iso8601 ? parseISO8601(text) : strategy.formatter->date(text);
      if (!date) {
        throw DecodingError::dataCorrupted(
            {path_, "Date string does not match format expected by formatter.", {}});
      }
      return *date;
    }
    case Kind::custom: {
      // The custom function gets a decoder at the position of the date itself, so it may read any
      // JSON shape there. The decoder is a local and must not be kept after the call.
      DecoderImpl decoder(value_, path_, root_, context_);
      return strategy.custom(decoder);
    }
  }
  // Reached only with a kind that has no case above.
  return {};
}

Data ValueSourceImpl::decodeData() {
  using Kind = JSONDecoder::DataDecodingStrategy::Kind;
  const auto& strategy = context_.settings.dataDecodingStrategy;
  switch (strategy.kind) {
    case Kind::base64: {
      // A value that is not a string already throws here; text that is a string but does not
      // decode is dataCorrupted.
      const std::string text = decodeString();
      auto bytes = base64Decode(text);
      if (!bytes) {
        throw DecodingError::dataCorrupted({path_, "Encountered Data is not valid Base64.", {}});
      }
      // `bytes` is a local about to go away, so its buffer is moved out instead of copied.
      return std::move(*bytes);
    }
    case Kind::deferredToData: {
      DecoderImpl decoder(value_, path_, root_, context_);
      // Throws unless the value is an array. An empty array is at its end at once and gives empty
      // Data.
      auto container = decoder.unkeyedContainer();
      Data out;
      while (!container.isAtEnd()) out.push_back(container.decode<std::uint8_t>());
      return out;
    }
    case Kind::custom: {
      DecoderImpl decoder(value_, path_, root_, context_);
      return strategy.custom(decoder);
    }
  }
  return {};
}

// Converts the member names once, on opening, so that lookups compare directly with the caller's
// keys. The object must have been checked by makeKeyed() before.
class KeyedImpl final : public KeyedDecodingBackend {
 public:
  KeyedImpl(const json* object, CodingPath path, Root root, const Context& context)
      : path_(std::move(path)), root_(std::move(root)), context_(context) {
    using Kind = JSONDecoder::KeyDecodingStrategy::Kind;
    const auto& strategy = context_.settings.keyDecodingStrategy;
    for (const auto& [name, value] : object->items()) {
      std::string key = name;
      if (strategy.kind == Kind::convertFromSnakeCase) {
        key = convertFromSnakeCase(name);
      } else if (strategy.kind == Kind::custom) {
        // The function sees the whole path ending in the name as written, so it can rename the
        // same name differently at different depths.
        key = strategy.custom(appending(path_, CodingKey(name)));
      }
      // Stores the address of the node inside the tree, not a copy; root_ keeps it valid.
      entries_.emplace_back(std::move(key), &value);
    }
  }

  const CodingPath& codingPath() const override { return path_; }
  // Returns the names after conversion. If two members convert to the same key, it appears twice.
  std::vector<CodingKey> allKeys() const override {
    std::vector<CodingKey> keys;
    for (const auto& entry : entries_) keys.emplace_back(entry.first);
    return keys;
  }
  bool contains(const CodingKey& key) const override { return find(key) != nullptr; }
  // The reference points into source_ and is valid until the next call of slot(), which replaces
  // it. The path gets the caller's key, not the name written in the JSON.
  ValueSource& slot(const CodingKey& key) override {
    source_ =
        std::make_unique<ValueSourceImpl>(require(key), appending(path_, key), root_, context_);
    return *source_;
  }
  KeyedDecodingContainer nestedContainer(const CodingKey& key) override {
    return makeKeyed(require(key), appending(path_, key), root_, context_);
  }
  UnkeyedDecodingContainer nestedUnkeyedContainer(const CodingKey& key) override {
    return makeUnkeyed(require(key), appending(path_, key), root_, context_);
  }
  std::unique_ptr<Decoder> superDecoder() override { return superDecoder(superKey()); }
  // A missing key is no error here: the decoder then stands at a null, and the failure, if any,
  // comes when something is read from it.
  std::unique_ptr<Decoder> superDecoder(const CodingKey& key) override {
    const json* value = find(key);
    return std::make_unique<DecoderImpl>(value ? value : &nullJSON(), appending(path_, key), root_,
                                         context_);
  }

 private:
  // Takes the first match, so when several names convert to one key, the one that comes first in
  // the object's iteration order wins.
  const json* find(const CodingKey& key) const {
    for (const auto& [name, value] : entries_) {
      if (name == key.stringValue) return value;
    }
    return nullptr;
  }
  // Lookup for callers that cannot go on without the value. The error path is that of the
  // container, as the missing key travels separately.
  const json* require(const CodingKey& key) const {
    const json* value = find(key);
    if (!value) {
      throw DecodingError::keyNotFound(
          key, {path_, "No value associated with key \"" + key.stringValue + "\".", {}});
    }
    return value;
  }

  CodingPath path_;
  Root root_;
  const Context& context_;
  std::vector<std::pair<std::string, const json*>> entries_;
  std::unique_ptr<ValueSourceImpl> source_;
};

// A cursor over an array. index_ names the next element to read, and may equal the array size but
// is not dereferenced there.
class UnkeyedImpl final : public UnkeyedDecodingBackend {
 public:
  UnkeyedImpl(const json* array, CodingPath path, Root root, const Context& context)
      : array_(array), path_(std::move(path)), root_(std::move(root)), context_(context) {}

  const CodingPath& codingPath() const override { return path_; }
  std::optional<std::size_t> count() const override { return array_->size(); }
  bool isAtEnd() const override { return index_ >= array_->size(); }
  std::size_t currentIndex() const override { return index_; }
  // Does not move the cursor; advance() does that as a separate step. The returned reference lasts
  // until the next call, which replaces source_.
  ValueSource& next(const std::string& typeName) override {
    source_ = std::make_unique<ValueSourceImpl>(&element(typeName), elementPath(), root_, context_);
    return *source_;
  }
  void advance() override { ++index_; }
  KeyedDecodingContainer nestedContainer() override {
    // The index moves only after makeKeyed() has succeeded, so a null or an element of another
    // kind leaves the cursor where it was. The two methods below keep the same order.
    auto container = makeKeyed(&element("keyed container"), elementPath(), root_, context_);
    ++index_;
    return container;
  }
  UnkeyedDecodingContainer nestedUnkeyedContainer() override {
    auto container = makeUnkeyed(&element("unkeyed container"), elementPath(), root_, context_);
    ++index_;
    return container;
  }
  std::unique_ptr<Decoder> superDecoder() override {
    auto decoder =
        std::make_unique<DecoderImpl>(&element("Decoder"), elementPath(), root_, context_);
    ++index_;
    return decoder;
  }

 private:
  // Must be read before index_ is incremented, or errors inside the element would point at its
  // successor.
  CodingPath elementPath() const {
    return appending(path_, CodingKey::index(static_cast<std::int64_t>(index_)));
  }
  const json& element(const std::string& typeName) const {
    // At the end, the path names the position that was asked for: in an array of 3 elements, that
    // is index 3.
    if (isAtEnd()) {
      throw DecodingError::valueNotFound(typeName,
                                         {elementPath(), "Unkeyed container is at end.", {}});
    }
    return (*array_)[index_];
  }

  const json* array_;
  CodingPath path_;
  Root root_;
  const Context& context_;
  std::size_t index_ = 0;
  std::unique_ptr<ValueSourceImpl> source_;
};

KeyedDecodingContainer makeKeyed(const json* value, const CodingPath& path, const Root& root,
                                 const Context& context) {
  // Tested ahead of mismatch(), which would also report a null as valueNotFound but with a less
  // specific type name and description.
  if (value->is_null()) {
    throw DecodingError::valueNotFound(
        "keyed container",
        {path, "Cannot get keyed decoding container -- found null value instead.", {}});
  }
  if (!value->is_object()) mismatch("Dictionary", *value, path);
  return KeyedDecodingContainer(std::make_unique<KeyedImpl>(value, path, root, context));
}

UnkeyedDecodingContainer makeUnkeyed(const json* value, const CodingPath& path, const Root& root,
                                     const Context& context) {
  if (value->is_null()) {
    throw DecodingError::valueNotFound(
        "unkeyed container",
        {path, "Cannot get unkeyed decoding container -- found null value instead.", {}});
  }
  // UnkeyedImpl uses size() and indexes by position, so nothing but an array may get past this
  // point.
  if (!value->is_array()) mismatch("Array", *value, path);
  return UnkeyedDecodingContainer(std::make_unique<UnkeyedImpl>(value, path, root, context));
}

// Decoders handed out keep the settings alive through this holder.
class RootDecoder final : public Decoder, public JSONValueDecoder {
 public:
  RootDecoder(Root root, const JSONDecoder& settings)
      : root_(std::move(root)), context_{settings}, inner_(root_.get(), {}, root_, context_) {}

  const CodingPath& codingPath() const override { return inner_.codingPath(); }
  const UserInfo& userInfo() const override { return inner_.userInfo(); }
  const json& jsonValue() const override { return inner_.jsonValue(); }
  KeyedDecodingContainer container() override { return inner_.container(); }
  UnkeyedDecodingContainer unkeyedContainer() override { return inner_.unkeyedContainer(); }
  SingleValueDecodingContainer singleValueContainer() override {
    return inner_.singleValueContainer();
  }

 private:
  // The order of these members matters: inner_ is built from root_ and keeps a reference to
  // context_, so both must be initialized first. Containers taken from this decoder refer to
  // context_ as well and must not outlive it.
  Root root_;
  Context context_;
  DecoderImpl inner_;
};

}  // namespace

// The result is shared and const, so that positions can hold on to the tree and point into it
// without it changing under them.
std::shared_ptr<const nlohmann::json> JSONDecoder::parse(std::string_view text) {
  try {
    return std::make_shared<const json>(json::parse(text.begin(), text.end()));
  } catch (const json::parse_error& error) {
    // The parser's message quotes the input; only the offset is kept.
    throw DecodingError::dataCorrupted(
        {{}, "The given data was not valid JSON (byte " + std::to_string(error.byte) + ").", {}});
  } catch (const json::out_of_range&) {
    // A number beyond what a double holds ("1e999"); the message quotes it.
    throw DecodingError::dataCorrupted(
        {{}, "The given data was not valid JSON (a number is out of range).", {}});
  }
}

// `root` must not be null, as positions dereference it unchecked. The decoder refers to this
// JSONDecoder and must not outlive it; decode() meets that by keeping the decoder in a local.
std::unique_ptr<Decoder> JSONDecoder::makeDecoder(
    std::shared_ptr<const nlohmann::json> root) const {
  return std::make_unique<RootDecoder>(std::move(root), *this);
}

}  // namespace platform::coding
