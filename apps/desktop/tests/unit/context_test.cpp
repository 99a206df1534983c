/*
 * Checks the build-time context of the desktop app: its identity, window, content policy, updater
 * settings and permissions, then the table of web assets compiled in beside it. The asset test
 * decompresses each entry, hashes its scripts again and compares them with the stored hashes, then
 * asks the serving function for a page to see those hashes reach the response header. A separate
 * case pins down which script elements count as inline, as the hash comparison depends on that.
 * The last tests run the context builder on its own thread and look at its stack size and at how a
 * failed build ends the process.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

#include "context.hpp"
#include "generated.hpp"
#include "shell/assets.hpp"

namespace {

using tarnveil_desktop_lib::context::build_on_thread;
using tarnveil_desktop_lib::context::generated_context;

TEST(GeneratedContext, IdentityWindowPolicyUpdaterAndPermissions) {
  auto ctx = generated_context();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->product_name, "Ovek");
  EXPECT_EQ(ctx->identifier, "com.velmora.tarnveil");
  EXPECT_EQ(ctx->package.name, "tarnveil-desktop");
  EXPECT_EQ(ctx->package.version, "0.2.0");
  EXPECT_EQ(ctx->package.description, "Ovek desktop app");
  EXPECT_EQ(ctx->version.minor, 2u);

  // A fatal assertion, because the next line indexes element 0.
  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Ovek");
  EXPECT_EQ(w.width, 520);
  EXPECT_EQ(w.height, 640);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.closable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_TRUE(w.decorations);

  EXPECT_EQ(ctx->icon.width, 32);
  EXPECT_EQ(ctx->icon.height, 32);
  // Four bytes for each pixel: 32 x 32 x 4 = 4096.
  EXPECT_EQ(ctx->icon.rgba.size(), 4096u);

  EXPECT_EQ(ctx->csp,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
            "connect-src ipc: http://ipc.localhost");

  const auto& up = ctx->plugins.at("updater");
  ASSERT_EQ(up.at("endpoints").size(), 1u);
  const std::string endpoint = up["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/latest.json")) << endpoint;
  const std::string pubkey = up.at("pubkey");
  EXPECT_EQ(pubkey.size(), 152u);
  // Compared as a whole object, so an extra key under "windows" fails as well as a changed mode.
  EXPECT_EQ(up.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
  EXPECT_EQ(ctx->plugins.size(), 1u);  // no other plug-in has settings

  // "main" may show its window and nothing touches files, dialogs, processes or updates.
  ASSERT_EQ(ctx->permissions.size(), 1u);
  EXPECT_EQ(ctx->permissions[0].first, "main");
  const auto& perms = ctx->permissions[0].second;
  EXPECT_NE(std::find(perms.begin(), perms.end(), "core:window:allow-show"), perms.end());
  // These are substring searches, so "updater" is caught anywhere in a permission name, while
  // "shell:" and "fs:" match only with their colon.
  for (const auto& p : perms)
    for (auto forbidden : {"dialog", "updater", "process", "shell:", "fs:"})
      EXPECT_EQ(p.find(forbidden), std::string::npos) << p;
}

// Every script asset is in the global set, every inline script of every page has its
// page's hash, and every page has an entry.
TEST(GeneratedContext, AssetTableHashesMatchTheBytesItHolds) {
  const auto& table = tarnveil_desktop_lib::generated::kAssets;
  ASSERT_NE(table.find("/index.html"), nullptr);
  // The set holds views into the table's own strings, which is fine as the table is bound by
  // reference and outlives the test body.
  std::set<std::string_view> global(table.script_hashes.begin(), table.script_hashes.end());
  size_t scripts = 0, pages = 0;
  for (const auto& asset : table.entries) {
    auto bytes = shell::assets::decompress(asset);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_EQ(bytes->size(), asset.size);
    std::string_view path = asset.path;
    if (path.ends_with(".js") || path.ends_with(".mjs")) {
      ++scripts;
      EXPECT_TRUE(global.contains(shell::assets::script_hash(*bytes))) << path;
    }
    if (path.ends_with(".html")) {
      ++pages;
      auto hashes = table.inline_hashes(path);
      std::set<std::string_view> own(hashes.begin(), hashes.end());
      auto inl = shell::assets::inline_scripts(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      for (const auto& s : inl) {
        auto h = shell::assets::script_hash(
            std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
        EXPECT_TRUE(own.contains(h)) << path << ": " << s;
      }
      // The loop above shows that no script lacks a hash; equal counts then rule out leftover
      // hashes. A page with two identical scripts must list that hash twice.
      EXPECT_EQ(hashes.size(), inl.size()) << path;
    }
  }
  EXPECT_GE(scripts, 1u);
  EXPECT_GE(pages, 2u);  // the page and the not-found page
  // A set drops duplicates, so equal sizes mean that the global list names no hash twice.
  EXPECT_EQ(global.size(), table.script_hashes.size());

  auto index = shell::assets::serve(table, "base", "app://index.html", "/index.html");
  EXPECT_EQ(index.status, 200);
  ASSERT_FALSE(index.headers.empty());
  // The policy has to be the first header, and the script-src directive is appended to the base
  // policy after "; ". The space at the end of the prefix means that something, here the hashes,
  // must follow the origin.
  EXPECT_TRUE(index.headers[0].second.starts_with("base; script-src 'self' app://index.html "));
  for (auto h : table.script_hashes) EXPECT_NE(index.headers[0].second.find(h), std::string::npos);
  EXPECT_EQ(shell::assets::serve(table, "base", "app://index.html", "/missing.js").status, 404);
}

// Six elements go in and four come out. Tag names match in either case, a src after a line break
// or without quotes still excludes the element, data-src does not, and an empty element yields an
// empty string.
TEST(InlineScripts, ScriptElementsWithoutSourceInDocumentOrder) {
  auto s = shell::assets::inline_scripts(
      "<script>a</script><SCRIPT type=\"module\">b</SCRIPT><script src=\"/x.js\"></script>"
      "<script data-src=\"y\">c</script><script\nsrc=/z.js></script><script></script>");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], "a");
  EXPECT_EQ(s[1], "b");
  EXPECT_EQ(s[2], "c");
  EXPECT_EQ(s[3], "");
}

TEST(ContextThread, BuildsOnAnEightMebibyteStack) {
  size_t stack = 0;
  // The size is read inside the callable because only there is pthread_self() the builder's
  // thread. The bound checked below is a lower one, so a larger stack also passes.
  auto ctx = build_on_thread([&]() -> std::expected<shell::Context, std::string> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return generated_context();
  });
  EXPECT_GE(stack, tarnveil_desktop_lib::context::kContextStackSize);
  EXPECT_EQ(ctx.product_name, "Ovek");
}

TEST(ContextThreadDeathTest, AFailingBuildExitsWith101AndOneLine) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // bare fork, which matters as the code under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_on_thread([]() -> std::expected<shell::Context, std::string> {
                return std::unexpected(std::string("the version x does not parse"));
              }),
              testing::ExitedWithCode(101),
              "^the generated application context failed during creation: the version x does "
              "not parse\n$");
  // An exception thrown on the builder's thread must end the same way as a returned error, with
  // its what() text as the reason.
  EXPECT_EXIT(build_on_thread([]() -> std::expected<shell::Context, std::string> {
                throw std::runtime_error("boom");
              }),
              testing::ExitedWithCode(101),
              "^the generated application context failed during creation: boom\n$");
}

}  // namespace
