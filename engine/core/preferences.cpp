#include "engine/core/preferences.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/platform/os.h"

namespace varnwick {

namespace {

// A clash with an existing name is possible (a later run can reuse a process id); a few fresh
// names settle it, and a folder where every one of them exists is not one to trust anyway.
constexpr int kNameAttempts = 16;

constexpr std::array<std::pair<std::string_view, Language>, 4> kLanguages{{
    {"es", Language::es}, {"en", Language::en}, {"fr", Language::fr}, {"de", Language::de}}};
constexpr std::array<std::pair<std::string_view, Theme>, 2> kThemes{{
    {"dark", Theme::dark}, {"light", Theme::light}}};

std::atomic<std::uint64_t> g_name_counter{0};

std::string draw_name(std::string_view prefix, std::string_view suffix) {
  std::uint64_t n = g_name_counter.fetch_add(1, std::memory_order_relaxed);
  std::string name(prefix);
  name += std::to_string(platform::process_id());
  name += '-';
  name += std::to_string(n);
  name += suffix;
  return name;
}

// The caller's name patterns for the file io layer: the counter keeps names unique within a
// run, the process id across runs, and a clash with a name left by an old run draws again.
TempNames counted_names(std::string_view prefix, std::string_view suffix) {
  TempNames names;
  names.tries = kNameAttempts;
  names.draw = [prefix, suffix]() -> platform::OsResult<std::string> { return draw_name(prefix, suffix); };
  return names;
}

TempNames backup_names() { return counted_names("preferences-", ".bak"); }
TempNames temp_names() { return counted_names(".preferences-", ".tmp"); }

std::unexpected<AppError> directory_in_use() { return fail("DIRECTORY_IN_USE", "errors.directoryInUse"); }

std::string_view language_text(Language language) {
  for (const auto& [text, value] : kLanguages) {
    if (value == language) return text;
  }
  return "en";
}

std::string_view theme_text(Theme theme) { return theme == Theme::light ? "light" : "dark"; }

// A folder just made is durable only once the folder that holds it is flushed.
platform::OsResult<void> make_directory_flushed(const std::string& directory) {
  auto made = platform::make_directory(directory);
  if (!made) return made;
  auto parent = path_parent(directory);
  if (!parent || parent->empty()) return {};
  return platform::fsync_directory(*parent);
}

// mkdir -p: walks up only as far as a folder is missing, then creates downwards.
platform::OsResult<void> create_directories(const std::string& directory) {
  std::vector<std::string> missing;
  std::string current = directory;
  for (;;) {
    auto made = make_directory_flushed(current);
    if (made || made.error().number == EEXIST) break;
    if (made.error().number != ENOENT) return made;
    missing.push_back(current);
    auto parent = path_parent(current);
    if (!parent) return made;
    current = std::move(*parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = make_directory_flushed(*it);
    if (!made && made.error().number != EEXIST) return made;
  }
  return {};
}

}  // namespace

Result<platform::DirHandle> hold_data_directory(const std::string& directory) {
  if (directory.empty() || directory.front() != '/') return storage_unavailable();
  if (!create_directories(directory)) return storage_unavailable();
  auto fd = platform::open_directory(without_trailing_separators(directory));
  if (!fd) return storage_unavailable();
  return platform::DirHandle(std::move(*fd));
}

namespace {

enum class FileOutcome { parsed, missing, unopenable, corrupt };

bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

// Opens the file for reading. A link in its place is read through: the resolved path is opened
// without following anything further, so a FIFO or device behind the link is refused, not read.
std::expected<platform::UniqueFd, FileOutcome> open_preferences(const std::string& path) {
  auto fd = platform::open_regular_read(path);
  if (fd) return std::move(*fd);
  int err = fd.error().number;
  if (is_missing(err)) return std::unexpected(FileOutcome::missing);
  if (err != ELOOP) return std::unexpected(FileOutcome::unopenable);
  auto resolved = platform::realpath(path);
  if (!resolved) {
    return std::unexpected(is_missing(resolved.error().number) ? FileOutcome::missing
                                                               : FileOutcome::unopenable);
  }
  fd = platform::open_regular_read(*resolved);
  if (fd) return std::move(*fd);
  if (is_missing(fd.error().number)) return std::unexpected(FileOutcome::missing);
  return std::unexpected(FileOutcome::unopenable);
}

FileOutcome read_preferences(const std::string& directory, Preferences& out) {
  auto fd = open_preferences(join_path(directory, kPreferencesFileName));
  if (!fd) return fd.error();
  // One byte more than the cap tells an oversized file from a full one.
  std::string text;
  std::vector<char> buffer(16 * 1024);
  while (text.size() <= kPreferencesMaxBytes) {
    auto n = platform::read(fd->get(), buffer);
    if (!n) return FileOutcome::corrupt;
    if (*n == 0) break;
    text.append(buffer.data(), *n);
  }
  if (text.size() > kPreferencesMaxBytes) return FileOutcome::corrupt;
  auto parsed = json::parse_strict(text);
  if (!parsed) return FileOutcome::corrupt;
  auto decoded = decode_preferences(*parsed);
  if (!decoded) return FileOutcome::corrupt;
  out = std::move(*decoded);
  return FileOutcome::parsed;
}

// Creates the probe file new and deletes it again.
bool probe_writable(const platform::DirHandle& dir) {
  auto probe = create_fresh_at(dir, temp_names());
  if (!probe) return false;
  probe->fd = platform::UniqueFd();
  return platform::unlink_at(dir, probe->name).has_value();
}

// Copies the old file to a new backup, flushed and read back before it is trusted. A backup is
// never deleted, one that failed halfway included.
Result<void> keep_backup(const platform::DirHandle& dir, const std::string& old_bytes) {
  auto backup = create_fresh_at(dir, backup_names());
  if (!backup) return storage_unavailable();
  if (!platform::write_all(backup->fd.get(), old_bytes) || !platform::make_durable(backup->fd.get())) {
    return storage_unavailable();
  }
  auto read_back = read_file_capped_at(dir, backup->name, kPreferencesMaxBytes);
  if (!read_back || *read_back != old_bytes) return storage_unavailable();
  return {};
}

// The writer of both forms: see write_preferences_file.
Result<void> put_preferences_file(const std::string& directory, const Preferences& preferences,
                                  Publish how) {
  auto dir = hold_data_directory(directory);
  if (!dir) return std::unexpected(dir.error());

  auto info = platform::stat_at(*dir, kPreferencesFileName);
  if (!info) {
    // Only a file that is not there is nothing to keep; a metadata read that fails otherwise
    // may hide a file that must not be replaced without its backup.
    if (!is_missing(info.error().number)) return storage_unavailable();
  } else {
    if (how == Publish::only_new) return directory_in_use();
    if (info->kind != platform::FileKind::regular) return storage_unavailable();
    if (info->size > kPreferencesMaxBytes) return storage_unavailable();
    auto old_bytes = read_file_capped_at(*dir, kPreferencesFileName, kPreferencesMaxBytes);
    if (!old_bytes) return storage_unavailable();
    if (auto kept = keep_backup(*dir, *old_bytes); !kept) return kept;
  }

  auto text = preferences_file_text(preferences);
  if (!text || text->size() > kPreferencesMaxBytes) return storage_unavailable();

  auto written = put_file_at(*dir, kPreferencesFileName, *text, temp_names(), how);
  if (!written) {
    if (how == Publish::only_new && written.error().number == EEXIST) return directory_in_use();
    return storage_unavailable();
  }
  return {};
}

}  // namespace

json::Decoded<Preferences> decode_preferences(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct Preferences");
  if (!reader) return std::unexpected(reader.error());
  Preferences out;

  auto language = reader->required("language", json::enum_of(kLanguages));
  if (!language) return std::unexpected(language.error());
  out.language = *language;

  auto theme = reader->required("theme", json::enum_of(kThemes));
  if (!theme) return std::unexpected(theme.error());
  out.theme = *theme;

  auto onboarding = reader->required("onboardingCompleted", json::as_bool);
  if (!onboarding) return std::unexpected(onboarding.error());
  out.onboarding_completed = *onboarding;

  const Json* directories = reader->optional("wowDirectories");
  if (directories == nullptr && reader->has("wowDirectories")) {
    return std::unexpected(json::invalid_type(Json(nullptr), "a sequence"));
  }
  if (directories != nullptr) {
    if (!directories->is_array()) {
      return std::unexpected(json::invalid_type(*directories, "a sequence"));
    }
    for (const Json& item : *directories) {
      auto path = json::as_string(item);
      if (!path) return std::unexpected(path.error());
      out.wow_directories.push_back(std::move(*path));
    }
  }

  auto selected = reader->optional("selectedInstallation", json::as_string);
  if (!selected) return std::unexpected(selected.error());
  out.selected_installation = std::move(*selected);

  if (auto finished = reader->finish(); !finished) return std::unexpected(finished.error());
  return out;
}

Json preferences_to_json(const Preferences& preferences) {
  Json out = Json::object();
  out["language"] = language_text(preferences.language);
  out["theme"] = theme_text(preferences.theme);
  out["onboardingCompleted"] = preferences.onboarding_completed;
  out["wowDirectories"] = Json::array();
  for (const std::string& path : preferences.wow_directories) out["wowDirectories"].push_back(path);
  out["selectedInstallation"] =
      preferences.selected_installation ? Json(*preferences.selected_installation) : Json(nullptr);
  return out;
}

std::optional<std::string> preferences_file_text(const Preferences& preferences) {
  return json::file_text(preferences_to_json(preferences), 2);
}

std::string preferences_temp_path(const std::string& directory) {
  return join_path(directory, draw_name(".preferences-", ".tmp"));
}

Result<void> ensure_data_directory(const std::string& directory) {
  auto dir = hold_data_directory(directory);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

PreferencesView read_preferences_view(const std::string& directory) {
  PreferencesView view;
  view.data_directory = directory;
  switch (read_preferences(directory, view.preferences)) {
    case FileOutcome::parsed:
    case FileOutcome::missing:
      break;
    case FileOutcome::unopenable:
      view.preferences = Preferences{};
      view.warning_key = "errors.storage";
      break;
    case FileOutcome::corrupt:
      view.preferences = Preferences{};
      view.warning_key = "errors.corruptPreferences";
      break;
  }
  auto dir = hold_data_directory(directory);
  if (!dir || !probe_writable(*dir)) {
    view.writable = false;
    view.warning_key = "errors.storage";
    return view;
  }
  view.writable = true;
  return view;
}

Result<void> write_preferences_file(const std::string& directory, const Preferences& preferences) {
  return put_preferences_file(directory, preferences, Publish::replace);
}

Result<void> publish_first_preferences_file(const std::string& directory, const Preferences& preferences) {
  return put_preferences_file(directory, preferences, Publish::only_new);
}

}  // namespace varnwick
