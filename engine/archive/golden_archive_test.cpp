// The reader and the writer's pieces against archives from an independent writer
// (tests/golden/make_golden_archives.py: the zstd and b3sum commands and Python's json).
#include <gtest/gtest.h>

#include "engine/archive/archive_reader.h"
#include "engine/archive/blake3_hash.h"
#include "engine/archive/zstd_stream.h"
#include "engine/platform/os.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace varnwick {
namespace {

// Runs the script once and holds its output. The directory belongs to this object, so the archives
// and trees can be read only while it lives.
struct Golden {
  testing::TempDir dir;
  nlohmann::json cases;

  Golden() {
    // The result of the command is not looked at here; if the script wrote no index, reading or
    // parsing it below is what fails.
    testing::command_output("python3 " + testing::shell_quote(std::string(VARNWICK_SOURCE_DIR) +
                                                              "/tests/golden/make_golden_archives.py") +
                            " " + testing::shell_quote(dir.path()));
    cases = nlohmann::json::parse(testing::read_file(dir / "index.json")).at("cases");
  }
};

// Maps JSON null to nullopt; any other value must be a string, or the conversion throws.
std::optional<std::string> optional_text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// Any code other than FORMAT_VERSION becomes INVALID_ARCHIVE. The message key from the index is
// checked too, so a case with a different code does not pass unnoticed.
AppError expected_error(const nlohmann::json& expect) {
  const std::string code = expect.at("code");
  AppError error = code == "FORMAT_VERSION" ? AppError("FORMAT_VERSION", "export.formatVersion")
                                            : AppError("INVALID_ARCHIVE", "export.invalidArchive");
  EXPECT_EQ(error.message_key(), expect.at("messageKey").get<std::string>());
  if (auto context = optional_text(expect.at("context"))) return error.with_context(*context);
  return error;
}

// The manifest and body a writer makes of the tree, from the tree's files and what the
// script says of the rest: one encoder for every file, reset between them.
std::pair<std::string, std::string> rebuild(const std::string& tree, const nlohmann::json& info) {
  Manifest m;
  m.created_ms = info.at("createdMs");
  for (const auto& [text, mode] : kExportModes) {
    if (text == info.at("mode").get<std::string>()) m.mode = mode;
  }
  const nlohmann::json& source = info.at("source");
  m.source = Source{source.at("label"), source.at("variant"), optional_text(source.at("gameVersion"))};
  m.inventory = info.at("inventory");
  std::string body;
  // The sink appends each compressed piece to `body`, so the size of `body` before and after a
  // file gives the offset and length of its frame.
  auto encoder = ZstdFrameEncoder::create([&](std::string_view chunk) {
    body += chunk;
    return true;
  });
  EXPECT_TRUE(encoder.has_value());
  for (const std::string path : info.at("paths")) {
    const std::string file = tree + "/" + path;
    const std::string content = testing::read_file(file);
    // The modification time is taken from the disk, so the script must have left the files with
    // the times it wrote into its manifest.
    auto info_on_disk = platform::lstat(file);
    EXPECT_TRUE(info_on_disk.has_value()) << path;
    const std::uint64_t start = body.size();
    EXPECT_TRUE(encoder->reset().has_value());
    EXPECT_TRUE(encoder->write(content).has_value());
    // Has to come before the entry is recorded: finishing writes out the rest of the frame, and
    // the length is taken from the size of `body`.
    EXPECT_TRUE(encoder->finish().has_value());
    m.entries.push_back(Entry{path, content.size(), info_on_disk->modified_ns, blake3_hex(content), start,
                              body.size() - start});
  }
  EXPECT_TRUE(validate_manifest(m, body.size()).has_value());
  auto text = write_manifest_json(m);
  EXPECT_TRUE(text.has_value());
  // The expectations above do not stop the function, so a failed write returns an empty manifest,
  // which then differs from the archive's.
  return {text.value_or(""), body};
}

TEST(GoldenArchiveTest, EveryArchiveOfTheIndependentWriterReadsAsItSays) {
  Golden golden;
  // Guards against a short index, with which the loop would check little and still pass.
  ASSERT_GT(golden.cases.size(), 50u);
  int good = 0;
  int rebuilt = 0;
  for (const nlohmann::json& c : golden.cases) {
    const std::string name = c.at("name");
    SCOPED_TRACE(name);
    const std::string path = golden.dir / c.at("archive").get<std::string>();
    // "expect" is either the text "ok" or an object with the code, message key and context of the
    // error.
    if (c.at("expect") != "ok") {
      auto result = verify_archive(path, CancelFlag(), {});
      // Checked first because error() may be asked only of a failed result; the loop then goes on
      // to the next case.
      if (result) {
        ADD_FAILURE() << "accepted";
      } else {
        EXPECT_EQ(result.error(), expected_error(c.at("expect")));
      }
      continue;
    }
    ++good;
    auto fd = platform::open_regular_read(path);
    ASSERT_TRUE(fd.has_value());
    auto opened = read_archive_header(fd->get());
    ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic();
    EXPECT_EQ(opened->manifest_hash, c.at("manifestHash").get<std::string>());
    auto verified = verify_archive(fd->get(), CancelFlag(), {});
    ASSERT_TRUE(verified.has_value()) << verified.error().diagnostic();

    // Every entry decodes to the bytes of the file it was made from.
    const std::string tree = golden.dir / c.at("tree").get<std::string>();
    for (const Entry& entry : opened->manifest.entries) {
      std::string bytes;
      auto read = read_archive_entry(
          fd->get(), opened->body_offset, entry, CancelFlag(),
          [&](std::string_view chunk) {
            bytes += chunk;
            return true;
          },
          {});
      ASSERT_TRUE(read.has_value()) << entry.path;
      EXPECT_TRUE(bytes == testing::read_file(tree + "/" + entry.path)) << entry.path;
    }

    // Built from the tree, the program's manifest and frames are the script's, byte for byte.
    if (!c.at("rebuild").is_null()) {
      ++rebuilt;
      auto [manifest, body] = rebuild(tree, c.at("rebuild"));
      const std::string archive = testing::read_file(path);
      // The manifest lies between the 48 bytes of header and the body, so its length is the body
      // offset minus 48.
      EXPECT_EQ(manifest, archive.substr(48, opened->body_offset - 48));
      EXPECT_TRUE(body == archive.substr(opened->body_offset));
    }
  }
  EXPECT_GE(good, 10);
  // An exact count, so a case that loses its rebuild data fails the test instead of being skipped
  // silently.
  EXPECT_EQ(rebuilt, 5);
}

}  // namespace
}  // namespace varnwick
