/*
 * Turns captured Windows tool output into process and registry facts. Each parser decodes its
 * whole input into a local string and walks views into it, so that string must outlive the loop.
 * Lines of an unexpected shape are skipped without an error.
 */
#include "engine/scan/windows_answers.h"

#include "engine/core/utf8_text.h"
#include "engine/scan/installation.h"

namespace varnwick {

ProcessListing parse_tasklist_output(std::string_view output) {
  ProcessListing listing;
  listing.taken = true;
  std::string text = decode_utf8_lossy(output);
  for (std::string_view line : split_output_lines(text)) {
    if (!line.starts_with('"')) continue;
    // For `"Wow.exe","9000"` the closing quote is at 8, so substr(1, 7) yields Wow.exe.
    std::size_t close = line.find('"', 1);
    // A row without its closing quote still shows that the list held a process.
    listing.image_names.emplace_back(close == std::string_view::npos ? std::string_view()
                                                                      : line.substr(1, close - 1));
  }
  return listing;
}

GameClientQuery parse_process_query_output(std::string_view output) {
  GameClientQuery query;
  std::string text = decode_utf8_lossy(output);
  for (std::string_view line : split_output_lines(text)) {
    // The whole line must match: "DONE " with a trailing space leaves finished false.
    if (line == "DONE") {
      query.finished = true;
    } else if (line == "UNKNOWN") {
      ++query.unreadable;
    } else if (line.starts_with("P|")) {
      query.executables.emplace_back(line.substr(2));
    }
  }
  return query;
}

std::vector<std::string> parse_reg_query_output(std::string_view output) {
  constexpr std::string_view kMarker = "REG_SZ";
  std::string text = decode_utf8_lossy(output);
  std::vector<std::string> out;
  for (std::string_view line : split_output_lines(text)) {
    // The first marker ends the search, so a later "REG_SZ" stays part of the value.
    // "REG_EXPAND_SZ" does not contain the marker.
    std::size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    std::string_view value = trim_white_space(line.substr(at + kMarker.size()));
    if (is_windows_absolute_path(value)) out.emplace_back(value);
  }
  return out;
}

}  // namespace varnwick
