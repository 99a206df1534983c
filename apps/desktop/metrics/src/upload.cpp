#include "upload.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "ovek/fatal.hpp"
#include "tarnveil_metrics/outbox.hpp"

namespace tarnveil_desktop_lib::metrics::upload {
namespace {

constexpr long kTimeoutMs = 10'000;
constexpr long kMaxRedirects = 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      ovek::fatal("tarnveil: the HTTP library could not start");
    }
  });
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool post_batch(const Endpoint& endpoint, std::vector<nlohmann::json> captures) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return false;
  const std::string body =
      events::batch_body(endpoint.project_key, std::move(captures))
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string url = "https://" + endpoint.host + "/batch/";

  // The content type is the one header of ours; "Expect:" only stops libcurl adding its own.
  curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
  if (raw == nullptr) return false;
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);
  if ((raw = curl_slist_append(headers.get(), "Expect:")) == nullptr) return false;

  CURL* c = curl.get();
  bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  // Followed redirects keep the POST and its body: libcurl would otherwise turn a POST
  // answered by 301, 302 or 303 into a GET without the batch.
  ok = ok && curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL)) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  if (endpoint.ca_file) {
    ok = ok && curl_easy_setopt(c, CURLOPT_CAINFO, endpoint.ca_file->c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  ok = ok && curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
  ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard) == CURLE_OK;
  if (!ok) return false;

  if (curl_easy_perform(c) != CURLE_OK) return false;
  long status = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  // Only a final 2xx means the batch arrived: a 3xx left at the end of the redirects (or
  // one without a place to go) delivered nothing.
  return status >= 200 && status <= 299;
}

void run(const Endpoint& endpoint, std::vector<nlohmann::json> captures,
         const std::vector<std::filesystem::path>& record_paths) {
  if (!post_batch(endpoint, std::move(captures))) return;
  outbox::remove_records(record_paths);
}

}  // namespace tarnveil_desktop_lib::metrics::upload
