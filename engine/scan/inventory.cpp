/*
 * Takes stock of one installation: it settles the variant and game version, walks the AddOns tree,
 * makes an addon with its parsed TOCs of each top-level folder there, and then walks WTF for the
 * profiles. The order matters, because choosing an active TOC takes the version and reading
 * profiles takes the finished addon list. One scan context runs through it all, carrying
 * cancellation, warnings and totals. Cancellation, an invalid root, a failed walk or too many TOC
 * bytes ends the scan with an error, while a single unreadable TOC leaves a warning and marks the
 * inventory incomplete.
 */
#include "engine/scan/inventory.h"

#include <algorithm>
#include <span>

#include "engine/core/file_io.h"
#include "engine/core/game_names.h"
#include "engine/core/host_path.h"
#include "engine/core/path_guards.h"
#include "engine/core/utf8_text.h"
#include "engine/platform/os.h"
#include "engine/scan/toc.h"

namespace varnwick {

namespace {

constexpr std::string_view kAddonsFolder = kAddonsTree;
constexpr std::string_view kWtfFolder = kWtfTree;

// Keeps empty pieces, so "a||b" gives three and an empty text gives one; the result is never
// empty, and callers may use front(). The pieces are views and live only as long as the text
// behind them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t cut = text.find(separator);
    parts.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return parts;
}

// "1.15.10" becomes {1, 15, 10}, which compares number by number. One piece that does not parse
// rejects the whole version.
std::optional<std::vector<std::uint32_t>> parse_dotted_version(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::uint32_t> numbers;
  for (std::string_view piece : split(text, '.')) {
    auto number = parse_version_number(piece);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  return numbers;
}

// Both paths must already be canonical, as this compares text only. The added slash keeps
// "/g/AddOns2/x" out of "/g/AddOns", and the size check excludes the folder itself.
bool lies_inside(std::string_view canonical_file, std::string_view canonical_folder) {
  std::string prefix(canonical_folder);
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  return canonical_file.size() > prefix.size() && canonical_file.starts_with(prefix);
}

// The files of the walk that lie below folder `name`: "name/" up to, not including, "name0"
// ("0" follows "/" in byte order), so "name_Options/..." and "name Bar/..." stay out.
std::span<const ScannedFile> files_below(const std::vector<ScannedFile>& files, const std::string& name) {
  // Both binary searches rely on the walk's files being sorted by path in byte order. The returned
  // span points into that vector and must not be used after it is released.
  auto by_path = [](const ScannedFile& file, const std::string& key) { return file.path < key; };
  auto first = std::lower_bound(files.begin(), files.end(), name + "/", by_path);
  auto last = std::lower_bound(first, files.end(), name + "0", by_path);
  return {first, last};
}

// One reader serves all addons of a scan, so that total_bytes adds up across folders. It holds
// references only; what they name must outlive it.
struct TocReader {
  ScanContext& context;
  const std::string& addons_dir;
  const std::optional<std::string>& canonical_addons_dir;
  std::uint64_t total_bytes = 0;

  // The TOCs lying directly in the folder, in file order; skipped ones leave a warning.
  Result<std::vector<TocMetadata>> read(const std::string& folder_name, std::span<const ScannedFile> files) {
    std::vector<TocMetadata> tocs;
    for (const ScannedFile& file : files) {
      // Each path here starts with the folder name and a slash: for folder "Foo", "Foo/Foo.toc"
      // leaves "Foo.toc", while "Foo/Libs/x.toc" leaves a name with a slash and is passed over.
      std::string_view name = std::string_view(file.path).substr(folder_name.size() + 1);
      if (name.find('/') != std::string_view::npos || !ends_with_ignore_case(name, ".toc")) continue;
      if (context.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
      std::string path = join_path(addons_dir, file.path);
      if (file.size > kMaxTocBytes) {
        push_scan_warning(context, path, "errors.tocLimit");
        continue;
      }
      // Resolving links shows where the file really lies; one that leads out of AddOns is not
      // read. If AddOns itself could not be resolved, nothing can be compared and each TOC ends in
      // this warning.
      auto canonical = platform::realpath(path);
      if (!canonical_addons_dir || !canonical || !lies_inside(*canonical, *canonical_addons_dir)) {
        push_scan_warning(context, path, "errors.tocRead");
        continue;
      }
      // The cap is applied again because the size came from the earlier walk and the file may have
      // grown since.
      auto text = read_file_capped(path, kMaxTocBytes);
      if (!text || !is_valid_utf8(*text)) {
        push_scan_warning(context, path, "errors.tocRead");
        continue;
      }
      // Written as a subtraction so the sum cannot overflow. The total never passes the limit, so
      // the difference cannot wrap below zero; a file that exactly fills the rest is accepted.
      if (text->size() > kMaxTocTotalBytes - total_bytes) return fail("SCAN_LIMIT", "errors.scanLimit");
      total_bytes += text->size();
      tocs.push_back(parse_toc_file(name, *text));
    }
    return tocs;
  }
};

}  // namespace

// Reads a table with "|" between cells and returns the highest version among the active rows of
// the wanted product. Columns are found by header name, so their order does not matter. A missing
// file, a missing column or no matching row gives no answer.
std::optional<std::string> read_build_info(std::string_view product_code, const std::string& folder) {
  if (!is_plain_directory(folder)) return std::nullopt;
  auto text = read_small_file(join_path(folder, ".build.info"), kMaxBuildInfoBytes);
  if (!text) return std::nullopt;

  std::vector<std::string_view> lines = split(*text, '\n');
  for (std::string_view& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t version_column = kNone, product_column = kNone, active_column = kNone;
  auto header = split(strip_bom(lines.front()), '|');
  // The column name is the part before "!", so "Version!x" is the column "Version". If a name
  // occurs twice, the first one counts.
  for (std::size_t i = 0; i < header.size(); ++i) {
    std::size_t bang = header[i].find('!');
    if (bang == std::string_view::npos) continue;
    std::string_view column = header[i].substr(0, bang);
    if (column == "Version" && version_column == kNone) version_column = i;
    if (column == "Product" && product_column == kNone) product_column = i;
    if (column == "Active" && active_column == kNone) active_column = i;
  }
  if (version_column == kNone || product_column == kNone || active_column == kNone) return std::nullopt;
  // Columns at 0, 1 and 3 need rows of at least four cells; shorter rows are skipped below, which
  // keeps the indexing within bounds.
  std::size_t needed = std::max({version_column, product_column, active_column}) + 1;

  std::optional<std::string_view> best_text;
  std::vector<std::uint32_t> best_version;
  for (std::size_t row = 1; row < lines.size(); ++row) {
    auto cells = split(lines[row], '|');
    if (cells.size() < needed) continue;
    std::string_view product = trim_white_space(cells[product_column]);
    std::string_view active = trim_white_space(cells[active_column]);
    std::string_view version = trim_white_space(cells[version_column]);
    if (!names_equal_ignore_case(product, product_code) || active != "1") continue;
    auto numbers = parse_dotted_version(version);
    if (!numbers) continue;
    // Versions compare as numbers, so 1.15.10 beats 1.15.9 although its text sorts lower. Between
    // equal versions the later row wins.
    if (!best_text || !(*numbers < best_version)) {
      best_text = version;
      best_version = std::move(*numbers);
    }
  }
  if (!best_text) return std::nullopt;
  // Copied out because best_text is a view into the file text, which ends with this function.
  return std::string(*best_text);
}

Result<Inventory> build_inventory(const std::string& root, ScanContext& context, const FileVisitor& visitor,
                                  InventoryParts parts) {
  if (context.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
  Inventory inventory;
  inventory.installation = classify_installation_dir(root);
  if (!inventory.installation.valid) return fail("INVALID_INSTALLATION", "errors.invalidInstallation");

  std::optional<std::string> product_code;
  // The folder name takes precedence, as it does for the variant; the flavour file is asked only
  // when the name is not in the table. Without either the scan goes on with no game version.
  if (auto row = lookup_product_folder(root)) {
    product_code = std::string(PRODUCT_FOLDERS[*row].product_code);
  } else {
    product_code = read_flavor_info(root);
  }
  if (product_code) {
    inventory.game_version = read_build_info(*product_code, root);
    if (!inventory.game_version) {
      // The parent is tried only if the installation folder itself yields no version.
      if (auto parent = path_parent(root)) inventory.game_version = read_build_info(*product_code, *parent);
    }
  }

  // Uses the spelling found on disk, because paths built from the game's own spelling would miss a
  // folder named "Interface/Addons" where letter case counts.
  const std::string addons_dir = join_path(root, GameTreeSpellings::of(root).on_disk(kAddonsFolder));
  auto addons_walk = walk_game_folder(context, root, kAddonsFolder, visitor);
  if (!addons_walk) return std::unexpected(addons_walk.error());
  std::optional<std::string> canonical_addons_dir;
  if (auto canonical = platform::realpath(addons_dir)) canonical_addons_dir = std::move(*canonical);

  TocReader toc_reader{context, addons_dir, canonical_addons_dir};
  for (const std::string& folder : addons_walk->folders) {
    // Nested folders contain a slash and belong to the addon above them. Each top-level folder
    // becomes an addon, even one without any TOC.
    if (folder.find('/') != std::string::npos) continue;
    if (context.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
    std::span<const ScannedFile> files = files_below(addons_walk->files, folder);
    auto tocs = toc_reader.read(folder, files);
    if (!tocs) return std::unexpected(tocs.error());

    Addon addon;
    addon.id = folder;
    for (const ScannedFile& file : files) {
      addon.size_bytes += file.size;
      ++addon.file_count;
      // The addon takes the time of its newest file; files without a time are left out, and if
      // none has one the addon has none either.
      if (file.modified_ms && (!addon.modified_ms || *file.modified_ms > *addon.modified_ms)) {
        addon.modified_ms = file.modified_ms;
      }
    }
    // Must come before the move below, which empties the list this call reads.
    addon.active_toc = choose_active_toc(addon.id, *tocs, inventory.installation.variant, inventory.game_version);
    addon.tocs = std::move(*tocs);
    inventory.addons.push_back(std::move(addon));
  }
  // The walk's lists are no longer needed; a large tree should not hold them during WTF.
  addons_walk = WalkResult{};

  if (context.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
  if (parts.relations) {
    build_addon_graph(inventory.addons);
    inventory.groups = build_addon_groups(inventory.addons);
  }

  // Only the profiles read the lists of WTF.
  auto wtf_walk = walk_game_folder(context, root, kWtfFolder, visitor, parts.profiles);
  if (!wtf_walk) return std::unexpected(wtf_walk.error());
  if (context.cancel.cancelled()) return fail("CANCELLED", "scan.cancelled");
  // The addon list has to be complete by now, since the profiles are read against it.
  if (parts.profiles) inventory.profiles = read_account_profiles(wtf_walk->folders, wtf_walk->files, inventory.addons);

  context.report_progress();
  inventory.warnings = std::move(context.warnings);
  // A moved-from vector has no guaranteed content, so clearing it makes sure that later use of the
  // context starts without these warnings.
  context.warnings.clear();
  inventory.file_count = context.files;
  inventory.size_bytes = context.bytes;
  // Read from the inventory, not the context, whose list has just been emptied. Any warning at all
  // makes the inventory incomplete.
  inventory.complete = inventory.warnings.empty();
  return inventory;
}

}  // namespace varnwick
