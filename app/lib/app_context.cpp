/*
 * Builds the application's fixed settings and presents them to the window shell as a plain C
 * structure. build_app_context() fills the context from literals and embedded data, adding the
 * embedded script sources to the content security policy. shell_context() then lends pointers into
 * that context, together with two callbacks through which the shell fetches an asset as a heap
 * copy and gives it back.
 */
#include "app/lib/app_context.h"

#include <cstdlib>
#include <cstring>

#include "app/lib/window_icon.h"

namespace varnwick::app {

namespace {

// Returns 1 with `out` filled, or 0 with `out` untouched, as it is written only after the last
// check. The caller owns the bytes until release_asset().
int load_asset(void* table, const char* url_path, VarnwickShellAsset* out) {
  if (!table || !url_path || !out) return 0;
  const auto* assets = static_cast<const AssetTable*>(table);
  const EmbeddedAsset* asset = assets->resolve_request(url_path);
  if (!asset) return 0;
  auto bytes = AssetTable::decode(*asset);
  if (!bytes) return 0;
  // malloc(0) may answer nullptr; one byte keeps "nothing allocated" distinct from an empty file.
  auto* copy = static_cast<unsigned char*>(std::malloc(bytes->empty() ? 1 : bytes->size()));
  if (!copy) return 0;
  if (!bytes->empty()) std::memcpy(copy, bytes->data(), bytes->size());
  out->mime_type = asset->mime_type.data();  // generated literals are zero-terminated
  out->bytes = copy;
  out->size = bytes->size();
  return 1;
}

// Frees only the bytes, as `mime_type` points to static text. Clearing the pointer makes a
// repeated release do nothing.
void release_asset(void*, VarnwickShellAsset* asset) {
  if (!asset) return;
  std::free(asset->bytes);
  asset->bytes = nullptr;
  asset->size = 0;
}

}  // namespace

// With sources `a` and `b`, "script-src 'self'; x" becomes "script-src 'self' a b; x". A policy
// without the directive comes back unchanged.
std::string policy_with_script_sources(std::string_view policy,
                                       std::span<const std::string_view> sources) {
  constexpr std::string_view kDirective = "script-src 'self'";
  std::string out(policy);
  const auto at = out.find(kDirective);
  if (at == std::string::npos) return out;
  std::string extra;
  for (std::string_view s : sources) {
    extra += ' ';
    extra += s;
  }
  out.insert(at + kDirective.size(), extra);
  return out;
}

// The result borrows from this object, so the context must outlive it and be neither moved nor
// changed meanwhile.
VarnwickShellContext AppContext::shell_context() const {
  VarnwickShellContext c{};
  c.product_name = product_name.data();
  c.version = version.data();
  c.identifier = identifier.data();
  c.window_label = window.label.data();
  c.window_title = window.title.data();
  c.window_width = window.width;
  c.window_height = window.height;
  c.window_min_width = window.min_width;
  c.window_min_height = window.min_height;
  c.content_security_policy = content_security_policy.c_str();
  c.icon_rgba = icon.rgba.empty() ? nullptr : icon.rgba.data();
  c.icon_width = icon.width;
  c.icon_height = icon.height;
  c.asset_table = const_cast<AssetTable*>(&assets);
  c.load_asset = &load_asset;
  c.release_asset = &release_asset;
  return c;
}

AppContext build_app_context() {
  // Every text below is a literal, so the views handed to the shell are zero-terminated.
  AppContext c;
  c.product_name = "Varnwick";
  c.version = VARNWICK_VERSION;
  c.identifier = "com.ostrel.varnwick";
  c.window = WindowConfig{
      .label = "main", .title = "Varnwick", .width = 1180, .height = 800, .min_width = 640, .min_height = 540};
  c.content_security_policy = policy_with_script_sources(kContentSecurityPolicy, embedded_script_sources());
  const EmbeddedIcon icon = embedded_window_icon();
  // Four bytes per pixel: a 32 by 32 icon needs exactly 4096. An icon of any other size is left
  // out.
  if (icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    c.icon.width = icon.width;
    c.icon.height = icon.height;
    c.icon.rgba.assign(icon.rgba.begin(), icon.rgba.end());
  }
  return c;
}

}  // namespace varnwick::app
