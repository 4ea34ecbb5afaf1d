// The MessagePack map writer and the session-replay envelope item built on
// it. The bytes are decoded by the real decoder (Python's msgpack module).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "telemetry/rurere/transport/envelope.h"
#include "telemetry/rurere/transport/msgpack_serializer.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

using ByteData = std::vector<std::uint8_t>;

// Decodes a MessagePack file strictly and prints {key: hex of the value} as
// JSON, with the map's own key order.
constexpr const char* kDecoder = R"(
import json, sys, msgpack
with open(sys.argv[1], 'rb') as f:
    raw = f.read()
value = msgpack.unpackb(raw, raw=False, strict_map_key=True, object_pairs_hook=list)
print(json.dumps([[k, v.hex(), type(v).__name__] for k, v in value]))
)";

nlohmann::json decode(const std::filesystem::path& file) {
  const auto result = pexamo::test::runCommand({"/usr/bin/python3", "-c", kDecoder, file.string()});
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  return nlohmann::json::parse(result.stdoutText);
}

std::string hex(const ByteData& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : data) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

ByteData readMsgpackFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return ByteData((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

ByteData pattern(std::size_t size) {
  ByteData data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return data;
}

std::shared_ptr<const RurereStreameble> blob(ByteData data) {
  return std::make_shared<const RurereStreamableData>(std::move(data));
}

class MsgPackTest : public ::testing::Test {
 protected:
  testing::ClockAndLog env_;
  pexamo::test::TempDir dir_{"rurere-msgpack"};
};

TEST_F(MsgPackTest, WritesAMapTheDecoderReads) {
  // Sizes around the 1024-byte read chunk, and a file value.
  const auto small = pattern(1);
  const auto chunk = pattern(1024);
  const auto large = pattern(3001);
  const auto filePath = dir_ / "video.mp4";
  {
    std::ofstream file(filePath, std::ios::binary);
    file.write(reinterpret_cast<const char*>(large.data()),
               static_cast<std::streamsize>(large.size()));
  }
  const RurereMsgPackSerializer::Entries entries = {
      {"replay_event", blob(small)},
      {"chunk", blob(chunk)},
      {"replay_video", std::make_shared<const RurereStreamableFile>(filePath)},
  };
  const auto out = dir_ / "out.dat";
  ASSERT_TRUE(RurereMsgPackSerializer::serializeDictionaryToMessagePack(entries, out));

  const auto bytes = readMsgpackFile(out);
  ASSERT_GE(bytes.size(), 15u);
  EXPECT_EQ(bytes[0], 0x83);
  EXPECT_EQ(bytes[1], 0xD9);
  EXPECT_EQ(bytes[2], 0x0C);
  EXPECT_EQ(std::string(bytes.begin() + 3, bytes.begin() + 15), "replay_event");
  EXPECT_EQ(ByteData(bytes.begin() + 15, bytes.begin() + 20), (ByteData{0xC6, 0, 0, 0, 1}));
  EXPECT_EQ(bytes.size(), 1u + (2 + 12 + 5 + 1) + (2 + 5 + 5 + 1024) + (2 + 12 + 5 + 3001));

  const auto decoded = decode(out);
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0], nlohmann::json({"replay_event", hex(small), "bytes"}));
  EXPECT_EQ(decoded[1], nlohmann::json({"chunk", hex(chunk), "bytes"}));
  EXPECT_EQ(decoded[2], nlohmann::json({"replay_video", hex(large), "bytes"}));

  // Replacing, not appending, the file's contents.
  ASSERT_TRUE(
      RurereMsgPackSerializer::serializeDictionaryToMessagePack({{"k", blob(pattern(2))}}, out));
  EXPECT_EQ(decode(out), nlohmann::json::parse(R"([["k", "030a", "bytes"]])"));
}

TEST_F(MsgPackTest, RefusesValuesAndMapsItCannotWrite) {
  const auto out = dir_ / "out.dat";
  struct Case {
    const char* name;
    RurereMsgPackSerializer::Entries entries;
    const char* message;
  };
  RurereMsgPackSerializer::Entries sixteen;
  for (int i = 0; i < 16; ++i) sixteen.emplace_back("k" + std::to_string(i), blob(pattern(1)));
  const Case cases[] = {
      {"empty value",
       {{"a", blob(pattern(1))}, {"b", blob({})}},
       "Data for MessagePack dictionary has no content - Input: "},
      {"missing file",
       {{"v", std::make_shared<const RurereStreamableFile>(dir_ / "missing.mp4")}},
       "Could not read file attributes - File: "},
      {"directory",
       {{"v", std::make_shared<const RurereStreamableFile>(dir_.path())}},
       "Could not read file attributes - File: "},
      {"sixteen entries", sixteen, "more entries than a fixmap holds"},
      {"long key", {{std::string(256, 'k'), blob(pattern(1))}}, "MessagePack key is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.log->clear();
    EXPECT_FALSE(RurereMsgPackSerializer::serializeDictionaryToMessagePack(c.entries, out));
    EXPECT_TRUE(env_.log->contains(c.message));
  }
  // Fifteen entries and a 255-byte key are the largest that fit.
  sixteen.pop_back();
  sixteen.back().first = std::string(255, 'k');
  ASSERT_TRUE(RurereMsgPackSerializer::serializeDictionaryToMessagePack(sixteen, out));
  const auto decoded = decode(out);
  ASSERT_EQ(decoded.size(), 15u);
  EXPECT_EQ(decoded[14][0], std::string(255, 'k'));
}

class Recording final : public RurereReplayRecording {
 public:
  platform::ValueDictionary headerForReplayRecording() const override {
    return {{"segment_id", 3}};
  }
  platform::Value serialize() const override {
    return platform::Value::array({platform::Value::dictionary({{"type", 2}})});
  }
};

TEST_F(MsgPackTest, ReplayItemPacksEventRecordingAndVideo) {
  const auto video = dir_ / "segment.mp4";
  const auto videoBytes = pattern(2048);
  {
    std::ofstream file(video, std::ios::binary);
    file.write(reinterpret_cast<const char*>(videoBytes.data()),
               static_cast<std::streamsize>(videoBytes.size()));
  }
  RurereReplayEvent event;
  event.segmentId = 3;
  const auto item = RurereEnvelopeItem::initWithReplayEvent(event, Recording(), video);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->header()->type(), "replay_video");
  EXPECT_EQ(item->header()->length(), item->data().size());
  // The temporary map beside the video is gone; the video stays.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "segment.dat"));
  EXPECT_TRUE(std::filesystem::exists(video));

  const auto packed = dir_ / "packed.bin";
  {
    std::ofstream file(packed, std::ios::binary);
    file.write(reinterpret_cast<const char*>(item->data().data()),
               static_cast<std::streamsize>(item->data().size()));
  }
  const auto decoded = decode(packed);
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0][0], "replay_event");
  EXPECT_EQ(decoded[1][0], "replay_recording");
  EXPECT_EQ(decoded[2][0], "replay_video");
  EXPECT_EQ(decoded[2][1], hex(videoBytes));
  const std::string recording = "{\"segment_id\":3}\n[{\"type\":2}]";
  EXPECT_EQ(decoded[1][1], hex(ByteData(recording.begin(), recording.end())));
  const auto eventHex = decoded[0][1].get<std::string>();
  std::string eventText;
  for (std::size_t i = 0; i + 1 < eventHex.size(); i += 2) {
    eventText.push_back(static_cast<char>(std::stoi(eventHex.substr(i, 2), nullptr, 16)));
  }
  const auto eventJSON = nlohmann::json::parse(eventText);
  EXPECT_EQ(eventJSON["segment_id"], 3);
  EXPECT_EQ(eventJSON["type"], "replay_video");

  // Without a video there is no item, and nothing is left behind.
  env_.log->clear();
  EXPECT_FALSE(RurereEnvelopeItem::initWithReplayEvent(event, Recording(), dir_ / "gone.mp4"));
  EXPECT_TRUE(env_.log->contains("Could not create MessagePack for session replay envelope item."));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "gone.dat"));
}

}  // namespace
}  // namespace rurere
