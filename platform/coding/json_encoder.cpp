/*
 * Builds a JSON tree from an encodable value and prints it. encodeTree() hands the value an
 * encoder on an empty root Node; the containers and sinks taken from it create and fill child
 * nodes, and toJSON() turns the result into an ordered_json. A node starts empty and takes its
 * kind from the first write or the first container opened on it, and trying to give it another
 * kind later throws an EncodingError. dump() is a separate step that works on the finished tree
 * and applies key order, indentation and slash escaping.
 */
#include "platform/coding/json_encoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/coding/key_case.h"
#include "platform/coding/number_text.h"
#include "platform/foundation/base64.h"

namespace platform::coding {
namespace {

using ordered_json = nlohmann::ordered_json;

// The tree a value writes: shared nodes, so that containers handed out for one
// position keep writing into it.
struct Node;
using NodePtr = std::shared_ptr<Node>;
// `kind` says which of the other fields counts. `members` is a vector and not a map, so keys come
// out in the order in which they were first written.
struct Node {
  enum class Kind { empty, scalar, object, array };
  Kind kind = Kind::empty;
  ordered_json scalar;
  std::vector<std::pair<std::string, NodePtr>> members;
  std::vector<NodePtr> elements;

  // Always returns a fresh node. Writing "a", "b" and then "a" again keeps the order a, b, but
  // with the new node under "a"; a container still holding the old node then writes to something
  // no longer in the tree.
  NodePtr member(const std::string& key) {
    auto child = std::make_shared<Node>();
    for (auto& [name, node] : members) {
      if (name == key) {
        node = child;
        return child;
      }
    }
    members.emplace_back(key, child);
    return child;
  }
};

// Copies the nodes into a JSON value, depth first. The result no longer depends on the nodes or on
// the settings.
ordered_json toJSON(const Node& node) {
  switch (node.kind) {
    case Node::Kind::scalar:
      return node.scalar;
    case Node::Kind::array: {
      ordered_json out = ordered_json::array();
      for (const auto& element : node.elements) out.push_back(toJSON(*element));
      return out;
    }
    // An empty node has no members, so both kinds share this code. An empty root does not get
    // here: encodeTree() rejects it first.
    case Node::Kind::object:
    case Node::Kind::empty: {
      // A nested value that wrote nothing stands as an empty object.
      ordered_json out = ordered_json::object();
      for (const auto& [name, child] : node.members) out[name] = toJSON(*child);
      return out;
    }
  }
  // Reached only with a kind that has no case above; yields a JSON null.
  return nullptr;
}

class EncoderImpl;

// A reference to the settings, valid while encodeTree() runs. Containers and sinks must not be
// used after that call has returned.
struct Context {
  const JSONEncoder& settings;
};

// Writes one value into one node. A second write to the same node throws, even if both values are
// equal.
class NodeSink final : public SingleValueEncodingBackend {
 public:
  NodeSink(NodePtr node, CodingPath path, const Context& context)
      : node_(std::move(node)), path_(std::move(path)), context_(context) {}

  const CodingPath& codingPath() const override { return path_; }

  // Makes the node a scalar that holds null, which differs from a node left empty: the first is
  // written as null, the second as {}.
  void encodeNil() override { set(nullptr); }
  void encode(bool value) override { set(value); }
  void encode(std::string_view value) override { set(std::string(value)); }
  void encode(std::int64_t value) override { set(value); }
  void encode(std::uint64_t value) override { set(value); }
  void encode(double value) override { setFloating(value, "Double"); }
  // Through its shortest text, so that 0.1f is written as 0.1 and not as the
  // nearest double of the float.
  void encode(float value) override {
    double widened = value;
    // Infinity and NaN skip the detour through text and reach setFloating() unchanged. For 0.1f,
    // plain widening would give about 0.10000000149; parsing the shortest text gives the double
    // 0.1.
    if (std::isfinite(value)) {
      const std::string text = shortestText(value);
      std::from_chars(text.data(), text.data() + text.size(), widened);
    }
    setFloating(widened, "Float");
  }
  void encode(Date value) override;
  void encode(const Data& value) override;
  void encode(const EncodableRef& value) override;

 private:
  // Guards both set() and nested(), and has to run before either touches the node, so that a
  // refused write leaves the earlier value intact.
  void requireEmpty() const {
    if (node_->kind != Node::Kind::empty) {
      throw EncodingError::invalidValue(
          "value", path_,
          "Attempt to encode value through single value container when previously value already "
          "encoded.");
    }
  }
  void set(ordered_json value) {
    requireEmpty();
    node_->kind = Node::Kind::scalar;
    node_->scalar = std::move(value);
  }
  // JSON has no literal for infinity or NaN, so those are written as the configured strings or
  // refused. `type` is used for the error alone.
  void setFloating(double value, const char* type) {
    if (std::isfinite(value)) {
      set(value);
      return;
    }
    const auto& strategy = context_.settings.nonConformingFloatEncodingStrategy;
    if (!strategy.convertToString) {
      throw EncodingError::invalidValue(
          type, path_,
          std::string("Unable to encode ") + type + " that is not finite directly in JSON.");
    }
    set(std::isnan(value) ? strategy.nan
                          : (value > 0 ? strategy.positiveInfinity : strategy.negativeInfinity));
  }
  // Runs `body` with an encoder on this same node, for values that choose their own shape.
  void nested(const std::function<void(Encoder&)>& body);

  NodePtr node_;
  CodingPath path_;
  const Context& context_;
};

class EncoderImpl final : public Encoder {
 public:
  EncoderImpl(NodePtr node, CodingPath path, const Context& context)
      : node_(std::move(node)), path_(std::move(path)), context_(context) {}

  const CodingPath& codingPath() const override { return path_; }
  const UserInfo& userInfo() const override { return context_.settings.userInfo; }
  KeyedEncodingContainer container() override;
  UnkeyedEncodingContainer unkeyedContainer() override;
  SingleValueEncodingContainer singleValueContainer() override {
    return SingleValueEncodingContainer(std::make_unique<NodeSink>(node_, path_, context_));
  }

 private:
  NodePtr node_;
  CodingPath path_;
  const Context& context_;
};

// Declared ahead because the containers below open nested containers of both kinds.
KeyedEncodingContainer makeKeyed(const NodePtr& node, const CodingPath& path,
                                 const Context& context);
UnkeyedEncodingContainer makeUnkeyed(const NodePtr& node, const CodingPath& path,
                                     const Context& context);

// Writes into an object node. Several of these may share one node, and each sees the members that
// the others add.
class KeyedImpl final : public KeyedEncodingBackend {
 public:
  KeyedImpl(NodePtr node, CodingPath path, const Context& context)
      : node_(std::move(node)), path_(std::move(path)), context_(context) {}

  const CodingPath& codingPath() const override { return path_; }
  ValueSink& slot(const CodingKey& key) override {
    // The member is created here, before anything is written to it; if nothing follows, it stays
    // in the object as {}. The returned reference lasts until the next call of slot().
    sink_ = std::make_unique<NodeSink>(child(key), appending(path_, key), context_);
    return *sink_;
  }
  // An absent value leaves no trace: no member is created, not even one holding null.
  void encodeAbsent(const CodingKey&) override {}
  KeyedEncodingContainer nestedContainer(const CodingKey& key) override {
    return makeKeyed(child(key), appending(path_, key), context_);
  }
  UnkeyedEncodingContainer nestedUnkeyedContainer(const CodingKey& key) override {
    return makeUnkeyed(child(key), appending(path_, key), context_);
  }
  std::unique_ptr<Encoder> superEncoder() override { return superEncoder(superKey()); }
  std::unique_ptr<Encoder> superEncoder(const CodingKey& key) override {
    return std::make_unique<EncoderImpl>(child(key), appending(path_, key), context_);
  }

 private:
  // The converted name goes into the JSON, while coding paths keep the caller's key. Two keys that
  // convert to the same name share one member, and the later one replaces the earlier.
  NodePtr child(const CodingKey& key) {
    const auto& strategy = context_.settings.keyEncodingStrategy;
    switch (strategy.kind) {
      case JSONEncoder::KeyEncodingStrategy::Kind::useDefaultKeys:
        return node_->member(key.stringValue);
      case JSONEncoder::KeyEncodingStrategy::Kind::convertToSnakeCase:
        return node_->member(convertToSnakeCase(key.stringValue));
      case JSONEncoder::KeyEncodingStrategy::Kind::custom:
        return node_->member(strategy.custom(appending(path_, key)));
    }
    return node_->member(key.stringValue);
  }

  NodePtr node_;
  CodingPath path_;
  const Context& context_;
  std::unique_ptr<NodeSink> sink_;
};

// Appends to an array node. Position and count come from the node itself, so two containers on the
// same node continue one numbering.
class UnkeyedImpl final : public UnkeyedEncodingBackend {
 public:
  UnkeyedImpl(NodePtr node, CodingPath path, const Context& context)
      : node_(std::move(node)), path_(std::move(path)), context_(context) {}

  const CodingPath& codingPath() const override { return path_; }
  std::size_t count() const override { return node_->elements.size(); }
  ValueSink& next() override {
    // The path must be taken before append(), which changes the size it is computed from. Doing
    // both inside one argument list would leave their order open. The methods below follow the
    // same order.
    auto path = nextPath();
    sink_ = std::make_unique<NodeSink>(append(), std::move(path), context_);
    return *sink_;
  }
  KeyedEncodingContainer nestedContainer() override {
    auto path = nextPath();
    return makeKeyed(append(), path, context_);
  }
  UnkeyedEncodingContainer nestedUnkeyedContainer() override {
    auto path = nextPath();
    return makeUnkeyed(append(), path, context_);
  }
  std::unique_ptr<Encoder> superEncoder() override {
    auto path = nextPath();
    return std::make_unique<EncoderImpl>(append(), std::move(path), context_);
  }

 private:
  // The index of the element about to be added: with 2 elements present, the path ends in index 2.
  CodingPath nextPath() const {
    return appending(path_, CodingKey::index(static_cast<std::int64_t>(node_->elements.size())));
  }
  NodePtr append() {
    node_->elements.push_back(std::make_shared<Node>());
    return node_->elements.back();
  }

  NodePtr node_;
  CodingPath path_;
  const Context& context_;
  std::unique_ptr<NodeSink> sink_;
};

KeyedEncodingContainer makeKeyed(const NodePtr& node, const CodingPath& path,
                                 const Context& context) {
  // Opening the container already fixes the kind, so a value that opens one and writes nothing
  // still counts as encoded. Opening a second keyed container on an object node is allowed and
  // adds to the same members.
  if (node->kind == Node::Kind::empty) node->kind = Node::Kind::object;
  if (node->kind != Node::Kind::object) {
    throw EncodingError::invalidValue("value", path,
                                      "Attempt to push new keyed encoding container when already "
                                      "previously encoded at this path.");
  }
  return KeyedEncodingContainer(std::make_unique<KeyedImpl>(node, path, context));
}

UnkeyedEncodingContainer makeUnkeyed(const NodePtr& node, const CodingPath& path,
                                     const Context& context) {
  // Without this, an array with no elements would stay an empty node and be written as {} instead
  // of [].
  if (node->kind == Node::Kind::empty) node->kind = Node::Kind::array;
  if (node->kind != Node::Kind::array) {
    throw EncodingError::invalidValue("value", path,
                                      "Attempt to push new unkeyed encoding container when already "
                                      "previously encoded at this path.");
  }
  return UnkeyedEncodingContainer(std::make_unique<UnkeyedImpl>(node, path, context));
}

KeyedEncodingContainer EncoderImpl::container() {
  return makeKeyed(node_, path_, context_);
}
UnkeyedEncodingContainer EncoderImpl::unkeyedContainer() {
  return makeUnkeyed(node_, path_, context_);
}

// The encoder works on node_ itself and not on a child, so a wrapped value adds no level to the
// JSON and its path stays the same.
void NodeSink::nested(const std::function<void(Encoder&)>& body) {
  requireEmpty();
  EncoderImpl encoder(node_, path_, context_);
  body(encoder);
}

void NodeSink::encode(Date value) {
  using Kind = JSONEncoder::DateEncodingStrategy::Kind;
  const auto& strategy = context_.settings.dateEncodingStrategy;
  switch (strategy.kind) {
    case Kind::deferredToDate:
      set(secondsSince2001(value));
      return;
    case Kind::secondsSince1970:
      set(secondsSince1970(value));
      return;
    // JSON numbers in milliseconds, fraction included: 1.5 seconds become 1500.0.
    case Kind::millisecondsSince1970:
      set(1000.0 * secondsSince1970(value));
      return;
    case Kind::iso8601:
      set(iso8601Text(value));
      return;
    case Kind::formatted:
      set(strategy.formatter->string(value));
      return;
    case Kind::custom:
      // The function may write any shape. If it writes nothing, the node stays empty and appears
      // as {}.
      nested([&](Encoder& e) { strategy.custom(value, e); });
      return;
  }
}

void NodeSink::encode(const Data& value) {
  using Kind = JSONEncoder::DataEncodingStrategy::Kind;
  const auto& strategy = context_.settings.dataEncodingStrategy;
  switch (strategy.kind) {
    case Kind::base64:
      set(base64Encode(value));
      return;
    case Kind::deferredToData:
      nested([&](Encoder& e) {
        // Opened before the loop, so that empty Data still gives [].
        auto container = e.unkeyedContainer();
        for (const auto byte : value) container.encode(byte);
      });
      return;
    case Kind::custom:
      nested([&](Encoder& e) { strategy.custom(value, e); });
      return;
  }
}

// Goes through nested(), so a value can't be encoded into a node that already holds something.
void NodeSink::encode(const EncodableRef& value) {
  nested([&](Encoder& e) { value.encode(e); });
}

// Works on finished text: a/b becomes a\/b, which parses back to the same string. dump() leaves
// slashes bare, so none is escaped twice.
void escapeSlashes(std::string& text) {
  std::string out;
  out.reserve(text.size());
  // In JSON text a slash can only stand inside a string, so every one is escaped.
  for (const char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  text = std::move(out);
}

// Sorts at each depth, since ordered_json keeps insertion order. {"b":1,"a":{"d":2,"c":3}} becomes
// {"a":{"c":3,"d":2},"b":1}. Arrays keep the order of their elements, but objects inside them are
// sorted.
void sortKeys(ordered_json& json) {
  if (json.is_object()) {
    std::vector<std::pair<std::string, ordered_json>> items;
    // The values are moved out, leaving `json` hollow until it is assigned again at the end of
    // this branch.
    for (auto& [key, value] : json.items()) items.emplace_back(key, std::move(value));
    // Compares bytes, independent of any locale, so "Z" comes before "a".
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ordered_json sorted = ordered_json::object();
    for (auto& [key, value] : items) {
      sortKeys(value);
      sorted[key] = std::move(value);
    }
    json = std::move(sorted);
  } else if (json.is_array()) {
    for (auto& element : json) sortKeys(element);
  }
}

}  // namespace

nlohmann::ordered_json JSONEncoder::encodeTree(const EncodableRef& value) const {
  // Lives on this stack frame, and the encoder and its containers refer to it. A value must not
  // keep any of them after its encode() returns.
  const Context context{*this};
  auto root = std::make_shared<Node>();
  EncoderImpl encoder(root, {}, context);
  value.encode(encoder);
  // A root that is still empty means that the value neither wrote nor opened a container. Nested
  // values in that state become {}, but at the top it is an error.
  if (root->kind == Node::Kind::empty) {
    throw EncodingError::invalidValue("value", {}, "Top-level value did not encode any values.");
  }
  return toJSON(*root);
}

std::string JSONEncoder::dump(const nlohmann::ordered_json& tree) const {
  std::string text;
  if (outputFormatting.sortedKeys) {
    // The caller's tree is const and keeps its order, so sorting works on a copy.
    ordered_json copy = tree;
    sortKeys(copy);
    // An indent of -1 means compact output on one line. `false` leaves non-ASCII characters as
    // UTF-8, and the replace handler puts U+FFFD in place of invalid UTF-8, where the default
    // handler would throw.
    text = copy.dump(outputFormatting.prettyPrinted ? 2 : -1, ' ', false,
                     ordered_json::error_handler_t::replace);
  } else {
    text = tree.dump(outputFormatting.prettyPrinted ? 2 : -1, ' ', false,
                     ordered_json::error_handler_t::replace);
  }
  // Comes last because it edits the text; escaping inside the tree would have dump() escape the
  // added backslashes again.
  if (!outputFormatting.withoutEscapingSlashes) escapeSlashes(text);
  return text;
}

}  // namespace platform::coding
