/*
 * Tests lookup, request fallbacks, decoding and content types, first on a small table made here
 * and then on the table built into the program. The fixture compresses a few texts and builds
 * records that point into those buffers, which gives each test known keys, sizes and contents. The
 * final test ties the real data together: key order, decodable streams, the assets named by the
 * page and the number of script sources must agree.
 */
#include "app/lib/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace varnwick::app {
namespace {

// Compresses text into a buffer sized by the encoder's upper bound. size is the capacity on the
// way in and the stream's length on the way out, and the buffer is then cut to that length.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  // A bound of 0 would leave the encoder no room at all, so 16 bytes are used instead.
  std::vector<std::uint8_t> out(size ? size : 16);
  size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A small table shaped like the built front end, with the streams made here.
class AssetTableFixture : public ::testing::Test {
 protected:
  // The files are listed in byte order of their keys, as the table's binary search requires.
  // "/index.html" has to stay last, because two tests reach the entry page as the last record.
  void SetUp() override {
    const std::pair<std::string_view, std::string_view> files[] = {
        {"/about.html", "about page"},
        {"/assets/index-1a2b.js", "console.log(1)"},
        {"/docs/index.html", "docs index"},
        {"/empty.txt", ""},
        {"/index.html", "<!doctype html>entry"},
    };
    for (const auto& [key, text] : files) {
      streams_.push_back(brotli(text));
      texts_.emplace_back(text);
    }
    // Records are made in a second pass, when streams_ has stopped growing. They borrow the stream
    // bytes, so they are usable only while the fixture lives; the keys view string literals.
    for (std::size_t i = 0; i < std::size(files); ++i) {
      records_.push_back({files[i].first, mime_type_for_path(files[i].first), streams_[i].data(),
                          streams_[i].size(), texts_[i].size()});
    }
  }

  std::vector<std::vector<std::uint8_t>> streams_;
  std::vector<std::string> texts_;
  std::vector<EmbeddedAsset> records_;
};

TEST_F(AssetTableFixture, FindsExactKeysOnly) {
  AssetTable table(records_);
  for (const auto& r : records_) {
    const EmbeddedAsset* a = table.find(r.key);
    ASSERT_NE(a, nullptr) << r.key;
    EXPECT_EQ(a->key, r.key);
  }
  // The list covers both ends of the search: "" sorts before every key and "/zzz" after every key.
  // "/a" lands on "/about.html", which starts with it but is not equal.
  for (std::string_view missing : {"", "/", "/index.htm", "/INDEX.HTML", "index.html", "/index.html/",
                                   "/assets/index-1a2b.js.map", "/a", "/zzz"}) {
    EXPECT_EQ(table.find(missing), nullptr) << missing;
  }
}

TEST_F(AssetTableFixture, ResolvesPageRequestsWithFallbacks) {
  AssetTable table(records_);
  // "/assets/" fails as "/assets/.html" and as "/assets/index.html" before the entry page answers.
  // "/../index.html" is looked up as plain text with no dot segments resolved, so it reaches the
  // entry page only through the last fallback.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-1a2b.js", "/assets/index-1a2b.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/missing.js", "/index.html"},
      {"/assets/", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& [path, key] : cases) {
    const EmbeddedAsset* a = table.resolve_request(path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(a->key, key) << path;
  }
}

TEST_F(AssetTableFixture, NoEntryPageMeansNothingForUnknownPaths) {
  records_.pop_back();  // "/index.html"
  // The table is made after the removal because its span fixes the number of records when it is
  // constructed.
  AssetTable table(records_);
  EXPECT_EQ(table.resolve_request("/"), nullptr);
  EXPECT_EQ(table.resolve_request("/nowhere"), nullptr);
  // The ".html" step does not depend on the entry page, so "/about" is still found.
  ASSERT_NE(table.resolve_request("/about"), nullptr);
}

TEST_F(AssetTableFixture, DecodesEachFileExactly) {
  for (std::size_t i = 0; i < records_.size(); ++i) {
    // "/empty.txt" gives a present but empty vector, which differs from the missing value that
    // means failure.
    auto bytes = AssetTable::decode(records_[i]);
    ASSERT_TRUE(bytes.has_value()) << records_[i].key;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), texts_[i]);
  }
}

TEST_F(AssetTableFixture, RefusesDamagedOrMislabelledStreams) {
  // The entry text has 20 bytes. With 21 declared, the decoder writes 20 and the sizes differ.
  // With 19 declared, the spare byte makes room for all 20, so decoding succeeds and the size
  // check refuses it.
  EmbeddedAsset entry = records_.back();
  EmbeddedAsset longer = entry;
  longer.decoded_size += 1;
  EmbeddedAsset shorter = entry;
  shorter.decoded_size -= 1;
  EmbeddedAsset truncated = entry;
  truncated.size -= 2;
  // The damage is done to a copy, leaving the fixture's stream intact. flipped points into this
  // copy, so it must live until the loop ends.
  std::vector<std::uint8_t> garbage(entry.data, entry.data + entry.size);
  garbage[garbage.size() / 2] ^= 0x5a;
  garbage[0] ^= 0xff;
  EmbeddedAsset flipped = entry;
  flipped.data = garbage.data();
  for (const EmbeddedAsset& bad : {longer, shorter, truncated, flipped}) {
    EXPECT_FALSE(AssetTable::decode(bad).has_value());
  }
}

// The dot in "/dir.js/file" belongs to a directory and does not count, while the leading dot of
// "/.js" does start an extension.
TEST(MimeTypeForPath, FollowsTheExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},        {"/assets/index-x.js", "text/javascript"},
      {"/assets/index-x.css", "text/css"}, {"/assets/emblem-x.svg", "image/svg+xml"},
      {"/a/b.WOFF2", "font/woff2"},        {"/favicon.ico", "image/x-icon"},
      {"/x.png", "image/png"},             {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"}, {"/x.unknown", "application/octet-stream"},
      {"/.js", "text/javascript"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type_for_path(path), mime) << path;
}

TEST(EmbeddedAssets, TableIsSortedAndServesTheBuiltPage) {
  const auto records = embedded_assets();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(std::ranges::is_sorted(records, std::less<>{}, &EmbeddedAsset::key));
  // is_sorted accepts equal neighbours, so duplicates need this check; in a sorted table equal
  // keys are adjacent.
  EXPECT_EQ(std::ranges::adjacent_find(records, {}, &EmbeddedAsset::key), records.end());
  AssetTable table(records);
  const EmbeddedAsset* entry = table.resolve_request("/");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->mime_type, "text/html");
  auto page = AssetTable::decode(*entry);
  ASSERT_TRUE(page.has_value());
  const std::string html(page->begin(), page->end());
  EXPECT_NE(html.find("<title>Varnwick</title>"), std::string::npos);
  // Every file of the build decodes. The page names its main script; the views fetched on their
  // first visit are scripts of their own that the page does not name, so it starts without them.
  std::size_t scripts = 0;
  std::vector<std::string> lazy;
  for (const EmbeddedAsset& r : records) {
    EXPECT_TRUE(AssetTable::decode(r).has_value()) << r.key;
    // The stored type must equal what the function derives from the key, so the generated table
    // and kTypes have to change together.
    EXPECT_EQ(r.mime_type, mime_type_for_path(r.key));
    if (r.mime_type != "text/javascript") continue;
    ++scripts;
    const bool named = html.find(std::string(r.key)) != std::string::npos;
    for (std::string_view view : {"/assets/ImportView-", "/assets/CompareView-", "/assets/BackupsView-"}) {
      if (r.key.starts_with(view)) {
        lazy.emplace_back(view);
        EXPECT_FALSE(named) << r.key;
      }
    }
    if (r.key.starts_with("/assets/index-")) {
      EXPECT_TRUE(named) << r.key;
    }
  }
  std::ranges::sort(lazy);
  // Each prefix is added once per matching script, so this demands exactly one script for each of
  // the three views. Sorting first makes the comparison independent of table order.
  EXPECT_EQ(lazy, (std::vector<std::string>{"/assets/BackupsView-", "/assets/CompareView-", "/assets/ImportView-"}));
  // Every file the page names (its scripts, its style sheet and the emblem as its icon) is in the table.
  EXPECT_NE(html.find("/assets/emblem-"), std::string::npos);
  for (std::size_t at = html.find("/assets/"); at != std::string::npos; at = html.find("/assets/", at + 1)) {
    // A key runs from "/assets/" up to the next double quote, so src="/assets/index-1a2b.js"
    // yields "/assets/index-1a2b.js".
    const std::string key = html.substr(at, html.find('"', at) - at);
    EXPECT_NE(table.find(key), nullptr) << key;
  }
  // One source per script: a script without its own source makes the counts differ.
  EXPECT_EQ(embedded_script_sources().size(), scripts);
}

}  // namespace
}  // namespace varnwick::app
