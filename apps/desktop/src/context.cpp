/*
 * Parses the embedded configuration into a shell::Context and can run such a build on a thread
 * with a chosen stack size. generated_context hands problems back as an error string, while
 * build_on_thread passes its function to run_job through a Job on the caller's stack and joins
 * before reading the result. A failed build never gets back to the caller: fail ends the process
 * from the worker, so once the join returns the result is present.
 */
#include "context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "generated.hpp"

namespace tarnveil_desktop_lib::context {

std::expected<shell::Context, std::string> generated_context() {
  // With exceptions turned off here, malformed text yields a discarded value and its own message.
  // The lookups further down do throw, on a missing key or a wrong type, and land in the catch.
  auto conf = nlohmann::json::parse(generated::kConfig, nullptr, false);
  if (conf.is_discarded()) return std::unexpected(std::string("the configuration is not JSON"));
  try {
    shell::Context ctx;
    ctx.product_name = conf.at("productName").get<std::string>();
    ctx.identifier = conf.at("identifier").get<std::string>();
    ctx.package = {conf.at("package").at("name").get<std::string>(),
                   conf.at("version").get<std::string>(),
                   conf.at("package").at("description").get<std::string>()};
    auto version = shell::parse_version(ctx.package.version);
    if (!version) return std::unexpected("the version " + ctx.package.version + " does not parse");
    ctx.version = *version;
    for (const auto& w : conf.at("windows")) {
      // value() uses its default only when the key is absent; a "create" that is not a boolean
      // throws and fails the whole build.
      if (!w.value("create", true)) continue;
      shell::WindowConfig wc;
      wc.label = w.at("label").get<std::string>();
      wc.url = w.value("url", "index.html");
      wc.title = w.at("title").get<std::string>();
      wc.width = w.at("width").get<int>();
      wc.height = w.at("height").get<int>();
      wc.resizable = w.value("resizable", true);
      wc.maximizable = w.value("maximizable", true);
      wc.visible = w.value("visible", true);
      ctx.windows.push_back(std::move(wc));
    }
    // 32 * 32 pixels of 4 bytes each: any size but 4096 bytes is refused.
    if (generated::kIconRgba.size() != 32 * 32 * 4)
      return std::unexpected(std::string("the window icon is not 32 x 32 RGBA"));
    ctx.icon = {32, 32, generated::kIconRgba};
    ctx.csp = conf.at("security").at("csp").get<std::string>();
    ctx.assets = generated::kAssets;
    ctx.plugins = conf.value("plugins", nlohmann::json::object());
    for (const auto& [label, perms] : conf.at("permissions").items())
      ctx.permissions.emplace_back(label, perms.get<std::vector<std::string>>());
    return ctx;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the configuration is incomplete: ") + e.what());
  }
}

namespace {
struct Job {
  std::function<std::expected<shell::Context, std::string>()> build;
  std::optional<shell::Context> result;
};

void fail(const std::string& why) {
  std::fprintf(stderr, "the generated application context failed during creation: %s\n", why.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers, as the calling thread is still waiting in
  // pthread_join at this point.
  std::_Exit(101);
}

void* run_job(void* p) {
  auto* job = static_cast<Job*>(p);
  try {
    auto ctx = job->build();
    if (!ctx) fail(ctx.error());
    job->result = std::move(*ctx);
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown failure");
  }
  return nullptr;
}
}  // namespace

shell::Context build_on_thread(std::function<std::expected<shell::Context, std::string>()> build) {
  Job job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_setname_np(thread, "build-context");
  // The worker writes into job, a local of this function, so the join has to come before the
  // result is read.
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace tarnveil_desktop_lib::context
