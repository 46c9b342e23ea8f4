// One addon of an installation: a folder directly below Interface/AddOns, its files, its TOC
// files and its relations to the other addons of the same installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/scan/toc.h"

namespace varnwick {

enum class RelationEvidence { dependency, prefix };

// "dependency" or "prefix".
const char* evidence_text(RelationEvidence evidence);

struct RelatedModule {
  std::string addon_id;  // the other addon's folder name as written
  RelationEvidence evidence = RelationEvidence::prefix;
  bool operator==(const RelatedModule&) const = default;
};

struct Addon {
  std::string id;  // the folder name
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  std::optional<std::uint64_t> modified_ms;  // newest file; absent when no file has a time
  std::vector<TocMetadata> tocs;             // by file name, byte order
  std::optional<std::size_t> active_toc;     // index into tocs
  std::vector<RelatedModule> related_modules;
  std::vector<std::string> shared_variables;

  // The TOC the game client loads, or nullptr.
  const TocMetadata* active() const { return active_toc ? &tocs.at(*active_toc) : nullptr; }
};

}  // namespace varnwick
