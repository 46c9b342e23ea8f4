#include "app/dialogs/browse_path.h"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/core/file_io.h"
#include "engine/core/host_path.h"
#include "engine/core/path_guards.h"
#include "engine/core/profile_path.h"
#include "engine/core/relative_path.h"
#include "engine/core/utf8_text.h"
#include "engine/importing/target_path.h"
#include "engine/platform/os.h"
#include "engine/scan/installation.h"

namespace varnwick::app {

namespace {

constexpr std::array<std::pair<std::string_view, BrowseKind>, 4> kKinds{{
    {"folder", BrowseKind::folder},
    {"open_archive", BrowseKind::open_archive},
    {"save_archive", BrowseKind::save_archive},
    {"profile", BrowseKind::profile},
}};

constexpr std::string_view kArchiveExtension = "varnwick";

// Texts handed to the desktop's dialogs. The toolkit sends a title to the display server in one
// request, which refuses a large one, and the toolkit then ends the program; a start folder and
// a proposed name go to the toolkit whole too. No title or path of ours comes near these sizes.
constexpr std::size_t kMaxTitleBytes = 1024;
constexpr std::size_t kMaxPathBytes = 4096;

// Dialogs open one at a time, on a thread of their own: a request waits there for the one
// before it, holding no command worker, so page script that asks for many dialogs cannot keep
// every other command waiting.
WorkerPool& dialog_line() {
  static WorkerPool* line = new WorkerPool(1);  // never destroyed: a dialog may still be open at exit
  return *line;
}

std::unexpected<AppError> dialog_error() { return fail("FILE_DIALOG", "browse.error"); }
std::unexpected<AppError> invalid_mapping() { return fail("IMPORT_FAILED", "import.mappingInvalid"); }

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The folder a path leads to, links followed: its metadata with every link resolved.
std::optional<platform::FileInfo> folder_behind(const std::string& path) {
  auto resolved = platform::realpath(path);
  if (!resolved) return std::nullopt;
  auto info = platform::lstat(*resolved);
  if (!info || info->kind != platform::FileKind::directory) return std::nullopt;
  return *info;
}

bool is_existing_folder(const std::string& path) { return folder_behind(path).has_value(); }

// Whether an import that looks `answer` up below the installation the game's way (the exact
// name, else the one the game takes for it) lands in the chosen folder. Where the disk holds
// "wtf/account" beside "WTF", "WTF/Account/..." finds another folder than the chosen one; a link
// on the way is refused by the lookup itself.
bool answer_reaches_chosen(const std::string& installation, const std::string& answer, const std::string& chosen) {
  auto found = resolve_game_folder(installation, answer);
  if (!found || !found->info) return false;
  auto picked = platform::lstat(chosen);
  return picked && picked->kind == platform::FileKind::directory && picked->device == found->info->device &&
         picked->inode == found->info->inode;
}

// The last component as a file name: none for the root or a path ending in "..".
std::optional<std::string_view> file_name(std::string_view path) {
  auto pieces = path_components(path);
  if (pieces.empty() || pieces.back() == "..") return std::nullopt;
  return pieces.back();
}

std::optional<std::string> start_folder(const BrowseRequest& request, const std::string& current) {
  if (request.kind == BrowseKind::profile) {
    if (!request.installation) return std::nullopt;
    std::string account = join_path(*request.installation, "WTF/Account");
    if (is_existing_folder(account)) return account;
    return std::nullopt;
  }
  if (!is_absolute(current)) return std::nullopt;
  if (is_existing_folder(current)) return current;
  if (auto parent = path_parent(current); parent && is_existing_folder(*parent)) return parent;
  return std::nullopt;
}

std::optional<std::string> proposed_name(const BrowseRequest& request, const std::string& current) {
  if (request.kind != BrowseKind::save_archive || !is_absolute(current)) return std::nullopt;
  if (is_existing_folder(current)) return std::nullopt;
  auto name = file_name(current);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return std::string(*name);
}

// No dot, or a single dot in first place (".varnwick" is a hidden name, not an extension).
bool lacks_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0;
}

// The chosen folder's path below the installation, spelled "WTF/Account/..." at the depth of
// the source profile.
Result<std::string> profile_answer(const BrowseRequest& request, const std::string& chosen) {
  if (!request.installation || !request.source_profile) return dialog_error();
  const std::string& installation = *request.installation;
  const std::string& source = *request.source_profile;
  if (auto valid = validate_profile_path(source); !valid) return std::unexpected(valid.error());
  if (!is_absolute(installation) || !is_absolute(chosen)) return invalid_mapping();
  if (!classify_installation_dir(installation).valid) return invalid_mapping();
  if (!ensure_safe_path(installation) || !ensure_safe_path(chosen)) return invalid_mapping();
  auto canonical_installation = platform::realpath(installation);
  auto canonical_chosen = platform::realpath(chosen);
  if (!canonical_installation || !canonical_chosen) return invalid_mapping();

  // Inside means: the installation's components are the first components of the folder's.
  // A shared text prefix ("/games/wow2" and "/games/wow") is not enough.
  auto base = path_components(*canonical_installation);
  auto folder = path_components(*canonical_chosen);
  if (folder.size() <= base.size()) return invalid_mapping();
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i] != folder[i]) return invalid_mapping();
  }
  std::string below;
  for (std::size_t i = base.size(); i < folder.size(); ++i) {
    if (!below.empty()) below += '/';
    below += folder[i];
  }
  auto rest = collect_components(below);
  if (!rest) return invalid_mapping();
  if (rest->size() != count_segments(source)) return invalid_mapping();
  if (!names_equal_ignore_case((*rest)[0], "WTF") || !names_equal_ignore_case((*rest)[1], "Account")) {
    return invalid_mapping();
  }
  // The answer names "WTF/Account" as the game spells it; an import must find the chosen folder
  // under that name.
  std::string answer = "WTF/Account";
  for (std::size_t i = 2; i < rest->size(); ++i) {
    answer += '/';
    answer += (*rest)[i];
  }
  if (auto valid = validate_profile_path(answer); !valid) return std::unexpected(valid.error());
  if (!answer_reaches_chosen(*canonical_installation, answer, *canonical_chosen)) return invalid_mapping();
  return answer;
}

}  // namespace

json::Decoded<BrowseRequest> decode_browse_request(const Json& value) {
  auto reader = json::ObjectReader::open(value, "struct BrowseRequest");
  if (!reader) return std::unexpected(reader.error());
  BrowseRequest out;

  VARNWICK_TRY(json::read_required(*reader, "kind", json::enum_of(kKinds), out.kind));

  const auto too_long = [](std::string_view key, std::size_t size) {
    return std::unexpected(fmt::format("`{}` is longer than {} bytes", key, size));
  };
  for (auto [key, target, cap] : {std::tuple{"title", &out.title, kMaxTitleBytes},
                                  std::tuple{"current", &out.current, kMaxPathBytes}}) {
    auto text = reader->required(key, json::as_string);
    if (!text) return std::unexpected(text.error());
    if (text->size() > cap) return too_long(key, cap);
    *target = std::move(*text);
  }

  for (auto [key, target] : {std::pair{"installation", &out.installation},
                             std::pair{"sourceProfile", &out.source_profile}}) {
    VARNWICK_TRY(json::read_optional(*reader, key, json::as_string, *target));
  }
  if (out.installation && out.installation->size() > kMaxPathBytes) return too_long("installation", kMaxPathBytes);

  VARNWICK_TRY(reader->finish());
  return out;
}

FileFilter archive_file_filter() { return FileFilter{"Varnwick (*.varnwick)", {std::string(kArchiveExtension)}}; }

Result<std::optional<std::string>> browse_path(const BrowseRequest& request, WindowHandle parent,
                                               FileDialogs& dialogs) {
  const std::string current(trim_white_space(request.current));
  DialogOptions options;
  options.parent = parent;
  options.title = request.title;
  options.start_folder = start_folder(request, current);
  options.proposed_name = proposed_name(request, current);
  if (request.kind == BrowseKind::open_archive || request.kind == BrowseKind::save_archive) {
    options.filters.push_back(archive_file_filter());
  }

  DialogAnswer chosen = [&] {
    switch (request.kind) {
      case BrowseKind::open_archive: return dialogs.choose_open_file(options);
      case BrowseKind::save_archive: return dialogs.choose_save_file(options);
      case BrowseKind::folder:
      case BrowseKind::profile: break;
    }
    return dialogs.choose_folder(options);
  }();
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  std::string path = std::move(**chosen);

  if (request.kind == BrowseKind::profile) {
    auto answer = profile_answer(request, path);
    if (!answer) return std::unexpected(answer.error());
    return std::optional<std::string>(std::move(*answer));
  }
  if (request.kind == BrowseKind::save_archive) {
    auto name = file_name(path);
    if (name && lacks_extension(*name)) {
      path += '.';
      path += kArchiveExtension;
    }
  }
  if (!is_valid_utf8(path)) return dialog_error();
  return std::optional<std::string>(std::move(path));
}

CommandResult browse_path_command(CommandRequest& request) {
  auto browse = request.args.read_object("request", decode_browse_request);
  if (!browse) return std::unexpected(browse.error());
  WindowHandle parent = request.window();
  return request.run_on(dialog_line(), [browse = std::move(*browse), parent]() -> Result<Json> {
    std::shared_ptr<FileDialogs> dialogs = installed_file_dialogs();
    if (!dialogs) return dialog_error();
    auto answer = browse_path(browse, parent, *dialogs);
    if (!answer) return std::unexpected(answer.error());
    return *answer ? Json(**answer) : Json(nullptr);
  });
}

}  // namespace varnwick::app
