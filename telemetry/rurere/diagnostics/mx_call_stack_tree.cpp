/*
 * Turns the JSON text of a call-stack tree into plain values and back, and lists the frames of a
 * tree as pointers. Decoding starts in fromData(), which parses the whole text and walks it
 * through small helpers that throw on the first unsuitable value; the catch there turns a throw
 * into nullopt, so a caller never sees a partly filled tree. The frame lists point into the tree
 * they came from, which must outlive them and stay unmodified.
 */
#include "telemetry/rurere/diagnostics/mx_call_stack_tree.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace rurere {

namespace {

using nlohmann::json;

// Thrown inside the decoder only; turned into an error at its boundary.
struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A JSON null counts as missing here and in optional(). The returned reference points into the
// parsed document, which must outlive it.
const json& required(const json& object, const char* key) {
  if (!object.is_object()) throw DecodeFailure("expected an object");
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw DecodeFailure(std::string("missing ") + key);
  return *it;
}

const json* optional(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string decodeString(const json& value, const char* key) {
  if (!value.is_string()) throw DecodeFailure(std::string(key) + " is not a string");
  return value.get<std::string>();
}

bool decodeBool(const json& value, const char* key) {
  if (!value.is_boolean()) throw DecodeFailure(std::string(key) + " is not a boolean");
  return value.get<bool>();
}

// The parser stores non-negative integers as unsigned, so the range is checked before narrowing:
// 9223372036854775807 passes, 9223372036854775808 is refused instead of turning negative.
// Floating-point values such as 1.0 are refused too.
std::int64_t decodeSigned(const json& value, const char* key) {
  if (value.is_number_integer() &&
      (value.is_number_unsigned() ? value.get<std::uint64_t>() <= INT64_MAX : true)) {
    return value.get<std::int64_t>();
  }
  throw DecodeFailure(std::string(key) + " is not a signed 64-bit integer");
}

std::uint64_t decodeUnsigned(const json& value, const char* key) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  throw DecodeFailure(std::string(key) + " is not an unsigned 64-bit integer");
}

// Accepts the 8-4-4-4-12 layout with hex digits in either case. The text is kept as received, so
// two spellings of one UUID that differ in case stay different strings.
bool isUUIDText(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Sub-frame trees from the service are shallow; a bound keeps a hostile
// payload from exhausting the stack.
constexpr int kMaxDepth = 512;

// Root frames come in at depth 0 and each level adds one, so 513 levels are accepted and a further
// one fails the whole decode.
RurereMXFrame decodeFrame(const json& object, int depth) {
  if (depth > kMaxDepth) throw DecodeFailure("frames nested too deeply");
  RurereMXFrame frame;
  frame.binaryUUID = decodeString(required(object, "binaryUUID"), "binaryUUID");
  if (!isUUIDText(frame.binaryUUID)) throw DecodeFailure("binaryUUID is not a UUID");
  frame.offsetIntoBinaryTextSegment =
      decodeSigned(required(object, "offsetIntoBinaryTextSegment"), "offsetIntoBinaryTextSegment");
  if (const auto* name = optional(object, "binaryName")) {
    frame.binaryName = decodeString(*name, "binaryName");
  }
  frame.address = decodeUnsigned(required(object, "address"), "address");
  if (const auto* subs = optional(object, "subFrames")) {
    if (!subs->is_array()) throw DecodeFailure("subFrames is not an array");
    // An empty array gives a present but empty vector; hasSubFrames() treats it like an absent
    // one, while encodeFrame() writes it back as [].
    std::vector<RurereMXFrame> children;
    for (const auto& child : *subs) children.push_back(decodeFrame(child, depth + 1));
    frame.subFrames = std::move(children);
  }
  if (const auto* count = optional(object, "sampleCount")) {
    frame.sampleCount = decodeSigned(*count, "sampleCount");
  }
  return frame;
}

json encodeFrame(const RurereMXFrame& frame) {
  json object = {{"binaryUUID", frame.binaryUUID},
                 {"offsetIntoBinaryTextSegment", frame.offsetIntoBinaryTextSegment},
                 {"address", frame.address}};
  if (frame.binaryName) object["binaryName"] = *frame.binaryName;
  if (frame.subFrames) {
    json children = json::array();
    for (const auto& child : *frame.subFrames) children.push_back(encodeFrame(child));
    object["subFrames"] = std::move(children);
  }
  if (frame.sampleCount) object["sampleCount"] = *frame.sampleCount;
  return object;
}

// Pre-order walk: for a frame A with sub-frames B and D, where B has sub-frame C, it appends B, C,
// D. The pointers go to the elements inside the subFrames vectors; no frame is copied.
void appendDescendants(const RurereMXFrame& frame, std::vector<const RurereMXFrame*>& out) {
  if (!frame.subFrames) return;
  for (const auto& child : *frame.subFrames) {
    out.push_back(&child);
    appendDescendants(child, out);
  }
}

}  // namespace

std::vector<const RurereMXFrame*> RurereMXFrame::frames() const {
  std::vector<const RurereMXFrame*> out;
  appendDescendants(*this, out);
  return out;
}

std::vector<const RurereMXFrame*> RurereMXFrame::framesIncludingSelf() const {
  std::vector<const RurereMXFrame*> out{this};
  appendDescendants(*this, out);
  return out;
}

std::vector<const RurereMXFrame*> RurereMXCallStack::flattenedRootFrames() const {
  std::vector<const RurereMXFrame*> out;
  for (const auto& root : callStackRootFrames) {
    const auto frames = root.framesIncludingSelf();
    out.insert(out.end(), frames.begin(), frames.end());
  }
  return out;
}

std::optional<RurereMXCallStackTree> RurereMXCallStackTree::fromData(
    std::span<const std::uint8_t> data, std::optional<platform::Error>* error) {
  try {
    const auto document = json::parse(data.begin(), data.end());
    RurereMXCallStackTree tree;
    const auto& stacks = required(document, "callStacks");
    if (!stacks.is_array()) throw DecodeFailure("callStacks is not an array");
    for (const auto& stackObject : stacks) {
      RurereMXCallStack stack;
      // find() on a value that is not an object finds nothing, so such a stack passes this step
      // and is refused by required() below.
      if (const auto* attributed = optional(stackObject, "threadAttributed")) {
        stack.threadAttributed = decodeBool(*attributed, "threadAttributed");
      }
      const auto& roots = required(stackObject, "callStackRootFrames");
      if (!roots.is_array()) throw DecodeFailure("callStackRootFrames is not an array");
      for (const auto& root : roots) stack.callStackRootFrames.push_back(decodeFrame(root, 0));
      tree.callStacks.push_back(std::move(stack));
    }
    tree.callStackPerThread =
        decodeBool(required(document, "callStackPerThread"), "callStackPerThread");
    return tree;
  } catch (const std::exception& failure) {
    // Parser exceptions and DecodeFailure both end here. On success *error is left as it was.
    if (error) {
      *error = platform::Error::posix(
          EINVAL, std::string("The call-stack tree could not be read: ") + failure.what());
    }
    return std::nullopt;
  }
}

// Both top-level keys are written even for an empty tree, since fromData() requires them. dump()
// throws on strings that are not valid UTF-8, which matters for trees built by hand rather than
// decoded.
std::string RurereMXCallStackTree::toJSON() const {
  json stacks = json::array();
  for (const auto& stack : callStacks) {
    json object;
    if (stack.threadAttributed) object["threadAttributed"] = *stack.threadAttributed;
    json roots = json::array();
    for (const auto& root : stack.callStackRootFrames) roots.push_back(encodeFrame(root));
    object["callStackRootFrames"] = std::move(roots);
    stacks.push_back(std::move(object));
  }
  return json{{"callStacks", std::move(stacks)}, {"callStackPerThread", callStackPerThread}}.dump();
}

}  // namespace rurere
