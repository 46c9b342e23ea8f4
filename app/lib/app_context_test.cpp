/*
 * Checks the built application context and the view the shell module takes of it. The tests pin
 * the fixed identity, window and icon values, rebuild the expected content security policy from
 * the embedded script sources, and run the policy function on small inputs. The last test goes
 * through the shell's plain function pointers: it loads an asset, reads its bytes and releases it,
 * in that order, while the context stays alive in the same scope.
 */
#include "app/lib/app_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace varnwick::app {
namespace {

TEST(AppContext, HoldsTheProgramsFixedConfiguration) {
  const AppContext c = build_app_context();
  EXPECT_EQ(c.product_name, "Varnwick");
  EXPECT_EQ(c.version, "1.1.0");
  EXPECT_EQ(c.identifier, "com.ostrel.varnwick");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Varnwick");
  EXPECT_EQ(c.window.width, 1180);
  EXPECT_EQ(c.window.height, 800);
  EXPECT_EQ(c.window.min_width, 640);
  EXPECT_EQ(c.window.min_height, 540);
  EXPECT_EQ(c.icon.width, 32);
  EXPECT_EQ(c.icon.height, 32);
  // Four bytes for each of 32 x 32 pixels, 4096 in all. It stops the test on a mismatch, since the
  // loop below relies on whole pixels.
  ASSERT_EQ(c.icon.rgba.size(), 32u * 32u * 4u);
  // The icon is drawn, not blank: some pixel is opaque and some is transparent (the corners).
  bool opaque = false, clear = false;
  // Index 3 is the alpha byte of the first pixel, and steps of 4 visit the alpha of each later
  // one.
  for (std::size_t i = 3; i < c.icon.rgba.size(); i += 4) {
    opaque |= c.icon.rgba[i] == 255;
    clear |= c.icon.rgba[i] == 0;
  }
  EXPECT_TRUE(opaque);
  EXPECT_TRUE(clear);
}

TEST(AppContext, PolicyKeepsItsDirectivesAndAddsTheScriptSources) {
  const AppContext c = build_app_context();
  std::string expected(kContentSecurityPolicy);
  std::string sources;
  for (std::string_view s : embedded_script_sources()) {
    ASSERT_TRUE(s.starts_with("'sha256-") && s.ends_with("='")) << s;
    sources += " ";
    sources += s;
  }
  // "script-src 'self'" is 17 characters long, so the sources land right after it and before the
  // semicolon that ends the directive.
  expected.insert(expected.find("script-src 'self'") + 17, sources);
  EXPECT_EQ(c.content_security_policy, expected);
  EXPECT_EQ(std::string(kContentSecurityPolicy),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self' data:; connect-src ipc:");
}

// A policy without a script-src directive comes back unchanged even when sources are given, and an
// empty source list adds nothing, not even a space.
TEST(AppContext, PolicyWithScriptSourcesTable) {
  const std::string_view two[] = {"'sha256-a='", "'sha256-b='"};
  const struct {
    std::string_view policy;
    std::span<const std::string_view> sources;
    std::string_view expected;
  } cases[] = {
      {"default-src 'self'; script-src 'self'; img-src 'self'", two,
       "default-src 'self'; script-src 'self' 'sha256-a=' 'sha256-b='; img-src 'self'"},
      {"script-src 'self'", {}, "script-src 'self'"},
      {"default-src 'self'", two, "default-src 'self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_script_sources(c.policy, c.sources), c.expected);
}

TEST(AppContext, ShellViewServesThePageWithFallbacks) {
  const AppContext c = build_app_context();
  const VarnwickShellContext s = c.shell_context();
  EXPECT_STREQ(s.window_label, "main");
  EXPECT_STREQ(s.window_title, "Varnwick");
  EXPECT_STREQ(s.identifier, "com.ostrel.varnwick");
  EXPECT_EQ(s.window_min_width, 640);
  // Compares addresses, not pixels: the view borrows the context's buffer, so c has to outlive s.
  EXPECT_EQ(s.icon_rgba, c.icon.rgba.data());
  EXPECT_STREQ(s.content_security_policy, c.content_security_policy.c_str());
  // "/missing.js" is answered as text/html because the type comes from the record found, here the
  // entry page, and not from the requested path.
  for (const char* path : {"", "/", "/index.html", "/some/route", "/missing.js"}) {
    VarnwickShellAsset asset{};
    ASSERT_EQ(s.load_asset(s.asset_table, path, &asset), 1) << path;
    EXPECT_STREQ(asset.mime_type, "text/html") << path;
    const std::string html(reinterpret_cast<const char*>(asset.bytes), asset.size);
    EXPECT_NE(html.find("<title>Varnwick</title>"), std::string::npos) << path;
    // The text was copied into html first; releasing clears the asset's pointer.
    s.release_asset(s.asset_table, &asset);
    EXPECT_EQ(asset.bytes, nullptr);
  }
  EXPECT_EQ(s.load_asset(s.asset_table, nullptr, nullptr), 0);
}

}  // namespace
}  // namespace varnwick::app
