/*
 * Turns an encodable value into form text in two stages. encodeTree gives the value a FormEncoder,
 * whose containers hand out slots; a slot converts one value to text by the options and stores it
 * in the tree with setAtPath. encodeText then requires an object at the root and passes the tree
 * to the serializer. Encoders, containers and slots own their paths but share one FormContext by
 * reference, so none may be used after encodeTree returns. Opening a container writes nothing by
 * itself; the tree changes only when a leaf is stored.
 */
#include "net/features/url_encoded_form_encoder.h"

#include <memory>

#include "net/features/url_encoded_form_serializer.h"
#include "platform/coding/key_case.h"
#include "platform/coding/number_text.h"
#include "platform/foundation/base64.h"

namespace pneumatic {

namespace coding = platform::coding;
using coding::CodingKey;
using coding::CodingPath;

// Works on one key at a time and knows nothing of its parents; joining keys is left to
// KeyPathEncoding.
std::string URLEncodedFormEncoder::KeyEncoding::encode(std::string_view key) const {
  switch (kind) {
    case Kind::useDefaultKeys:
      return std::string(key);
    case Kind::convertToSnakeCase:
      return coding::convertToSnakeCase(key, '_');
    case Kind::convertToKebabCase:
      return coding::convertToSnakeCase(key, '-');
    case Kind::capitalized: {
      std::string out(key);
      // Only the first byte changes, so "userName" becomes "UserName". The guard matters because
      // an empty key has no first character to replace.
      if (!out.empty()) out[0] = coding::asciiUppercased(out.substr(0, 1))[0];
      return out;
    }
    case Kind::uppercased:
      return coding::asciiUppercased(key);
    case Kind::lowercased:
      return coding::asciiLowercased(key);
    case Kind::custom:
      // Calling an empty std::function throws std::bad_function_call, so this kind needs the
      // closure that customized() stores.
      return custom(key);
  }
  return std::string(key);
}

// Returns only the suffix for the nested key: "name" gives "[name]", which after the parent "user"
// reads "user[name]". The dots form gives "user.name".
URLEncodedFormEncoder::KeyPathEncoding URLEncodedFormEncoder::KeyPathEncoding::brackets() {
  return {[](std::string_view key) { return "[" + std::string(key) + "]"; }};
}
URLEncodedFormEncoder::KeyPathEncoding URLEncodedFormEncoder::KeyPathEncoding::dots() {
  return {[](std::string_view key) { return "." + std::string(key); }};
}

// No text means that encodeNil stores nothing, so the key never enters the tree. dropValue
// differs: its empty string is stored as a leaf and the key stays.
URLEncodedFormEncoder::NilEncoding URLEncodedFormEncoder::NilEncoding::dropKey() {
  return {[]() -> std::optional<std::string> { return std::nullopt; }};
}
URLEncodedFormEncoder::NilEncoding URLEncodedFormEncoder::NilEncoding::dropValue() {
  return {[]() -> std::optional<std::string> { return std::string(); }};
}
URLEncodedFormEncoder::NilEncoding URLEncodedFormEncoder::NilEncoding::null() {
  return {[]() -> std::optional<std::string> { return std::string("null"); }};
}

const CharacterSet& URLEncodedFormEncoder::defaultAllowedCharacters() {
  // Characters such as "&" and "=" separate pairs and keys from values, so they must not count as
  // allowed inside either. The static set is built once and the returned reference stays valid.
  static const CharacterSet set = CharacterSet::urlQueryAllowed().removing(":#[]@!$&'()*+,;=");
  return set;
}

namespace {

// What one encoding run shares: the tree and the options that shape leaves.
struct FormContext {
  // Starting as an object means that a value which writes nothing, such as an empty array at the
  // top level, still passes the root check in encodeText.
  URLEncodedFormComponent component = URLEncodedFormComponent::makeObject();
  const URLEncodedFormEncoder::Options& options;
};

class FormEncoder;

// One slot at a path. Writes a text leaf, or lets a nested value encode itself
// at the same path. `onWrite` runs before anything is written (the unkeyed
// container counts its elements with it).
class FormSlot final : public coding::SingleValueEncodingBackend {
 public:
  FormSlot(CodingPath path, FormContext& context, std::function<void()> onWrite = {})
      : path_(std::move(path)), context_(context), onWrite_(std::move(onWrite)) {}

  const CodingPath& codingPath() const override { return path_; }

  // The closure is asked only after the check, so a slot already written throws even when nil
  // would write nothing.
  void encodeNil() override {
    check();
    if (auto text = context_.options.nilEncoding.encoding()) {
      store(std::move(*text));
    }
    // With no text nothing is written and the slot stays writable.
  }
  void encode(bool value) override {
    const bool numeric =
        context_.options.boolEncoding == URLEncodedFormEncoder::BoolEncoding::numeric;
    write(numeric ? (value ? "1" : "0") : (value ? "true" : "false"));
  }
  void encode(std::string_view value) override { write(std::string(value)); }
  void encode(std::int64_t value) override { write(std::to_string(value)); }
  void encode(std::uint64_t value) override { write(std::to_string(value)); }
  void encode(double value) override { write(coding::shortestText(value)); }
  void encode(float value) override { write(coding::shortestText(value)); }
  void encode(coding::Date value) override;
  void encode(const coding::Data& value) override;
  void encode(const coding::EncodableRef& value) override;

 private:
  // A slot takes one value. The flag belongs to the slot, not to the path, so another slot made
  // for the same path can still replace what was stored.
  void check() const {
    if (!canEncodeNewValue_) {
      throw coding::EncodingError::invalidValue(
          "value", path_,
          "Attempt to encode value through single value container when previously value already "
          "encoded.");
    }
  }
  // The path was fixed when the slot was made, so advancing the owner's count first does not shift
  // where this leaf goes.
  void store(std::string text) {
    if (onWrite_) onWrite_();
    setAtPath(context_.component, URLEncodedFormComponent::makeString(std::move(text)), path_);
    canEncodeNewValue_ = false;
  }
  void write(std::string text) {
    check();
    store(std::move(text));
  }
  void nested(const std::function<void(coding::Encoder&)>& body);

  CodingPath path_;
  FormContext& context_;
  std::function<void()> onWrite_;
  bool canEncodeNewValue_ = true;
};

class FormEncoder final : public coding::Encoder {
 public:
  FormEncoder(CodingPath path, FormContext& context) : path_(std::move(path)), context_(context) {}

  const CodingPath& codingPath() const override { return path_; }
  const coding::UserInfo& userInfo() const override {
    static const coding::UserInfo empty;
    return empty;
  }
  coding::KeyedEncodingContainer container() override;
  coding::UnkeyedEncodingContainer unkeyedContainer() override;
  // A slot made here has no write callback; when the value is an array element, the slot that
  // started the nested encoding has already counted it.
  coding::SingleValueEncodingContainer singleValueContainer() override {
    return coding::SingleValueEncodingContainer(std::make_unique<FormSlot>(path_, context_));
  }

 private:
  CodingPath path_;
  FormContext& context_;
};

class KeyedContainer final : public coding::KeyedEncodingBackend {
 public:
  KeyedContainer(CodingPath path, FormContext& context)
      : path_(std::move(path)), context_(context) {}

  const CodingPath& codingPath() const override { return path_; }
  // The container owns the slot and replaces it on the next call, so the returned reference is
  // good for one value only. The same holds for next() in the unkeyed container.
  coding::ValueSink& slot(const CodingKey& key) override {
    slot_ = std::make_unique<FormSlot>(coding::appending(path_, key), context_);
    return *slot_;
  }
  // An absent value goes through the nil option like an explicit nil: dropKey leaves the key out,
  // while null stores the text "null".
  void encodeAbsent(const CodingKey& key) override { slot(key).encodeNil(); }
  coding::KeyedEncodingContainer nestedContainer(const CodingKey& key) override {
    return coding::KeyedEncodingContainer(
        std::make_unique<KeyedContainer>(coding::appending(path_, key), context_));
  }
  coding::UnkeyedEncodingContainer nestedUnkeyedContainer(const CodingKey& key) override;
  // Uses the container's own path, so the keys a base part writes merge into the same object; for
  // a key written twice the later value wins.
  std::unique_ptr<coding::Encoder> superEncoder() override {
    return std::make_unique<FormEncoder>(path_, context_);
  }
  std::unique_ptr<coding::Encoder> superEncoder(const CodingKey& key) override {
    return std::make_unique<FormEncoder>(coding::appending(path_, key), context_);
  }

 private:
  CodingPath path_;
  FormContext& context_;
  std::unique_ptr<FormSlot> slot_;
};

class UnkeyedContainer final : public coding::UnkeyedEncodingBackend {
 public:
  UnkeyedContainer(CodingPath path, FormContext& context)
      : path_(std::move(path)), context_(context) {}

  const CodingPath& codingPath() const override { return path_; }
  std::size_t count() const override { return count_; }
  coding::ValueSink& next() override {
    // The element takes its index only when something is written: a nil that
    // writes nothing leaves the count as it was.
    slot_ = std::make_unique<FormSlot>(nextPath(), context_, [this] { ++count_; });
    return *slot_;
  }
  coding::KeyedEncodingContainer nestedContainer() override {
    // The path must be taken before the count moves, or the nested container would get the
    // following index. The index is used up even if nothing is written inside.
    auto path = nextPath();
    ++count_;
    return coding::KeyedEncodingContainer(std::make_unique<KeyedContainer>(path, context_));
  }
  coding::UnkeyedEncodingContainer nestedUnkeyedContainer() override {
    auto path = nextPath();
    ++count_;
    return coding::UnkeyedEncodingContainer(std::make_unique<UnkeyedContainer>(path, context_));
  }
  std::unique_ptr<coding::Encoder> superEncoder() override {
    ++count_;
    return std::make_unique<FormEncoder>(path_, context_);
  }

 private:
  // With two elements counted under "a", the next path is (a, 2).
  CodingPath nextPath() const {
    return coding::appending(path_, CodingKey::index(static_cast<std::int64_t>(count_)));
  }

  CodingPath path_;
  FormContext& context_;
  std::size_t count_ = 0;
  std::unique_ptr<FormSlot> slot_;
};

// Defined here because make_unique needs the complete UnkeyedContainer, which is declared after
// KeyedContainer.
coding::UnkeyedEncodingContainer KeyedContainer::nestedUnkeyedContainer(const CodingKey& key) {
  return coding::UnkeyedEncodingContainer(
      std::make_unique<UnkeyedContainer>(coding::appending(path_, key), context_));
}

coding::KeyedEncodingContainer FormEncoder::container() {
  return coding::KeyedEncodingContainer(std::make_unique<KeyedContainer>(path_, context_));
}
coding::UnkeyedEncodingContainer FormEncoder::unkeyedContainer() {
  return coding::UnkeyedEncodingContainer(std::make_unique<UnkeyedContainer>(path_, context_));
}

// Lets the value choose its own container at this slot's path. The callback runs before the body,
// so an array element takes its index even if the body writes nothing. The slot is closed only
// once the body returns, so a body that throws leaves it open.
void FormSlot::nested(const std::function<void(coding::Encoder&)>& body) {
  check();
  if (onWrite_) onWrite_();
  FormEncoder encoder(path_, context_);
  body(encoder);
  canEncodeNewValue_ = false;
}

void FormSlot::encode(coding::Date value) {
  using Kind = URLEncodedFormEncoder::DateEncoding::Kind;
  const auto& encoding = context_.options.dateEncoding;
  switch (encoding.kind) {
    case Kind::deferredToDate: {
      // The date's own encoding: seconds since 2001 as a double.
      const double seconds = coding::secondsSince2001(value);
      // Goes through a fresh slot at the same path, so the number is formatted like any other
      // double.
      nested([&](coding::Encoder& e) { e.singleValueContainer().encode(seconds); });
      return;
    }
    case Kind::secondsSince1970:
      write(coding::shortestText(coding::secondsSince1970(value)));
      return;
    case Kind::millisecondsSince1970:
      // Fractions of a second survive as milliseconds: 1.5 seconds becomes 1500.
      write(coding::shortestText(1000.0 * coding::secondsSince1970(value)));
      return;
    case Kind::iso8601:
      write(coding::iso8601Text(value));
      return;
    case Kind::formatted:
      // Dereferences the optional, so this kind needs the formatter that formatted() sets.
      write(encoding.formatter->string(value));
      return;
    case Kind::custom: {
      // write checks again, but this earlier check keeps the caller's closure from running for a
      // slot that is already used.
      check();
      write(encoding.custom(value));
      return;
    }
  }
}

void FormSlot::encode(const coding::Data& value) {
  using Kind = URLEncodedFormEncoder::DataEncoding::Kind;
  const auto& encoding = context_.options.dataEncoding;
  switch (encoding.kind) {
    case Kind::base64:
      write(platform::base64Encode(value));
      return;
    case Kind::deferredToData:
      // Each byte becomes an array element: bytes 7 and 9 under "d" go to (d, 0) and (d, 1). Empty
      // data stores no leaf, so its key does not appear.
      nested([&](coding::Encoder& e) {
        auto container = e.unkeyedContainer();
        for (const auto byte : value) container.encode(byte);
      });
      return;
    case Kind::custom: {
      check();
      write(encoding.custom(value));
      return;
    }
  }
}

// This is where nesting recurses: the value encodes itself through a new FormEncoder that writes
// to the same tree.
void FormSlot::encode(const coding::EncodableRef& value) {
  nested([&](coding::Encoder& e) { value.encode(e); });
}

}  // namespace

URLEncodedFormComponent URLEncodedFormEncoder::encodeTree(const coding::EncodableRef& value) const {
  FormContext context{URLEncodedFormComponent::makeObject(), options_};
  FormEncoder encoder({}, context);
  value.encode(encoder);
  // A member of a local is not moved implicitly on return; without std::move the whole tree would
  // be copied.
  return std::move(context.component);
}

std::string URLEncodedFormEncoder::encodeText(const coding::EncodableRef& value) const {
  const URLEncodedFormComponent component = encodeTree(value);
  // Form text needs a key for each value, so a root string or array is refused. A lone "a" throws
  // with the description string("a"), and a list holding 1 with array([string("1")]).
  if (component.kind != URLEncodedFormComponent::Kind::object) {
    throw Error(component.description());
  }
  // Key, space and array options take effect only in this stage, which is why encodeTree returns
  // the keys as the value gave them.
  const URLEncodedFormSerializer serializer(
      options_.alphabetizeKeyValuePairs, options_.arrayEncoding, options_.keyEncoding,
      options_.keyPathEncoding, options_.spaceEncoding, options_.allowedCharacters);
  return serializer.serialize(component);
}

}  // namespace pneumatic
